#pragma once
// Shared folders of the account (entities "SharedFolder" and "SharedFolderMember" of the
// main store) and SharedFolderList, the process-wide registry that tells which shared
// folder a remote path lies in.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/store/Store.h"

namespace kavlo {

namespace store = platform::store;
class File;
class SharedFolderMember;

class SharedFolder : public store::Object {
public:
    using Ptr = std::shared_ptr<SharedFolder>;
    static constexpr store::Attr<std::string> kUuid{0, "uuid", store::kIndexed};
    static constexpr store::Attr<std::string> kTitle{1, "title"};
    static constexpr store::Attr<std::string> kStatus{2, "status"};
    static constexpr store::Attr<std::string> kPath{3, "path"};  // below "/kfs", as File::kfsPath
    static constexpr store::Attr<std::string> kOwner{4, "owner"};
    // A member row is shared by every folder that lists the same user.
    static constexpr auto kMembers =
        store::ToMany<SharedFolderMember>::linked(0, "members", "SharedFolderMember", "sharedfolders");

    static const store::Entity& entity();
    SharedFolder();

    const std::string& uuid() const { return get(kUuid); }
    const std::string& title() const { return get(kTitle); }
    const std::string& status() const { return get(kStatus); }
    const std::string& path() const { return get(kPath); }
    const std::string& owner() const { return get(kOwner); }
    // An absent value clears the attribute.
    void setUuid(const std::optional<std::string>& v) { setText(kUuid, v); }
    void setTitle(const std::optional<std::string>& v) { setText(kTitle, v); }
    void setStatus(const std::optional<std::string>& v) { setText(kStatus, v); }
    void setPath(const std::optional<std::string>& v) { setText(kPath, v); }
    void setOwner(const std::optional<std::string>& v) { setText(kOwner, v); }
    std::vector<std::shared_ptr<SharedFolderMember>> members() { return get(kMembers); }

    // The owner is the stored user (compared with case).
    bool isOwner() const;
    // The remote path contains the folder's path, ignoring case.
    bool matchesPath(const std::string& remotePath) const;
    // The row with this uuid, when exactly one is found.
    static Ptr GetSharedFolder(const std::string& uuid, store::Context& context);

private:
    void setText(const store::Attr<std::string>& a, const std::optional<std::string>& v) {
        if (v)
            set(a, *v);
        else
            setNil(a);
    }
};

class SharedFolderMember : public store::Object {
public:
    using Ptr = std::shared_ptr<SharedFolderMember>;
    static constexpr store::Attr<std::string> kUsername{0, "username", store::kIndexed};
    static constexpr auto kSharedFolders =
        store::ToMany<SharedFolder>::linked(0, "sharedfolders", "SharedFolder", "members");

    static const store::Entity& entity();
    SharedFolderMember();

    const std::string& username() const { return get(kUsername); }
    void setUsername(const std::string& v) { set(kUsername, v); }
    std::vector<SharedFolder::Ptr> sharedfolders() { return get(kSharedFolders); }
};

// The registry of the current shared folders by path. It holds rows of the main context
// and is used on the main thread; its lookups take a lock all the same.
class SharedFolderList {
public:
    // Every SharedFolder row with its members; none when the fetch fails.
    static std::optional<std::vector<SharedFolder::Ptr>> GetSharedFoldersFromContext(store::Context& context);
    // Replaces the registry by these folders (a later folder with an equal path wins;
    // folders without a path are left out).
    static void load(const std::vector<SharedFolder::Ptr>& folders);
    // The registered path that contains the remote path (or that the remote path, when
    // shorter, is part of), ignoring case; none before the first load.
    static std::optional<std::string> MatchesSharedFolder(const std::string& remotePath);
    static void removeSharedFolder(const std::string& path);
    static bool isSharedFolder(File& file);
    static SharedFolder::Ptr folderForpath(const std::string& path);
    static void addSharedFolder(const SharedFolder::Ptr& folder);  // takes the lock, nothing else

private:
    struct Registry;
    static Registry& registry();
};

}  // namespace kavlo
