// What a logout, a forced logout and the next sign-in leave an upload waiting on, against
// the fake service: every upload that waited its turn goes on after the sign-in wherever the
// person is; a removal whose checksum pass went with the ended sign-in is decided at the
// next one; a camera photo whose removal the camera roll refused goes on from where its
// upload is, not from a checksum pass that ended. The engine's own check (every phase
// backed by what brings its next event) runs after every event of each test.
#include "platform/Dispatch.h"
#include "viewcontrollers/UploadTriesFixture.h"

using namespace addingtest;

namespace {

class SignInAgainTest : public UploadTriesTest {
protected:
    void TearDown() override {
        platform::ConcurrentPool::global().resume();
        UploadTriesTest::TearDown();
    }
    // Moves the clock on a second at a time for `span`, each second's work done, until
    // `done` holds; whether it held.
    bool within(std::chrono::seconds span, const std::function<bool()>& done) {
        for (auto t = 0s; t < span && !done(); t += 1s) {
            quietTransport();
            clock->advance(1s);
            waitFor([&] { return done(); }, 20ms);
        }
        return until(done);
    }
    bool stored(const std::string& kfsPath, const std::string& content) const {
        return fake->node(kfsPath).has_value() && fake->content(kfsPath) == content;
    }
};

// Three files handed over into a folder while the service is slow to answer bodies: one body
// on its way, two waiting their turn. The person logs out ("They go on when you log in
// again"), signs in again as the same person and stays on another folder's screen: all
// three are stored within 100 s of the sign-in, each once. After a plain logout the body on
// its way is the account's and finishes; after a forced one it is cut and tried again; with
// the pool slow, a checksum pass is on its way at the logout.
TEST_F(SignInAgainTest, EveryUploadThatWaitedItsTurnGoesOnAfterTheSignIn) {
    struct Case {
        const char* name;
        bool forced;
        bool checksumHeld;
    };
    int n = 0;
    for (const auto c : {Case{"plain", false, false}, Case{"forced", true, false}, Case{"pass held", false, true}}) {
        SCOPED_TRACE(c.name);
        const std::string folder = std::string(kFolder) + "/Sync" + std::to_string(++n);
        ASSERT_TRUE(fake->addFolder(folder));
        auto screen = showFolder(0, folder);
        const int hold = fake->addFault({.host = Host::Upload, .kind = "upload", .times = 1, .hold = true});
        std::vector<std::pair<std::string, std::string>> files;
        for (const char* name : {"a.bin", "b.bin", "c.bin"})
            files.emplace_back(folder + "/" + name, std::string(name) + " of case " + std::to_string(n));
        if (c.checksumHeld) {
            // One file first, its body held; the next two arrive while the device is slow, so
            // that a checksum pass is on its way when the person logs out.
            screen->StartUploading(handedOver(c.name + std::string("/a.bin"), files[0].second));
            clock->advance(2s);
            ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
            platform::ConcurrentPool::global().suspend();
            for (std::size_t i = 1; i < files.size(); ++i)
                screen->StartUploading(
                    handedOver(c.name + std::string("/") + lastPathComponent(files[i].first), files[i].second));
            clock->advance(2s);
            ASSERT_TRUE(until([] { return Uploader::engine()->ChecksummingFile != nullptr; }));
        } else {
            for (const auto& [path, content] : files)
                screen->StartUploading(handedOver(c.name + std::string("/") + lastPathComponent(path), content));
            clock->advance(2s);
            ASSERT_TRUE(until([&] {
                return fake->heldCount() == 1 && Uploader::engine()->QueuedForUpload.size() +
                                                         Uploader::engine()->QueuedForPost.size() +
                                                         Uploader::engine()->RunningPosts.size() ==
                                                     2;
            }));
        }
        logOut(c.forced);
        fake->removeFault(hold);
        fake->release();
        platform::ConcurrentPool::global().resume();
        waitFor([] { return false; }, 100ms);
        signIn();
        // The person is elsewhere in the app when they sign in, and stays there.
        const std::string elsewhere = std::string(kFolder) + "/Backup" + std::to_string(n);
        ASSERT_TRUE(fake->addFolder(elsewhere));
        showFolder(0, elsewhere);
        const auto done = [&] {
            return Uploader::engine()->Uploads.empty() &&
                   std::all_of(files.begin(), files.end(), [&](const auto& f) { return stored(f.first, f.second); });
        };
        EXPECT_TRUE(within(100s, done)) << text(files[1].first) << " / " << text(files[2].first);
        ASSERT_TRUE(until([&] { return idle(folder); }));
        for (const auto& [path, content] : files) EXPECT_EQ(fake->node(path)->revisions.size(), 1u) << path;
        EXPECT_EQ(fake->list(folder).size(), 3u);
        EXPECT_EQ(counts(elsewhere).listings, 1u) << "nothing but its screen's own listing";
    }
}

// A handed-over file whose earlier body went whole with no reply heard (the service may hold
// it); the person answers Remove while the next try's checksum pass runs, and a 401 ends the
// account's session before the pass ends: its result goes with the sign-in. The same person
// signs in again: the removal is decided then, by its folder's listing (the service holds
// nothing of it: carried out), and nothing of it is sent again.
TEST_F(SignInAgainTest, ARemovalWhosePassWentWithTheSignInIsDecidedAtTheNextOne) {
    const std::string folder = std::string(kFolder) + "/Work";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    fake->addFault({.host = Host::Upload, .kind = "upload", .times = 1, .status = 500, .hold = true});
    screen->StartUploading(handedOver("work/todo.txt", "the list"));
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
    ASSERT_NO_FATAL_FAILURE(giveUp(folder));
    const std::string file = folder + "/todo.txt";
    ASSERT_EQ(text(file), "Waiting to upload... (the service did not answer in time)");
    fake->release();
    ASSERT_TRUE(until([&] { return fake->heldCount() == 0; }));

    // The back-off's try: its checksum pass held on a slow device.
    platform::ConcurrentPool::global().suspend();
    clock->advance(Uploader::kRetryDelay + 1s);
    ASSERT_TRUE(until([] { return Uploader::engine()->ChecksummingFile != nullptr; }));
    const auto path = remote(file);
    const auto sent = counts(folder);
    Uploader::removeUpload(path);
    ASSERT_EQ(Uploader::engine()->tapAnswer(path), Uploader::TapAnswer::InHand);

    const auto listings = counts(folder).listings;
    logOut(true);
    platform::ConcurrentPool::global().resume();
    waitFor([] { return false; }, 100ms);
    signIn();
    EXPECT_TRUE(within(60s, [] { return Uploader::engine()->Uploads.empty(); })) << text(file);
    EXPECT_GT(counts(folder).listings, listings) << "its folder was listed for the removal";
    EXPECT_FALSE(fake->node(file).has_value());
    EXPECT_EQ(counts(folder).checks, sent.checks) << "nothing more of it was sent";
    EXPECT_EQ(counts(folder).bodies, sent.bodies) << "nothing more of it was sent";
    EXPECT_TRUE(UploadQueue::GetAllUploads(*ctx).empty());
}

// A photo taken with the app's camera: its first body goes whole with no reply (the service
// never stores it), the account is full, and the person is asked. They answer Remove while
// the next try's checksum pass runs, and the camera roll cannot take the photo: "Not
// removed". The upload goes on from where it is (its pass ended while its folder was listed
// for the removal): its row says why it waits, a tap offers Retry and Remove, and once there
// is room it is stored, once.
TEST_F(SignInAgainTest, ACameraPhotoWhoseRemovalTheRollRefusedGoesOnFromWhereItIs) {
    const std::string folder = std::string(kFolder) + "/Photos";
    ASSERT_TRUE(fake->addFolder(folder));
    auto screen = showFolder(0, folder);
    const std::string file = folder + "/IphoneImage.jpg";
    const int unread =
        fake->addFault({.host = Host::Upload, .kind = "upload", .times = 1, .status = 500, .hold = true});
    const std::string jpeg = picture(90);
    ASSERT_NO_FATAL_FAILURE(startNewUpload(Way::Camera, *screen, "IphoneImage.jpg", "", jpeg));
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
    ASSERT_NO_FATAL_FAILURE(giveUp(folder));
    fake->removeFault(unread);
    fake->release();
    ASSERT_TRUE(until([&] { return fake->heldCount() == 0; }));
    fake->setAccountFull(testsupport::kUser, true);
    clock->advance(Uploader::kRetryDelay + 1s);
    ASSERT_TRUE(until([&] { return text(file) == "Not uploaded: the account is full" && idle(folder); })) << text(file);
    auto question = ui::AlertCenter::shared().visible();
    ASSERT_TRUE(question && isQuestion(*question)) << driver.screen();

    // The back-off's try, its checksum pass held on a slow device.
    platform::ConcurrentPool::global().suspend();
    for (int i = 0; i < 40 && !Uploader::engine()->ChecksummingFile; ++i) {
        clock->advance(10s);
        waitFor([] { return Uploader::engine()->ChecksummingFile != nullptr; }, 50ms);
    }
    ASSERT_TRUE(Uploader::engine()->ChecksummingFile != nullptr);
    const std::string roll = platform::Config::get("CameraRollPath").value_or("");
    const std::string blocked = platform::Sandbox::root() + "/roll-is-a-file";
    ASSERT_TRUE(testsupport::writeFile(blocked, "not a folder"));
    platform::Config::set("CameraRollPath", blocked);
    const auto since = ui::AlertCenter::shared().history().size();
    ASSERT_TRUE(ui::AlertCenter::shared().answer("Remove"));
    platform::ConcurrentPool::global().resume();
    ASSERT_TRUE(until([&] { return alertsTitled("Not removed", since) == 1 && idle(folder); }));
    platform::Config::set("CameraRollPath", roll);
    dismissAlerts();
    EXPECT_EQ(text(file), "Not uploaded: the account is full");
    EXPECT_TRUE(tapOffers("IphoneImage.jpg")) << driver.screen();

    fake->setAccountFull(testsupport::kUser, false);
    ASSERT_NO_FATAL_FAILURE(pass(std::chrono::minutes(10), folder));
    EXPECT_TRUE(Uploader::engine()->Uploads.empty());
    ASSERT_TRUE(fake->node(file).has_value());
    EXPECT_EQ(fake->node(file)->revisions.size(), 1u);
    dismissAlerts();
}

}  // namespace
