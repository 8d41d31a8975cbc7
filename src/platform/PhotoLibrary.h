#pragma once
// The photo library: a folder of photos and videos stands in for the device's camera
// roll (the saved-photos group). The folder is the configuration's "CameraRollPath",
// by default <sandbox>/CameraRoll; files in subfolders count too, hidden files and
// files of other kinds do not.
//
// Each file is an asset of its own: its identifier stays the same across reads and
// restarts while the file stays at its path with the same inode, size and modification
// time, and a file that replaces another at its path (written anew, written in place
// over it, renamed over it) is a new asset with a new identifier. Files of one name in
// different subfolders differ too. The URL text is
// "assets-library://asset/asset.<EXT>?id=<id>&ext=<EXT>". A photo's date is its EXIF
// original date where it has one (read in the device's time zone), otherwise the
// file's modification time; a file time the date type cannot hold gives the epoch.
// Library order is oldest first (date, then identifier).
//
// Group enumeration and lookups by URL report on the library's own callback thread, so
// a caller may wait for them on any other thread. Asset enumeration of a group runs on
// the caller's thread, as the platform's does.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform {

enum class AuthorizationStatus { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

inline constexpr const char* kAssetTypePhoto = "ALAssetTypePhoto";
inline constexpr const char* kAssetTypeVideo = "ALAssetTypeVideo";
inline constexpr const char* kAssetTypeUnknown = "ALAssetTypeUnknown";

// Errors of the library itself.
inline constexpr const char* kAssetsLibraryErrorDomain = "ALAssetsLibraryErrorDomain";
inline constexpr long kAssetsLibraryAccessUserDenied = -3311;
inline constexpr long kAssetsLibraryDataUnavailable = -3310;
// The file of the asset was written to, replaced or removed since it was listed: what
// was read of it is not the asset. The file as it is now is another asset.
inline constexpr long kAssetsLibraryAssetChanged = -3320;

// Process-wide state of the library.
class PhotoLibrary {
public:
    static std::string root();
    static AuthorizationStatus authorizationStatus();  // Authorized unless set
    static void setAuthorizationStatus(AuthorizationStatus s);
    // The saved-photos group's name ("Camera Roll" unless set).
    static std::string groupName();
    static void setGroupName(const std::string& name);

    // Posted (any sender, from the watcher's thread) when files are added to or removed
    // from the folder while it is watched, and by notifyChanged().
    static constexpr const char* kChangedNotification = "ALAssetsLibraryChangedNotification";
    // Watches the folder and its subfolders for files added, written, renamed or
    // removed, and posts kChangedNotification once a changed file has been quiet for the
    // settle time, each file on its own: a file a writer keeps writing (a recording)
    // holds back only itself, and is announced when it first appears and after its close.
    // Starting again follows a changed root; stopWatching ends the watcher thread.
    //
    // Only whole files are assets: while the folder is watched, a read of it leaves out
    // every file some writer has open, whenever it opened it and whatever else opened and
    // closed it meanwhile (the system is asked for a read lease on every candidate; where
    // it cannot tell, a file whose size or change time moved within the last settle time
    // between two reads), and every file changed less than the settle time ago (so one
    // closed and opened again to append is not taken in between); they come with the
    // announcement that follows their close or their quiet period. Without a watcher
    // files are taken as they are.
    static constexpr std::chrono::milliseconds kSettleTime{2000};
    // The settle time in force (kSettleTime unless set; tests shorten it to scale time).
    static std::chrono::milliseconds settleTime();
    static void setSettleTime(std::chrono::milliseconds t);
    static void startWatching();
    static void stopWatching();
    static void notifyChanged();
    // The kind of asset a file of that name would be, by its extension (any case):
    // kAssetTypePhoto, kAssetTypeVideo, or "" for a file the library does not take.
    static std::string assetTypeForFileName(const std::string& name);
    // The extensions the library takes, upper case: photos first, then videos.
    static std::vector<std::string> takenExtensions();
};

// The bytes of one asset. Reads go to the file as it is now.
class AssetRepresentation {
public:
    struct Impl;
    explicit AssetRepresentation(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    ~AssetRepresentation();
    std::string filename() const;
    std::int64_t size() const;
    std::string url() const;  // the asset URL text
    // Copies up to `length` bytes from `offset` into `buffer`: the count read, 0 at the
    // end; on a failure 0 with `error` set.
    // A read fails with kAssetsLibraryAssetChanged when the file is no longer the asset.
    std::size_t getBytes(std::uint8_t* buffer, std::int64_t offset, std::size_t length, OptError& error) const;
    // Whether the file is still the asset, unchanged since it was listed (and the file the
    // reads went to); else false with kAssetsLibraryAssetChanged. A copy checks this once
    // it has read everything, so a file written to meanwhile is never taken as read.
    bool unchanged(OptError& error) const;

private:
    std::shared_ptr<Impl> impl_;
};

class Asset {
public:
    struct Info {
        std::string path;        // full path of the file
        std::string identifier;  // see above
        std::string filename;
        std::string extension;  // upper case
        std::string type;       // kAssetTypePhoto / kAssetTypeVideo
        Date date;
        std::int64_t size = 0;
    };
    explicit Asset(Info info) : info_(std::move(info)) {}
    const std::string& identifier() const { return info_.identifier; }
    const std::string& type() const { return info_.type; }
    Date date() const { return info_.date; }
    std::string url() const;
    std::shared_ptr<AssetRepresentation> defaultRepresentation() const;
    const Info& info() const { return info_; }

private:
    Info info_;
};
using AssetPtr = std::shared_ptr<Asset>;

class AssetsGroup {
public:
    static constexpr int kGroupSavedPhotos = 16;
    // The files of one read of the folder in library order, kept compactly (a camera roll
    // may hold many): an asset object is made for each as it is asked for.
    struct Listing;
    AssetsGroup(std::string name, std::string persistentID, std::vector<AssetPtr> assets);
    AssetsGroup(std::string name, std::string persistentID, std::shared_ptr<const Listing> listing);
    const std::string& name() const { return name_; }
    int type() const { return kGroupSavedPhotos; }
    const std::string& persistentID() const { return persistentID_; }
    std::string url() const;
    std::int64_t numberOfAssets() const;
    // Files of the folder left out of this read because they were still being written;
    // they come with a later read.
    std::size_t filesBeingWritten() const;
    // Calls `block` for each asset, in library order or newest first with `reverse`,
    // on the caller's thread, until it sets *stop. The index is the asset's place in
    // library order.
    void enumerateAssets(bool reverse, const std::function<void(const AssetPtr&, std::size_t, bool*)>& block) const;
    // The asset at an index of library order; none past the end.
    AssetPtr assetAtIndex(std::size_t index) const;

private:
    std::string name_;
    std::string persistentID_;
    // Library order, as read when the group was listed: the assets, or the listing.
    std::vector<AssetPtr> assets_;
    std::shared_ptr<const Listing> listing_;
};
using GroupPtr = std::shared_ptr<AssetsGroup>;

class AssetsLibrary : public std::enable_shared_from_this<AssetsLibrary> {
public:
    static std::shared_ptr<AssetsLibrary> create();
    using GroupBlock = std::function<void(const GroupPtr& group, bool* stop)>;
    using FailureBlock = std::function<void(const Error&)>;
    // Calls `block` with each group of the given types, then once with no group at the
    // end; or `failure` once (access denied, an unreadable folder). Only the
    // saved-photos group exists.
    void enumerateGroups(int types, GroupBlock block, FailureBlock failure);
    // Calls `result` with the asset at the URL text, or with none; `failure` when the
    // library cannot be read.
    void assetForURL(const std::string& url, std::function<void(const AssetPtr&)> result, FailureBlock failure);

private:
    AssetsLibrary() = default;
};

}  // namespace platform
