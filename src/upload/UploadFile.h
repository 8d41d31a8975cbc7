#pragma once
// Manual-upload entries: one UploadFile row in the main store per file the user
// uploads by hand (a picked photo-library asset, a camera photo, a handed-over file).
// The row survives a restart and knows where the bytes to send lie on the device:
// <Caches>/uploadcachedata/<asset identifier> for a library entry (copied by the
// checksum pass), the file at `url` for a local entry. UploadQueue loads and removes
// rows; UploadFileMetadata is the checked extract from which one upload is built.
//
// Rows are made, changed and deleted on the main thread only. The checksum pass reads
// the row's values there, computes on a global queue and writes the checksum back on
// the main thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/PhotoLibrary.h"
#include "platform/Value.h"
#include "platform/store/Store.h"

namespace kavlo {

namespace store = platform::store;
class File;
class UploadProgessDelegate;

// State codes stored in UploadFile.state.
enum UploadFileState : std::int32_t {
    UploadFileStateCreated = 1,         // the entry was made
    UploadFileStateQueuedChecksum = 2,  // a start pass queued it for its checksum
    UploadFileStateWaitingUpload = 4,   // it waits for its upload
    // Marks beside the codes above, which last as long as the entry, so that the next start
    // of the app knows them too:
    // the person asked to remove it, and whether the service holds the file was still to
    // be learnt (the removal goes on);
    UploadFileStateRemoving = 8,
    // a body of it went whole, or was on its way, and no reply was heard: the service may
    // hold the file;
    UploadFileStateUnheard = 16,
    // a try of it stored the file into its folder deleted meanwhile (a restore brings it back).
    UploadFileStateInTrash = 32,
};
inline constexpr std::int32_t kUploadFileMarks =
    UploadFileStateRemoving | UploadFileStateUnheard | UploadFileStateInTrash;

// The folder of manual-upload copies, below the Caches directory.
inline constexpr const char* kUploadCacheFolder = "uploadcachedata";
std::string uploadCacheDirectory();
// Removes a folder inside the upload cache (a hand-over's) once it is empty.
void removeEmptyUploadCacheFolder(const std::string& folder);
// The platform's read error for a local file (260 when it is missing), with "errno".
platform::Error fileReadError(const std::string& path, int err);

// A local entry's record: the placeholder node (its remote path becomes the entry's),
// the local file's path, its modification date and size. With `wantedName`, the
// placeholder's name is provisional: the uploader names the entry against a listing of
// its folder asked after it was made (a file another device put there keeps its name).
struct LocalUploadItem {
    std::shared_ptr<File> file;
    std::string url;
    platform::Date modified{};
    std::int64_t size = 0;
    std::optional<std::string> wantedName = std::nullopt;
    // The content's MD5 when it is known before the checksum pass (a kept upload, whose
    // body may have reached the service): naming asks whether the service holds it.
    std::optional<std::string> knownChecksum = std::nullopt;
    // The marks of the record it was kept from (a body that went unheard, a file stored into
    // the Trash): the service may hold it already, so its removal asks the service first.
    std::int32_t marks = 0;
};

// A picked photo's record: the placeholder node (its remote path becomes the entry's)
// and the library asset; `wantedName` as for a local entry.
struct AssetUploadItem {
    std::shared_ptr<File> file;
    platform::AssetPtr asset;
    std::optional<std::string> wantedName = std::nullopt;
};

class UploadFile : public store::Object {
public:
    using Ptr = std::shared_ptr<UploadFile>;
    static constexpr store::Attr<std::string> kRemotePath{0, "remotePath", store::kIndexed};
    static constexpr store::Attr<std::int64_t> kFilesize{1, "filesize"};
    static constexpr store::Attr<std::int64_t> kState{2, "state"};
    static constexpr store::Attr<std::string> kChecksum{3, "checksum"};
    static constexpr store::Attr<std::string> kAssetid{4, "assetid"};
    static constexpr store::Attr<platform::Date> kModified{5, "modified"};
    static constexpr store::Attr<std::string> kUrl{6, "url"};
    // The name the file is to have, while its remote path is provisional: set until the
    // entry is named against a listing of its folder asked after it was made.
    static constexpr store::Attr<std::string> kWantedName{7, "wantedName"};

    static const store::Entity& entity();
    UploadFile();

    std::optional<std::string> remotePath() const { return text(kRemotePath); }
    std::int64_t filesize() const { return get(kFilesize); }
    std::int32_t state() const { return static_cast<std::int32_t>(get(kState)); }
    std::optional<std::string> checksum() const { return text(kChecksum); }
    void setChecksum(const std::string& md5) { set(kChecksum, md5); }
    std::optional<std::string> assetid() const { return text(kAssetid); }
    std::optional<platform::Date> modified() const {
        return has(kModified) ? std::optional<platform::Date>(get(kModified)) : std::nullopt;
    }
    std::optional<std::string> url() const { return text(kUrl); }
    std::optional<std::string> wantedName() const { return text(kWantedName); }
    void setWantedName(const std::optional<std::string>& name) {
        if (name)
            set(kWantedName, *name);
        else
            setNil(kWantedName);
    }
    void setRemotePath(const std::string& path) { set(kRemotePath, path); }

    // A new library entry: the remote path, state 1, and the default representation's
    // URL text and size and the asset's date.
    void setDataForFile(const std::string& remotePath, const platform::Asset& asset);
    // A new local entry from its record, state 1.
    void initWithArrayOfData(const LocalUploadItem& item);

    bool isAssetFile() const { return assetid().has_value(); }
    bool justAdded() const { return (state() & ~kUploadFileMarks) == UploadFileStateCreated; }
    bool marked(UploadFileState mark) const { return !isDeleted() && (state() & mark) != 0; }
    void setMarked(UploadFileState mark, bool on) {
        if (!isDeleted()) set(kState, static_cast<std::int64_t>(on ? state() | mark : state() & ~mark));
    }
    // The asset identifier of a library entry: the text after the last "?id=" and before
    // the following "&ext". None for a local entry, and for a text that would not name
    // one file in the upload cache (empty, "." or "..", or holding "/").
    std::optional<std::string> get_internal_id() const;
    // Where the bytes to send lie (see the top of this file); "" for a library entry
    // without a usable identifier.
    std::string localPath() const;
    std::string rootPath() const;
    // Deletes the file at localPath; a failure is only logged.
    void removeLocal() const;
    // The state code; the marks stay.
    void setUploadState(std::int32_t code) {
        set(kState, static_cast<std::int64_t>((has(kState) ? state() & kUploadFileMarks : 0) | code));
    }

    // Computes the MD5 (see the top of this file) and calls the completion on the main
    // loop with this row and the pass's error, or none. A local entry is read in chunks.
    using ChecksumCompletion = std::function<void(const Ptr& entry, const platform::OptError& error)>;
    void startChecksummingWithAssetLibrary(const std::shared_ptr<platform::AssetsLibrary>& library,
                                           ChecksumCompletion completion);

    // In memory only: the list row that shows this entry's progress.
    std::weak_ptr<UploadProgessDelegate> progressDelegate;

private:
    std::optional<std::string> text(const store::Attr<std::string>& a) const {
        return has(a) ? std::optional<std::string>(get(a)) : std::nullopt;
    }
};

class UploadQueue {
public:
    // Every row by remote path (a later row of the same path takes the key); saves the context.
    static std::map<std::string, UploadFile::Ptr> GetAllUploads(store::Context& context);
    // Removes the local bytes and deletes the row (the caller saves). Nothing for none.
    static void RemoveUpload(const UploadFile::Ptr& upload, store::Context& context);
};

// The checked, immutable values of one entry from which an upload is built.
class UploadFileMetadata {
public:
    explicit UploadFileMetadata(const UploadFile& row);

    const std::optional<std::string>& Checksum() const { return Checksum_; }
    const std::optional<std::string>& RemotePath() const { return RemotePath_; }
    std::int64_t Size() const { return Size_; }
    const std::optional<platform::Date>& Modified() const { return Modified_; }
    const std::optional<std::string>& FileName() const { return FileName_; }

    // Checksum, remote path, date and file name are all present (the size is not checked).
    bool Valid() const { return Checksum_ && RemotePath_ && Modified_ && FileName_; }
    // The remote path with FileSystemBaseUrl replaced by UploadBaseUrl.
    std::string uploadPath() const;

private:
    std::optional<std::string> Checksum_;
    std::optional<std::string> RemotePath_;
    std::int64_t Size_ = 0;
    std::optional<platform::Date> Modified_;
    std::optional<std::string> FileName_;
};

}  // namespace kavlo
