#include "files/UploadRows.h"

#include "files/FileText.h"
#include "files/KFS.h"
#include "platform/Log.h"
#include "platform/Notifications.h"

namespace kavlo {

namespace {

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void fillUploadRow(File& row, const std::string& name, std::int64_t size, platform::Date modified) {
    row.setFileName(name);
    row.setKindOfFile(kKindFile);
    row.setFileSize(size);
    row.setIsSavedOnDisk(false);
    row.setLastModified(modified);
    row.setMd5(std::nullopt);
}

}  // namespace

bool isOwnUploadRow(const File& row, const std::string& path) {
    return !row.isDeleted() && row.kindOfFile() == kKindFile && !row.deleted() && row.md5().empty() &&
           row.remotePath() == path && row.fileName() == lastPathComponent(path);
}

File::Ptr makeUploadRow(File& folder, store::Context& context, const std::string& name, std::int64_t size,
                        platform::Date modified) {
    auto row = KFS::getOrCreateFile(folder.remotePath() + "/" + name, context);
    if (!row) return nullptr;
    fillUploadRow(*row, name, size, modified);
    folder.addChild(row);
    tellFolderRows(folder.remotePath());
    return row;
}

File::Ptr renameUploadRow(File& folder, store::Context& context, const std::string& from, const std::string& name,
                          std::int64_t size, platform::Date modified) {
    auto own = KFS::getFile(from, context);
    if (!own || !isOwnUploadRow(*own, from)) return makeUploadRow(folder, context, name, size, modified);
    own->setRemotePath(folder.remotePath() + "/" + name);
    own->setFileName(name);
    folder.addChild(own);
    tellFolderRows(folder.remotePath());
    return own;
}

File::Ptr keptUploadRow(store::Context& context, const std::string& path, std::int64_t size, platform::Date modified) {
    // The folder's row is made when the store has none yet (the account's store is new), so
    // that the upload's row is among its children from the start: a screen of the folder
    // shows it whatever its listings answer (a folder removed for good answers none).
    auto folder = KFS::getFile(folderOf(path), context);
    if (!folder && (folder = KFS::getOrCreateFile(folderOf(path), context))) {
        // A folder until a listing of its parent says what it is (a row of no kind is no
        // folder any lookup finds).
        folder->setKindOfFile(kKindFolder);
        folder->setFileName(lastPathComponent(folderOf(path)));
    }
    if (folder) return makeUploadRow(*folder, context, lastPathComponent(path), size, modified);
    auto row = KFS::getOrCreateFile(path, context);
    if (row) fillUploadRow(*row, lastPathComponent(path), size, modified);
    return row;
}

void keepUploadRowInSight(File& folder, store::Context& context, const std::string& path) {
    auto own = KFS::getFile(path, context);
    if (!own || !isOwnUploadRow(*own, path)) return;
    const auto& shown = folder.getchildrenFromDeleted();
    const auto& other = folder.deleted() ? File::kChildren : File::kDeletedChildren;
    bool moved = folder.contains(other, *own) && folder.removeFrom(other, own);
    if (!folder.contains(shown, *own)) moved = folder.addTo(shown, own) || moved;
    if (moved) tellFolderRows(folder.remotePath());
}

void endUploadRow(store::Context& context, const std::string& path) {
    auto row = KFS::getFile(path, context);
    if (!row || !isOwnUploadRow(*row, path)) return;
    KLOG("The row of {} goes with its upload", path);
    if (auto folder = row->parent()) folder->removeChild(row);
    context.deleteObject(row);
    tellFolderRows(folderOf(path));
}

void tellFolderRows(const std::string& folderPath) {
    platform::NotificationCenter::defaultCenter().post(kFolderRowsChangedNotification, nullptr,
                                                       {{"path", platform::Value::text(folderPath)}});
}

}  // namespace kavlo
