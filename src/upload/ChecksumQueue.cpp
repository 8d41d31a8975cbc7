/*
 * Opens the checksum store on demand and answers questions about the assets in it: which are
 * waiting, how many, and which remote paths are already taken. The model, the store and the
 * context are made in that order, each on first need, and kept under storeMu_. The row helpers
 * work on the context passed in; some of them move to its queue themselves through performAndWait,
 * the others expect to be called there. Shutdown closes the work queue before the context that its
 * work uses.
 */
#include "upload/ChecksumQueue.h"

#include <fmt/format.h>

#include "client/Whitelabel.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "upload/ChecksumItem.h"

namespace kavlo {

namespace store = platform::store;

namespace {
// Lets shutdown see whether the queue was ever made; asking sharedQueue instead would create it.
std::atomic<ChecksumQueue*> madeQueue{nullptr};
}  // namespace

void ChecksumQueue::shutdown() {
    auto* q = madeQueue.load();
    if (!q) return;
    q->setStopped(true);
    // The work queue closes first, so that work still in it finds the context open.
    q->queue_->close();
    std::shared_ptr<platform::store::Context> context;
    {
        // Only the pointer is taken under the lock. Work still finishing may call GetContext,
        // which needs the same mutex, so the lock is not held while the context closes.
        std::lock_guard lock(q->storeMu_);
        context = q->context_;
    }
    if (context) context->closeQueue();
}

ChecksumQueue& ChecksumQueue::sharedQueue() {
    // The object is never deleted, so no destructor runs at exit while a thread might still use
    // it; shutdown ends the work instead.
    static auto* q = [] {
        KSYSLOG("{} ", __func__);
        auto* made = new ChecksumQueue();
        madeQueue = made;
        made->PatchAlbumNames();
        CameraUploadMutex();
        return made;
    }();
    return *q;
}

std::string ChecksumQueue::persistentStorePath() const {
    return platform::Sandbox::documents() + "/" + kStoreFileName;
}

std::shared_ptr<const store::Model> ChecksumQueue::managedObjectModel() {
    std::lock_guard lk(storeMu_);
    if (!model_) model_ = checksumStoreModel();
    return model_;
}

std::shared_ptr<store::Store> ChecksumQueue::persistentStoreCoordinator() {
    // Fetched before the lock below, since managedObjectModel locks the same mutex itself.
    auto model = managedObjectModel();
    std::lock_guard lk(storeMu_);
    if (coordinator_) return coordinator_;
    std::string path = persistentStorePath();
    // The seed is copied only when no file is there. The checksums can be computed
    // again: a damaged file is kept aside and an empty store made in its place.
    auto opened = store::Store::open(path, model, {.seedResource = kSeedResource, .renewDamaged = true});
    if (!opened) {
        KSYSLOG("{} cannot open the checksum store: {}", __func__, opened.error().description);
        KSYSLOG("{} FAIL FIAL Twice", __func__);
        ++openFailures_;
        openError_ = opened.error();
        // Nothing is cached on failure, so the next call tries to open the store again.
        // openFailures_ counts the failures in a row and returns to 0 on success.
        return nullptr;
    }
    openFailures_ = 0;
    openError_.reset();
    coordinator_ = *opened;
    return coordinator_;
}

std::shared_ptr<store::Context> ChecksumQueue::GetContext() {
    auto coordinator = persistentStoreCoordinator();
    std::lock_guard lk(storeMu_);
    // Tested under the lock, so two threads arriving together still share one context. The result
    // is null while the store cannot be opened, and callers must check for it.
    if (context_ || !coordinator) return context_;
    KSYSLOG("Creating UL context");
    context_ = store::Context::make(coordinator, store::Context::Kind::Private, "checksumstore");
    return context_;
}

void ChecksumQueue::setKnown(const std::string& key, store::Context& context, const std::string& remotePath) {
    // Existing rows are not looked up, so a second call with the same key adds a second row.
    auto row = context.insert<KnownAsset>();
    row->set(KnownAsset::kUti, key);
    // The attribute stays unset without a path; GetClaimedPaths then derives the path from the
    // file name in the key.
    if (!remotePath.empty()) row->set(KnownAsset::kString, remotePath);
}

bool ChecksumQueue::setUnknown(const std::string& key, store::Context& context) {
    // Matching ignores case and takes all rows found, so duplicates of a key go together.
    auto rows = context.fetch(store::Fetch<KnownAsset>().where(KnownAsset::kUti.equals(key, store::kCaseInsensitive)));
    if (!rows) {
        KSYSLOG("{} Wat {}", __func__, rows.error().description);
        return true;
    }
    for (auto& r : *rows) context.deleteObject(r);
    if (!rows->empty()) KSYSLOG("Deleted {} for {}", rows->size(), key);
    return true;
}

std::unordered_set<std::string> ChecksumQueue::GetAssetIdsInContext(store::Context& context) {
    std::unordered_set<std::string> ids;
    // Waiting for the block is what allows it to fill the local set by reference. A failed fetch
    // leaves the set empty, just as if nothing were waiting.
    context.performAndWait([&] {
        auto rows = context.fetch(store::Fetch<ChecksumItem>());
        if (!rows) return;
        int without = 0;
        for (auto& r : *rows) {
            if (r->assetid().empty())
                ++without;
            else
                ids.insert(r->assetid());
        }
        // The report reads "without/with": 10 rows of which 2 lack an id give "2/8".
        if (without > 0) {
            std::string shortName = Whitelabel::ShortName();
            platform::Reporting::shared().record(
                {"nonfatal",
                 "GetAssetIdsInContext",
                 {{"tags", shortName + ",ChecksumQueue"},
                  {"GetAssetIdsInContext",
                   fmt::format("{}/{} checksum items were nil", without, static_cast<int>(rows->size()) - without)},
                  {"whitelabel", shortName}}});
        }
    });
    return ids;
}

std::size_t ChecksumQueue::RemainingInContext(store::Context& context) {
    std::size_t n = 0;
    context.performAndWait([&] {
        auto counted = context.count(store::Fetch<ChecksumItem>());
        // A failed count reads as 0, the same as an empty store.
        n = counted ? *counted : 0;
    });
    return n;
}

// Joins the paths of assets already handed over with those of assets still waiting. Duplicates are
// kept, and if one fetch fails, the claims of the other are still returned.
std::vector<PathClaim> ChecksumQueue::GetClaimedPaths(store::Context& context) {
    std::vector<PathClaim> claims;
    context.performAndWait([&] {
        if (auto known = context.fetch(store::Fetch<KnownAsset>())) {
            for (auto& k : *known) {
                // The key is "<asset URL text> <file name>"; the URL text holds no blank.
                auto blank = k->uti().find(' ');
                // A key without a blank cannot be split into URL and name, so its row makes no
                // claim.
                if (blank == std::string::npos) continue;
                std::string url = k->uti().substr(0, blank);
                claims.push_back({url, k->string().empty() ? ListedAsset::RemotePathForName(k->uti().substr(blank + 1))
                                                           : k->string()});
            }
        }
        if (auto waiting = context.fetch(store::Fetch<ChecksumItem>()))
            for (auto& w : *waiting)
                if (!w->remotepath().empty()) claims.push_back({w->assetid(), w->remotepath()});
    });
    return claims;
}

std::size_t ChecksumQueue::GetTotalCount() {
    auto context = GetContext();
    return context ? RemainingInContext(*context) : 0;
}

void ChecksumQueue::delete_all_the_things(store::Context& context) {
    // Walking the model's own entity list covers a type added to the model later. Call it on the
    // context's queue, as it does not switch to it.
    for (const store::Entity* e : context.store()->model().entities()) {
        auto rows = context.fetchObjects(store::FetchRequest(*e));
        if (!rows) {
            KSYSLOG("{} cannot fetch {}: {}", __func__, e->name(), rows.error().description);
            // One entity that cannot be fetched keeps its rows; the others are still emptied.
            continue;
        }
        for (auto& r : *rows) context.deleteObject(r);
    }
}

}  // namespace kavlo
