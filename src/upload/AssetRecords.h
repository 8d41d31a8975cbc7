#pragma once
// Plain records that carry camera-roll items through camera upload: the scanned group
// (ListedGroup, whose creation may repair the album's remote folder name), one listed
// asset with its camera-upload path (ListedAsset), and one copied and checksummed asset
// handed to the uploader (ProcessedAsset). KEmojiiFixer moves an album folder named by
// the Base64 form of its name to the name itself.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Error.h"
#include "platform/PhotoLibrary.h"
#include "upload/ChecksumItem.h"

namespace kavlo {

class ListedGroup {
public:
    std::string Name;
    int Type = 0;
    std::string PersistentID;
    std::string PropertyURL;
    platform::GroupPtr Group;
    std::int64_t Count = 0;
    std::string OldName;    // set when a repair was attempted now
    bool NameDiff = false;  // a repair was attempted now

    // Blocks while an album-name repair waits for its reply.
    static std::shared_ptr<ListedGroup> CreateWithAssetGroup(const platform::GroupPtr& group);
};

// A camera-upload path already held by an asset: a known asset or one waiting for its copy.
struct PathClaim {
    std::string assetId;  // asset URL text
    std::string remotePath;
};

class ListedAsset {
public:
    std::string Name;
    std::string Type;
    std::string GroupID;
    std::string AssetID;  // the asset URL text
    platform::Date Date;
    std::int64_t Size = 0;
    std::string remotePath;

    // The plain camera-upload path of the asset's file name.
    static std::shared_ptr<ListedAsset> CreateWithAsset(const platform::AssetPtr& asset, const std::string& groupId);
    // <UploadBaseUrl>/kfs/<user>/<camera-upload device>/Camera uploads/<name>
    static std::string RemotePathForName(const std::string& name);
    // Gives each listed asset a path no other asset holds. Of the group's assets with one
    // file name (compared without case), the oldest (date, then identifier) keeps the
    // plain path, so earlier uploads still match; the others get
    // "<stem> (<first 8 characters of the identifier>)<.ext>". A path claimed by another
    // asset is never given out; an asset's own claim is kept. Claims made here are added
    // to `claimed`.
    static void AssignDistinctPaths(const std::vector<std::shared_ptr<ListedAsset>>& listed,
                                    const std::vector<platform::AssetPtr>& group, std::vector<PathClaim>& claimed);
};

// Chooses camera-upload paths by the rules of ListedAsset::AssignDistinctPaths for a
// listing given a part at a time, so that a whole camera roll never has to be listed at
// once. It keeps no copy of the paths and URLs it gives out beyond the name part of a
// path: lookups go by hash and compare the claim itself on a match. Each asset is given
// to it once (a listing names each asset once; within one part a repeated asset gets the
// path of its first mention).
class DistinctPathAssigner {
public:
    // The group's assets by index (library order or any other), `count` of them.
    using AssetAt = std::function<platform::AssetPtr(std::size_t index)>;
    DistinctPathAssigner(std::size_t count, AssetAt assetAt, std::vector<PathClaim> claimed);
    // Sets the remote path of each listed asset; the claims made now are appended to `made`.
    void assign(const std::vector<std::shared_ptr<ListedAsset>>& listed, std::vector<PathClaim>* made = nullptr);

private:
    std::optional<std::size_t> ownerOf(const std::string& foldedPath) const;
    std::optional<std::size_t> claimOf(const std::string& assetId) const;
    std::string pathOf(std::size_t claim) const;
    // The oldest asset of the file name (folded), when the group has one.
    platform::AssetPtr oldestNamed(const std::string& foldedName) const;

    std::vector<PathClaim> claimed_;  // the claims given at the start
    std::string prefix_;              // the plain path of an empty name
    // Claims made here: the path after prefix_, or the whole path when it lacks it.
    struct Made {
        std::string path;
        bool whole = false;
    };
    std::vector<Made> made_;                                   // claim claimed_.size() + i
    std::unordered_multimap<std::size_t, std::size_t> owner_;  // folded path -> the first claim holding it
    std::unordered_multimap<std::size_t, std::size_t> own_;    // asset URL text -> its first given claim
    AssetAt assetAt_;
    std::unordered_multimap<std::size_t, std::size_t> oldest_;  // folded file name -> index of the oldest asset
};

class ProcessedAsset {
public:
    std::string name;
    std::string checksum;
    std::int64_t size = 0;
    platform::Date lastmodified;
    std::string remotePath;

    // Reads the row on its own context's queue (any thread may call).
    static std::shared_ptr<ProcessedAsset> CreateWithChecksumItem(const ChecksumItem::Ptr& item);
    static std::vector<std::shared_ptr<ProcessedAsset>> PrepareAssets(const std::vector<ChecksumItem::Ptr>& items);
};

class KEmojiiFixer {
public:
    // base: "/<user>/<camera-upload device>/Camera uploads"; basePath: "<baseUrl>/kfs" + base.
    explicit KEmojiiFixer(const std::string& baseUrl);
    const std::string& base() const { return base_; }
    const std::string& basePath() const { return basePath_; }
    // Sends the mvDir POST and waits for its reply: none on 200, 201 or 404, else an
    // error in the domain "Unable to mvdir..." with the status (0 without a reply).
    platform::OptError MoveAlbumFrom(const std::string& oldName, const std::string& newName) const;

private:
    std::string base_;
    std::string basePath_;
};

}  // namespace kavlo
