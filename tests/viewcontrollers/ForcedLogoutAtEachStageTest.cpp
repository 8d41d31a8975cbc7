// A forced logout (a 401 ends the account's session) at each stage of an upload, against
// the fake service, and the same person signing in again: a naming listing it cuts, or one
// that ends while the app is away, hands its uploads to the next sign-in or return; a
// pre-check it cuts, or a body after its last byte, leaves the upload unheard; a removal
// whose checksum pass it cuts, or whose listing is answered 401, still asks the service.
// Whenever the service holds the file the person removed, the person is told so, once.
#include "viewcontrollers/EachStageFixture.h"

using namespace addingtest;

namespace {

class ForcedLogoutAtEachStageTest : public EachStageTest {};

// The naming listing of a handed-over file is on its way when the uploader pauses: the
// person leaves the app (and the listing is read meanwhile), or a forced logout cuts it. Back
// in the app, or signed in again, the file is named and stored, once.
TEST_F(ForcedLogoutAtEachStageTest, ANamingListingThatEndsWhilePausedNamesItsUploadsLater) {
    int n = 0;
    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "a forced logout" : "the app away");
        const std::string folder = std::string(kFolder) + "/Named" + std::to_string(++n);
        ASSERT_TRUE(fake->addFolder(folder));
        auto screen = showFolder(0, folder);
        fake->addFault({.host = Host::FileSystem, .method = "GET", .path = "/kfs" + folder, .times = 1, .hold = true});
        const std::string name = "a" + std::to_string(n) + ".txt";
        screen->StartUploading(handedOver("named/" + name, "the a of " + name));
        const std::string path = folder + "/" + name;
        ASSERT_TRUE(until([&] { return fake->heldCount() == 1 && phase(path) == UploadPhase::Naming; }));
        if (forced) {
            logOut(true);
            signIn();
        } else {
            Uploader::pause();
            fake->release();
            ASSERT_TRUE(until([&] { return !KFTP::instance().isListing(remote(folder)); }));
            driver.settle();
            Uploader::resume();
        }
        ASSERT_TRUE(uploadsEnd()) << text(path);
        ASSERT_TRUE(fake->node(path));
        EXPECT_EQ(fake->content(path), "the a of " + name);
        fake->release();
        EXPECT_EQ(counts(folder).bodies, 1u);
    }
}

// The body went whole and the service stored it; a forced logout cuts it before its reply.
// The same person signs in again and removes the upload: the service may hold it, the
// folder's listing says it does, and the person is told.
TEST_F(ForcedLogoutAtEachStageTest, ABodyCutByAForcedLogoutLeavesItsUploadUnheard) {
    const std::string folder = std::string(kFolder) + "/Cut";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    const std::string path = folder + "/notes.txt";
    ASSERT_NO_FATAL_FAILURE(replyAwaited(*screen, folder, "notes.txt", "notes cut short", true));
    logOut(true);
    signIn();
    ASSERT_TRUE(until([&] { return phase(path) == UploadPhase::BackingOff; }));
    const auto since = ui::AlertCenter::shared().history().size();
    ASSERT_TRUE(tapAndAnswer("notes.txt", "Remove")) << driver.lastError();
    ASSERT_TRUE(uploadsEnd());
    EXPECT_EQ(alertsSaying(uploadedBeforeRemoved("notes.txt"), since), 1u);
}

// The same content lies elsewhere in the account: the pre-check copies it into the folder,
// and a forced logout cuts the pre-check before its reply. After the sign-in the person
// removes the upload while its naming listing is on its way: the service may hold it, the
// folder's listing says it does, and the person is told.
TEST_F(ForcedLogoutAtEachStageTest, APreCheckCutByAForcedLogoutLeavesItsUploadUnheard) {
    const std::string folder = std::string(kFolder) + "/PreCut";
    ASSERT_TRUE(fake->addFolder(folder));
    ASSERT_FALSE(fake->addFile(std::string(kFolder) + "/Elsewhere/x.txt", {"the x of both"}).empty());
    auto screen = showFolder(0, folder);
    fake->addFault({.host = Host::Upload, .kind = "cphash", .times = 1, .holdAfterServing = true});
    screen->StartUploading(handedOver("precut/x.txt", "the x of both"));
    const std::string path = folder + "/x.txt";
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1 && phase(path) == UploadPhase::PreChecking; }));
    ASSERT_TRUE(fake->node(path)) << "the service copied the content on the pre-check";
    fake->addFault({.host = Host::FileSystem, .method = "GET", .path = "/kfs" + folder, .times = 1, .hold = true});
    logOut(true);
    signIn();
    ASSERT_TRUE(until([&] { return fake->heldCount() == 2 && phase(path) == UploadPhase::Naming; }));
    const auto since = ui::AlertCenter::shared().history().size();
    ASSERT_TRUE(tapAndAnswer("x.txt", "Remove")) << driver.lastError();
    fake->release();
    ASSERT_TRUE(uploadsEnd());
    EXPECT_EQ(alertsSaying(uploadedBeforeRemoved("x.txt"), since), 1u);
}

// A body went whole unheard: the service holds it unread. The back-off's try checksums the
// file again while the device is slow, and the person removes it meanwhile; then the
// service stores the body it held, and a forced logout cuts the checksum pass. After the
// sign-in the removal asks the service, which holds the file: the person is told.
TEST_F(ForcedLogoutAtEachStageTest, ARemovalWhoseChecksumPassAForcedLogoutCutAsksTheService) {
    const std::string folder = std::string(kFolder) + "/Pass";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    const std::string path = folder + "/plan.txt";
    ASSERT_NO_FATAL_FAILURE(bodyUnheard(*screen, folder, "plan.txt", "a plan for the pass", false));
    platform::ConcurrentPool::global().suspend();
    clock->advance(Uploader::kRetryDelay + 1s);
    ASSERT_TRUE(until([&] { return phase(path) == UploadPhase::Checksumming; })) << phaseName(phase(path));
    const auto since = ui::AlertCenter::shared().history().size();
    Uploader::removeUpload(remote(path));
    driver.settle();
    ASSERT_EQ(phase(path), UploadPhase::Removing);
    fake->release();
    ASSERT_TRUE(until([&] { return fake->node(path).has_value(); })) << "the service stores the body it held";
    logOut(true);
    signIn();
    platform::ConcurrentPool::global().resume();
    ASSERT_TRUE(uploadsEnd());
    EXPECT_EQ(alertsSaying(uploadedBeforeRemoved("plan.txt"), since), 1u);
    EXPECT_EQ(counts(folder).checks, 1u) << "nothing more of it is sent once Remove is handled";
}

// A body went unheard (the service holds it unread); the person removes the upload while the
// back-off's pre-check is on its way, and a forced logout drops that pre-check. Once the
// person signs in again, the removal asks the service; meanwhile the folder's screen never
// draws the upload as a stored file, which the service does not hold.
TEST_F(ForcedLogoutAtEachStageTest, ARemovalWhosePreCheckAForcedLogoutDropsIsNeverDrawnAsStored) {
    const std::string folder = std::string(kFolder) + "/Dropped";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    const std::string path = folder + "/todo.txt";
    ASSERT_NO_FATAL_FAILURE(bodyUnheard(*screen, folder, "todo.txt", "the dropped list", false));
    fake->addFault({.host = Host::Upload, .kind = "cphash", .times = 1, .hold = true});
    clock->advance(Uploader::kRetryDelay + 1s);
    ASSERT_TRUE(until([&] { return fake->heldCount() == 2 && phase(path) == UploadPhase::PreChecking; }))
        << phaseName(phase(path));
    Uploader::removeUpload(remote(path));
    driver.settle();
    ASSERT_EQ(phase(path), UploadPhase::Removing);
    fake->addFault({.host = Host::FileSystem, .method = "GET", .path = "/kfs" + folder, .times = 1, .hold = true});
    logOut(true);
    for (const auto& held : fake->heldRequests())
        if (held.kind == "cphash") {
            ASSERT_TRUE(fake->releaseHeld(held.id));
        }
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1 && idle(folder); })) << "the pre-check's reply is dropped";
    signIn();
    ASSERT_TRUE(until([&] { return fake->heldCount() == 2; })) << "the folder's listing is on its way";
    driver.settle();
    for (const auto& row : rows())
        EXPECT_FALSE(row.rfind("todo.txt  ", 0) == 0 && row.find(" Bytes") != std::string::npos) << row;
    fake->release();
    ASSERT_TRUE(uploadsEnd());
}

// A body went unheard (stored, its reply lost); the person removes the upload, and the
// folder's listing the removal asks is answered 401 (the account's session ended). That
// reads nothing: the removal asks again, and once the listing is read the person is told
// the file is there.
TEST_F(ForcedLogoutAtEachStageTest, ARemovalsListingAnswered401IsAskedAgain) {
    const std::string folder = std::string(kFolder) + "/Refused";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    ASSERT_NO_FATAL_FAILURE(bodyUnheard(*screen, folder, "todo.txt", "the list refused"));
    const int refusal =
        fake->addFault({.host = Host::FileSystem, .method = "GET", .path = "/kfs" + folder, .status = 401});
    const auto since = ui::AlertCenter::shared().history().size();
    // Counted before the Remove: the removal's listing may be answered while the answer settles.
    const auto listings = counts(folder).listings;
    ASSERT_TRUE(tapAndAnswer("todo.txt", "Remove")) << driver.lastError();
    ASSERT_TRUE(until([&] { return counts(folder).listings > listings && idle(folder); }));
    EXPECT_EQ(phase(folder + "/todo.txt"), UploadPhase::Removing) << "nothing was read: the removal waits";
    fake->removeFault(refusal);
    ASSERT_TRUE(uploadsEnd());
    EXPECT_EQ(alertsSaying(uploadedBeforeRemoved("todo.txt"), since), 1u);
}

}  // namespace
