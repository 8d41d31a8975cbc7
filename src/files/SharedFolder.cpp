/*
 * Answers questions about shared folders from two places: the rows in the store, and a
 * process-wide registry that maps paths to folders. GetSharedFoldersFromContext reads the rows and
 * load() puts a list of them into the registry, replacing what was there. The path lookups use the
 * registry alone, so they see a change in the store only after another load. A mutex guards the
 * registry, not the folder objects it hands out.
 */
#include "files/SharedFolder.h"

#include <unicode/unistr.h>

#include "client/KAccountSettings.h"
#include "files/File.h"
#include "files/FileText.h"
#include "platform/Environment.h"
#include "platform/Log.h"

namespace kavlo {

const store::Entity& SharedFolder::entity() {
    static const store::Entity e("SharedFolder",
                                 []() -> std::shared_ptr<store::Object> { return std::make_shared<SharedFolder>(); },
                                 {kUuid, kTitle, kStatus, kPath, kOwner}, {kMembers});
    return e;
}

SharedFolder::SharedFolder() : Object(entity()) {}

const store::Entity& SharedFolderMember::entity() {
    static const store::Entity e(
        "SharedFolderMember", []() -> std::shared_ptr<store::Object> { return std::make_shared<SharedFolderMember>(); },
        {kUsername}, {kSharedFolders});
    return e;
}

SharedFolderMember::SharedFolderMember() : Object(entity()) {}

bool SharedFolder::isOwner() const {
    // With no owner recorded or no account name the answer is no; names are compared with case.
    auto user = KAccountSettings::Username();
    return has(kOwner) && user && owner() == *user;
}

bool SharedFolder::matchesPath(const std::string& remotePath) const {
    return has(kPath) && store::containsIgnoringCase(remotePath, path());
}

SharedFolder::Ptr SharedFolder::GetSharedFolder(const std::string& uuid, store::Context& context) {
    // A failed fetch and an unknown uuid both give null.
    auto rows = context.fetch(store::Fetch<SharedFolder>().where(kUuid == uuid).limit(1).prefetch(kMembers));
    return rows && rows->size() == 1 ? rows->front() : nullptr;
}

// ---- registry ----

struct SharedFolderList::Registry {
    std::mutex mu;
    bool created = false;                                         // no instance before the first load
    // The path is a copy, so a folder whose path changes later is still found under the old one
    // until the next load.
    std::vector<std::pair<std::string, SharedFolder::Ptr>> list;  // path -> folder, in load order
};

SharedFolderList::Registry& SharedFolderList::registry() {
    // Never deleted, so it stays usable by code that runs during program exit.
    static auto* r = new Registry();
    return *r;
}

std::optional<std::vector<SharedFolder::Ptr>> SharedFolderList::GetSharedFoldersFromContext(store::Context& context) {
    auto rows = context.fetch(store::Fetch<SharedFolder>().prefetch(SharedFolder::kMembers));
    if (!rows) return std::nullopt;
    return *rows;
}

void SharedFolderList::load(const std::vector<SharedFolder::Ptr>& folders) {
    // Built before the lock is taken, so other threads wait only for the swap and see either the
    // old list or the new one whole.
    std::vector<std::pair<std::string, SharedFolder::Ptr>> list;
    for (const auto& f : folders) {
        if (!f || !f->has(SharedFolder::kPath)) continue;  // a folder without a path cannot be a key
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == f->path(); });
        // A repeated path keeps its first place but takes the later folder: A1, B, A2 ends as A2,
        // B.
        if (it != list.end())
            it->second = f;
        else
            list.emplace_back(f->path(), f);
    }
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.created = true;
    r.list = std::move(list);
}

namespace {

// Lengths and positions count UTF-16 units, as the platform's texts do.
icu::UnicodeString utf16(const std::string& s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

std::optional<std::string> SharedFolderList::MatchesSharedFolder(const std::string& remotePath) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    // Before the first load the answer is the same as for no match.
    if (!r.created) return std::nullopt;
    const std::string relative = replaceAll(remotePath, platform::Config::value("FileSystemBaseUrl") + "/kfs", "");
    const icu::UnicodeString rel16 = utf16(relative);
    for (const auto& [path, folder] : r.list) {
        const icu::UnicodeString reg16 = utf16(path);
        bool match;
        // With /u/docs registered (7 units), /u/docs/a matches because unit 7 is a slash, while
        // /u/docs2 does not. A text no longer than the registered path matches when that path
        // contains it, so /u matches too. The first match in load order wins.
        if (rel16.length() > reg16.length())
            match = store::containsIgnoringCase(relative, path) && rel16.charAt(reg16.length()) == u'/';
        else
            match = store::containsIgnoringCase(path, relative);
        if (match) return path;
    }
    return std::nullopt;
}

void SharedFolderList::removeSharedFolder(const std::string& path) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto it = std::find_if(r.list.begin(), r.list.end(), [&](const auto& e) { return e.first == path; });
    if (it == r.list.end()) {
        KSYSLOG("No such shared folder to remove {}", path);
        return;
    }
    // Only the registry entry goes; nothing is deleted from the store here.
    r.list.erase(it);
    KSYSLOG("Removed shared folder {}", path);
}

bool SharedFolderList::isSharedFolder(File& file) {
    // The lock is left to folderForpath, since one thread must not lock a std::mutex twice.
    return folderForpath(file.kfsPath()) != nullptr;
}

SharedFolder::Ptr SharedFolderList::folderForpath(const std::string& path) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    // The whole path must be equal, case included, unlike in MatchesSharedFolder.
    for (const auto& [p, folder] : r.list)
        if (p == path) return folder;
    return nullptr;
}

void SharedFolderList::addSharedFolder(const SharedFolder::Ptr&) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
}

}  // namespace kavlo
