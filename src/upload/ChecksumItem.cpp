/*
 * Describes the three row types of the checksum store and the texts and estimates derived from
 * them. Each entity is built on first use from its attribute list and a factory for empty rows,
 * and checksumStoreModel gathers the three into one model shared by the whole process. The key
 * made by knownAssetKey is taken apart again by the checksum queue, so its layout must stay the
 * same on both sides.
 */
#include "upload/ChecksumItem.h"

#include <fmt/format.h>

#include "platform/Format.h"

namespace kavlo {

const store::Entity& ChecksumItem::entity() {
    static const store::Entity e("ChecksumItem",
                                 []() -> std::shared_ptr<store::Object> { return std::make_shared<ChecksumItem>(); },
                                 {kAssetid, kName, kSize, kModified, kRemotepath, kChecksum}, {});
    return e;
}
ChecksumItem::ChecksumItem() : Object(entity()) {}

double ChecksumItem::estimatedTime(double rate) const {
    return estimatedTime(size(), rate);
}

double ChecksumItem::estimatedTime(std::int64_t size, double rate) {
    // Only 90 % of the rate is counted on: 9,000,000 bytes at 1,000,000 bytes per second give 10
    // seconds, not 9. The rate must be above zero, or the division gives no usable time.
    return static_cast<double>(size) / (rate * 0.9);
}

std::string ChecksumItem::fullName() const {
    // The most telling text wins: the remote path, then "name : assetid", then the bare asset id.
    if (has(kRemotepath)) return remotepath();
    if (has(kName)) return fmt::format("{} : {}", name(), assetid());
    return assetid();
}

std::string ChecksumItem::String() const {
    return fmt::format("{} - {} - {} - {}", assetid(), name(), size(), checksum());
}

std::string knownAssetKey(const std::string& assetUrl, const std::string& name) {
    // The first blank is the separator, so the URL text must hold none, while the file name may.
    // Stored rows carry this form, and a change would leave them unmatched.
    return assetUrl + " " + name;
}

const store::Entity& KnownAsset::entity() {
    static const store::Entity e("KnownAsset",
                                 []() -> std::shared_ptr<store::Object> { return std::make_shared<KnownAsset>(); },
                                 {kUti, kString}, {});
    return e;
}
KnownAsset::KnownAsset() : Object(entity()) {}

const store::Entity& AlbumState::entity() {
    static const store::Entity e("AlbumState",
                                 []() -> std::shared_ptr<store::Object> { return std::make_shared<AlbumState>(); },
                                 {kLastknowndate, kLastassetid, kAlbumname, kAlbumid, kCount}, {});
    return e;
}
AlbumState::AlbumState() : Object(entity()) {}

std::string AlbumState::String() const {
    if (!has(kLastknowndate)) return fmt::format("Album {} - No uploads yet", get(kAlbumname));
    return fmt::format("Album {} - Lastdate {}", get(kAlbumname),
                       platform::formatDate(get(kLastknowndate), "yyyy-MM-dd-'T'HH:mm:ss'Z'"));
}

std::shared_ptr<const store::Model> checksumStoreModel() {
    // Creation and registration happen together, once, on the first call; later calls return the
    // same model.
    static const auto model = [] {
        auto m = std::make_shared<const store::Model>(
            store::Model{&ChecksumItem::entity(), &KnownAsset::entity(), &AlbumState::entity()});
        store::Model::registerNamed("checksumModel", m);
        return m;
    }();
    return model;
}

}  // namespace kavlo
