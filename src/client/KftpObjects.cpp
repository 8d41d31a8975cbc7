/*
 * Turns an XML reply about one remote node into plain objects, and those objects into dictionary
 * views. KftpXmlReader parses the bytes and picks a read function by the root element's name; the
 * read functions descend through the nested elements and join names onto the requested path.
 * KftpObjectQuerier flattens whichever part of the resulting KftpObject is set into keys and
 * values. KftpObjectManager requests a path through KftpManager and, when the reply arrives, puts
 * the result under its lock into its tree and store where those exist;
 * KftpObjectPersistateStoreTest guards its map of views with a mutex of its own.
 */
#include "client/KftpObjects.h"

#include <fmt/format.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cmath>
#include <ctime>

#include "client/KAccountSettings.h"
#include "client/KavloText.h"
#include "client/KftpManager.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Xml.h"

namespace kavlo {

using platform::Value;
using platform::ValuePtr;
namespace xml = platform::xml;

namespace {

// Field texts and node names both pass through this step, so the remote paths joined from those
// names carry its result as well.
std::string fixXml(const std::string& s) {
    return stringByFixingXmlFail(s);
}

// A missing child gives the empty string, so callers cannot tell an absent element from an empty
// one.
std::string childText(const xml::Element& e, const char* name) {
    auto c = e.firstChild(name);
    return c ? fixXml(c.text()) : std::string();
}

std::int64_t childNumber(const xml::Element& e, const char* name) {
    return parseLongLong(childText(e, name));
}

// The reply date form "yyyy-MM-dd-'T'HH:mm:ss'Z'", in the device's time zone.
std::optional<platform::Date> readDate(const std::string& text) {
    if (text.empty()) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // The quoted 'T' and 'Z' are matched as plain letters. The Z therefore does not select UTC;
    // the zone adopted below decides which instant the text means. The fixed POSIX locale keeps
    // the device's language settings out of the parsing.
    icu::SimpleDateFormat format(icu::UnicodeString("yyyy-MM-dd-'T'HH:mm:ss'Z'"), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return std::nullopt;
    format.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(platform::Locale::timeZone())));
    // Strict parsing refuses out-of-range fields, such as month 13, instead of rolling them over
    // into the next year.
    format.setLenient(false);
    icu::ParsePosition pos(0);
    UDate when = format.parse(icu::UnicodeString::fromUTF8(text), pos);
    // Only the start of the text has to match: the end index is not compared with the length, so
    // text after a complete date is ignored.
    if (pos.getErrorIndex() >= 0 || pos.getIndex() == 0) return std::nullopt;
    // A date the date type cannot hold (before 1678 or after 2261 in nanoseconds) reads
    // as absent rather than wrapping around.
    using Ms = std::chrono::duration<double, std::milli>;
    // The limits are compared as doubles and exclusively, because the largest tick count can round
    // up on conversion to double, and a value equal to that rounded limit would overflow in the
    // cast back.
    const double maxMs = std::chrono::duration_cast<Ms>(platform::Date::duration::max()).count();
    const double minMs = std::chrono::duration_cast<Ms>(platform::Date::duration::min()).count();
    if (!std::isfinite(when) || when >= maxMs || when <= minMs) return std::nullopt;
    return platform::Date(std::chrono::duration_cast<platform::Date::duration>(
        std::chrono::milliseconds(static_cast<std::int64_t>(when))));
}

// A date as the platform describes one: "yyyy-MM-dd HH:mm:ss +0000".
std::string describe(const std::optional<platform::Date>& d) {
    if (!d) return "(null)";
    std::time_t t = std::chrono::system_clock::to_time_t(*d);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // The result takes 25 characters plus the terminator for a four-digit year, for example
    // "2024-01-02 03:04:05 +0000".
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

std::shared_ptr<KftpRevision> readRevision(const xml::Element& e) {
    auto r = std::make_shared<KftpRevision>();
    r->number = childNumber(e, "number");
    r->size = childNumber(e, "size");
    r->mime = childText(e, "mime");
    r->state = childText(e, "state");
    r->checksum = childText(e, "md5");
    // A missing or unreadable date leaves the field without a value; the rest of the revision is
    // still kept.
    r->modified = readDate(childText(e, "modified"));
    return r;
}

std::shared_ptr<KftpFile> readFile(const xml::Element& e) {
    auto f = std::make_shared<KftpFile>();
    f->name = fixXml(e.attribute("name").value_or(""));
    // Without a currentRevision element the pointer stays null, so code that uses a file must test
    // it first, as toString and initWithFile do.
    if (auto rev = e.firstChild("currentRevision")) f->revision = readRevision(rev);
    return f;
}

// Declared ahead because the recursion is mutual: readFolder calls this template, which calls
// readFolder for each nested folder. It serves KftpFolder and KftpMountpoint alike, since both
// have folders and files lists.
template <typename Container>
void readFoldersAndFiles(const xml::Element& e, const std::string& path, Container& c);

std::shared_ptr<KftpFolder> readFolder(const xml::Element& e, const std::string& path) {
    auto f = std::make_shared<KftpFolder>();
    // A name element takes precedence; the name attribute is read only when there is no such
    // element.
    if (auto n = e.firstChild("name"))
        f->name = fixXml(n.text());
    else
        f->name = fixXml(e.attribute("name").value_or(""));
    readFoldersAndFiles(e, path, *f);
    return f;
}

template <typename Container>
void readFoldersAndFiles(const xml::Element& e, const std::string& path, Container& c) {
    if (auto folders = e.firstChild("folders")) {
        // The children are taken by position inside the folders element, and their own tag names
        // are not checked.
        for (auto child = folders.firstChild(); child; child = child.nextSibling()) {
            auto folder = readFolder(child, path);
            // Joined here because the name is known only once the child has been read: path
            // "/u/dev" and name "docs" give "/u/dev/docs".
            folder->remotePath = path + "/" + folder->name;
            c.folders.push_back(folder);
        }
    }
    if (auto files = e.firstChild("files")) {
        for (auto child = files.firstChild(); child; child = child.nextSibling()) {
            auto file = readFile(child);
            file->remotePath = path + "/" + file->name;
            c.files.push_back(file);
        }
    }
}

std::shared_ptr<KftpMountpoint> readMountpoint(const xml::Element& e, const std::string& path) {
    auto m = std::make_shared<KftpMountpoint>();
    m->name = childText(e, "name");
    readFoldersAndFiles(e, path, *m);
    return m;
}

std::shared_ptr<KftpDevice> readDevice(const xml::Element& e, const std::string& path) {
    auto d = std::make_shared<KftpDevice>();
    d->name = childText(e, "name");
    d->type = childText(e, "type");
    // A device without a mountPoints element is still valid and simply keeps an empty list.
    if (auto mps = e.firstChild("mountPoints")) {
        for (auto child = mps.firstChild(); child; child = child.nextSibling()) {
            auto m = readMountpoint(child, path);
            m->remotePath = path + "/" + m->name;
            d->mountpoints.push_back(m);
        }
    }
    return d;
}

std::shared_ptr<KftpUser> readUser(const xml::Element& e, const std::string& path) {
    auto u = std::make_shared<KftpUser>();
    u->username = childText(e, "username");
    u->capacity = childNumber(e, "capacity");
    u->usage = childNumber(e, "usage");
    // The user takes the requested path unchanged, with no name appended.
    u->remotePath = path;
    if (auto devices = e.firstChild("devices"))
        for (auto child = devices.firstChild(); child; child = child.nextSibling())
            u->devices.push_back(readDevice(child, path));
    return u;
}

ValuePtr text(const std::string& s) {
    return Value::text(s);
}

}  // namespace

// ---- toString ----

std::string KftpRevision::toString() const {
    return fmt::format("Revision {} mime:{} state:{} checksum:{} modified:{} ", number, mime, state, checksum,
                       describe(modified));
}

std::string KftpFile::toString() const {
    return fmt::format("File : {} - {}", name, revision ? revision->toString() : "(null)");
}

std::string KftpFolder::toString() const {
    return fmt::format("Folder : {} - {} folders - {} files", name, folders.size(), files.size());
}

std::string KftpMountpoint::toString() const {
    return fmt::format("Mountpoint : {} - {} folders - {} files", name, folders.size(), files.size());
}

std::string KftpDevice::toString() const {
    return fmt::format("Device : {} : {} - {} mountpoints", name, type, mountpoints.size());
}

// ---- KftpXmlReader ----

KftpXmlReader::KftpXmlReader(const platform::Bytes& data, const std::string& remotePath)
    : data_(data), path_(remotePath) {
    platform::Error parseError;
    auto doc =
        xml::Document::parse(std::string_view(reinterpret_cast<const char*>(data_.data()), data_.size()), &parseError);
    // On a parse failure result_ stays null and error_ carries the parser's description, so
    // callers should check success() before using result().
    if (!doc) {
        error_ = platform::makeError(kErrorDomain, kErrorCode, parseError.description);
        return;
    }
    auto root = doc->root();
    // From here on the read counts as a success. A root element of any other name gives a
    // KftpObject with none of its parts set, not an error, so a non-null result does not prove
    // that a node was read.
    result_ = std::make_shared<KftpObject>();
    std::string kind = root ? root.name() : "";
    if (kind == "user")
        result_->user = readUser(root, path_);
    else if (kind == "device")
        result_->device = readDevice(root, path_);
    else if (kind == "mountPoint")
        result_->mountpoint = readMountpoint(root, path_);
    else if (kind == "folder")
        result_->folder = readFolder(root, path_);
    else if (kind == "file")
        result_->file = readFile(root);
    result_->remotePath = path_;
}

// ---- KftpObjectQuerier ----

KftpObjectQuerier::KftpObjectQuerier(const std::shared_ptr<KftpObject>& object) {
    // The static builders each return a new view, so the constructor builds one and copies its
    // dictionary. A null object, or one with no part set, leaves dict_ without a value, and
    // valueForKey then answers null for every key.
    std::shared_ptr<KftpObjectQuerier> view;
    if (!object)
        return;
    else if (object->file)
        view = initWithFile(object->file);
    else if (object->folder)
        view = initWithFolder(object->folder);
    else if (object->mountpoint)
        view = initWithMountpoint(object->mountpoint);
    else if (object->device)
        view = initWithDevice(object->device);
    else if (object->user)
        view = initWithUser(object->user);
    if (view) dict_ = view->dict_;
}

namespace {
// Nested views are stored as plain dictionary values, not as querier objects, so a reader of
// "children" gets dictionaries. The pointer must not be null.
ValuePtr viewValue(const std::shared_ptr<KftpObjectQuerier>& q) {
    return q->dictionary() ? Value::dict(*q->dictionary()) : Value::dict({});
}
}  // namespace

std::shared_ptr<KftpObjectQuerier> KftpObjectQuerier::initWithFile(const std::shared_ptr<KftpFile>& file) {
    std::shared_ptr<KftpObjectQuerier> q(new KftpObjectQuerier());
    Value::Dict d{{"remotePath", text(file->remotePath)}, {"name", text(file->name)}, {"type", Value::integer(2)}};
    // The revision keys are added only when there is a revision, and "modified" only when its date
    // could be read. Readers must expect null from valueForKey for these keys, whereas
    // "remotePath", "name" and "type" are present for every file.
    if (auto& r = file->revision) {
        d["mime"] = text(r->mime);
        d["size"] = Value::integer(r->size);
        d["checksum"] = text(r->checksum);
        if (r->modified) d["modified"] = Value::date(*r->modified);
        d["revision"] = Value::integer(r->number);
    }
    q->dict_ = std::move(d);
    return q;
}

std::shared_ptr<KftpObjectQuerier> KftpObjectQuerier::initWithFolder(const std::shared_ptr<KftpFolder>& folder) {
    std::shared_ptr<KftpObjectQuerier> q(new KftpObjectQuerier());
    Value::List children;
    for (auto& f : folder->files) children.push_back(viewValue(initWithFile(f)));  // its files only
    q->dict_ = Value::Dict{{"remotePath", text(folder->remotePath)},
                           {"name", text(folder->name)},
                           {"type", Value::integer(1)},
                           {"children", Value::list(std::move(children))}};
    return q;
}

std::shared_ptr<KftpObjectQuerier> KftpObjectQuerier::initWithMountpoint(const std::shared_ptr<KftpMountpoint>& m) {
    std::shared_ptr<KftpObjectQuerier> q(new KftpObjectQuerier());
    Value::List children;
    // Folders come before files, so two folders and three files give five children with the
    // folders at positions 0 and 1. Each folder child brings the views of its own files along.
    for (auto& f : m->folders) children.push_back(viewValue(initWithFolder(f)));
    for (auto& f : m->files) children.push_back(viewValue(initWithFile(f)));
    q->dict_ = Value::Dict{{"remotePath", text(m->remotePath)},
                           {"name", text(m->name)},
                           {"type", Value::integer(4)},
                           {"children", Value::list(std::move(children))}};
    return q;
}

std::shared_ptr<KftpObjectQuerier> KftpObjectQuerier::initWithDevice(const std::shared_ptr<KftpDevice>& device) {
    std::shared_ptr<KftpObjectQuerier> q(new KftpObjectQuerier());
    q->dict_ = Value::Dict{{"remotePath", text(device->remotePath)},
                           {"name", text(device->name)},
                           {"type", Value::integer(0)},
                           {"device.type", text(device->type)},
                           {"children", Value::list({})}};
    return q;
}

std::shared_ptr<KftpObjectQuerier> KftpObjectQuerier::initWithUser(const std::shared_ptr<KftpUser>& user) {
    std::shared_ptr<KftpObjectQuerier> q(new KftpObjectQuerier());
    Value::List children;
    for (auto& d : user->devices) children.push_back(viewValue(initWithDevice(d)));
    // Users and devices both carry type 0, so the type alone does not separate them; "username" is
    // present only in a user's view and "device.type" only in a device's.
    q->dict_ = Value::Dict{{"remotePath", text(user->remotePath)},
                           {"name", text(user->name)},
                           {"type", Value::integer(0)},
                           {"username", text(user->username)},
                           {"children", Value::list(std::move(children))}};
    return q;
}

// Null covers three cases alike: no dictionary, no such key, and a key stored with a null value.
ValuePtr KftpObjectQuerier::valueForKey(const std::string& key) const {
    if (!dict_) return nullptr;
    auto it = dict_->find(key);
    return it == dict_->end() ? nullptr : it->second;
}

// ---- KftpObjectPersistateStoreTest ----

KftpObjectPersistateStoreTest& KftpObjectPersistateStoreTest::sharedStore() {
    // Created on first use and never deleted, so calls made while the process shuts down still
    // find a live store.
    static auto* store = new KftpObjectPersistateStoreTest();
    return *store;
}

// The lock covers only the lookup. A later Set replaces the map's pointer and not the view behind
// it, so a view already handed out keeps its old contents.
std::shared_ptr<KftpObjectQuerier> KftpObjectPersistateStoreTest::Contains(const std::string& path) {
    std::lock_guard lk(mu_);
    auto it = views_.find(path);
    return it == views_.end() ? nullptr : it->second;
}

void KftpObjectPersistateStoreTest::Set(const std::shared_ptr<KftpObject>& object, const std::string& path) {
    // The view is built before the lock is taken, so converting a large node does not hold up
    // lookups. A null object is stored too, as a view without a dictionary, and Contains then
    // answers non-null for that path.
    auto view = std::make_shared<KftpObjectQuerier>(object);
    std::lock_guard lk(mu_);
    views_[path] = view;
}

// ---- KftpObjectManager ----

KftpObjectManager& KftpObjectManager::sharedManager() {
    static auto* manager = new KftpObjectManager();
    return *manager;
}

// The update is requested before the lookup, and its outcome goes to the block. The return value
// is whatever is cached at the time of the call, so callers that need the fresh node must wait for
// the block.
std::shared_ptr<KftpBase> KftpObjectManager::GET(const std::string& path, Block block) {
    std::lock_guard lk(lock_);
    update(path, std::move(block));
    // The tree is asked first and the store only when the tree has no entry. Either may be null,
    // hence the separate tests.
    if (tree_) {
        auto it = tree_->find(path);
        if (it != tree_->end()) return it->second;
    }
    if (store_)
        if (auto view = store_->Contains(path)) return view;
    KSYSLOG("KftpObjectManager::GET Unknown node : {}", path);
    return nullptr;
}

void KftpObjectManager::update(const std::string& path, Block block) {
    // The callback keeps a bare this, so the manager must outlive the request; the one from
    // sharedManager is never destroyed. The path and block are held by value because the caller's
    // arguments may be gone by the time the reply arrives.
    KftpManager::sharedManager().GET(
        path, KftpResultBlock([this, path, block = std::move(block)](std::shared_ptr<KftpObject> result,
                                                                     const platform::OptError& error) {
            KSYSLOG("KftpObjectManager::update {}", path);
            if (error) {
                KSYSLOG("KftpObjectManager::update Error updating : {} : {}", path, error->description);
            } else {
                // The store and the tree change under one lock, so a GET sees both updated or
                // neither. After an error this branch is skipped and older cached entries stay.
                std::lock_guard lk(lock_);
                KSYSLOG("KftpObjectManager::update Updated node : {}", path);
                if (store_) store_->Set(result, path);
                if (tree_) (*tree_)[path] = result;
            }
            // Called for success and failure alike, once the guard above has gone out of scope, so
            // the block should test the error before using the result.
            if (block) block(result, error);
        }));
}

}  // namespace kavlo
