/*
 * Turns photo library groups and assets into plain records and decides where in the remote camera
 * folder an asset goes. A listed asset starts with the plain path of its file name; the path
 * assigner then overwrites that path wherever another asset has the better right to it. Rows that
 * have a checksum are copied into records that no longer depend on their store context. Creating a
 * group record may also send a request that moves a remote album folder, and the calling thread
 * waits for the reply.
 */
#include "upload/AssetRecords.h"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>

#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "client/KavloUtil.h"
#include "client/ServiceRequest.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/HttpSession.h"
#include "platform/Log.h"
#include "platform/store/Fold.h"
#include "upload/AssetUtil.h"

namespace kavlo {

namespace store = platform::store;

// ---- ListedGroup ----

std::shared_ptr<ListedGroup> ListedGroup::CreateWithAssetGroup(const platform::GroupPtr& group) {
    // A null group gives a record with default values, not a null pointer, so callers can read the
    // fields but must check Group.
    auto g = std::make_shared<ListedGroup>();
    if (!group) return g;
    std::string name = group->name();
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(name);
    // length() counts UTF-16 units and countChar32() counts code points, so they differ when the
    // name holds a surrogate pair: U+1F600 alone gives 2 and 1.
    if (u.length() != u.countChar32()) {
        // A character outside the Basic Multilingual Plane (most emoji): the Base64 form
        // is the name the system uses, and nothing is repaired.
        g->Name = safeVersion(name);
    } else {
        g->Name = name;
        // The escaped form differs from the name when it holds a non-ASCII character or a
        // backslash, so a plain ASCII name never costs a request. The stored flag keeps a name
        // that was already moved from being sent again.
        if (nonFuckedVersion(name) != name && !KDeviceSettings::hasFixedEmojiiForAlbum(name)) {
            KEmojiiFixer fixer(platform::Config::value("WebBaseUrl"));
            std::string old = fuckedButFixedVersion(name);
            KLOG("Fixing... {} >> {}", old, name);
            // A null result means the move succeeded. After an error the flag stays unset, so the
            // next record made for this album tries again.
            if (!fixer.MoveAlbumFrom(old, name)) KDeviceSettings::addFixForEmojiiForAlbum(name);
            // Set whatever the outcome of the move. As the name needs escapes here, this is the
            // same Base64 text as in `old`.
            g->OldName = safeVersion(name);
            g->NameDiff = true;
        }
    }
    g->PropertyURL = group->url();
    g->PersistentID = group->persistentID();
    g->Type = group->type();
    g->Group = group;
    g->Count = group->numberOfAssets();
    return g;
}

// ---- ListedAsset ----

std::string ListedAsset::RemotePathForName(const std::string& name) {
    // A missing user or device name becomes an empty path segment. An empty file name gives the
    // folder path with its trailing slash, which the assigner uses as its prefix.
    return fmt::format("{}/kfs/{}/{}/Camera uploads/{}", platform::Config::value("UploadBaseUrl"),
                       KAccountSettings::Username().value_or(""), KDeviceSettings::AutoUploadDeviceName().value_or(""),
                       name);
}

std::shared_ptr<ListedAsset> ListedAsset::CreateWithAsset(const platform::AssetPtr& asset, const std::string& groupId) {
    auto a = std::make_shared<ListedAsset>();
    auto rep = asset->defaultRepresentation();
    a->Name = rep->filename();
    a->Type = asset->type();
    a->GroupID = groupId;
    a->AssetID = asset->url();
    a->Date = asset->date();
    a->Size = rep->size();
    a->remotePath = RemotePathForName(a->Name);
    return a;
}

namespace {
std::string folded(const std::string& s) {
    return store::fold(s, store::kCaseInsensitive);
}
// Puts part of the identifier before the last extension: "IMG_1.JPG" with "ABCDEFGH-12" and length
// 8 gives "IMG_1 (ABCDEFGH).JPG". A name with no dot, or only a leading one, gets it at the end. A
// URL without an identifier uses the MD5 of its text, so there is still something to tell names
// apart.
std::string suffixedName(const std::string& name, const std::string& assetUrl, std::size_t idLength) {
    std::string id = AssetUtil::AssetIdentifier(assetUrl);
    if (id.empty()) id = platform::crypto::md5Hex(assetUrl);
    id = id.substr(0, std::min(idLength, id.size()));
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + " (" + id + ")";
    return name.substr(0, dot) + " (" + id + ")" + name.substr(dot);
}
}  // namespace

void ListedAsset::AssignDistinctPaths(const std::vector<std::shared_ptr<ListedAsset>>& listed,
                                      const std::vector<platform::AssetPtr>& group, std::vector<PathClaim>& claimed) {
    // The assigner works on its own copy of the claims. The new ones are appended afterwards, so
    // passing the same vector to the next call keeps the paths given out here.
    DistinctPathAssigner paths(
        group.size(), [&group](std::size_t i) { return group[i]; }, claimed);
    std::vector<PathClaim> made;
    paths.assign(listed, &made);
    claimed.insert(claimed.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
}

// ---- DistinctPathAssigner ----

DistinctPathAssigner::DistinctPathAssigner(std::size_t count, AssetAt assetAt, std::vector<PathClaim> claimed)
    : claimed_(std::move(claimed)), prefix_(ListedAsset::RemotePathForName("")), assetAt_(std::move(assetAt)) {
    // The asset callback is called again by assign(), so whatever it captures must outlive this
    // object, and an index must go on naming the same asset.
    const std::hash<std::string> hash;
    // The oldest asset (date, then identifier) of each file name.
    oldest_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto a = assetAt_(i);
        if (!a) continue;
        const std::string name = folded(a->info().filename);
        const std::size_t h = hash(name);
        // Keys are hashes, so two different names may share one; the name itself is compared
        // before an entry counts as a match.
        auto [from, to] = oldest_.equal_range(h);
        platform::AssetPtr o;
        auto it = from;
        for (; it != to; ++it) {
            o = assetAt_(it->second);
            if (o && folded(o->info().filename) == name) break;
        }
        if (it == to) {
            oldest_.emplace(h, i);
            continue;
        }
        // The identifier breaks ties between equal dates, which makes the winner independent of
        // the order in which the assets are given.
        if (a->date() < o->date() || (a->date() == o->date() && a->identifier() < o->identifier())) it->second = i;
    }
    owner_.reserve(claimed_.size());
    own_.reserve(claimed_.size());
    for (std::size_t i = 0; i < claimed_.size(); ++i) {
        const std::string foldedPath = folded(claimed_[i].remotePath);
        // Looking up before inserting keeps the first claim when a path or an asset occurs twice
        // in the given list.
        if (!ownerOf(foldedPath)) owner_.emplace(hash(foldedPath), i);
        if (!claimOf(claimed_[i].assetId)) own_.emplace(hash(claimed_[i].assetId), i);
    }
}

// Claim numbers run through the given claims and on into made_: with 3 given claims, number 4 is
// made_[1]. claimed_ must therefore keep its size after construction, or stored numbers would
// point at other claims.
std::string DistinctPathAssigner::pathOf(std::size_t claim) const {
    if (claim < claimed_.size()) return claimed_[claim].remotePath;
    const Made& m = made_[claim - claimed_.size()];
    return m.whole ? m.path : prefix_ + m.path;
}

std::optional<std::size_t> DistinctPathAssigner::ownerOf(const std::string& foldedPath) const {
    auto [from, to] = owner_.equal_range(std::hash<std::string>()(foldedPath));
    for (auto it = from; it != to; ++it)
        if (folded(pathOf(it->second)) == foldedPath) return it->second;
    return std::nullopt;
}

// Finds claims given at construction, not those made by assign(). Asset URLs are compared exactly,
// without the case folding used for paths.
std::optional<std::size_t> DistinctPathAssigner::claimOf(const std::string& assetId) const {
    auto [from, to] = own_.equal_range(std::hash<std::string>()(assetId));
    for (auto it = from; it != to; ++it)
        if (claimed_[it->second].assetId == assetId) return it->second;
    return std::nullopt;
}

platform::AssetPtr DistinctPathAssigner::oldestNamed(const std::string& foldedName) const {
    auto [from, to] = oldest_.equal_range(std::hash<std::string>()(foldedName));
    for (auto it = from; it != to; ++it)
        if (auto o = assetAt_(it->second); o && folded(o->info().filename) == foldedName) return o;
    return nullptr;
}

void DistinctPathAssigner::assign(const std::vector<std::shared_ptr<ListedAsset>>& listed,
                                  std::vector<PathClaim>* made) {
    // A claim made here belongs to another asset than any asset still to come, as each
    // asset is given once; a repeat within this part takes its first path.
    std::unordered_map<std::string, std::string> here;
    // A claim made by this object counts as another asset's without a look at its owner. That test
    // also has to come first, since such a number lies outside claimed_.
    auto takenByOther = [&](const std::string& foldedPath, const std::string& assetId) {
        auto i = ownerOf(foldedPath);
        return i && (*i >= claimed_.size() || claimed_[*i].assetId != assetId);
    };
    for (const auto& l : listed) {
        // An asset with a given claim keeps that path even when it is not the oldest of its name,
        // and no new claim is recorded for it.
        if (auto i = claimOf(l->AssetID)) {
            l->remotePath = claimed_[*i].remotePath;
            continue;
        }
        if (auto it = here.find(l->AssetID); it != here.end()) {
            l->remotePath = it->second;
            continue;
        }
        std::string path = ListedAsset::RemotePathForName(l->Name);
        std::string foldedPath = folded(path);
        const auto o = oldestNamed(folded(l->Name));
        const bool isOldest = !o || o->url() == l->AssetID;
        // Of two assets named IMG_1.JPG the newer takes the suffix even if it is listed first,
        // which leaves the plain path free for the older one. The oldest also gets a suffix when
        // another asset already claims the plain path.
        if (!isOldest || takenByOther(foldedPath, l->AssetID)) {
            path = ListedAsset::RemotePathForName(suffixedName(l->Name, l->AssetID, 8));
            foldedPath = folded(path);
            if (takenByOther(foldedPath, l->AssetID)) {
                // Two identifiers can agree in their first 8 characters; up to 64 characters tell
                // them apart.
                path = ListedAsset::RemotePathForName(suffixedName(l->Name, l->AssetID, 64));
                foldedPath = folded(path);
            }
        }
        l->remotePath = path;
        // Taken before the push to made_, so it is the number of the entry about to be added.
        const std::size_t claim = claimed_.size() + made_.size();
        // The prefix was read at construction, while each path reads the settings anew. If they
        // differ, the path is stored whole, so that pathOf() still returns it exactly.
        if (path.size() >= prefix_.size() && path.compare(0, prefix_.size(), prefix_) == 0)
            made_.push_back({path.substr(prefix_.size()), false});
        else
            made_.push_back({path, true});
        if (!ownerOf(foldedPath)) owner_.emplace(std::hash<std::string>()(foldedPath), claim);
        if (made) made->push_back({l->AssetID, path});
        // This moves the path away, so it has to stay the last use of it.
        here.emplace(l->AssetID, std::move(path));
    }
}

// ---- ProcessedAsset ----

std::shared_ptr<ProcessedAsset> ProcessedAsset::CreateWithChecksumItem(const ChecksumItem::Ptr& item) {
    auto p = std::make_shared<ProcessedAsset>();
    if (!item) return p;
    auto copy = [&] {
        p->name = item->name();
        p->checksum = item->checksum();
        p->size = item->size();
        p->lastmodified = item->modified();
        p->remotePath = item->remotepath();
    };
    // The row is read on its own context's queue; only the values leave it.
    if (auto ctx = item->context())
        ctx->performAndWait(copy);
    else
        copy();
    return p;
}

// Gives one record per item in the same order; a null item yields a default record, so positions
// still match.
std::vector<std::shared_ptr<ProcessedAsset>> ProcessedAsset::PrepareAssets(
    const std::vector<ChecksumItem::Ptr>& items) {
    std::vector<std::shared_ptr<ProcessedAsset>> out;
    out.reserve(items.size());
    for (const auto& i : items) out.push_back(CreateWithChecksumItem(i));
    return out;
}

// ---- KEmojiiFixer ----

KEmojiiFixer::KEmojiiFixer(const std::string& baseUrl)
    : base_(fmt::format("/{}/{}/Camera uploads", KAccountSettings::Username().value_or(""),
                        KDeviceSettings::AutoUploadDeviceName().value_or(""))),
      basePath_(fmt::format("{}/kfs{}", baseUrl, base_)) {}

platform::OptError KEmojiiFixer::MoveAlbumFrom(const std::string& oldName, const std::string& newName) const {
    // The source is a full URL, while the destination sent as a parameter is the server path
    // without the base URL.
    std::string source = basePath_ + "/" + oldName;
    std::string destination = KavloUtil::fixUrlFail(base_ + "/" + newName);
    // Searching on from at + 3 steps over the "%3F" just written: "a?b" becomes "a%3Fb" and the
    // search resumes at "b".
    for (std::size_t at = destination.find('?'); at != std::string::npos; at = destination.find('?', at + 3))
        destination.replace(at, 1, "%3F");
    long status = 0;
    if (auto url = KavloUtil::urlFromPath(source, {{"mvDir", platform::Value::text(destination)}})) {
        auto request = accountRequest(url->absoluteString(), platform::AccountSession::currentAccount(), "POST");
        // The completion handler writes to locals by reference; the wait below keeps them alive
        // until it has run. If no URL can be built, nothing is sent and the status stays 0, which
        // is reported as an error.
        platform::Semaphore done;
        auto task = platform::HttpSession::shared()->downloadTask(
            request,
            [&](std::optional<std::string>, std::optional<platform::HttpResponse> response, platform::OptError) {
                status = response ? response->statusCode : 0;
                done.signal();
            });
        task->resume();
        done.wait();
    }
    // 404 counts as done: there is no folder under the old name to move, and the caller can record
    // the album as handled.
    if (status == 200 || status == 201 || status == 404) {
        KLOG("Great success");
        return std::nullopt;
    }
    KLOG("Error moving dir... {}", status);
    return platform::makeError("Unable to mvdir...", status, "Unable to mvdir...");
}

// ---- row updates from a listed asset ----

void ChecksumItem::Update(const ListedAsset& asset) {
    set(kAssetid, asset.AssetID);
    // The other fields now describe the newly listed asset, so a checksum left from earlier
    // contents must not stay beside them.
    setNil(kChecksum);
    set(kSize, asset.Size);
    set(kModified, asset.Date);
    set(kName, asset.Name);
    set(kRemotepath, asset.remotePath);
}

// The date only moves forward, so assets may be passed in any order; an older one leaves it
// unchanged.
void AlbumState::update(const ListedAsset& asset) {
    if (!has(kLastknowndate) || get(kLastknowndate) < asset.Date) set(kLastknowndate, asset.Date);
}

}  // namespace kavlo
