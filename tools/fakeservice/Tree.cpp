/*
 * Keeps each account's devices, mount points, folders and files as a tree of nodes reached by
 * path, and answers listings, Trash contents and storage use from it. A ledger at the account's
 * root holds running sums, so usage and content lookups need no fresh walk. It is made on the
 * first such question; from then on, added revisions and destroyed nodes adjust it by climbing the
 * parent links to the root. Those links must therefore be intact whenever a revision is added or a
 * node destroyed.
 */
#include "fakeservice/Tree.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace fakeservice::detail {

namespace {

// The ledger of the account a node belongs to, when it has been made.
Ledger* ledgerOf(const Node* node) {
    while (node->parent) node = node->parent;
    return node->ledger.get();
}

// The account root's ledger, made from one walk of its tree the first time.
Ledger& ledgerOf(const Account& account) {
    // The ledger is only a cache, so const questions such as usage may create it.
    auto& root = const_cast<Node&>(account.root);
    if (!root.ledger) {
        root.ledger = std::make_unique<Ledger>();
        std::function<void(const Node*)> walk = [&](const Node* n) {
            // Deleted nodes are counted too: the Trash still takes up space.
            root.ledger->count(*n, +1);
            for (auto& [name, child] : n->children) walk(child.get());
        };
        walk(&root);
    }
    return *root.ledger;
}

}  // namespace

// Counts how many completed revisions share an MD5. An entry that falls to zero is erased, because
// holdsContent asks only whether the key exists.
void Ledger::count(const Revision& r, int sign) {
    if (r.state != "COMPLETED") return;
    auto it = completed.try_emplace(r.md5, 0).first;
    if ((it->second += sign) <= 0) completed.erase(it);
}

// Only the current revision adds to the bytes, but every completed one counts as held content.
// Revisions of 100 and then 150 bytes give 150 bytes and two entries.
void Ledger::count(const Node& node, int sign) {
    if (auto* r = node.current()) bytes += sign * r->size;
    for (auto& r : node.revisions) count(r, sign);
}

void Revisions::push_back(const Revision& r) {
    Ledger* ledger = ledgerOf(owner_);
    // The revision that was last stops counting towards usage, so its size must come off before
    // the new one takes its place: 150 bytes after 100 raise the sum by 50.
    if (ledger && !items_.empty()) ledger->bytes -= items_.back().size;
    items_.push_back(r);
    if (ledger) {
        ledger->bytes += r.size;
        ledger->count(r, +1);
    }
}

Node::~Node() {
    children.clear();  // each child takes itself out while this node is whole
    // The root skips this step, as its ledger goes away with it. Before a ledger exists there is
    // nothing to correct.
    if (Ledger* l = ledgerOf(this); l && l != ledger.get()) l->count(*this, -1);
}

bool Node::inTrash() const {
    for (const Node* n = this; n; n = n->parent)
        if (n->deleted) return true;
    return false;
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and "" or "/" gives none.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Joins at most the first count pieces, each with a leading slash; a count of zero gives "".
std::string joinPath(const std::vector<std::string>& pieces, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < pieces.size(); ++i) out += "/" + pieces[i];
    return out;
}

std::string mimeForName(const std::string& name) {
    // Only the part after the last dot counts, in any case: "a.b.JPG" is image/jpeg.
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return "application/octet-stream";
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::map<std::string, std::string> table = {
        {"txt", "text/plain"},      {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
        {"png", "image/png"},       {"gif", "image/gif"},          {"heic", "image/heic"},
        {"mov", "video/quicktime"}, {"mp4", "video/mp4"},          {"m4v", "video/x-m4v"},
        {"mp3", "audio/mpeg"},      {"m4a", "audio/mp4"},          {"wav", "audio/wav"},
        {"pdf", "application/pdf"}, {"doc", "application/msword"}, {"html", "text/html"},
        {"xml", "application/xml"}, {"json", "application/json"},  {"zip", "application/zip"},
    };
    auto it = table.find(ext);
    return it == table.end() ? "application/octet-stream" : it->second;
}

Account* Tree::account(const std::string& user) {
    auto it = accounts.find(user);
    return it == accounts.end() ? nullptr : &it->second;
}

const Account* Tree::account(const std::string& user) const {
    auto it = accounts.find(user);
    return it == accounts.end() ? nullptr : &it->second;
}

// For a user that exists already this replaces the password and keeps the tree. The root bears the
// user name because pathOf and ownerOf read it from there.
Account& Tree::addAccount(const std::string& user, const std::string& password) {
    Account& a = accounts[user];
    a.user = user;
    a.password = password;
    a.root.name = user;
    a.root.kind = NodeKind::Device;  // unused for the root
    return a;
}

Node* Tree::find(const std::string& kfsPath) {
    return const_cast<Node*>(static_cast<const Tree*>(this)->find(kfsPath));
}

const Node* Tree::find(const std::string& kfsPath) const {
    auto pieces = splitPath(kfsPath);
    // A path that names only the account finds nothing; the root is not handed out. Deleted nodes
    // are found like others.
    if (pieces.size() < 2) return nullptr;
    const Account* a = account(pieces[0]);
    if (!a) return nullptr;
    const Node* n = &a->root;
    for (size_t i = 1; i < pieces.size(); ++i) {
        auto it = n->children.find(pieces[i]);
        if (it == n->children.end()) return nullptr;
        n = it->second.get();
    }
    return n;
}

std::string Tree::pathOf(const Node* node) {
    std::vector<const Node*> chain;
    for (const Node* n = node; n; n = n->parent) chain.push_back(n);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) out += "/" + (*it)->name;
    return out;
}

std::string Tree::ownerOf(const Node* node) const {
    const Node* n = node;
    while (n && n->parent) n = n->parent;
    return n ? n->name : std::string();
}

// Returns the node at the path and makes the missing ones on the way. An existing node is returned
// as it is, whatever leafKind says.
Node* Tree::ensure(const std::string& kfsPath, NodeKind leafKind) {
    auto pieces = splitPath(kfsPath);
    if (pieces.size() < 2) return nullptr;
    Account* a = account(pieces[0]);
    if (!a) return nullptr;
    Node* n = &a->root;
    for (size_t i = 1; i < pieces.size(); ++i) {
        // Nothing can lie below a file. Since a file met here existed before, no node has been
        // made yet and the tree is unchanged.
        if (n->kind == NodeKind::File) return nullptr;
        auto it = n->children.find(pieces[i]);
        if (it == n->children.end()) {
            auto child = std::make_unique<Node>();
            child->name = pieces[i];
            child->parent = n;
            // Depth decides the kind: for "/u/PC/Sync/a/b.txt" PC is a device, Sync a mount point
            // and a a folder. Only a File leafKind overrides this, for the last piece.
            if (i == 1) {
                child->kind = NodeKind::Device;
                child->deviceType = "PC";
            } else if (i == 2) {
                child->kind = NodeKind::MountPoint;
            } else {
                child->kind = NodeKind::Folder;
            }
            if (i + 1 == pieces.size() && leafKind == NodeKind::File) child->kind = NodeKind::File;
            it = n->children.emplace(pieces[i], std::move(child)).first;
        }
        n = it->second.get();
    }
    return n;
}

static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

static bool byName(const Node* a, const Node* b) {
    auto la = lower(a->name), lb = lower(b->name);
    // Names that differ only in case fall back to the exact comparison, so "A" comes before "a"
    // and the order is always the same.
    return la != lb ? la < lb : a->name < b->name;
}

std::vector<const Node*> Tree::ordered(const Node* node) {
    std::vector<const Node*> containers, files;
    for (auto& [name, child] : node->children)
        (child->kind == NodeKind::File ? files : containers).push_back(child.get());
    std::sort(containers.begin(), containers.end(), byName);
    std::sort(files.begin(), files.end(), byName);
    containers.insert(containers.end(), files.begin(), files.end());
    return containers;
}

std::vector<const Node*> Tree::trashItems(const Account& account) const {
    std::vector<const Node*> out;
    std::function<void(const Node*)> walk = [&](const Node* n) {
        for (auto& [name, child] : n->children) {
            // The walk stops at a deleted node, so a deleted folder is one item and its contents
            // are not listed separately.
            if (child->deleted)
                out.push_back(child.get());
            else
                walk(child.get());
        }
    };
    walk(&account.root);
    std::vector<const Node*> containers, files;
    for (auto* n : out) (n->kind == NodeKind::File ? files : containers).push_back(n);
    std::sort(containers.begin(), containers.end(), byName);
    std::sort(files.begin(), files.end(), byName);
    containers.insert(containers.end(), files.begin(), files.end());
    return containers;
}

int64_t Tree::usage(const Account& account) const {
    // A figure set on the account takes precedence over the counted bytes.
    return account.usage ? *account.usage : ledgerOf(account).bytes;
}

bool Tree::holdsContent(const Account& account, const std::string& md5) const {
    // Earlier revisions and files in the Trash count as well.
    return ledgerOf(account).completed.count(md5) > 0;
}

NodeInfo snapshot(const Node* node) {
    NodeInfo info;
    info.kfsPath = Tree::pathOf(node);
    info.name = node->name;
    info.kind = node->kind;
    info.deleted = node->deleted;
    info.inTrash = node->inTrash();
    info.deviceType = node->deviceType;
    info.revisions = node->revisions;
    info.shareUuid = node->shareUuid;
    info.publicUri = node->publicUri;
    for (auto* c : Tree::ordered(node)) info.children.push_back(c->name);
    return info;
}

}  // namespace fakeservice::detail
