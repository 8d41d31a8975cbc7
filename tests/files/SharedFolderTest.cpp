// The shared-folder registry and the shared-folder rows.
#include "files/FilesFixture.h"
#include "files/SharedFolder.h"
#include "platform/Log.h"
#include "upload/KavloManagedObjectContextCreator.h"

namespace filestest {
namespace {

using namespace kavlo;

class SharedFolderListTest : public FilesTest {
protected:
    // A path of nullopt leaves the row without one, as for a folder whose place is not known.
    SharedFolder::Ptr folder(const std::string& uuid, std::optional<std::string> path) {
        auto f = KFS::getOrCreateSharedFolder(uuid, *ctx);
        f->setPath(path);
        return f;
    }
    // Takes a path and matches it as a full URL. The answer is the stored path of the shared
    // folder, not the path asked about.
    std::optional<std::string> match(const std::string& below) {
        return SharedFolderList::MatchesSharedFolder(std::string(kBase) + "/kfs" + below);
    }
};

// Relies on the registry being empty at the start. Removing an unknown path is harmless to the
// list and leaves only a log line.
TEST_F(SharedFolderListTest, NothingMatchesBeforeTheFirstLoad) {
    platform::log::Capture logs;
    EXPECT_EQ(match("/user1/Laptop/Shared"), std::nullopt);
    SharedFolderList::removeSharedFolder("/user1/Laptop/Shared");
    EXPECT_TRUE(logs.contains("No such shared folder to remove /user1/Laptop/Shared"));
}

TEST_F(SharedFolderListTest, MatchesTheFolderWhatLiesInsideAndItsAncestors) {
    // The folder without a path is loaded along with the other one and must neither match nor
    // disturb it.
    SharedFolderList::load({folder("a", "/user1/Laptop/Shared"), folder("nopath", std::nullopt)});
    // "Shared2" begins with "Shared" but is a different folder, so the comparison has to end at a
    // slash or at the end of the path. Case is ignored, yet the answer keeps the case of the
    // stored path.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/user1/Laptop/Shared/x", true},   {"/user1/Laptop/Shared", true},
        {"/user1/Laptop/Shared2/x", false}, {"/user1/Laptop", true},  // the folder above
        {"/USER1/laptop/shared/x", true},   {"/user1/Phone/x", false},
    };
    for (auto& [path, matches] : cases)
        EXPECT_EQ(match(path), matches ? std::optional<std::string>("/user1/Laptop/Shared") : std::nullopt) << path;
}

TEST_F(SharedFolderListTest, LoadRemoveAndLookups) {
    // a and a2 have the same path on purpose, to show which one a lookup by path gives.
    auto a = folder("a", "/user1/A"), b = folder("b", "/user1/B"), a2 = folder("a2", "/user1/A");
    SharedFolderList::load({a, b, a2});
    EXPECT_EQ(SharedFolderList::folderForpath("/user1/A"), a2);  // the later one wins
    auto row = KFS::getOrCreateFile(url("/B"), *ctx);
    EXPECT_TRUE(SharedFolderList::isSharedFolder(*row));
    platform::log::Capture logs;
    SharedFolderList::removeSharedFolder("/user1/B");
    EXPECT_TRUE(logs.contains("Removed shared folder /user1/B"));
    EXPECT_FALSE(SharedFolderList::isSharedFolder(*row));
    // Loading replaces the list instead of adding to it: /user1/A was still registered and no
    // longer matches.
    SharedFolderList::load({});
    EXPECT_EQ(match("/user1/A/x"), std::nullopt);
}

TEST_F(SharedFolderListTest, RowsFromTheContext) {
    auto f = folder("a", "/user1/Laptop/Shared");
    f->setOwner("user1");
    f->add(SharedFolder::kMembers, KFS::getOrCreateSharedFolderMember("bob", *ctx));
    ASSERT_TRUE(SaveShit(*ctx));
    // Reopening makes the checks below depend on what was saved, including the link to the member,
    // and not on the objects built above.
    reopen();
    auto rows = SharedFolderList::GetSharedFoldersFromContext(*ctx);
    ASSERT_TRUE(rows && rows->size() == 1);
    auto again = (*rows)[0];
    EXPECT_TRUE(again->isOwner());
    EXPECT_EQ(again->members().size(), 1u);
    EXPECT_TRUE(again->matchesPath(url("/laptop/SHARED/x")));
    // Looking the folder up by its id gives the very object the fetch returned, so a change made
    // through one is seen through the other.
    EXPECT_EQ(SharedFolder::GetSharedFolder("a", *ctx), again);
    // The owner is stored as "user1", so a capital letter is enough to lose ownership, although
    // paths are matched without regard to case.
    KAccountSettings::SetUsername("User1");
    EXPECT_FALSE(again->isOwner());  // compared with case
}

// The stack builder of the upload code.
class StackBuilderTest : public FilesTest {};

TEST_F(StackBuilderTest, SeedsAMissingStoreFromTheResource) {
    // A seed made with the main model, holding one row.
    {
        // The inner block ends the life of this store and context before the creator needs the
        // file.
        auto s = store::Store::open(resources->file(KavloManagedObjectContextCreator::kSeedResource), mainStoreModel());
        ASSERT_TRUE(s.ok());
        auto seedCtx = store::Context::make(*s, store::Context::Kind::Main);
        KFS::getOrCreateFile(url("/seeded"), *seedCtx);
        ASSERT_TRUE(seedCtx->save().ok());
    }
    // GetFromFile looks the model up by name, so it must be registered before the call.
    store::Model::registerNamed("KavloMain", mainStoreModel());
    KavloManagedObjectContextCreator creator;
    auto c = creator.GetFromFile("Other.sqlite", "KavloMain", true);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind(), store::Context::Kind::Private);
    EXPECT_EQ(creator.persistentStorePath(), platform::Sandbox::documents() + "/Other.sqlite");
    EXPECT_EQ(creator.managedObjectContext(), c);  // built once
    bool found = false;
    // A private context does its work on its own queue. performAndWait blocks until the block has
    // run, so found is set when it is read, and capturing it by reference is fine.
    c->performAndWait([&] { found = KFS::getFile(url("/seeded"), *c) != nullptr; });
    EXPECT_TRUE(found);

    // An unknown model gives no stack.
    platform::log::Capture logs;
    // A new creator is needed, because the first one already holds a context and would not show a
    // failed build.
    KavloManagedObjectContextCreator none;
    EXPECT_EQ(none.GetFromFile("None.sqlite", "NoSuchModel", false), nullptr);
    EXPECT_TRUE(logs.contains("Persistence fail - 1"));
}

}  // namespace
}  // namespace filestest
