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
    auto g = std::make_shared<ListedGroup>();
    if (!group) return g;
    std::string name = group->name();
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(name);
    if (u.length() != u.countChar32()) {
        // A character outside the Basic Multilingual Plane (most emoji): the Base64 form
        // is the name the system uses, and nothing is repaired.
        g->Name = safeVersion(name);
    } else {
        g->Name = name;
        if (nonFuckedVersion(name) != name && !KDeviceSettings::hasFixedEmojiiForAlbum(name)) {
            KEmojiiFixer fixer(platform::Config::value("WebBaseUrl"));
            std::string old = fuckedButFixedVersion(name);
            KLOG("Fixing... {} >> {}", old, name);
            if (!fixer.MoveAlbumFrom(old, name)) KDeviceSettings::addFixForEmojiiForAlbum(name);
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
    // A whole camera roll passes through here on a first check, so the lookups keep no
    // copies of paths or URLs: they hold positions in `claimed` by the hash of the key
    // (the first claim of each key only, as the claims are read in order) and compare
    // the claim itself on a match.
    // The oldest asset of each file name (short names: the keys need no storage of their own).
    std::unordered_map<std::string, const platform::Asset*> oldest;
    oldest.reserve(group.size());
    for (const auto& a : group) {
        auto& o = oldest[folded(a->defaultRepresentation()->filename())];
        if (!o || a->date() < o->date() || (a->date() == o->date() && a->identifier() < o->identifier()))
            o = a.get();
    }
    const std::hash<std::string> hash;
    std::unordered_multimap<std::size_t, std::size_t> owner;  // folded path -> the claim holding it
    std::unordered_multimap<std::size_t, std::size_t> own;    // asset URL text -> its claim
    owner.reserve(claimed.size() + listed.size());
    own.reserve(claimed.size() + listed.size());
    auto ownerOf = [&](const std::string& foldedPath) -> std::optional<std::size_t> {
        auto [from, to] = owner.equal_range(hash(foldedPath));
        for (auto it = from; it != to; ++it)
            if (folded(claimed[it->second].remotePath) == foldedPath) return it->second;
        return std::nullopt;
    };
    auto claimOf = [&](const std::string& assetId) -> std::optional<std::size_t> {
        auto [from, to] = own.equal_range(hash(assetId));
        for (auto it = from; it != to; ++it)
            if (claimed[it->second].assetId == assetId) return it->second;
        return std::nullopt;
    };
    auto index = [&](std::size_t i, const std::string& foldedPath) {
        if (!ownerOf(foldedPath)) owner.emplace(hash(foldedPath), i);
        if (!claimOf(claimed[i].assetId)) own.emplace(hash(claimed[i].assetId), i);
    };
    for (std::size_t i = 0, n = claimed.size(); i < n; ++i) index(i, folded(claimed[i].remotePath));
    auto takenByOther = [&](const std::string& foldedPath, const std::string& assetId) {
        auto i = ownerOf(foldedPath);
        return i && claimed[*i].assetId != assetId;
    };
    for (const auto& l : listed) {
        if (auto i = claimOf(l->AssetID)) {
            l->remotePath = claimed[*i].remotePath;
            continue;
        }
        std::string path = RemotePathForName(l->Name);
        std::string foldedPath = folded(path);
        auto o = oldest.find(folded(l->Name));
        const bool isOldest = o == oldest.end() || o->second->url() == l->AssetID;
        if (!isOldest || takenByOther(foldedPath, l->AssetID)) {
            path = RemotePathForName(suffixedName(l->Name, l->AssetID, 8));
            foldedPath = folded(path);
            if (takenByOther(foldedPath, l->AssetID)) {
                path = RemotePathForName(suffixedName(l->Name, l->AssetID, 64));
                foldedPath = folded(path);
            }
        }
        l->remotePath = path;
        claimed.push_back({l->AssetID, std::move(path)});
        index(claimed.size() - 1, foldedPath);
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
    std::string source = basePath_ + "/" + oldName;
    std::string destination = KavloUtil::fixUrlFail(base_ + "/" + newName);
    for (std::size_t at = destination.find('?'); at != std::string::npos; at = destination.find('?', at + 3))
        destination.replace(at, 1, "%3F");
    long status = 0;
    if (auto url = KavloUtil::urlFromPath(source, {{"mvDir", platform::Value::text(destination)}})) {
        platform::HttpRequest request(url->absoluteString());
        request.setHTTPMethod("POST");
        request.setValue(KAccountSettings::UserAgent(), "User-Agent");
        request.setValue(KAccountSettings::BasicAuthHeader(), "Authorization");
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
    setNil(kChecksum);
    set(kSize, asset.Size);
    set(kModified, asset.Date);
    set(kName, asset.Name);
    set(kRemotepath, asset.remotePath);
}

void AlbumState::update(const ListedAsset& asset) {
    if (!has(kLastknowndate) || get(kLastknowndate) < asset.Date) set(kLastknowndate, asset.Date);
}

}  // namespace kavlo
