// The checksum store on real SQLite files: seed, recovery from a broken file, and the
// store operations of the checksum queue.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Environment.h"
#include "platform/Log.h"
#include "support/TestEnv.h"
#include "upload/ChecksumItem.h"
#include "upload/ChecksumQueue.h"

using namespace kavlo;
namespace store = platform::store;

namespace {

using ChecksumStoreTest = testsupport::TestEnv;

// These tests run the shared checksum queue on store files on disk: one copied from a seed, one
// damaged, and one that takes inserts, removals and a full clear. Each test puts its files in
// place before it calls GetContext, since that call copies the seed or replaces a broken file. The
// helper reads keys back inside performAndWait, so the fetched rows are used only there. It keeps
// the fetch order, and the tests compare it with one key at most, so they rely on no order.
std::vector<std::string> knownKeys(store::Context& ctx) {
    std::vector<std::string> out;
    ctx.performAndWait([&] {
        auto rows = ctx.fetch(store::Fetch<KnownAsset>());
        for (auto& r : *rows) out.push_back(r->uti());
    });
    return out;
}

TEST_F(ChecksumStoreTest, AMissingStoreStartsFromTheSeed) {
    {
        // The inner scope drops this store and its context before the queue asks for its own. The
        // context is passed to setKnown, so the queue writes into the seed here and not into its
        // own store.
        auto seed = store::Store::open(resources->file(ChecksumQueue::kSeedResource), checksumStoreModel());
        ASSERT_TRUE(seed.ok());
        auto ctx = store::Context::make(*seed, store::Context::Kind::Private);
        ctx->performAndWait([&] {
            ChecksumQueue::sharedQueue().setKnown("seeded name.jpg", *ctx);
            // An ASSERT inside the lambda only leaves the lambda; the test goes on after it.
            ASSERT_TRUE(ctx->save().ok());
        });
    }
    auto& q = ChecksumQueue::sharedQueue();
    EXPECT_EQ(q.persistentStorePath(), platform::Sandbox::documents() + "/KAVLO_SQLLITE_DATABASE_NAME_MD5.db");
    auto ctx = q.GetContext();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx, q.GetContext());
    // A store made empty would give no keys, so this one key shows that the seed was copied.
    EXPECT_EQ(knownKeys(*ctx), std::vector<std::string>{"seeded name.jpg"});
}

// A damaged checksum store is kept aside (the log says where) and an empty one made in
// its place; the seed is not copied again.
TEST_F(ChecksumStoreTest, ABrokenStoreFileIsKeptAsideAndReplacedByAnEmptyStore) {
    // With an unusable seed, a recovery that copied it again could not end in a working store.
    ASSERT_TRUE(testsupport::writeFile(resources->file(ChecksumQueue::kSeedResource), "garbage seed"));
    const std::string path = ChecksumQueue::sharedQueue().persistentStorePath();
    // The file must exist before GetContext, or this would be the missing-store case. The repeated
    // byte lets the kept file be compared whole.
    ASSERT_TRUE(testsupport::writeFile(path, std::string(8192, '\x5a')));
    platform::log::Capture logs;
    auto ctx = ChecksumQueue::sharedQueue().GetContext();
    ASSERT_TRUE(ctx);
    std::vector<std::string> aside;
    // Searching with rfind from position 0 makes this a plain "starts with" test, whatever follows
    // the last dash.
    for (const auto& e : std::filesystem::directory_iterator(platform::Sandbox::documents()))
        if (e.path().string().rfind(path + ".unreadable-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testsupport::readFile(aside[0]), std::string(8192, '\x5a'));
    EXPECT_TRUE(logs.contains("kept aside as " + aside[0]));
    ctx->performAndWait([&] {
        ChecksumQueue::sharedQueue().setKnown("a b", *ctx);
        EXPECT_TRUE(ctx->save().ok());
    });
    EXPECT_EQ(knownKeys(*ctx), std::vector<std::string>{"a b"});
}

TEST_F(ChecksumStoreTest, KnownAssetsItemsAndClearing) {
    auto& q = ChecksumQueue::sharedQueue();
    auto ctx = q.GetContext();
    ASSERT_TRUE(ctx);
    // Reports are shared, so older ones must go for the count of one below to hold.
    platform::Reporting::shared().clear();
    ctx->performAndWait([&] {
        q.setKnown("assets-library://asset/asset.JPG?id=A&ext=JPG IMG_1.JPG", *ctx, "/remote/IMG_1.JPG");
        q.setKnown("assets-library://asset/asset.JPG?id=B&ext=JPG IMG_2.JPG", *ctx);
        for (const char* id : {"x", "y", ""}) {
            auto item = ctx->insert<ChecksumItem>();
            // The empty id leaves the third item without an asset id. That gives two ids, one nil
            // item in the report, and a total of 3.
            if (*id) item->set(ChecksumItem::kAssetid, std::string(id));
        }
        ASSERT_TRUE(ctx->save().ok());
        // Case does not matter when an asset is forgotten.
        EXPECT_TRUE(q.setUnknown("ASSETS-LIBRARY://ASSET/ASSET.JPG?ID=A&EXT=JPG img_1.jpg", *ctx));
        // Forgetting an unknown key also answers true, so true does not mean that a row was
        // removed.
        EXPECT_TRUE(q.setUnknown("not there", *ctx));
        ASSERT_TRUE(ctx->save().ok());
    });
    EXPECT_EQ(knownKeys(*ctx), std::vector<std::string>{"assets-library://asset/asset.JPG?id=B&ext=JPG IMG_2.JPG"});
    EXPECT_EQ(q.GetAssetIdsInContext(*ctx), (std::unordered_set<std::string>{"x", "y"}));
    auto events = platform::Reporting::shared().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].attributes["GetAssetIdsInContext"], "1/2 checksum items were nil");
    EXPECT_EQ(q.GetTotalCount(), 3u);

    ctx->performAndWait([&] {
        // Clearing must remove both kinds of row: the three items and the known asset still left.
        q.delete_all_the_things(*ctx);
        ASSERT_TRUE(ctx->save().ok());
    });
    EXPECT_EQ(q.RemainingInContext(*ctx), 0u);
    EXPECT_TRUE(knownKeys(*ctx).empty());
}

}  // namespace
