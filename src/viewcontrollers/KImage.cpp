#include "viewcontrollers/KImage.h"

#include "platform/Log.h"
#include "platform/Notifications.h"

namespace kavlo {

namespace {
constexpr int kLarge = 128;
constexpr int kSmall = 64;
}  // namespace

std::shared_ptr<KImage> KImage::initWithFile(const File::Ptr& file) {
    return std::make_shared<KImage>(file);
}

std::optional<platform::Bytes> KImage::underlyingImage() {
    // Only an image the loader has decoded already: a cached one still to decode comes
    // through loadUnderlyingImageAndNotify, away from the main thread.
    if (!image_held_ && file) {
        auto loader = KThumbnailLoader::instance();
        auto key = ThumbKey::Create(*file);
        image_held_ = loader->image(key, kLarge);
        if (image_held_)
            KLOG("Got large");
        else if (!loader->hasImage(key, kLarge))  // a cached large one is preferred, once decoded
            image_held_ = loader->image(key, kSmall);
    }
    if (!image_held_) return std::nullopt;
    return image_held_->data();
}

void KImage::loadUnderlyingImageAndNotify() {
    if (!file) return;
    if (underlyingImage()) {
        announce();
        return;
    }
    auto loader = KThumbnailLoader::instance();
    auto key = ThumbKey::Create(*file);
    if (loader->hasImage(key, kLarge))
        loader->loadImage(key, kLarge, shared_from_this());
    else
        performLoadUnderlyingImageAndNotify();  // decodes a cached one, fetches a missing one
}

void KImage::performLoadUnderlyingImageAndNotify() {
    if (!file) return;
    KThumbnailLoader::instance()->loadImage(ThumbKey::Create(*file), kSmall, shared_from_this());
}

void KImage::receivedImage(const std::shared_ptr<const ThumbnailImage>& image, const std::string&, int size) {
    if (size == kLarge) KLOG("Got large");
    image_held_ = image;
    announce();
}

bool KImage::save() {
    KLOG("Saving an edited image is not offered: {}", file ? file->fileName() : std::string());
    Dirty = false;
    announce({{kSaveSuccessKey, platform::Value::boolean(false)}});
    return false;
}

void KImage::announce(platform::Value::Dict userInfo) {
    platform::NotificationCenter::defaultCenter().post(ui::kPhotoLoadingDidEndNotification, shared_from_this(),
                                                       std::move(userInfo));
}

}  // namespace kavlo
