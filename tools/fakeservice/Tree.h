#pragma once
// The fake service's model of accounts and their trees. Not thread-safe: the
// service holds its lock around every use.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fakeservice/FakeService.h"

namespace fakeservice::detail {

struct Node;

// What an account holds, kept up to date as its tree changes so that no request walks
// the whole tree: the bytes of the current revisions (the account's usage) and, by MD5,
// how many completed revisions hold each content.
struct Ledger {
    int64_t bytes = 0;
    std::unordered_map<std::string, int64_t> completed;

    void count(const Revision& r, int sign);
    // Adds (+1) or takes away (-1) a node's revisions.
    void count(const Node& node, int sign);
};

// A file's revisions, oldest first; the last is the current one. Adding one is told to
// the account's ledger.
class Revisions {
public:
    using const_iterator = std::vector<Revision>::const_iterator;
    explicit Revisions(Node* owner) : owner_(owner) {}
    Revisions(const Revisions&) = delete;
    Revisions& operator=(const Revisions&) = delete;

    void push_back(const Revision& r);
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const Revision& back() const { return items_.back(); }
    const Revision& operator[](std::size_t i) const { return items_[i]; }
    operator const std::vector<Revision>&() const { return items_; }

private:
    Node* owner_;
    std::vector<Revision> items_;
};

struct Node {
    Node() : revisions(this) {}
    // Takes the node's subtree out of its account's ledger.
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    std::string name;
    NodeKind kind = NodeKind::Folder;
    bool deleted = false;  // deleted to the Trash itself (not through a node above)
    TimePoint deletedAt{};
    std::string deviceType;
    Revisions revisions;
    std::string shareUuid;
    std::string publicUri;
    Node* parent = nullptr;
    std::map<std::string, std::unique_ptr<Node>> children;
    // The account root only: its ledger, made from one walk of the tree when first asked.
    std::unique_ptr<Ledger> ledger;

    bool inTrash() const;
    const Revision* current() const { return revisions.empty() ? nullptr : &revisions.back(); }
    bool isContainer() const { return kind != NodeKind::File; }
};

struct Account {
    std::string user;
    std::string password;
    int64_t capacity = int64_t(5) << 30;
    std::optional<int64_t> usage;
    bool full = false;
    bool locked = false;
    int64_t maxDevices = -1;        // -1: no limit
    int64_t maxMobileDevices = -1;  // -1: no limit
    bool variedReplies = false;
    std::vector<std::string> tokens;
    Node root;  // its children are the devices
};

struct Share {
    std::string uuid;
    std::string owner;
    std::string kfsPath;  // "/owner/Device/MP/Folder"
    std::string title;
    std::string status = "ACTIVE";
    std::vector<std::string> members;
};

// Splits "/a/b/c" into {"a","b","c"} (empty pieces dropped).
std::vector<std::string> splitPath(const std::string& path);
std::string joinPath(const std::vector<std::string>& pieces, size_t count);

std::string mimeForName(const std::string& name);

class Tree {
public:
    Account* account(const std::string& user);
    const Account* account(const std::string& user) const;
    Account& addAccount(const std::string& user, const std::string& password);

    // The node of a kfs path ("/user/dev/..."); nullptr when missing or when the path is
    // the account itself.
    Node* find(const std::string& kfsPath);
    const Node* find(const std::string& kfsPath) const;
    // kfs path of a node ("/user/dev/...").
    static std::string pathOf(const Node* node);
    static const Account* accountOf(const Node* node, const std::map<std::string, Account>& accounts);
    std::string ownerOf(const Node* node) const;

    // Finds or creates the nodes of a path: level 1 a device, level 2 a mount point,
    // deeper levels folders. nullptr when the account is missing or a file is in the way.
    Node* ensure(const std::string& kfsPath, NodeKind leafKind);

    // Every child in listing order: containers first, then files, each by name.
    static std::vector<const Node*> ordered(const Node* node);
    // Top-level deleted nodes of an account (the Trash), by name.
    std::vector<const Node*> trashItems(const Account& account) const;
    // The bytes of the account's current revisions (in the Trash too), unless set.
    int64_t usage(const Account& account) const;
    // Content MD5s held by an account (completed revisions, current and older, in the
    // Trash too).
    bool holdsContent(const Account& account, const std::string& md5) const;

    std::map<std::string, Account> accounts;
    std::map<std::string, Share> shares;  // by uuid
};

NodeInfo snapshot(const Node* node);

}  // namespace fakeservice::detail
