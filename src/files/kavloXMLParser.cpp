#include "files/kavloXMLParser.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "client/KAccountSettings.h"
#include "client/KWebRequestSupport.h"
#include "client/KavloText.h"
#include "client/KavloUtil.h"
#include "client/KftpState.h"
#include "client/QueryParams.h"
#include "files/CacheNames.h"
#include "files/FileText.h"
#include "files/KFS.h"
#include "files/ReplyReading.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/Url.h"
#include "platform/ui/Alerts.h"

namespace kavlo {

using platform::xml::Document;
using platform::xml::Element;

namespace {

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    for (auto hit = s.find(sep); hit != std::string::npos; hit = s.find(sep, pos)) {
        parts.push_back(s.substr(pos, hit - pos));
        pos = hit + 1;
    }
    parts.push_back(s.substr(pos));
    return parts;
}

// A name that can become the last component of a row's path (isItemName): one that
// holds "/" or is "." or ".." would name another row (or another place on the host),
// and an overlong one is not a name the service made. Refused names are logged.
bool usableName(const std::string& name, const std::string& where, bool log = true) {
    if (name.size() > kMaxNameBytes) {
        if (log) KLOG("Skipping an item with a name of {} bytes in {}", name.size(), where);
        return false;
    }
    if (!isItemName(name)) {
        if (log) KLOG("Skipping the item {} in {}: not a name", name, where);
        return false;
    }
    return true;
}

std::string bodyText(std::string_view data) {
    return std::string(data);
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Deletes a row that no set holds any more, and then the rows below it that no other
// set holds: a pruned folder takes its subtree with it, while a row that is also a Trash
// item, a search hit or a child elsewhere stays.
void dropIfUnheld(platform::store::Context& ctx, const File::Ptr& top) {
    auto held = [&](const File& r) {
        return ctx.isMember(File::entity(), File::kChildren, r) ||
               ctx.isMember(File::entity(), File::kDeletedChildren, r);
    };
    std::vector<File::Ptr> pending{top};
    while (!pending.empty()) {
        auto r = std::move(pending.back());
        pending.pop_back();
        if (r->isDeleted() || held(*r)) continue;
        for (auto& c : r->get(File::kChildren)) pending.push_back(c);
        for (auto& c : r->get(File::kDeletedChildren)) pending.push_back(c);
        ctx.deleteObject(r);
    }
}

// The alert every tree reader shows for a reply it cannot read (texts not localized).
void showNetworkErrorAlert() {
    platform::onMain([] {
        ui::AlertRequest a;
        a.title = "Sorry";
        a.message = "Network error!";
        a.buttons = {"Close"};
        ui::AlertView::show(std::move(a));
    });
}

// Reads the document of a reply for the three instance readers: unreadable data and a
// document without a root are logged and alerted, and answer none.
std::optional<Document> readReply(std::string_view data) {
    platform::Error why;
    auto doc = Document::parse(data, &why);
    if (!doc) {
        KLOG("Caught exception {}", why.description);
        showNetworkErrorAlert();
        return std::nullopt;
    }
    if (!doc->root()) {
        KLOG("root == nil error");
        showNetworkErrorAlert();
        return std::nullopt;
    }
    return doc;
}

// Every element child of a container, whatever its name, in document order.
template <class F>
void forEachItem(const Element& container, F&& f) {
    for (auto item = container.firstChild(); item; item = item.nextSibling()) f(item);
}

// Whether a text attribute holds exactly this text: lets a merge compare a listed value
// with the row's before making a copy of it for the setter.
bool holdsText(const File& row, const platform::store::Attr<std::string>& a, std::string_view v) {
    const std::string* cur = row.textIfSet(a.index);
    return cur && *cur == v;
}

// Copies the revision values that are present, in one pass over the revision's children
// (the first child of a name counts), and answers the revision number, which the caller
// stores or not. A date of another form is logged and leaves the attribute as it was.
std::optional<std::int64_t> copyRevision(File& row, const Element& rev) {
    enum : unsigned { kNumber = 1, kSize = 2, kState = 4, kMd5 = 8, kModified = 16, kUpdated = 32, kMime = 64 };
    std::optional<std::int64_t> number;
    unsigned seen = 0;
    auto first = [&](unsigned bit) {
        if (seen & bit) return false;
        seen |= bit;
        return true;
    };
    // A value is read in place when decoding leaves it as it stands (the usual case), and
    // a text the row already holds is not copied at all.
    std::string decoded;
    auto value = [&](const Element& c) -> std::string_view {
        if (auto v = reply::plainText(c)) return *v;
        decoded = reply::text(c);
        return decoded;
    };
    auto text = [&](const Element& c, const platform::store::Attr<std::string>& a) -> std::optional<std::string> {
        const std::string_view v = value(c);
        if (holdsText(row, a, v)) return std::nullopt;
        return std::string(v);
    };
    auto date = [&](const Element& c, const char* what) -> std::optional<platform::Date> {
        const std::string_view t = value(c);
        auto d = reply::parseDate(t);
        if (!d) KLOG("Unreadable {} date {} for {}", what, t, row.remotePath());
        return d;
    };
    for (auto c = rev.firstChild(); c; c = c.nextSibling()) {
        if (c.hasName("number") && first(kNumber)) {
            number = reply::integer(value(c));
        } else if (c.hasName("size") && first(kSize)) {
            row.setFileSize(reply::integer(value(c)));
        } else if (c.hasName("state") && first(kState)) {
            if (auto t = text(c, File::kFileState)) row.setFileState(std::move(*t));
        } else if (c.hasName("md5") && first(kMd5)) {
            if (auto t = text(c, File::kMd5)) row.setMd5(std::move(*t));
        } else if (c.hasName("modified") && first(kModified)) {
            if (auto d = date(c, "modified")) row.setLastModified(*d);
        } else if (c.hasName("updated") && first(kUpdated)) {
            if (auto d = date(c, "updated")) row.setLastUploaded(*d);
        } else if (c.hasName("mime") && first(kMime)) {
            if (auto t = text(c, File::kMime)) row.setMime(std::move(*t));
        }
    }
    return number;
}

std::string fileSystemBaseUrl() {
    return platform::Config::value("FileSystemBaseUrl");
}

// "%@/kfs%@/%@": a path below "/kfs" and a name.
std::string kfsItemPath(const std::string& base, const std::string& below, const std::string& name) {
    return base + "/kfs" + below + "/" + name;
}

}  // namespace

// ---- records ----

platform::Value::Dict FileShareInfo::dictionary() const {
    platform::Value::Dict d;
    if (!publicURI) return d;
    d["publicURI"] = platform::Value::text(*publicURI);
    if (!formattedSize) return d;
    d["formattedSize"] = platform::Value::text(*formattedSize);
    if (filename) d["filename"] = platform::Value::text(*filename);
    return d;
}

platform::Value::Dict ShareRedirect::dictionary() const {
    return {{"url", platform::Value::text(url)},
            {"uuid", platform::Value::text(uuid)},
            {"token", platform::Value::text(token)}};
}

// ---- one merge: the listed node, the old child sets and the rows seen ----

namespace {

// One listed item, read before any row is touched.
struct Listed {
    Element item;
    Element rev;  // files: the current revision
    std::string name;
    std::string path;
    bool folder = false;
    // The path's hash, taken once for the lookups of the item's row, and the child of
    // the lookup node the first lookup found.
    mutable std::size_t hash = 0;
    mutable bool hashed = false;
    mutable const File::Ptr* child = nullptr;
    std::size_t pathHash() const {
        if (!hashed) {
            hash = std::hash<std::string>{}(path);
            hashed = true;
        }
        return hash;
    }
};

// The rows a merge has placed: filled while the items are read, asked only once the
// reading is done (by the pruning), so it is kept as a plain list that is sorted at the
// first question. A large listing costs one pointer a row, not a node of a hash set.
class RowSet {
public:
    void insert(const File* r) {
        rows_.push_back(r);
        sorted_ = false;
    }
    void reserve(std::size_t n) { rows_.reserve(n); }
    std::size_t size() const { return rows_.size(); }
    std::size_t count(const File* r) const {
        if (!sorted_) {
            std::sort(rows_.begin(), rows_.end());
            rows_.erase(std::unique(rows_.begin(), rows_.end()), rows_.end());
            sorted_ = true;
        }
        return std::binary_search(rows_.begin(), rows_.end(), r) ? 1 : 0;
    }

private:
    mutable std::vector<const File*> rows_;
    mutable bool sorted_ = true;
};

}  // namespace

struct kavloXMLParser::Merge {
    static constexpr std::size_t kMaxUnsavedForBatch = 64;
    platform::store::Context& ctx;
    File::Ptr node;        // the listed node
    File::Ptr lookupNode;  // whose children are searched first for a listed path
    std::string path;      // the request path
    platform::Date now;
    std::string base = fileSystemBaseUrl();
    std::int64_t counter = 0;
    std::vector<File::Ptr> oldLive, oldTrash;
    RowSet seen;
    // The registry's change mark when the listing was asked for (none: not a listing of
    // the client's queue). A path the client changed after it keeps its newer state.
    std::optional<std::uint64_t> asked;

    Merge(platform::store::Context& c, File::Ptr n, File::Ptr lookupIn, std::string p)
        : ctx(c),
          node(std::move(n)),
          lookupNode(std::move(lookupIn)),
          path(std::move(p)),
          now(platform::clock().now()) {}

    // The row of a listed path: the child of the lookup node with exactly this path,
    // else the facade's row of the path (ignoring case, recent-changes rows left out),
    // made when there is none. After prefetch() the facade's lookups of the whole reply
    // have been made at once.
    File::Ptr row(const Listed& e) {
        if (auto c = child(e)) return *c;
        if (auto c = undecodedChild(e.path)) return c;
        return rowElsewhere(e.path);
    }
    // A child stored while names were read with references left in them ("&quot;"): its
    // path read in full is the listed one. The listed item is that row, which the update
    // corrects, rather than a new row beside it. Unless the listing also has an item of
    // the row's exact path ("R&amp;D.txt" is a real name beside "R&D.txt"): the row is
    // that item's, and stays.
    File::Ptr undecodedChild(const std::string& itemPath) {
        indexChildren();
        for (auto it = undecoded_.begin(); it != undecoded_.end(); ++it) {
            if (it->first != itemPath || it->second->isDeleted()) continue;
            if (listedExactly_.count(it->second.get())) continue;
            auto c = std::move(it->second);
            undecoded_.erase(it);
            return c;
        }
        return nullptr;
    }
    File::Ptr rowElsewhere(const std::string& itemPath) {
        if (!prefetched_) return KFS::getOrCreateFile(itemPath, ctx);
        auto key = platform::store::fold(itemPath, platform::store::kCaseInsensitive);
        if (auto f = found(key)) return f;
        // A new row, as the facade makes it (with the same creation values).
        auto f = ctx.insert<File>([&](File& n) {
            n.setIsSavedOnDisk(false);
            n.setImageIsLocal(false);
            n.setFileName(lastComponent(itemPath));
            n.setRemotePath(itemPath);
        });
        found_.emplace(hashOf(key), f);
        return f;
    }

    // Looks up the rows of the listed paths that are not children of the lookup node in
    // a few queries, so that a large listing does not cost one query per item. On a
    // failed query row() falls back to the facade's lookup per item.
    void prefetch(const std::vector<Listed>& items) {
        // Items that are children are found in memory; the others are asked of the store.
        std::vector<std::string> wanted;
        for (auto& e : items)
            if (!child(e)) wanted.push_back(e.path);
        prefetch(wanted, items.size());
    }
    // The same for the paths of a listing's items that are not children (taken from
    // `wanted`), out of `items` items.
    void prefetch(std::vector<std::string>& wanted, std::size_t items) {
        indexChildren();
        // The context tests each of its unsaved rows against every batch; with many of
        // them the lookups per item are cheaper.
        if (ctx.insertedObjects().size() + ctx.updatedObjects().size() > kMaxUnsavedForBatch) return;
        found_.reserve(items);  // the listed rows, found or made by row()
        seen.reserve(seen.size() + items);
        // One statement text for every chunk: the last one is padded with empty texts, which
        // no row's path is and which cost nothing to fold or bind (a repeated long path would).
        // The paths go into the query's values directly (it keeps their folded forms).
        constexpr std::size_t kChunk = 256;
        for (std::size_t i = 0; i < wanted.size(); i += kChunk) {
            std::vector<platform::store::Field> chunk;
            chunk.reserve(kChunk);
            for (std::size_t k = i; k < std::min(i + kChunk, wanted.size()); ++k)
                chunk.emplace_back(std::move(wanted[k]));
            chunk.resize(kChunk, platform::store::Field(std::string()));
            auto rows = ctx.fetch(platform::store::Fetch<File>().where(
                platform::store::Predicate::compare(File::kRemotePath, platform::store::Predicate::Op::In,
                                                    platform::store::kCaseInsensitive, std::move(chunk)) &&
                File::kKindOfFile != std::int64_t{kKindRecentFile}));
            if (!rows) {
                KSYSLOG("Error querying for Files below {}  -- {}", path, rows.error().description);
                found_.clear();
                return;
            }
            for (auto& f : *rows)
                if (auto folded = platform::store::fold(f->remotePath(), platform::store::kCaseInsensitive);
                    !f->remotePath().empty() && !found(folded))
                    found_.emplace(hashOf(folded), f);
        }
        prefetched_ = true;
    }

    // Copies the node's sets before the items are read (a full listing).
    // A tree merge leaves the node's recent-changes rows (kind 11) alone: they are kept
    // apart from the tree's rows and refreshed only by a recent-changes listing.
    void snapshot(bool withTrash, bool recentChanges = false) {
        oldLive = node->get(File::kChildren);
        if (!recentChanges)
            std::erase_if(oldLive, [](const File::Ptr& r) { return r->kindOfFile() == kKindRecentFile; });
        if (withTrash) oldTrash = node->get(File::kDeletedChildren);
    }

    // Whether the client changed the path after the listing was asked for: the reply
    // shows it as it was before, so the item is neither read nor pruned.
    bool newer(const std::string& itemPath) const {
        return asked && KftpState::sharedManager().changedSince(itemPath, *asked);
    }

    // Takes the rows of the old sets the reply did not list out of the node's sets, and
    // deletes those no other set holds. With the registry, a live child whose path has an
    // operation pending, or was changed after the listing was asked for, stays; so does a
    // deleted one with `pendingTrashStays` (a new upload's row put among the deleted
    // children of a folder in the Trash, which waits for the person there: also once the
    // folder is read back from the Trash, where the uploader moves it among the live ones).
    void prune(bool askRegistry, bool pendingTrashStays = false) {
        for (auto& r : oldLive) {
            if (seen.count(r.get()) || r->isDeleted()) continue;
            if (askRegistry && !KftpState::sharedManager().isIdle(r->remotePath())) continue;
            if (newer(r->remotePath())) continue;
            node->removeFrom(File::kChildren, r);
            dropIfUnheld(ctx, r);
        }
        for (auto& r : oldTrash) {
            if (seen.count(r.get()) || r->isDeleted()) continue;
            if (pendingTrashStays && !KftpState::sharedManager().isIdle(r->remotePath())) continue;
            if (newer(r->remotePath())) continue;
            node->removeFrom(File::kDeletedChildren, r);
            dropIfUnheld(ctx, r);
        }
    }

    void folderUpdate(File& r, const Element& item, const std::string& name, const std::string& itemPath) {
        r.setSharedState(reply::attribute(item, "foldershareUUID"));
        r.setIdx(counter);
        r.setKindOfFile(kKindFolder);
        if (!holdsText(r, File::kFileName, name)) r.setFileName(name);
        // A folder gone to the Trash, or back from it, holds other rows than its last
        // listing read: without its "Last updated" its screen lists it when it is opened.
        const bool deleted = reply::hasAttribute(item, "deleted");
        if (r.deleted() != deleted) r.setLastupdated(std::nullopt);
        r.setDeleted(deleted);
        if (!holdsText(r, File::kRemotePath, itemPath)) r.setRemotePath(itemPath);
    }

    // `logVersion`: the folder listing's "New version" line before the notification.
    void fileUpdate(const File::Ptr& r, const Element& item, const Element& rev, const std::string& name,
                    const std::string& itemPath, bool recent, bool logVersion) {
        r->setLastupdated(now);
        if (!recent) r->setIdx(counter);
        r->setKindOfFile(recent ? kKindRecentFile : kKindFile);
        if (!holdsText(*r, File::kFileName, name)) r->setFileName(name);
        if (!holdsText(*r, File::kRemotePath, itemPath)) r->setRemotePath(itemPath);
        r->setDeleted(reply::hasAttribute(item, "deleted"));
        const auto number = copyRevision(*r, rev);
        if (!number) {
            KLOG("Missing number in the revision of {}", itemPath);
            return;
        }
        // A row without an old number counts as changed.
        const bool hadNumber = r->has(File::kNumRevisions);
        const std::int64_t old = hadNumber ? r->numRevisions() : 0;
        r->setNumRevisions(*number);
        if (r->isLocal() && (!hadNumber || old != *number)) {
            if (logVersion) KLOG("New version {} {} != {}", r->fileName(), old, *number);
            // The row cannot travel in a notification's values; its remote path names it.
            platform::NotificationCenter::defaultCenter().post(
                "fileDeleted", nullptr, {{"deletedFile", platform::Value::text(r->remotePath())}});
        }
    }

    // Not deleted: into children, out of deletedchildren. Deleted: out of children, and
    // into deletedchildren when `keepDeleted`.
    void place(const File::Ptr& r, bool keepDeleted) {
        if (!r->deleted()) {
            node->addTo(File::kChildren, r);
            node->removeFrom(File::kDeletedChildren, r);
        } else {
            node->removeFrom(File::kChildren, r);
            if (keepDeleted) node->addTo(File::kDeletedChildren, r);
        }
        seen.insert(r.get());
        ++counter;
    }

    // The first live child with exactly the item's path. A child found before stays the
    // answer while it is live and keeps the path (no earlier one can become live again).
    // Every item is looked up so before any row is taken: a child found is listed under
    // its own path, which the correction of undecoded names leaves alone.
    const File::Ptr* child(const Listed& e) {
        indexChildren();
        if (e.child && !(*e.child)->isDeleted() && (*e.child)->remotePath() == e.path) return e.child;
        const std::size_t hash = e.pathHash();
        auto it = std::lower_bound(children_.begin(), children_.end(), hash,
                                   [](const auto& entry, std::size_t h) { return entry.first < h; });
        e.child = nullptr;
        for (; it != children_.end() && it->first == hash; ++it)
            if (!it->second->isDeleted() && it->second->remotePath() == e.path) {
                if (!undecoded_.empty()) listedExactly_.insert(it->second.get());
                return e.child = &it->second;
            }
        return nullptr;
    }

private:
    void indexChildren() {
        if (childrenIndexed_) return;
        childrenIndexed_ = true;
        if (!lookupNode) return;
        children_.reserve(lookupNode->heldCount(File::kChildren.index));
        lookupNode->forEachMember(File::kChildren.index, [&](const std::shared_ptr<platform::store::Object>& o) {
            auto c = std::static_pointer_cast<File>(o);
            if (c->kindOfFile() == kKindRecentFile) return;  // kept apart
            if (c->remotePath().find('&') != std::string::npos)
                if (auto read = stringByFixingXmlFail(c->remotePath()); read != c->remotePath())
                    undecoded_.emplace_back(std::move(read), c);
            children_.emplace_back(hashOf(c->remotePath()), std::move(c));
        });
        // Sorted by hash, rows of one hash kept in set order.
        std::stable_sort(children_.begin(), children_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    bool childrenIndexed_ = false;
    bool prefetched_ = false;
    // The lookup node's children by their exact path (a list sorted by the path's hash),
    // and the prefetched or made rows by their folded path. Both keyed by the hash of the
    // path, a hit confirmed against the row's own path: a large listing does not hold
    // every path twice more.
    static std::size_t hashOf(const std::string& s) { return std::hash<std::string>{}(s); }

    File::Ptr found(const std::string& foldedPath) const {
        auto range = found_.equal_range(hashOf(foldedPath));
        for (auto it = range.first; it != range.second; ++it)
            if (!it->second->isDeleted() &&
                platform::store::fold(it->second->remotePath(), platform::store::kCaseInsensitive) == foldedPath)
                return it->second;
        return nullptr;
    }
    std::vector<std::pair<std::size_t, File::Ptr>> children_;
    std::vector<std::pair<std::string, File::Ptr>> undecoded_;  // (the path read in full, the child)
    std::unordered_set<const File*> listedExactly_;             // undecoded-looking children listed as they are
    std::unordered_multimap<std::size_t, File::Ptr> found_;
};

// ---- common entry of the tree readers ----

bool kavloXMLParser::rootElementIsError(const Element& root) const {
    if (root.name() != "error") return false;
    KLOG("XMLERROR LOL");
    return true;
}

bool kavloXMLParser::isRecent(const Element& root) const {
    return root.name() == "searchresult";
}

File::Ptr kavloXMLParser::hasFileInSet(const std::string& path) const {
    if (!rootFile_) return nullptr;
    for (auto& c : rootFile_->get(File::kChildren))
        if (c->remotePath() == path) return c;
    return nullptr;
}

bool kavloXMLParser::refuseErrorDocument(const Element& root) {
    // An error page merged as a listing would list nothing and wipe the node's rows: an
    // "error" root, an "html" root (a captive portal's page, an XHTML error page) in any
    // case, or an "html" child.
    bool html = root.firstChild("html") || equalsIgnoringAsciiCase(root.name(), "html");
    if (html) KLOG("findError != nil error");
    refused_ = html || rootElementIsError(root);
    return refused_;
}

File::Ptr kavloXMLParser::kftpParse(std::string_view data, std::int32_t whichType, const std::string& ppath) {
    refused_ = false;
    auto doc = readReply(data);
    if (!doc) return nullptr;
    const Element root = doc->root();
    if (refuseErrorDocument(root)) return nullptr;
    if (!context_) {
        KLOG("No context to read {} into", ppath);
        return nullptr;
    }
    // The account-root reply's user name becomes the root row's name and path: checked
    // before any row is touched. One that is no account name ("user1/Laptop" would take
    // over the Laptop device row, "." or ".." a row outside the account) is refused as
    // an error document is.
    std::string username;
    if (whichType == kKindAccountRoot) {
        auto name = reply::childText(root, "username");
        if (!name) {
            KLOG("Missing username for {}", ppath);
            return nullptr;
        }
        if (!isAccountName(*name)) {
            KLOG("Refusing the account root {}: its user name ({} bytes) is not an account name", ppath, name->size());
            refused_ = true;
            return nullptr;
        }
        username = std::move(*name);
    }
    rootFile_ = KFS::getOrCreateFile(ppath, *context_);

    File::Ptr result;
    Merge m(*context_, rootFile_, rootFile_, ppath);
    m.asked = askedMark_;
    switch (whichType) {
        case kKindDevice:
            result = readDevice(m, root);
            break;
        case kKindFolder:
            result = readFolder(m, root);
            break;
        case kKindFile:
        case kReplyFileShare:
        case kKindRecentFile:
            result = readSingleFile(root, data);
            break;
        case kKindAccountRoot:
            result = readAccountRoot(m, root, username);
            break;
        case kKindMountPoint:
            result = readMountPoint(m, root);
            break;
        case kKindSearchRoot:
            result = readSearchListing(root, ppath);
            break;
        case kReplySharedFolderList:
            KLOG("NOT PARSING SHARED FOLDER LIST");
            break;
        default:
            break;
    }
    rootFile_->setLastupdated(platform::clock().now());
    return result;
}

// ---- account root and device ----

namespace {

// The folder items and then the file items of a listing, in document order, with their
// paths, each handed to `f` in one reused Listed. Items without a name cannot be
// addressed and are left out (logged unless `quiet`); so are file items without a
// revision. The path functions take the item, its name and whether to log.
template <class FolderPath, class FilePath, class F>
void forEachListed(const Element& root, const std::string& where, FolderPath folderPath, FilePath filePath, bool quiet,
                   F&& f) {
    Listed e;
    auto hand = [&](const Element& item, const Element& rev, std::string&& name, bool folder) {
        e.path = folder ? folderPath(item, name, !quiet) : filePath(item, name, !quiet);
        e.item = item;
        e.rev = rev;
        e.name = std::move(name);
        e.folder = folder;
        e.hashed = false;
        e.child = nullptr;
        f(e);
    };
    forEachItem(root.firstChild("folders"), [&](const Element& item) {
        auto name = reply::attribute(item, "name");
        if (!name) {
            if (!quiet) KLOG("Folder without name in {}", where);
            return;
        }
        if (!usableName(*name, where, !quiet)) return;
        hand(item, Element(), std::move(*name), true);
    });
    forEachItem(root.firstChild("files"), [&](const Element& item) {
        const auto rev = item.firstChild("currentRevision");
        if (!rev) return;
        auto name = reply::attribute(item, "name");
        if (!name) {
            if (!quiet) KLOG("File without name in {}", where);
            return;
        }
        if (!usableName(*name, where, !quiet)) return;
        hand(item, rev, std::move(*name), false);
    });
}

// A listing's items read in two passes over the document, so that no copy of them is
// held: the first looks each one up among the lookup node's children (keeping what it
// found) and keeps only the paths of the others, which the merge then asks of the store
// at once; the second hands each item with its looked-up child to the merge.
// `counted` is told how many items there are before the store is asked.
template <class Merge, class FolderPath, class FilePath, class Counted, class F>
void mergeListed(Merge& m, const Element& root, const std::string& where, FolderPath folderPath, FilePath filePath,
                 Counted&& counted, F&& f) {
    struct Look {
        const File::Ptr* child;
        std::size_t hash;
    };
    std::vector<Look> looks;
    std::size_t items = 0;  // room for every item, so that a large listing's looks are not moved
    for (const char* list : {"folders", "files"}) forEachItem(root.firstChild(list), [&](const Element&) { ++items; });
    looks.reserve(items);
    std::vector<std::string> wanted;
    forEachListed(root, where, folderPath, filePath, false, [&](Listed& e) {
        const File::Ptr* c = m.child(e);
        looks.push_back({c, e.pathHash()});
        if (!c) wanted.push_back(e.path);
    });
    counted(looks.size());
    m.prefetch(wanted, looks.size());
    std::vector<std::string>().swap(wanted);
    std::size_t i = 0;
    forEachListed(root, where, folderPath, filePath, true, [&](Listed& e) {
        if (i < looks.size()) {
            e.child = looks[i].child;
            e.hash = looks[i].hash;
            e.hashed = true;
        }
        ++i;
        f(e);
    });
}

// Devices of an account root or mount points of a device: name and path.
std::vector<Listed> collectNamed(const Element& list, const std::string& where, const std::string& under,
                                 bool skipBuiltIn) {
    std::vector<Listed> out;
    forEachItem(list, [&](const Element& item) {
        if (!skipBuiltIn && item.firstChild("deleted")) return;  // a deleted mount point
        auto name = reply::childText(item, "name");
        if (!name) {
            KLOG("Item without name in {}", where);
            return;
        }
        if (!usableName(*name, where)) return;
        if (skipBuiltIn && *name == "Kavlo") return;  // the built-in device is not among the devices
        std::string path = under + "/" + *name;
        out.push_back({item, Element(), std::move(*name), std::move(path), false});
    });
    return out;
}

}  // namespace

File::Ptr kavloXMLParser::readAccountRoot(Merge& m, const Element& root, const std::string& username) {
    const std::string replyPath = rootURI_ + "/kfs/" + username;
    if (auto existing = KFS::getFile(replyPath, m.ctx); existing && existing != m.node) {
        // The reply names the account by another name than the request (a login with the
        // e-mail address): its row is the account root; the row of the request path goes,
        // so that one account-root row remains.
        auto requested = m.node;
        auto below = requested->get(File::kChildren);
        for (auto& c : requested->get(File::kDeletedChildren)) below.push_back(c);
        m.ctx.deleteObject(requested);
        for (auto& c : below) dropIfUnheld(m.ctx, c);
        m.node = existing;
        m.lookupNode = existing;
        rootFile_ = existing;
    }
    auto& node = *m.node;
    node.setFileName(username);
    const auto capacity = reply::childInteger(root, "capacity");
    const auto usage = reply::childInteger(root, "usage");
    if (!capacity) KLOG("Missing capacity for {}", m.path);
    if (!usage) KLOG("Missing usage for {}", m.path);
    node.setCapacity(capacity.value_or(0));
    node.setUsage(usage.value_or(0));
    node.setKindOfFile(kKindAccountRoot);
    node.setRemotePath(replyPath);
    m.snapshot(false);

    const auto devices = collectNamed(root.firstChild("devices"), m.path, node.remotePath(), true);
    m.prefetch(devices);
    for (auto& e : devices) {
        auto r = m.row(e);
        r->setIdx(m.counter);
        r->setKindOfFile(kKindDevice);
        r->setFileName(e.name);
        r->setDeleted(false);
        r->setRemotePath(e.path);
        const auto type = reply::childText(e.item, "type");
        if (!type) KLOG("Device without type {}", e.path);
        r->setDeviceType(type);
        m.node->addTo(File::kChildren, r);
        m.seen.insert(r.get());
        ++m.counter;
    }
    m.prune(false);
    return m.node;
}

File::Ptr kavloXMLParser::readDevice(Merge& m, const Element& root) {
    auto& node = *m.node;
    node.setFileName(reply::childText(root, "name").value_or("UNKNOWN"));
    if (auto type = reply::childText(root, "type")) node.setDeviceType(*type);
    node.setKindOfFile(kKindDevice);
    node.setRemotePath(m.path);
    m.snapshot(false);

    const auto mounts = collectNamed(root.firstChild("mountPoints"), m.path, m.path, false);
    m.prefetch(mounts);
    for (auto& e : mounts) {
        auto r = m.row(e);
        r->setIdx(m.counter);
        r->setKindOfFile(kKindMountPoint);
        r->setDeleted(false);
        r->setFileName(e.name);
        r->setRemotePath(e.path);
        m.node->addTo(File::kChildren, r);
        m.seen.insert(r.get());
        ++m.counter;
    }
    m.prune(false);
    return m.node;
}

// ---- mount point and folder ----

namespace {

// Kind and name of a node listed as a mount point or page: the Archive and Links folders
// are devices and keep their names, Sync keeps its name, others take the last component.
void nameListedMountPoint(File& node, const std::string& requestPath) {
    node.setKindOfFile(kKindMountPoint);
    const std::string current = node.remotePath();
    if (endsWith(current, "/Kavlo/Archive") || endsWith(current, "/Kavlo/Links"))
        node.setKindOfFile(kKindDevice);
    else if (!endsWith(current, "/Kavlo/Sync"))
        node.setFileName(lastComponent(requestPath));
    node.setRemotePath(requestPath);
}

// The path of a folder item listed in the Trash: the item's original place.
std::string trashFolderPath(const std::string& listingPath, const Element& item, const std::string& name, bool log) {
    const auto abspath = reply::childText(item, "abspath");
    if (!abspath) {
        if (log) KLOG("Trash folder {} without abspath", name);
        return "";
    }
    const std::string user = KAccountSettings::Username().value_or("");
    return replaceAll(listingPath, "/" + user + "/Kavlo/Trash", *abspath) + "/" + name;
}

}  // namespace

File::Ptr kavloXMLParser::readMountPoint(Merge& m, const Element& root) {
    nameListedMountPoint(*m.node, m.path);
    m.snapshot(true);
    // Deleted folder items of a listing of the Trash (or Links) stay as trash rows.
    const bool trashRequest =
        m.path.find("/Kavlo/Trash") != std::string::npos || m.path.find("/Kavlo/Links") != std::string::npos;

    bool isTrashFolder = false;
    if (reply::childText(root, "name") == std::optional<std::string>("Trash")) {
        const auto parts = split(reply::childText(root, "path").value_or(""), '/');
        isTrashFolder = parts.size() >= 3 && parts[2] == "Kavlo";
    }
    if (isTrashFolder) m.node->setDeleted(true);

    mergeListed(
        m, root, m.path,
        [&](const Element& item, const std::string& name, bool log) {
            return isTrashFolder ? trashFolderPath(m.path, item, name, log) : m.path + "/" + name;
        },
        [&](const Element& item, const std::string& name, bool) {
            const auto abspath = reply::childText(item, "abspath");
            return abspath ? kfsItemPath(m.base, *abspath, name) : m.path + "/" + name;
        },
        [](std::size_t) {},
        [&](const Listed& e) {
            if (m.newer(e.path)) return;
            auto r = m.row(e);
            if (e.folder) {
                m.folderUpdate(*r, e.item, e.name, e.path);
                m.place(r, trashRequest);
            } else {
                m.fileUpdate(r, e.item, e.rev, e.name, e.path, false, false);
                m.place(r, true);
            }
        });
    m.prune(true);
    return m.node;
}

File::Ptr kavloXMLParser::readFolder(Merge& m, const Element& root) {
    auto& node = *m.node;
    node.setFileName(reply::attribute(root, "name"));
    node.setKindOfFile(kKindFolder);
    node.setRemotePath(m.path);
    node.setDeleted(reply::hasAttribute(root, "deleted"));
    m.snapshot(true);
    const bool keepDeleted = node.deleted();

    const auto below = [&](const Element&, const std::string& name, bool) { return m.path + "/" + name; };
    mergeListed(
        m, root, m.path, below, below,  // abspath is not read here
        [&](std::size_t items) { node.reserveMembers(File::kChildren.index, items); },
        [&](const Listed& e) {
            if (m.newer(e.path)) return;
            auto r = m.row(e);
            if (e.folder)
                m.folderUpdate(*r, e.item, e.name, e.path);
            else
                m.fileUpdate(r, e.item, e.rev, e.name, e.path, false, true);
            m.place(r, keepDeleted);
        });
    m.prune(true, true);
    return m.node;
}

// ---- page and recent changes ----

File::Ptr kavloXMLParser::parsePartialMountpoint(std::string_view, const std::string& parentPath, const Document&,
                                                 const Element& root, bool isTrash) {
    refused_ = false;
    if (!root || refuseErrorDocument(root)) return nullptr;
    if (!context_) return nullptr;
    auto node = KFS::getOrCreateFile(parentPath, *context_);
    nameListedMountPoint(*node, parentPath);

    Merge m(*context_, node, rootFile_, parentPath);
    m.asked = askedMark_;
    mergeListed(
        m, root, parentPath,
        [&](const Element& item, const std::string& name, bool log) {
            return isTrash ? trashFolderPath(parentPath, item, name, log) : parentPath + "/" + name;
        },
        [&](const Element& item, const std::string& name, bool) {
            const auto abspath = reply::childText(item, "abspath");
            return abspath ? kfsItemPath(m.base, *abspath, name) : parentPath + "/" + name;
        },
        [](std::size_t) {},
        [&](const Listed& e) {
            if (m.newer(e.path)) return;
            auto r = m.row(e);
            if (e.folder)
                m.folderUpdate(*r, e.item, e.name, e.path);
            else
                m.fileUpdate(r, e.item, e.rev, e.name, e.path, false, false);
            // A page adds: not deleted into children, deleted into deletedchildren; nothing leaves.
            node->addTo(r->deleted() ? File::kDeletedChildren : File::kChildren, r);
            ++m.counter;
        });
    const auto total = reply::attribute(root.firstChild("metadata"), "total");
    if (!total) KLOG("Missing metadata total for {}", parentPath);
    node->setMetaMax(total ? reply::integer(*total) : 0);
    return node;
}

File::Ptr kavloXMLParser::parseLatest(std::string_view, const std::string& parentPath, const Document&,
                                      const Element& root, bool partial) {
    refused_ = false;
    if (!root || refuseErrorDocument(root)) return nullptr;
    if (!context_) return nullptr;
    auto node = KFS::getOrCreateFile(parentPath, *context_);
    node->setKindOfFile(kKindMountPoint);
    node->setRemotePath(parentPath);
    node->setFileName(lastComponent(parentPath));

    Merge m(*context_, node, nullptr, parentPath);
    m.snapshot(false, true);
    std::unordered_map<std::string, File::Ptr> recentChildren;
    for (auto& c : m.oldLive)
        if (c->kindOfFile() == kKindRecentFile) recentChildren.emplace(c->remotePath(), c);

    forEachItem(root.firstChild("files"), [&](const Element& item) {
        const auto rev = item.firstChild("currentRevision");
        if (!rev) return;
        const auto name = reply::attribute(item, "name");
        const auto abspath = reply::childText(item, "abspath");
        if (!name || !abspath) {
            KLOG("Recent change without name or abspath in {}", parentPath);
            return;
        }
        if (!usableName(*name, parentPath)) return;
        const std::string path = kfsItemPath(m.base, *abspath, *name);
        File::Ptr r;
        if (auto it = recentChildren.find(path); it != recentChildren.end() && !it->second->isDeleted())
            r = it->second;
        else
            r = KFS::getOrCreateRecentFile(path, *context_);
        m.fileUpdate(r, item, rev, *name, path, true, false);
        node->addTo(File::kChildren, r);
        m.seen.insert(r.get());
    });
    if (!partial) m.prune(false);
    const auto total = reply::attribute(root.firstChild("metadata"), "total");
    if (!total) KLOG("Missing metadata total for {}", parentPath);
    node->setMetaMax(total ? reply::integer(*total) : 0);
    return node;
}

// ---- single file and the search listing ----

File::Ptr kavloXMLParser::readSingleFile(const Element& root, std::string_view data) {
    const auto rev = root.firstChild("currentRevision");
    if (!rev) {
        KLOG("Parsing error : No currentRevision element {}", bodyText(data));
        return nullptr;
    }
    auto& f = *rootFile_;
    f.setDeleted(reply::hasAttribute(root, "deleted"));
    f.setLastupdated(platform::clock().now());
    f.setKindOfFile(kKindFile);
    f.setFileName(reply::attribute(root, "name"));
    (void)copyRevision(f, rev);
    return rootFile_;
}

File::Ptr kavloXMLParser::readSearchListing(const Element& root, const std::string& ppath) {
    // The query: the part after the last part "search" of the path split at "?", "=" and "&".
    std::vector<std::string> parts;
    {
        std::string cur;
        for (char c : ppath) {
            if (c == '?' || c == '=' || c == '&') {
                parts.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        parts.push_back(cur);
    }
    std::optional<std::string> query;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (parts[i] == "search") query = parts[i + 1];
    auto& node = *rootFile_;
    node.setFileName(platform::localized("Search Result") + ":" + query.value_or(""));
    node.setKindOfFile(kKindSearchRoot);
    node.setRemotePath(ppath);

    const auto now = platform::clock().now();
    const std::string base = fileSystemBaseUrl();
    std::int64_t idx = 0;
    forEachItem(root.firstChild("files"), [&](const Element& item) {
        const auto rev = item.firstChild("currentRevision");
        if (!rev) return;
        const auto name = reply::attribute(item, "name");
        const auto below = reply::childText(item, "path");
        if (!name || !below) {
            KLOG("Search hit without name or path in {}", ppath);
            return;
        }
        if (!usableName(*name, ppath)) return;
        const std::string path = kfsItemPath(base, *below, *name);
        auto r = KFS::getOrCreateFile(path, *context_);
        r->setKindOfFile(kKindFile);
        r->setRemotePath(path);
        r->setLastupdated(now);
        r->setIdx(idx++);
        r->setDeleted(false);
        r->setFileName(*name);
        if (auto n = copyRevision(*r, rev)) r->setNumRevisions(*n);
        rootFile_->addTo(File::kChildren, r);
    });
    return rootFile_;
}

// ---- file share, shared folders, token, redirect, search results ----

std::optional<FileShareInfo> kavloXMLParser::kftpParse(std::string_view data, std::int32_t whichType) {
    auto doc = readReply(data);
    if (!doc) return std::nullopt;
    if (whichType != kReplyFileShare) return std::nullopt;
    const Element root = doc->root();
    FileShareInfo info;
    info.publicURI = reply::childText(root, "publicURI");
    if (!info.publicURI) return info;
    const auto size = reply::childText(root.firstChild("currentRevision"), "size");
    if (!size) return info;
    info.formattedSize = getFormattedUse(reply::integer(*size));
    info.filename = reply::attribute(root, "name");
    if (!info.filename) KLOG("File share without name");
    return info;
}

std::optional<std::vector<SharedFolder::Ptr>> kavloXMLParser::kftpParseShared(std::string_view data) {
    refused_ = false;
    auto doc = readReply(data);
    if (!doc) return std::nullopt;
    // An error document read as a list would list nothing and delete every shared folder.
    if (refuseErrorDocument(doc->root())) return std::nullopt;
    if (!context_) return std::nullopt;
    auto& ctx = *context_;
    std::vector<SharedFolder::Ptr> result;
    std::unordered_set<const SharedFolder*> listed;
    auto working = KFS::getSharedFolderList(ctx);

    forEachItem(doc->root().firstChild("sharedFolders"), [&](const Element& item) {
        const auto uuid = reply::attribute(item, "uuid");
        if (!uuid) {
            KLOG("Shared folder without uuid");
            return;
        }
        auto folder = KFS::getOrCreateSharedFolder(*uuid, ctx);
        folder->setTitle(reply::attribute(item, "title"));
        folder->setStatus(reply::attribute(item, "status"));
        folder->setPath(reply::attribute(item, "path"));
        folder->setOwner(reply::attribute(item, "owner"));
        listed.insert(folder.get());

        auto oldMembers = folder->members();
        std::unordered_set<const SharedFolderMember*> kept;
        forEachItem(item.firstChild("members"), [&](const Element& mi) {
            const auto username = reply::attribute(mi, "username");
            if (!username) {
                KLOG("Shared folder member without username in {}", *uuid);
                return;
            }
            auto member = KFS::getOrCreateSharedFolderMember(*username, ctx);
            folder->add(SharedFolder::kMembers, member);
            kept.insert(member.get());
        });
        for (auto& old : oldMembers)
            if (!kept.count(old.get())) folder->remove(SharedFolder::kMembers, old);
        result.push_back(folder);
    });
    for (auto& f : working)
        if (!listed.count(f.get()) && !f->isDeleted()) ctx.deleteObject(f);
    return result;
}

std::optional<std::string> kavloXMLParser::ParseToken(std::string_view data) {
    platform::Error why;
    auto doc = Document::parse(data, &why);
    if (!doc) {
        KLOG("Caught exception with parsing token data {}", why.description);
        return std::nullopt;
    }
    return reply::childText(doc->root(), "authToken");
}

std::optional<ShareRedirect> kavloXMLParser::ParseShareRedirect(std::string_view data, platform::OptError*) {
    platform::Error why;
    auto doc = Document::parse(data, &why);
    if (!doc) {
        KLOG("Caught exception with parsing token data {}", why.description);
        return std::nullopt;
    }
    const auto redirect = doc->root().firstChild("webGuiRedirUrl");
    if (!redirect) return std::nullopt;
    const auto url = reply::attribute(redirect, "url");
    if (!url) {
        KLOG("Share redirect without url");
        return std::nullopt;
    }
    const auto pieces = split(*url, '&');
    if (pieces.size() < 2) {
        // Never the query: it holds the share token.
        KLOG("Share redirect with fewer than two query pairs {}", url->substr(0, url->find('?')));
        return std::nullopt;
    }
    auto after = [](const std::string& s, char c) {
        auto pos = s.rfind(c);
        return pos == std::string::npos ? s : s.substr(pos + 1);
    };
    ShareRedirect r;
    r.url = *url;
    r.token = after(pieces[1], '=');
    r.uuid = after(after(pieces[0], '?'), '=');
    return r;
}

std::string kavloXMLParser::getFormattedUse(std::int64_t n) {
    char buf[64];
    if (n <= 1023) {
        std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(n));
    } else if (n <= 1048575) {
        std::snprintf(buf, sizeof buf, "%.2f KB", static_cast<double>(static_cast<float>(n) * (1.0f / 1024.0f)));
    } else if (n <= 1073741823) {
        std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(static_cast<float>(n) * (1.0f / 1048576.0f)));
    } else {
        std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(static_cast<float>(n) * (1.0f / 1073741824.0f)));
    }
    return buf;
}

File::Ptr kavloXMLParser::ParseResults(std::string_view data, const Search::Ptr& search, const ContextPtr& context,
                                       platform::OptError* error) {
    platform::Error why;
    auto doc = Document::parse(data, &why);
    if (!doc) {
        KLOG("{}", why.description);
        return nullptr;
    }
    const Element files = doc->root().firstChild("files");
    if (!files) {
        KLOG("No results {}", bodyText(data));
        return nullptr;
    }
    if (!search || !context) return nullptr;
    auto& ctx = *context;
    const std::string url = search->url();
    auto resultRoot = KFS::CreateOrGetAndClearFile(url, ctx);
    if (!resultRoot) {
        if (error) *error = platform::makeError("Kavlo", 1349870, "Unable to allocate root item for search tree");
        return nullptr;
    }
    // The log never holds the search text: the address is shown without its query.
    const std::string shown = withoutQuery(url);
    KLOG("Parsing search {}", shown);
    const std::string base = fileSystemBaseUrl();
    forEachItem(files, [&](const Element& hit) {
        const auto name = reply::attribute(hit, "name");
        const auto below = reply::childText(hit, "path");
        if (!name || !below) {
            KLOG("Search hit without name or path for {}", shown);
            return;
        }
        if (!usableName(*name, shown)) return;
        const std::string path = kfsItemPath(base, *below, *name);
        const auto rev = hit.firstChild("currentRevision");
        if (!rev) {
            // A hit without a revision is not shown; the tree row of its path stays.
            KLOG("File with no revision in search result... {}", path);
            return;
        }
        auto row = KFS::getOrCreateFile(path, ctx);
        row->setKindOfFile(kKindFile);
        row->setDeleted(false);
        row->setFileName(*name);
        (void)copyRevision(*row, rev);
        auto result = Result::Get(path, *search, ctx);
        if (result->get(Result::kRelationship) != search) result->set(Result::kRelationship, search);
        resultRoot->addChild(row);
    });
    (void)SaveShit(ctx);
    KLOG("Saved {} children for a search", search->count(Search::kResults));
    return resultRoot;
}

}  // namespace kavlo
