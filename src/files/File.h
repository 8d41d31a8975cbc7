#pragma once
// File: one row of the local mirror of the account's remote tree (the entity "File" of the
// main store): the account root, devices, mount points, folders, files, recent-changes
// rows and the roots of search results. Rows live in the main context and are read and
// written on its queue.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/store/Store.h"

namespace kavlo {

namespace store = platform::store;

// The codes of kindOfFile. The XML reader's reply types use the same numbers and add 9
// (file share) and 10 (shared-folder list), which are never stored.
enum FileKind : std::int32_t {
    kKindDevice = 0,  // also the Archive and Links folders of the built-in device
    kKindFolder = 1,
    kKindFile = 2,
    kKindAccountRoot = 3,
    kKindMountPoint = 4,  // also Sync, Trash and every folder merged page by page
    kKindSearchRoot = 8,
    kKindRecentFile = 11,  // a second row for a path, kept apart from every other lookup
};

// The actions of a row's action drawer, as bits of a mask.
enum CellActionFlag : std::int64_t {
    kActionShareFolder = 2,
    kActionSharedFolderOptions = 4,
    kActionPublicLink = 8,
    kActionDeleteToTrash = 16,
    kActionOpenIn = 32,
    kActionCopyToPasteboard = 128,
    kActionPrint = 256,
    kActionRestore = 512,
    kActionDeletePermanently = 1024,
};

class File : public store::Object {
public:
    using Ptr = std::shared_ptr<File>;
    using OptText = std::optional<std::string>;

    // ---- attributes ----
    // remotePath: FileSystemBaseUrl, "/kfs/", the user name, then the node's path. Looked
    // up ignoring case (folded index).
    static constexpr store::Attr<std::string> kRemotePath{0, "remotePath", store::kFoldedIndex};
    // Folded for the unique key (entity()).
    static constexpr store::Attr<std::string> kFileName{1, "fileName", store::kFolded};
    static constexpr store::Attr<std::int64_t> kKindOfFile{2, "kindOfFile", store::kIndexed};
    static constexpr store::Attr<bool> kDeleted{3, "deleted"};
    static constexpr store::Attr<std::int64_t> kIdx{4, "idx"};
    static constexpr store::Attr<std::int64_t> kFileSize{5, "fileSize"};
    static constexpr store::Attr<std::string> kMd5{6, "md5"};
    static constexpr store::Attr<std::string> kMime{7, "mime"};
    static constexpr store::Attr<std::string> kFileState{8, "fileState"};
    static constexpr store::Attr<platform::Date> kLastModified{9, "lastModified"};
    static constexpr store::Attr<platform::Date> kLastUploaded{10, "lastUploaded"};
    static constexpr store::Attr<std::int64_t> kNumRevisions{11, "numRevisions"};
    static constexpr store::Attr<platform::Date> kLastupdated{12, "lastupdated"};
    static constexpr store::Attr<std::string> kSharedState{13, "sharedState", store::kSparse};
    static constexpr store::Attr<std::string> kDeviceType{14, "deviceType", store::kSparse};
    static constexpr store::Attr<std::int64_t> kCapacity{15, "capacity", store::kSparse};
    static constexpr store::Attr<std::int64_t> kUsage{16, "usage", store::kSparse};
    static constexpr store::Attr<std::int64_t> kMetaMax{17, "metaMax", store::kSparse};
    static constexpr store::Attr<bool> kIsSavedOnDisk{18, "isSavedOnDisk"};
    static constexpr store::Attr<bool> kImageIsLocal{19, "imageIsLocal"};
    static constexpr store::Attr<std::int64_t> kImageBackupFileSize{20, "imageBackupFileSize", store::kSparse};
    static constexpr store::Attr<std::string> kFileSuffix{21, "fileSuffix", store::kSparse};

    // ---- relations ----
    // The two child sets are sets of their own: a row may stand in its folder's set and in
    // a search result root's set at once. `parent` is kept by addTo/removeFrom (below).
    static constexpr auto kChildren = store::ToMany<File>::linked(0, "children", "File");
    static constexpr auto kDeletedChildren = store::ToMany<File>::linked(1, "deletedchildren", "File");
    static constexpr store::ToOne<File> kParent{2, "parent", "File"};

    static const store::Entity& entity();
    File();

    // ---- accessors (nil texts read as "", nil numbers as 0) ----
    const std::string& remotePath() const { return get(kRemotePath); }
    void setRemotePath(OptText v) { setText(kRemotePath, std::move(v)); }
    const std::string& fileName() const { return get(kFileName); }
    void setFileName(OptText v) { setText(kFileName, std::move(v)); }
    std::int32_t kindOfFile() const { return static_cast<std::int32_t>(get(kKindOfFile)); }
    void setKindOfFile(std::int32_t k) { set(kKindOfFile, std::int64_t{k}); }
    bool deleted() const { return get(kDeleted); }
    void setDeleted(bool d) { set(kDeleted, d); }
    std::int64_t idx() const { return get(kIdx); }
    void setIdx(std::int64_t v) { set(kIdx, v); }
    std::int64_t fileSize() const { return get(kFileSize); }
    void setFileSize(std::int64_t v) { set(kFileSize, v); }
    const std::string& md5() const { return get(kMd5); }
    void setMd5(OptText v) { setText(kMd5, std::move(v)); }
    const std::string& mime() const { return get(kMime); }
    void setMime(OptText v) { setText(kMime, std::move(v)); }
    const std::string& fileState() const { return get(kFileState); }
    void setFileState(OptText v) { setText(kFileState, std::move(v)); }
    std::optional<platform::Date> lastModified() const { return date(kLastModified); }
    void setLastModified(std::optional<platform::Date> d) { setDate(kLastModified, d); }
    std::optional<platform::Date> lastUploaded() const { return date(kLastUploaded); }
    void setLastUploaded(std::optional<platform::Date> d) { setDate(kLastUploaded, d); }
    std::int64_t numRevisions() const { return get(kNumRevisions); }
    void setNumRevisions(std::int64_t v) { set(kNumRevisions, v); }
    std::optional<platform::Date> lastupdated() const { return date(kLastupdated); }
    void setLastupdated(std::optional<platform::Date> d) { setDate(kLastupdated, d); }
    const std::string& sharedState() const { return get(kSharedState); }
    void setSharedState(OptText v) { setText(kSharedState, std::move(v)); }
    const std::string& deviceType() const { return get(kDeviceType); }
    void setDeviceType(OptText v) { setText(kDeviceType, std::move(v)); }
    std::int64_t capacity() const { return get(kCapacity); }
    void setCapacity(std::int64_t v) { set(kCapacity, v); }
    std::int64_t usage() const { return get(kUsage); }
    void setUsage(std::int64_t v) { set(kUsage, v); }
    std::int64_t metaMax() const { return get(kMetaMax); }
    void setMetaMax(std::int64_t v) { set(kMetaMax, v); }
    bool isSavedOnDisk() const { return get(kIsSavedOnDisk); }
    void setIsSavedOnDisk(bool v) { set(kIsSavedOnDisk, v); }
    bool imageIsLocal() const { return get(kImageIsLocal); }
    void setImageIsLocal(bool v) { set(kImageIsLocal, v); }
    Ptr parent() { return get(kParent); }
    void setParent(const Ptr& p) { set(kParent, p); }

    // ---- kinds and special folders ----
    bool isDevice() const { return kindOfFile() == kKindDevice; }
    bool isFolder() const { return kindOfFile() == kKindFolder; }
    bool isMountpoint() const { return kindOfFile() == kKindMountPoint; }
    bool isFile() const { return kindOfFile() == kKindFile || kindOfFile() == kKindRecentFile; }
    bool isSharedFolder() const { return kindOfFile() == kKindFolder && has(kSharedState); }
    bool canCreateSubfolders() const { return kindOfFile() == kKindMountPoint || kindOfFile() == kKindFolder; }
    bool supportsSwipeToReveal() const { return isFile() || (!isDevice() && !isMountpoint()); }
    bool isValid() const { return has(kFileName) && has(kRemotePath); }
    bool isLocal() const { return isSavedOnDisk(); }
    void setIsLocal(bool v) { setIsSavedOnDisk(v); }
    // Folders of the built-in device "Kavlo", from remotePath and the stored user name:
    // Sync and Archive are the folder itself only; Trash and Links hold for everything below.
    bool isSyncFolder() const;
    bool isArchive() const;
    bool isTrash() const;
    bool isLinks() const;
    bool isSpecial() const { return isArchive() || isTrash() || isLinks(); }

    // remotePath with every FileSystemBaseUrl + "/kfs" removed: "/<user>/...".
    std::string kfsPath() const;
    // The text of the pending-operation code in `usage` (1-3, 5-8); none for any other.
    std::optional<std::string> getFormattedStateForAction() const;
    // CellActionFlag masks: the first for rows inside the Sync folder, the second elsewhere.
    std::int64_t getActionsForFileWithRealShare();
    std::int64_t getActionsForFile() const;

    // ---- children, order and paging ----
    // The visible set: deletedchildren for a deleted node (and the Trash), else children.
    const store::ToMany<File>& getchildrenFromDeleted() const { return deleted() ? kDeletedChildren : kChildren; }
    std::vector<Ptr> visibleChildren() { return get(getchildrenFromDeleted()); }
    // Tree placement: puts the row into / takes it out of one of this node's sets. A row
    // joining a set takes this node as its parent unless its parent still holds it (a
    // search result root collects rows without moving them); a row leaving the last set
    // of its parent loses its parent.
    bool addTo(const store::ToMany<File>& set, const Ptr& row);
    bool removeFrom(const store::ToMany<File>& set, const Ptr& row);

    static constexpr std::int64_t kNotFound = std::numeric_limits<std::int64_t>::max();
    using Object::count;    // count(set) of either set
    std::uint64_t count();  // of the visible set
    std::uint64_t folderCount();
    std::vector<Ptr> getSortedChildren();  // the visible files, kind-and-name order
    std::int64_t indexOf(const File& row);
    Ptr getFromIndex(std::uint64_t position);  // past the end: logged, the last row
    std::int64_t indexOfLastUpdated(const File& row);
    Ptr getFromIndexLastUpdated(std::uint64_t position);
    Ptr getFromFolderIndex(std::int32_t position);
    bool hasChild(const File& row);
    void addChild(const Ptr& row);
    void removeChild(const Ptr& row);
    void addChild(const Ptr& row, store::Context& totally);
    void deleteChild(const Ptr& row, store::Context& totally);
    void removeAll(store::Context& context);
    std::string getNextOkName(const std::string& name);
    std::string ChildChecksum();
    std::vector<Ptr> getAllNonBusyImages();
    std::optional<std::string> SharedParentFolder();
    std::string getFormattedUsage() const;
    std::string getFormattedLastModified() const;
    std::string getFormattedLastUpdated() const;
    std::string getLastUpdatedString() const;
    std::string getFileSuffix() const;
    std::string localPath() const;
    std::string imageIsLocalPath() const;
    std::uint64_t imageCount();
    Ptr getFromImageIndex(std::uint64_t position);
    std::vector<Ptr> getAllImages();
    std::vector<Ptr> getAllSharedFolders();

    // Kind-and-name order: kindOfFile ascending, then fileName ignoring case.
    static void sortByKindAndName(std::vector<Ptr>& rows);

private:
    void setText(const store::Attr<std::string>& a, OptText v) {
        if (v)
            set(a, std::move(*v));
        else
            setNil(a);
    }
    std::optional<platform::Date> date(const store::Attr<platform::Date>& a) const {
        return has(a) ? std::optional<platform::Date>(get(a)) : std::nullopt;
    }
    void setDate(const store::Attr<platform::Date>& a, std::optional<platform::Date> d) {
        if (d)
            set(a, *d);
        else
            setNil(a);
    }
    bool holds(const File& row);
};

// Saves the context when it has changes. A failure is logged and answered false; the
// context keeps its changes.
bool SaveShit(store::Context& context);
// As SaveShit, and a failure also shows the alert "Save context crash" (on the main loop,
// whatever queue saved), once for a run of failures: not again while any context's last
// save failed. The label names the caller and is not used.
bool SaveShit(store::Context& context, const std::string& label);

}  // namespace kavlo
