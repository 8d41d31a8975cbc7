// The operation-state registry.
#include <atomic>
#include <thread>

#include "client/KftpState.h"
#include "platform/Environment.h"
#include "support/TestEnv.h"

namespace {

using kavlo::KftpState;

class KftpStateTest : public testsupport::TestEnv {
protected:
    // This is the one registry of the whole process, not a fresh one. The tests use the same path
    // in it, so the first check in StatesPerPath needs that path to have no state left from
    // before.
    KftpState& reg = KftpState::sharedManager();
    const std::string path = "http://127.0.0.1:1/kfs/user1/Phone/a.jpg";
};

TEST_F(KftpStateTest, StatesPerPath) {
    EXPECT_TRUE(reg.isIdle(path));
    reg.setState(5, path);
    EXPECT_EQ(reg.stateforkey(path), 5);
    EXPECT_FALSE(reg.isIdle(path));
    EXPECT_TRUE(reg.isStateSet(5, path));
    EXPECT_TRUE(reg.isIdle(path + "x"));  // exact keys
    EXPECT_TRUE(reg.isStateSet(0, path + "x"));
    reg.setState(0, path);  // an entry of 0 is idle
    EXPECT_TRUE(reg.isIdle(path));
    EXPECT_EQ(reg.stateforkey(path), 0);
    reg.setState(42, path);  // other codes are kept as they are
    EXPECT_EQ(reg.stateforkey(path), 42);
    // 99 is not stored like 42 but removes the entry, which makes the path idle.
    reg.setState(99, path);
    EXPECT_TRUE(reg.isIdle(path));
}

TEST_F(KftpStateTest, NilPaths) {
    auto owner = std::make_shared<int>(0);
    bool called = false;
    reg.setState(5, std::nullopt);
    reg.RegisterForChanges(std::nullopt, owner, [&](const std::string&, std::uint64_t) { called = true; });
    EXPECT_EQ(reg.stateforkey(std::nullopt), 0);
    // Without a path, stateforkey gives 0 but isIdle and isStateSet(0) are both false. A 0 from
    // stateforkey alone therefore does not mean idle.
    EXPECT_FALSE(reg.isIdle(std::nullopt));
    EXPECT_FALSE(reg.isStateSet(0, std::nullopt));
    EXPECT_FALSE(called);
}

TEST_F(KftpStateTest, TheLastWatcherOfAPathIsCalledWithTheCodeSet) {
    auto owner = std::make_shared<int>(0);
    std::vector<std::pair<std::string, std::uint64_t>> first, second;
    reg.RegisterForChanges(path, owner, [&](const std::string& p, std::uint64_t c) { first.emplace_back(p, c); });
    // A path has one watcher. This registration replaces the one above, even though the owner is
    // the same.
    reg.RegisterForChanges(path, owner, [&](const std::string& p, std::uint64_t c) { second.emplace_back(p, c); });
    reg.setState(99, path);  // nothing to remove: still reported
    reg.setState(7, path);
    EXPECT_TRUE(first.empty());
    // The watcher gets the code passed to setState, so it sees 99, while stateforkey would give 0
    // by then.
    EXPECT_EQ(second, (std::vector<std::pair<std::string, std::uint64_t>>{{path, 99}, {path, 7}}));
}

TEST_F(KftpStateTest, AWatcherWhoseOwnerIsGoneIsNeverCalled) {
    struct Row {
        std::string shown = "row";
    };
    auto row = std::make_shared<Row>();
    int calls = 0;
    std::weak_ptr<Row> weak = row;
    // Captures a plain pointer on purpose. A shared_ptr in the block would keep the row alive
    // through the registry, and the owner could never go away.
    reg.RegisterForChanges(path, row, [&calls, r = row.get()](const std::string&, std::uint64_t) {
        ++calls;
        EXPECT_EQ(r->shown, "row");  // the owner is alive whenever this runs
    });
    reg.setState(1, path);
    EXPECT_EQ(calls, 1);
    row.reset();
    // Shows that the registry itself holds no strong reference to the owner.
    EXPECT_TRUE(weak.expired());
    reg.setState(2, path);
    EXPECT_EQ(calls, 1);
    // Only the call is skipped. The state is still stored.
    EXPECT_EQ(reg.stateforkey(path), 2);
}

TEST_F(KftpStateTest, WatchersOfGoneOwnersAreDroppedAtTheNextRegistration) {
    auto owner = std::make_shared<int>(1);
    auto held = std::make_shared<std::string>("what the block holds");
    std::weak_ptr<std::string> watch = held;
    // Nothing sets a state for this path, so no notification could ever clear the entry away.
    reg.RegisterForChanges(std::string("/never/changes/again"), owner, [held](const std::string&, std::uint64_t) {});
    held.reset();
    owner.reset();
    // The owner is gone, but the block and what it captured live on until someone registers again.
    EXPECT_FALSE(watch.expired());
    auto other = std::make_shared<int>(2);
    // Registering for a different path is enough to sweep out the dead entry.
    reg.RegisterForChanges(path, other, [](const std::string&, std::uint64_t) {});
    EXPECT_TRUE(watch.expired());
}

TEST_F(KftpStateTest, AWatcherMayCallBackIntoTheRegistry) {
    auto owner = std::make_shared<int>(0);
    std::int32_t seen = -1;
    bool reregistered = false;
    // The watcher replaces itself while it is running. The registry must therefore not hold its
    // lock or depend on the stored block during the call.
    reg.RegisterForChanges(path, owner, [&](const std::string& p, std::uint64_t) {
        seen = reg.stateforkey(p);  // the lock is not held here
        reg.RegisterForChanges(p, owner, [&](const std::string&, std::uint64_t) { reregistered = true; });
    });
    reg.setState(3, path);
    // The new state is stored before the watcher is called, so reading it back from inside gives 3
    // and not the old value.
    EXPECT_EQ(seen, 3);
    // The first change ran the outer block, which registered the inner one. This second change
    // reaches the inner block.
    reg.setState(4, path);
    EXPECT_TRUE(reregistered);
}

TEST_F(KftpStateTest, OneInstanceAndConsistentStatesAcrossThreads) {
    std::vector<std::thread> threads;
    // Each thread writes its own slot and its own path, so the shared parts under test are the
    // creation of the instance and the registry's map.
    std::atomic<KftpState*> seen[8];
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            seen[t] = &KftpState::sharedManager();
            for (int i = 0; i < 200; ++i) KftpState::sharedManager().setState(1 + (i % 8), path + std::to_string(t));
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(seen[t].load(), &reg);
        // The last round has i = 199, and 1 + 199 % 8 is 1 + 7 = 8.
        EXPECT_EQ(reg.stateforkey(path + std::to_string(t)), 8);
    }
}

TEST_F(KftpStateTest, StateTexts) {
    // Codes without a text of their own, including 4, 9, 99 and negative ones, give an empty
    // string.
    const std::vector<std::pair<std::int32_t, std::string>> cases = {{0, ""},
                                                                     {1, "Queued for checksum..."},
                                                                     {2, "Preparing to upload..."},
                                                                     {3, "Waiting to upload..."},
                                                                     {4, ""},
                                                                     {5, "Checksumming..."},
                                                                     {6, "Deleting..."},
                                                                     {7, "Restoring..."},
                                                                     {8, "Creating..."},
                                                                     {9, ""},
                                                                     {99, ""},
                                                                     {-1, ""}};
    for (auto& [code, text] : cases) EXPECT_EQ(KftpState::stateToString(code), text) << code;
    // The English text is the lookup key. The table is consulted on each call, so the change shows
    // at once.
    platform::setLocalizedTable({{"Deleting...", "Sletter..."}});
    EXPECT_EQ(KftpState::stateToString(6), "Sletter...");
}

}  // namespace
