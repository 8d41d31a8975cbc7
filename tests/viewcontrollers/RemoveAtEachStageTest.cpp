// The person's Remove at each stage of an upload the service comes to hold, against the
// fake service: during the naming listing of an upload whose earlier body went unheard,
// during a pre-check that copies the content the service holds elsewhere, during a body
// whose reply never comes, during a body stored into its folder deleted meanwhile. Each
// time the file is on the service, and the person who removed it is told so, once. A
// removal in hand outlives a quit and a user change: the file is never sent again.
#include "viewcontrollers/EachStageFixture.h"
#include "viewcontrollers/KAppDelegate.h"

using namespace addingtest;

namespace {

class RemoveAtEachStageTest : public EachStageTest {
protected:
    // Once the uploads have ended: the person was told, once, that `name` was uploaded, and
    // the service holds it at `kfsPath` (in the folder or its Trash).
    void toldUploaded(const std::string& kfsPath, std::size_t since) {
        ASSERT_TRUE(uploadsEnd()) << text(kfsPath);
        EXPECT_EQ(alertsSaying(uploadedBeforeRemoved(lastPathComponent(kfsPath)), since), 1u);
        EXPECT_TRUE(fake->node(kfsPath)) << "the file the person was told of";
        EXPECT_EQ(Uploader::engine()->notUploaded(), 0u);
    }
};

// The same content lies elsewhere in the account: the pre-check copies it into the folder.
// The person's Remove lands while that pre-check is on its way (the service has copied the
// content and holds the reply): it waits for the reply, which says the service holds it.
TEST_F(RemoveAtEachStageTest, ARemoveDuringAPreCheckThatCopiesTheContentSaysItWasUploaded) {
    const std::string folder = std::string(kFolder) + "/Copied";
    ASSERT_TRUE(fake->addFolder(folder));
    ASSERT_FALSE(fake->addFile(std::string(kFolder) + "/Elsewhere/list.txt", {"the list of both"}).empty());
    auto screen = showFolder(0, folder);
    fake->addFault({.host = Host::Upload, .kind = "cphash", .times = 1, .holdAfterServing = true});
    screen->StartUploading(handedOver("copied/list.txt", "the list of both"));
    const std::string path = folder + "/list.txt";
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1 && phase(path) == UploadPhase::PreChecking; }));
    ASSERT_TRUE(fake->node(path)) << "the service copied the content on the pre-check";
    const auto since = ui::AlertCenter::shared().history().size();
    Uploader::removeUpload(remote(path));
    driver.settle();
    fake->release();
    ASSERT_NO_FATAL_FAILURE(toldUploaded(path, since));
    EXPECT_EQ(counts(folder).bodies, 0u);
}

// The body is stored and its reply held; the person's Remove lands while the reply is
// awaited, and the reply never comes (the client gives it up). The service may hold the
// file: the folder's listing says it does.
TEST_F(RemoveAtEachStageTest, ARemoveWhoseBodysReplyNeverComesAsksTheService) {
    const std::string folder = std::string(kFolder) + "/Unheard";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    ASSERT_NO_FATAL_FAILURE(replyAwaited(*screen, folder, "notes.txt", "notes of the day", true));
    const auto since = ui::AlertCenter::shared().history().size();
    Uploader::removeUpload(remote(folder + "/notes.txt"));
    driver.settle();
    ASSERT_EQ(phase(folder + "/notes.txt"), UploadPhase::Removing);
    ASSERT_NO_FATAL_FAILURE(giveUp(folder));
    ASSERT_NO_FATAL_FAILURE(toldUploaded(folder + "/notes.txt", since));
}

// A body went unheard (stored, its reply lost); the back-off's try lists the folder to name
// the upload, and the person's Remove lands while that listing is on its way. The removal
// asks the service first, and is told the file is there.
TEST_F(RemoveAtEachStageTest, ARemoveDuringTheNamingListingOfAnUnheardUploadAsksTheService) {
    const std::string folder = std::string(kFolder) + "/Naming";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    ASSERT_NO_FATAL_FAILURE(bodyUnheard(*screen, folder, "plan.txt", "the plan of the week"));
    fake->addFault({.host = Host::FileSystem, .method = "GET", .path = "/kfs" + folder, .times = 1, .hold = true});
    clock->advance(Uploader::kRetryDelay + 1s);
    const std::string path = folder + "/plan.txt";
    ASSERT_TRUE(until([&] { return fake->heldCount() == 2 && phase(path) == UploadPhase::Naming; }));
    const auto since = ui::AlertCenter::shared().history().size();
    Uploader::removeUpload(remote(path));
    driver.settle();
    fake->release();
    ASSERT_NO_FATAL_FAILURE(toldUploaded(path, since));
    EXPECT_EQ(counts(folder).bodies, 1u) << "never sent again";
}

// The body goes whole and the service holds it unread; the folder is deleted meanwhile and
// the person removes the upload. The service then stores the body into the deleted folder,
// and its reply reads it in the Trash: a restore would bring it back, so the person is told.
TEST_F(RemoveAtEachStageTest, ARemoveWhoseBodyIsStoredIntoADeletedFolderSaysItWasUploaded) {
    const std::string folder = std::string(kFolder) + "/Gone";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    ASSERT_NO_FATAL_FAILURE(replyAwaited(*screen, folder, "todo.txt", "the list to do", false));
    ASSERT_TRUE(fake->trash(folder));
    const auto since = ui::AlertCenter::shared().history().size();
    Uploader::removeUpload(remote(folder + "/todo.txt"));
    driver.settle();
    fake->release();
    ASSERT_NO_FATAL_FAILURE(toldUploaded(folder + "/todo.txt", since));
    const auto node = fake->node(folder + "/todo.txt");
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->inTrash);
}

// The person removes an upload whose body the service holds unread, and quits before its
// reply comes. The next start carries the removal on (its folder's listing finds nothing
// of it): nothing of the file is sent again, and the service does not store it.
TEST_F(RemoveAtEachStageTest, ARemovalAwaitingABodysReplyOutlivesAQuit) {
    const std::string folder = std::string(kFolder) + "/Quit";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    const std::string path = folder + "/report.pdf";
    ASSERT_NO_FATAL_FAILURE(replyAwaited(*screen, folder, "report.pdf", "the report", false));
    Uploader::removeUpload(remote(path));
    driver.settle();
    ASSERT_EQ(phase(path), UploadPhase::Removing);
    const auto before = counts(folder);
    screen.reset();
    endProcess();
    auto opened =
        platform::store::Store::open(platform::Sandbox::documents() + "/Kavlo.sqlite", kavlo::mainStoreModel());
    ASSERT_TRUE(opened.ok());
    startProcess(platform::store::Context::make(*opened, platform::store::Context::Kind::Main));
    Uploader::resumeAfter(0);
    ASSERT_TRUE(uploadsEnd());
    EXPECT_EQ(counts(folder).checks, before.checks);
    EXPECT_EQ(counts(folder).bodies, before.bodies);
    EXPECT_FALSE(fake->node(path)) << "the file the person removed is not stored";
    EXPECT_TRUE(UploadQueue::GetAllUploads(*ctx).empty());
}

// The person removes a handed-over file whose body the service stored (its reply held), and
// another account signs in before the reply comes. When the first account is back, the
// removal goes on: the service holds the file, and the person is told so; it is not queued
// to upload again.
TEST_F(RemoveAtEachStageTest, ARemovalInHandOutlivesAUserChange) {
    const std::string second = "user2", secondPassword = "other secret";
    ASSERT_TRUE(fake->addAccount(second, secondPassword));
    // The store is the application's own, so that its user change empties the one the
    // screens and the engine work on.
    auto app = KAppDelegate::create();
    ctx = app->managedObjectContext();
    ASSERT_TRUE(ctx);
    KFTP::instance().setContext(ctx);
    Uploader::clearAll(ctx);
    const std::string folder = std::string(kFolder) + "/Switch";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    const std::string path = folder + "/minutes.txt";
    ASSERT_NO_FATAL_FAILURE(replyAwaited(*screen, folder, "minutes.txt", "the minutes", true));
    Uploader::removeUpload(remote(path));
    driver.settle();
    ASSERT_EQ(phase(path), UploadPhase::Removing);
    screen.reset();
    nav.reset();
    testsupport::resetUiLayer();

    app->HANDLE_NEW_USER(second, {});
    KAccountSettings::setLoggedOut(false);
    KAccountSettings::SetUsername(second);
    KAccountSettings::SetPassword(secondPassword);
    app->SETUPVIEWS(second);
    Uploader::resumeAfter(0);
    clock->advance(1s);
    driver.settle();
    fake->release();
    driver.settle();

    const auto since = ui::AlertCenter::shared().history().size();
    app->HANDLE_NEW_USER(testsupport::kUser, {});
    KAccountSettings::setLoggedOut(false);
    KAccountSettings::SetUsername(std::string(testsupport::kUser));
    KAccountSettings::SetPassword(std::string(testsupport::kPassword));
    app->SETUPVIEWS(testsupport::kUser);
    Uploader::resumeAfter(0);
    clock->advance(1s);
    ASSERT_TRUE(uploadsEnd());
    EXPECT_EQ(alertsSaying(uploadedBeforeRemoved("minutes.txt"), since), 1u);
    const auto node = fake->node(path);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->revisions.size(), 1u) << "never sent again";
}

}  // namespace
