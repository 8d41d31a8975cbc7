#pragma once
// The checksum queue: finds new camera-roll assets, copies each into the upload cache
// while computing its MD5 and hands them to the camera uploader. This header holds its
// store: the file, the model and one private-queue context, made at first use and kept
// for the process. Rows are touched only on that context's queue.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/store/Store.h"

namespace kavlo {

class ChecksumQueue {
public:
    static ChecksumQueue& sharedQueue();

    static constexpr const char* kStoreFileName = "KAVLO_SQLLITE_DATABASE_NAME_MD5.db";
    static constexpr const char* kModelName = "checksumModel";
    static constexpr const char* kSeedResource = "KAVLO_SQLLITE_DATABASE_NAME_AU.db";

    // ---- store ----
    std::string persistentStorePath() const;
    std::shared_ptr<const platform::store::Model> managedObjectModel();
    // Opens the store at first call; a file that cannot be opened is removed and the
    // store opened once more, empty. None when that fails too.
    std::shared_ptr<platform::store::Store> persistentStoreCoordinator();
    // The private-queue context (none without a store).
    std::shared_ptr<platform::store::Context> GetContext();

    // Inside the context's queue; not saved here. `remotePath` is the camera-upload
    // path chosen for the asset, kept with it.
    void setKnown(const std::string& key, platform::store::Context& context, const std::string& remotePath = "");
    // Deletes every KnownAsset whose key equals `key` ignoring case. Always true.
    bool setUnknown(const std::string& key, platform::store::Context& context);
    // These enter the context's queue themselves.
    std::unordered_set<std::string> GetAssetIdsInContext(platform::store::Context& context);
    std::size_t RemainingInContext(platform::store::Context& context);
    std::size_t GetTotalCount();
    // Inside the context's queue: deletes every row of every entity (not saved here).
    void delete_all_the_things(platform::store::Context& context);

private:
    ChecksumQueue() = default;
    std::mutex storeMu_;
    std::shared_ptr<const platform::store::Model> model_;
    std::shared_ptr<platform::store::Store> coordinator_;
    std::shared_ptr<platform::store::Context> context_;
};

}  // namespace kavlo
