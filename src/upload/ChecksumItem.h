#pragma once
// Rows of the checksum store ("checksumModel"): a ChecksumItem per camera-roll asset
// waiting for its copy and MD5, a KnownAsset per asset already handed to the camera
// uploader, and AlbumState, which the model declares but nothing fills.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/store/Store.h"

namespace kavlo {

namespace store = platform::store;
class ListedAsset;

class ChecksumItem : public store::Object {
public:
    using Ptr = std::shared_ptr<ChecksumItem>;
    static constexpr store::Attr<std::string> kAssetid{0, "assetid", store::kIndexed};
    static constexpr store::Attr<std::string> kName{1, "name"};
    static constexpr store::Attr<std::int64_t> kSize{2, "size"};
    static constexpr store::Attr<platform::Date> kModified{3, "modified"};
    static constexpr store::Attr<std::string> kRemotepath{4, "remotepath"};
    static constexpr store::Attr<std::string> kChecksum{5, "checksum"};

    static const store::Entity& entity();
    ChecksumItem();

    const std::string& assetid() const { return get(kAssetid); }
    const std::string& name() const { return get(kName); }
    std::int64_t size() const { return get(kSize); }
    void setSize(std::int64_t v) { set(kSize, v); }
    platform::Date modified() const { return get(kModified); }
    const std::string& remotepath() const { return get(kRemotepath); }
    const std::string& checksum() const { return get(kChecksum); }  // "" until the copy is made
    void setChecksum(const std::string& v) { set(kChecksum, v); }

    // Takes the listed asset's values (checksum none).
    void Update(const ListedAsset& asset);
    // Expected copy time in seconds at the rate (bytes per second): size / (rate * 0.9).
    double estimatedTime(double rate) const;
    static double estimatedTime(std::int64_t size, double rate);
    std::string fullName() const;
    std::string String() const;
};

// Known-asset key: "<asset URL text> <file name>".
std::string knownAssetKey(const std::string& assetUrl, const std::string& name);

class KnownAsset : public store::Object {
public:
    using Ptr = std::shared_ptr<KnownAsset>;
    static constexpr store::Attr<std::string> kUti{0, "uti", store::kFoldedIndex};
    // The camera-upload path chosen for the asset ("" for rows of earlier versions, whose
    // assets went to the plain path of their file name).
    static constexpr store::Attr<std::string> kString{1, "string"};

    static const store::Entity& entity();
    KnownAsset();

    const std::string& uti() const { return get(kUti); }
    const std::string& string() const { return get(kString); }
};

class AlbumState : public store::Object {
public:
    static constexpr store::Attr<platform::Date> kLastknowndate{0, "lastknowndate"};
    static constexpr store::Attr<std::string> kLastassetid{1, "lastassetid"};
    static constexpr store::Attr<std::string> kAlbumname{2, "albumname"};
    static constexpr store::Attr<std::string> kAlbumid{3, "albumid"};
    static constexpr store::Attr<std::int64_t> kCount{4, "count"};

    static const store::Entity& entity();
    AlbumState();

    std::string String() const;
    void update(const ListedAsset& asset);
};

// The checksum store's model, also registered as "checksumModel".
std::shared_ptr<const store::Model> checksumStoreModel();

}  // namespace kavlo
