#pragma once
// A photo of the photo browser for one image file of a list. It shows the file's
// thumbnail: the cached size 128 when there is one, else the cached size 64, else it
// asks the thumbnail loader for size 64, and announces every image it obtains with
// the photo browser's loading-finished notification. Main thread.
//
// Saving an edited image is not offered: the photo only ever holds a thumbnail, which
// must never replace the original on the service, so `save` refuses and says so.
#include <memory>
#include <string>

#include "files/File.h"
#include "files/KThumbnailLoader.h"
#include "platform/ui/Content.h"

namespace kavlo {

// User-info key of a loading-finished notification that ends a save.
inline constexpr const char* kSaveSuccessKey = "SAVE_SUCCESS";

class KImage : public ui::BrowserPhoto, public KThumbnailLoaded, public std::enable_shared_from_this<KImage> {
public:
    static std::shared_ptr<KImage> initWithFile(const File::Ptr& file);
    explicit KImage(File::Ptr f) : file(std::move(f)) {}

    // The photo interface.
    std::optional<platform::Bytes> underlyingImage() override;
    void loadUnderlyingImageAndNotify() override;
    void performLoadUnderlyingImageAndNotify() override;
    void unloadUnderlyingImage() override { image_held_.reset(); }
    std::string caption() override { return file ? file->fileName() : std::string(); }
    // An image the browser hands over is kept, but not shown or saved.
    void setImage(platform::Bytes image) override { givenImage_ = std::move(image); }

    void receivedImage(const std::shared_ptr<const ThumbnailImage>& image, const std::string& checksum,
                       int size) override;

    bool needsSave() const { return Dirty; }
    // Refuses: clears Dirty and posts the loading-finished notification with
    // "SAVE_SUCCESS" = NO. Answers NO.
    bool save();

    std::shared_ptr<const ThumbnailImage> heldImage() const { return image_held_; }

    File::Ptr file;
    bool Dirty = false;

private:
    void announce(platform::Value::Dict userInfo = {});
    std::shared_ptr<const ThumbnailImage> image_held_;
    std::optional<platform::Bytes> givenImage_;
};

}  // namespace kavlo
