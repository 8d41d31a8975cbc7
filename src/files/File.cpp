/*
 * Rows of the local file tree answer questions about themselves and their children here, and the
 * store contexts that hold them are saved here. Lookups by position take a fresh copy of a child
 * set, sort it and index into it, so a position holds only until the set, a sort key or the
 * deleted flag changes. Changes to the child sets run through addTo and removeFrom, which keep the
 * parent link in step with the sets. The saving functions share one record of failing contexts
 * behind a mutex, because saves may come from different queues.
 */
#include "files/File.h"

#include <execinfo.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_set>

#include "client/KAccountSettings.h"
#include "client/KavloText.h"
#include "client/KavloUtil.h"
#include "client/KftpState.h"
#include "files/FileText.h"
#include "files/KFS.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/ui/Alerts.h"

namespace kavlo {

// Built once, on first use. The attributes and relations stand in the order of the numbers they
// carry in the header, from kRemotePath 0 to kFileSuffix 21, and the relations from 0 to 2; a new
// one needs its place in both.
const store::Entity& File::entity() {
    static const store::Entity e(
        "File", []() -> std::shared_ptr<store::Object> { return std::make_shared<File>(); },
        {kRemotePath,    kFileName,     kKindOfFile,          kDeleted,      kIdx,          kFileSize,
         kMd5,           kMime,         kFileState,           kLastModified, kLastUploaded, kNumRevisions,
         kLastupdated,   kSharedState,  kDeviceType,          kCapacity,     kUsage,        kMetaMax,
         kIsSavedOnDisk, kImageIsLocal, kImageBackupFileSize, kFileSuffix},
        {kChildren, kDeletedChildren, kParent},
        // What the facade's find-or-create lookups match on: the path ignoring case, with
        // recent-changes rows apart. One row per remote path: a store of an earlier
        // version that kept a row per display name beside the listed one ("Sync folder"
        // on Sync, "Backup" on the account root) opens with them merged into the row
        // listed last, whose children, values and id stay.
        {store::KeyPart::folded(kRemotePath), store::KeyPart::is(kKindOfFile, kKindRecentFile)}, kLastupdated);
    return e;
}

File::File() : Object(entity()) {}

// ---- kinds and special folders ----

namespace {

std::string userName() {
    return KAccountSettings::Username().value_or("");
}
std::string fileSystemBase() {
    return platform::Config::value("FileSystemBaseUrl");
}

}  // namespace

// Compares the whole path, so a file below Sync answers false, whereas isTrash and isLinks look
// for their path anywhere in remotePath and so also hold for what lies below.
bool File::isSyncFolder() const {
    return store::equalsIgnoringCase(remotePath(), fileSystemBase() + "/kfs/" + userName() + "/Kavlo/Sync");
}

bool File::isArchive() const {
    return store::equalsIgnoringCase(remotePath(), fileSystemBase() + "/kfs/" + userName() + "/Kavlo/Archive");
}

bool File::isTrash() const {
    return store::containsIgnoringCase(remotePath(), "kfs/" + userName() + "/Kavlo/Trash");
}

bool File::isLinks() const {
    return store::containsIgnoringCase(remotePath(), "kfs/" + userName() + "/Kavlo/Links");
}

// With the user name "ann", the base followed by "/kfs/ann/Kavlo/Sync" becomes "/ann/Kavlo/Sync".
std::string File::kfsPath() const {
    return replaceAll(remotePath(), fileSystemBase() + "/kfs", "");
}

std::optional<std::string> File::getFormattedStateForAction() const {
    std::string text = KftpState::stateToString(static_cast<std::int32_t>(usage()));
    if (text.empty()) return std::nullopt;
    return text;
}

// Builds the mask from the kind, the deleted flag and, for folders, the sharing around them. A
// live file gets 8+16+32 = 56, or 440 with copy (128) and print (256). A live shared folder gets
// 16+4 = 20; a plain folder gets 16+2 = 18, but only 16 below a shared folder, where
// SharedParentFolder finds a name.
std::int64_t File::getActionsForFileWithRealShare() {
    const bool trash = deleted();
    if (isFile()) {
        if (trash) return kActionRestore | kActionDeletePermanently;
        // Rests on the numeric order of the file type codes: those up to and including
        // kFileTypeDocument gain copy and print, so a new code's place in that order decides its
        // actions.
        return KFS::identifyFileType(this) <= kFileTypeDocument
                   ? kActionPublicLink | kActionDeleteToTrash | kActionOpenIn | kActionCopyToPasteboard | kActionPrint
                   : kActionPublicLink | kActionDeleteToTrash | kActionOpenIn;
    }
    const std::int64_t restore = trash ? kActionRestore | kActionDeletePermanently : kActionDeleteToTrash;
    if (isSharedFolder()) return restore | kActionSharedFolderOptions;
    if (isFolder()) return SharedParentFolder() ? restore : restore | kActionShareFolder;
    if (isMountpoint()) return restore;
    return 0;
}

// Offers no folder sharing, hence no walk up the parents. A live file beyond the document types
// gets 16+32 = 48, without the public link that the other mask gives it.
std::int64_t File::getActionsForFile() const {
    const bool trash = deleted();
    if (isFile()) {
        if (trash) return kActionRestore | kActionDeletePermanently;
        return KFS::identifyFileType(this) <= kFileTypeDocument
                   ? kActionPublicLink | kActionDeleteToTrash | kActionOpenIn | kActionCopyToPasteboard | kActionPrint
                   : kActionDeleteToTrash | kActionOpenIn;
    }
    if (isFolder() || isMountpoint()) return trash ? kActionRestore | kActionDeletePermanently : kActionDeleteToTrash;
    return 0;
}

// ---- placement ----

bool File::holds(const File& row) {
    return contains(kChildren, row) || contains(kDeletedChildren, row);
}

// Answers whether the set took the row; the parent is looked at either way. Say folder A holds a
// row and search root S adds it: A still holds it, so the parent stays A. Had A let go of it
// already, S would become the parent. The node must be owned by a shared_ptr, as shared_from_this
// requires.
bool File::addTo(const store::ToMany<File>& set, const Ptr& row) {
    if (!row) return false;
    bool added = add(set, row);
    auto current = row->parent();
    if (current.get() != this && (!current || !current->holds(*row)))
        row->setParent(std::static_pointer_cast<File>(shared_from_this()));
    return added;
}

bool File::removeFrom(const store::ToMany<File>& set, const Ptr& row) {
    if (!row) return false;
    bool removed = remove(set, row);
    // Asked after the removal, and of both sets, so a row that still stands in the node's other
    // set keeps its parent. Moving a row between the two sets therefore ends with the same parent
    // whichever of add and remove comes first.
    if (removed && row->parent().get() == this && !holds(*row)) row->setParent(nullptr);
    return removed;
}

// ---- children ----

void File::sortByKindAndName(std::vector<Ptr>& rows) {
    // Holds each name already folded, so that folding happens once per row and not in every
    // comparison of the sort.
    struct Keyed {
        std::int32_t kind;
        std::string name;
        Ptr row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    for (auto& r : rows) keyed.push_back({r->kindOfFile(), store::fold(r->fileName(), store::kCaseInsensitive), r});
    // Rows equal in kind and folded name keep the order they came in.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return a.kind != b.kind ? a.kind < b.kind : a.name < b.name;
    });
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::move(keyed[i].row);
}

namespace {

// Oldest first. Two undated rows compare as equal, since neither goes before the other; the sort
// needs such a consistent ordering.
void sortByLastUpdated(std::vector<File::Ptr>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const File::Ptr& a, const File::Ptr& b) {
        auto x = a->lastupdated(), y = b->lastupdated();
        if (!x || !y) return !x && y;  // rows without a date first
        return *x < *y;
    });
}

// Finds the row by address, not by path. A miss gives kNotFound, the largest 64-bit value, so
// callers must compare with that constant and not test for a negative number.
std::int64_t positionOf(const std::vector<File::Ptr>& rows, const File& row) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].get() == &row) return static_cast<std::int64_t>(i);
    return File::kNotFound;
}

// Mount points count as folders here, unlike in File::isFolder; devices do not.
bool isFolderKind(const File& f) {
    return f.kindOfFile() == kKindFolder || f.kindOfFile() == kKindMountPoint;
}

}  // namespace

std::uint64_t File::count() {
    return Object::count(getchildrenFromDeleted());
}

std::uint64_t File::folderCount() {
    std::uint64_t n = 0;
    for (auto& c : visibleChildren())
        if (isFolderKind(*c)) ++n;
    return n;
}

std::vector<File::Ptr> File::getSortedChildren() {
    std::vector<Ptr> out;
    for (auto& c : visibleChildren())
        if (c->isFile()) out.push_back(c);
    sortByKindAndName(out);
    return out;
}

// Uses the same set and sort as getFromIndex, so the two are inverses while nothing changes. Each
// call copies and sorts anew, which adds up in a loop over positions.
std::int64_t File::indexOf(const File& row) {
    auto rows = visibleChildren();
    sortByKindAndName(rows);
    return positionOf(rows, row);
}

namespace {

// Position 7 among 3 rows is logged and answers row 2. For an empty list the subtraction wraps
// round to a huge number, and only the empty test at the end keeps it from being used as an index.
// childCount serves the log alone.
File::Ptr clampedAt(std::vector<File::Ptr>& rows, std::uint64_t position, std::uint64_t childCount) {
    if (position >= rows.size()) {
        position = rows.size() - 1;  // an empty list answers nil below
        KSYSLOG("Error getting file ptr");
        KSYSLOG("Index {}d - Count {}d/{}d", position, rows.size(), childCount);
    }
    return rows.empty() ? nullptr : rows[position];
}

}  // namespace

File::Ptr File::getFromIndex(std::uint64_t position) {
    auto rows = visibleChildren();
    sortByKindAndName(rows);
    return clampedAt(rows, position, Object::count(kChildren));
}

std::int64_t File::indexOfLastUpdated(const File& row) {
    auto rows = visibleChildren();
    sortByLastUpdated(rows);
    return positionOf(rows, row);
}

File::Ptr File::getFromIndexLastUpdated(std::uint64_t position) {
    auto rows = visibleChildren();
    sortByLastUpdated(rows);
    return clampedAt(rows, position, Object::count(kChildren));
}

// Counts folders and mount points only, so its positions differ from those of getFromIndex, and
// one out of range gives nullptr instead of the last row.
File::Ptr File::getFromFolderIndex(std::int32_t position) {
    std::vector<Ptr> folders;
    for (auto& c : visibleChildren())
        if (isFolderKind(*c)) folders.push_back(c);
    sortByKindAndName(folders);
    if (position < 0 || static_cast<std::size_t>(position) >= folders.size()) return nullptr;
    return folders[static_cast<std::size_t>(position)];
}

// Matches by exact path rather than by object, so another row object with the same path counts as
// the child. A row without a path is never found.
bool File::hasChild(const File& row) {
    if (!row.has(kRemotePath)) return false;
    for (auto& c : visibleChildren())
        if (c->has(kRemotePath) && c->remotePath() == row.remotePath()) return true;
    return false;
}

// The set follows this node's deleted flag, not the row's. If the flag changes between addChild
// and removeChild, the removal looks in the other set.
void File::addChild(const Ptr& row) {
    addTo(getchildrenFromDeleted(), row);
}

void File::removeChild(const Ptr& row) {
    removeFrom(getchildrenFromDeleted(), row);
}

void File::addChild(const Ptr& row, store::Context& totally) {
    addChild(row);
    SaveShit(totally);
}

// Unlinks the row from this node before deleting it, and both changes go into the same save.
void File::deleteChild(const Ptr& row, store::Context& totally) {
    removeChild(row);
    totally.deleteObject(row);
    SaveShit(totally);
}

// Both sets are copied first, because the loop takes rows out of them as it goes. Nothing is saved
// here; that is left to the caller.
void File::removeAll(store::Context& context) {
    std::vector<Ptr> former = get(kChildren);
    for (auto& c : get(kDeletedChildren)) former.push_back(c);
    for (auto& c : former) {
        removeFrom(kChildren, c);
        removeFrom(kDeletedChildren, c);
    }
    for (auto& c : former) context.deleteObject(c);
}

// Compares names exactly as written. With "a.txt" and "a(1).txt" taken, "a.txt" gives "a(2).txt".
// The number goes before the last dot only, so "b.tar.gz" becomes "b.tar(1).gz". The loop ends
// because the taken names are finite.
std::string File::getNextOkName(const std::string& name) {
    std::unordered_set<std::string> taken;
    for (auto& c : visibleChildren())
        if (c->has(kFileName)) taken.insert(c->fileName());
    if (!taken.count(name)) return name;
    auto dot = name.rfind('.');
    for (int attempt = 1;; ++attempt) {
        std::string candidate = dot == std::string::npos
                                    ? fmt::format("{}({})", name, attempt)  // no extension: the number at the end
                                    : fmt::format("{}({}).{}", name.substr(0, dot), attempt, name.substr(dot + 1));
        if (!taken.count(candidate)) return candidate;
    }
}

// Digests path and modification date of the rows in both sets, in the order the sets give them. A
// new size under an unchanged date, or a date change below one second, leaves the result as it
// was; a row without a date adds its path alone.
std::string File::ChildChecksum() {
    std::string buffer;
    auto append = [&](const Ptr& c) {
        buffer += c->remotePath();
        if (auto d = c->lastModified()) buffer += platform::formatDate(*d, "yyyy-MM-dd-'T'HH:mm:ss'Z'");
    };
    for (auto& c : get(kChildren)) append(c);
    for (auto& c : get(kDeletedChildren)) append(c);
    return MD5(std::string_view(buffer));
}

std::vector<File::Ptr> File::getAllNonBusyImages() {
    std::vector<Ptr> out;
    // The set is chosen by the Trash path, not by the deleted flag that visibleChildren goes by.
    for (auto& c : get(isTrash() ? kDeletedChildren : kChildren))
        if (KThumbUtil::supportsImageViewerForPath(c->remotePath())) out.push_back(c);
    sortByKindAndName(out);
    return out;
}

// Starts at the parent, so a shared folder does not find itself, and gives the name of the nearest
// shared folder above.
std::optional<std::string> File::SharedParentFolder() {
    std::unordered_set<const File*> seen;  // a broken chain that loops ends the walk
    for (auto node = parent(); node && seen.insert(node.get()).second; node = node->parent())
        if (node->isSharedFolder()) return node->fileName();
    return std::nullopt;
}

// Reads fileSize; the usage attribute holds a pending-operation code elsewhere in this class.
std::string File::getFormattedUsage() const {
    return KavloUtil::formatLongLong(fileSize());
}

std::string File::getFormattedLastModified() const {
    auto d = lastModified();
    std::string when = d ? platform::formatDate(*d, "yyyy-MM-dd HH:mm") : "";
    return getFormattedUsage() + ", " + replaceAll(platform::localized("modified %@"), "%@", when);
}

std::string File::getLastUpdatedString() const {
    auto d = lastupdated();
    if (!d) return "";
    platform::DateFormatOptions options;
    options.locale = platform::Locale::identifier();
    return platform::formatDate(*d, "MMM d, h:mm:ss a", options);
}

std::string File::getFormattedLastUpdated() const {
    return "Last updated on " + getLastUpdatedString();
}

// Worked out from the name, not read from the stored fileSuffix. "a.tar.GZ" gives "gz", "README"
// without a dot gives "readme", and a name ending in a dot gives an empty text.
std::string File::getFileSuffix() const {
    const std::string& name = fileName();
    auto dot = name.rfind('.');
    return lowercased(dot == std::string::npos ? name : name.substr(dot + 1));
}

std::string File::localPath() const {
    return KFS::fileBaseLocationWithFilePathLocal(remotePath());
}

std::string File::imageIsLocalPath() const {
    return localPath() + ".kavloImageBackup";
}

std::uint64_t File::imageCount() {
    return getAllImages().size();
}

File::Ptr File::getFromImageIndex(std::uint64_t position) {
    auto images = getAllImages();
    return position < images.size() ? images[position] : nullptr;
}

// Reads children even on a deleted node, and picks by thumbnail support, where getAllNonBusyImages
// asks for image viewer support; a position in one list need not fit the other.
std::vector<File::Ptr> File::getAllImages() {
    std::vector<Ptr> out;
    for (auto& c : get(kChildren))
        if (KThumbUtil::supportsThumbForPath(c->remotePath())) out.push_back(c);
    sortByKindAndName(out);
    return out;
}

std::vector<File::Ptr> File::getAllSharedFolders() {
    std::vector<Ptr> out;
    for (auto& c : visibleChildren())
        if (c->has(kSharedState)) out.push_back(c);
    sortByKindAndName(out);
    return out;
}

// ---- saving ----

namespace {

std::string errorText(const platform::Error& e) {
    return fmt::format("Error Domain={} Code={} \"{}\"", e.domain, e.code, e.description);
}

std::string userInfoText(const platform::Error& e) {
    std::string out = "{";
    for (const auto& [k, v] : e.userInfo) out += fmt::format("{}={}; ", k, v ? v->textValue() : "");
    return out + "}";
}

// backtrace_symbols allocates one block for the array and its texts, so a single free releases it
// all. It may return null, which the loop condition catches and free accepts.
std::string callStack() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; symbols && i < n; ++i) out += std::string(symbols[i]) + "\n";
    std::free(symbols);
    return out;
}

}  // namespace

namespace {
// The contexts whose last save failed. The alert is shown when a save fails while no
// context is failing: a store that cannot be written fails every save, and its owners
// save often; the person is told once, and again only after the saves came right.
std::mutex failingMu;
// Guarded by failingMu. The pointers only identify contexts and are not followed.
std::set<const store::Context*> failingContexts;

// Answers whether the failure is the first of a run of failures.
bool noteSave(const store::Context& context, bool ok) {
    std::lock_guard lock(failingMu);
    if (ok) {
        failingContexts.erase(&context);
        return false;
    }
    // Read before the insert, after which the set is never empty. If A fails, then B, only A's
    // failure answers true; once A saves, B still keeps the run going, and only after B saves too
    // does a new failure count as first.
    const bool first = failingContexts.empty();
    failingContexts.insert(&context);
    return first;
}
}  // namespace

// A failure is not passed to noteSave: no alert is shown here, and recording it would silence the
// alert of the next labelled save that fails. A success is noted, as it can end a run.
bool SaveShit(store::Context& context) {
    if (!context.hasChanges()) return true;
    auto saved = context.save();
    if (saved) {
        noteSave(context, true);
        return true;
    }
    for (auto& o : context.updatedObjects()) KSYSLOG("Changed {}", o->debugDescription());
    KSYSLOG("STACK {}", callStack());
    KSYSLOG("Unresolved error {}", saved.error().description);
    KSYSLOG("ERR {}", errorText(saved.error()));
    return false;
}

bool SaveShit(store::Context& context, const std::string& /*label*/) {
    if (!context.hasChanges()) return true;
    auto saved = context.save();
    if (saved) {
        noteSave(context, true);
        return true;
    }
    // Copied so that the block sent to the main loop owns its error and does not depend on this
    // call's result still existing.
    const platform::Error error = saved.error();
    KLOG("Unresolved error {}, {}", errorText(error), userInfoText(error));
    if (!noteSave(context, false)) return false;
    // The save may run on any queue; the alert is user interface and goes to the main loop.
    platform::onMain([error] {
        ui::AlertRequest alert;
        alert.title = "Save context crash";
        alert.message = error.description;
        alert.buttons = {"ok..."};
        ui::AlertView::show(std::move(alert));
    });
    return false;
}

}  // namespace kavlo
