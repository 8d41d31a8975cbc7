// The kavlo program end to end: a person creates a folder from the plus menu, takes a
// photo into it with the camera and picks one from the camera roll; both go up. New uploads
// beside what other devices of the person do to their folder meanwhile; uploads under way at a
// logout go on once the same person signs in again.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "KavloProgramTest.h"
#include "support/Photos.h"

namespace {

const std::string kSignIn = R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
)";

// The upload-host requests (pre-checks and bodies) whose path is the one given.
std::vector<fakeservice::RecordedRequest> sentTo(const fakeservice::FakeService& fake, const std::string& kfsPath) {
    std::vector<fakeservice::RecordedRequest> out;
    for (const auto& r : fake.requests(fakeservice::Host::Upload))
        if ((r.kind == "upload" || r.kind == "cphash") && r.path == "/kfs" + kfsPath) out.push_back(r);
    return out;
}

class KavloAddingScriptTest : public KavloProgramTest {
protected:
    void SetUp() override {
        startService();
        if (HasFatalFailure()) return;
        fake.addDevice("/demouser/Laptop", "PC");
        fake.addMountPoint("/demouser/Laptop/C");
        ASSERT_FALSE(fake.addFile("/demouser/Laptop/C/readme.txt", {"hello"}).empty());
        ASSERT_TRUE(fake.writeConfig(dir.file("config.json")));
        camera = testsupport::makeJpeg(std::nullopt);
        roll = testsupport::makeJpeg(std::string("2021:06:15 10:20:30"));
        testsupport::writeFile(dir.file("snap.jpg"), camera);
        testsupport::writeFile(dir.file("beach.jpg"), roll);
    }
    std::string camera, roll;
};

TEST_F(KavloAddingScriptTest, CreatesAFolderAndUploadsACameraPhotoAndAPickIntoIt) {
    ASSERT_EQ(run(kLogInAndOpenLaptopDrive + fmt::format(R"(expect readme.txt
tap R1
alert "Create Folder"
type f1 Holiday
alert Ok
expect Holiday
tap Holiday
tap R1
alert "Upload from camera"
camera '{}'
expect IphoneImage.jpg
photo '{}'
tap R1
alert Upload
expect beach.jpg
tap beach.jpg
tap done
expect beach.jpg IphoneImage.jpg
wait 3
quit
)",
                                                         dir.file("snap.jpg"), dir.file("beach.jpg"))),
              0)
        << output << errors;

    auto folder = fake.node("/demouser/Laptop/C/Holiday");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->kind, fakeservice::NodeKind::Folder);
    EXPECT_EQ(fake.content("/demouser/Laptop/C/Holiday/beach.jpg"), roll);
    auto photo = fake.content("/demouser/Laptop/C/Holiday/IphoneImage.jpg");
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->substr(0, 2), std::string("\xFF\xD8"));
    // The picker listed the roll by name before the pick.
    auto picker = after("expect beach.jpg");
    EXPECT_NE(picker.find("[done]"), std::string::npos) << picker;
}

// Handed over without a network, a file's row says that it waits, not that it is there;
// once the network is back it goes up by itself and a refresh keeps its row.
TEST_F(KavloAddingScriptTest, AFileHandedOverWithoutANetworkWaitsAndGoesWhenTheNetworkIsBack) {
    const std::string content(100 * 1000, 'n');
    ASSERT_TRUE(testsupport::writeFile(dir.file("offline.bin"), content));
    ASSERT_EQ(run(fmt::format(R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
network none
open '{}'
expect "Choose upload location"
tap "Sync folder"
tap "Upload here"
expect -t 10 "offline.bin  Waiting to upload..."
network wifi
expect -t 20 "offline.bin  100.00 KB, modified"
pull
expect "offline.bin  100.00 KB, modified"
quit
)",
                              dir.file("offline.bin"))),
              0)
        << output << errors;
    EXPECT_EQ(fake.content("/demouser/Kavlo/Sync/offline.bin"), content);
    std::size_t uploads = 0;
    for (const auto& r : fake.requests(fakeservice::Host::Upload)) uploads += r.kind == "upload";
    EXPECT_EQ(uploads, 1u);
    // Nothing claimed it was there while it waited.
    EXPECT_EQ(after("tap \"Upload here\"").find("modified"), std::string::npos) << after("tap \"Upload here\"");
}

// A later launch with a file handed over into "Sync folder", where the service
// holds a file of that name already (another device's): that file stays, this one goes up
// under a free name, and the folder's screen draws it once the naming listing is in.
TEST_F(KavloAddingScriptTest, AHandOverAtALaterLaunchKeepsTheServicesFileOfThatName) {
    struct Place {
        const char* choice;  // in the chooser
        std::string folder;  // on the service
    };
    // Archive itself takes no uploads (its folders do).
    const Place places[] = {{"Sync folder", "/demouser/Kavlo/Sync"}};
    for (const auto& p : places) {
        fake.addMountPoint(p.folder);
        ASSERT_FALSE(fake.addFile(p.folder + "/todo.txt", {"the other device's list"}).empty());
    }
    ASSERT_TRUE(testsupport::writeFile(dir.file("todo.txt"), "this device's list"));
    ASSERT_EQ(run(R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
quit
)"),
              0)
        << output << errors;
    for (const auto& p : places) {
        for (int launch = 0; launch < 2; ++launch) {
            SCOPED_TRACE(std::string(p.choice) + " " + std::to_string(launch));
            const std::string free = launch == 0 ? "todo(1).txt" : "todo(2).txt";
            ASSERT_EQ(run(fmt::format(R"(open '{}'
expect "Choose upload location"
tap "{}"
tap "Upload here"
expect -t 20 "{}  18 Bytes, modified"
quit
)",
                                      dir.file("todo.txt"), p.choice, free)),
                      0)
                << output << errors;
            EXPECT_EQ(fake.content(p.folder + "/todo.txt"), "the other device's list");
            EXPECT_EQ(fake.content(p.folder + "/" + free), "this device's list");
        }
    }
    // Nothing was ever sent for the other device's files.
    for (const auto& r : fake.requests(fakeservice::Host::Upload))
        EXPECT_EQ(r.path.find("/todo.txt"), std::string::npos) << r.kind << " " << r.path;
}

// Two devices of one person against one service: device B hands a todo.txt over into
// "Sync folder"; then device A, which listed Sync while it was empty, hands its own
// todo.txt over there at a later launch. Neither replaces the other.
TEST_F(KavloAddingScriptTest, TwoDevicesOfOnePersonHandOverOneNameAndNeitherReplacesTheOther) {
    fake.addMountPoint("/demouser/Kavlo/Sync");
    ASSERT_TRUE(testsupport::writeFile(dir.file("a/todo.txt"), "device A's list"));
    ASSERT_TRUE(testsupport::writeFile(dir.file("b/todo.txt"), "device B's list"));
    const std::string logIn = R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
)";
    const std::string handOver = R"(open '{}'
expect "Choose upload location"
tap "Sync folder"
tap "Upload here"
expect -t 20 "{}  15 Bytes, modified"
quit
)";
    sandbox = "device-a";
    ASSERT_EQ(run(logIn + "menu\ntap \"Sync folder\"\nexpect \"No files or folders\"\nquit\n"), 0) << output << errors;
    sandbox = "device-b";
    ASSERT_EQ(run(logIn + fmt::format(fmt::runtime(handOver), dir.file("b/todo.txt"), "todo.txt")), 0)
        << output << errors;
    sandbox = "device-a";
    ASSERT_EQ(run(fmt::format(fmt::runtime(handOver), dir.file("a/todo.txt"), "todo(1).txt")), 0) << output << errors;
    EXPECT_EQ(fake.content("/demouser/Kavlo/Sync/todo.txt"), "device B's list");
    EXPECT_EQ(fake.content("/demouser/Kavlo/Sync/todo(1).txt"), "device A's list");
    EXPECT_EQ(fake.list("/demouser/Kavlo/Sync").size(), 2u);
}

// Two devices of one person: A shows Sync; B takes a camera photo into Sync; then A takes
// one while its list of Sync is still the one from before B's photo (its listing held by
// the service). A's photo is named against the listing that brings B's, and A's list
// shows every child of Sync without a pull, also after leaving Sync and coming back.
TEST_F(KavloAddingScriptTest, APhotoNamedAfterAnotherDevicesPhotoLeavesEveryRowOfTheFolderShown) {
    fake.addMountPoint("/demouser/Kavlo/Sync");
    ASSERT_FALSE(fake.addFile("/demouser/Kavlo/Sync/shopping.txt", {"milk"}).empty());
    ASSERT_FALSE(fake.addFile("/demouser/Kavlo/Sync/todo.txt", {"call"}).empty());
    const std::string logIn = R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
)";
    const std::string photo = fmt::format(R"(tap R1
alert "Upload from camera"
camera '{}'
expect IphoneImage
)",
                                          dir.file("snap.jpg"));
    sandbox = "device-a";
    ASSERT_EQ(run(logIn + "menu\ntap \"Sync folder\"\nexpect shopping.txt todo.txt\nquit\n"), 0) << output << errors;

    sandbox = "device-b";
    std::string b = logIn + "menu\ntap \"Sync folder\"\nexpect todo.txt\n" + photo;
    for (int i = 0; i < 60; ++i) b += "wait 1\n";
    start(b);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fake.content("/demouser/Kavlo/Sync/IphoneImage.jpg") && !ended() &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    killProgram();
    const auto theirs = fake.content("/demouser/Kavlo/Sync/IphoneImage.jpg");
    ASSERT_TRUE(theirs) << output << errors;

    sandbox = "device-a";
    fake.clearRequests();
    fake.addFault({.host = fakeservice::Host::FileSystem,
                   .method = "GET",
                   .path = "/kfs/demouser/Kavlo/Sync",
                   .times = 1,
                   .hold = true});
    start("menu\ntap \"Sync folder\"\nexpect shopping.txt todo.txt\n" + photo + R"(wait 3
expect -t 20 "IphoneImage(1).jpg" IphoneImage.jpg shopping.txt todo.txt
tap todo.txt
tap done
menu
tap Backup
menu
tap "Sync folder"
expect "IphoneImage(1).jpg" IphoneImage.jpg shopping.txt todo.txt
expect -t 20 "IphoneImage(1).jpg  "
quit
quit
)");
    releaseHeldAfter("> wait 3");
    EXPECT_EQ(exitCode, 0) << output << errors;
    EXPECT_EQ(fake.content("/demouser/Kavlo/Sync/IphoneImage.jpg"), theirs);
    auto mine = fake.content("/demouser/Kavlo/Sync/IphoneImage(1).jpg");
    ASSERT_TRUE(mine) << output << errors;
    EXPECT_EQ(mine->substr(0, 2), std::string("\xFF\xD8"));
    // Nothing of A's was sent for B's photo (the content is the same: the service may copy it).
    for (const auto& r : fake.requests(fakeservice::Host::Upload))
        EXPECT_EQ(r.path.find("/IphoneImage.jpg"), std::string::npos) << r.kind << " " << r.path;
    // No pull was needed for any row.
    EXPECT_EQ(output.find("> pull"), std::string::npos);
}

// A file the service refuses for good (403): one body goes, its row says why instead of
// waiting for ever, the person is told once, and a tap on the row offers to retry or
// remove it; retried once the service takes it, it is stored.
TEST_F(KavloAddingScriptTest, AFileTheServiceRefusesSaysWhyOnItsRowAndGoesWhenRetried) {
    const std::string content(50 * 1000, 'r');
    ASSERT_TRUE(testsupport::writeFile(dir.file("refused.bin"), content));
    fake.addFault({.host = fakeservice::Host::Upload,
                   .kind = "upload",
                   .times = 1,
                   .status = 403,
                   .body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><error><code>403</code>"
                           "<message>Access denied</message></error>"});
    ASSERT_EQ(run(fmt::format(R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
open '{}'
expect "Choose upload location"
tap "Sync folder"
tap "Upload here"
expect -t 10 "refused.bin  Not uploaded: Access denied"
expect "refused.bin: Access denied" Later Retry Remove
alert Later
tap refused.bin
expect Retry Remove
tap Retry
expect -t 20 "refused.bin  50.00 KB, modified"
quit
)",
                              dir.file("refused.bin"))),
              0)
        << output << errors;
    EXPECT_EQ(fake.content("/demouser/Kavlo/Sync/refused.bin"), content);
    std::size_t uploads = 0;
    for (const auto& r : fake.requests(fakeservice::Host::Upload)) uploads += r.kind == "upload";
    EXPECT_EQ(uploads, 2u) << "the refused body and the retried one";
}

// A hand-over the service refuses for a full account (507): its row says so and the
// person is asked. Space is freed on the service while the question is up: the back-off's
// next try stores the file, once, and the question is taken down; none is left offering
// Retry and Remove for a stored file.
TEST_F(KavloAddingScriptTest, AQuestionAboutAFullAccountGoesOnceTheBackOffStoresTheFile) {
    const std::string content(50 * 1000, 'f');
    ASSERT_TRUE(testsupport::writeFile(dir.file("full.bin"), content));
    fake.addFault({.host = fakeservice::Host::Upload,
                   .kind = "upload",
                   .times = 1,
                   .status = 507,
                   .body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><error><code>507</code>"
                           "<message>Account full</message></error>"});
    ASSERT_EQ(run(fmt::format(R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
open '{}'
expect "Choose upload location"
tap "Sync folder"
tap "Upload here"
expect -t 10 "full.bin  Not uploaded: the account is full"
expect "full.bin: the account is full" Later Retry Remove
expect -t 60 "full.bin  50.00 KB, modified"
show
quit
)",
                              dir.file("full.bin"))),
              0)
        << output << errors;
    EXPECT_EQ(fake.content("/demouser/Kavlo/Sync/full.bin"), content);
    EXPECT_EQ(fake.node("/demouser/Kavlo/Sync/full.bin")->revisions.size(), 1u);
    std::size_t uploads = 0;
    for (const auto& r : fake.requests(fakeservice::Host::Upload)) uploads += r.kind == "upload";
    EXPECT_EQ(uploads, 2u) << "the refused body and the stored one";
    const auto shown = after("show");
    EXPECT_EQ(shown.find("Retry"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Not uploaded"), std::string::npos) << shown;
}

// Another device removes a folder for good while this device's chooser shows it: the
// file handed over into it says "Not uploaded: the folder has been deleted" within a
// minute, and so does a photo taken there, instead of waiting for ever; the folder is not
// asked again every few seconds and no body goes. Removed by the person, the hand-over
// leaves no row. Started again, the app finds the photo's folder gone again, sends
// nothing, tells the person again, and the logout names the photo as waiting for them.
TEST_F(KavloAddingScriptTest, AHandOverIntoAFolderRemovedElsewhereSaysSoAndIsRemovedByThePerson) {
    const std::string folder = "/demouser/Kavlo/Sync/Projects";
    ASSERT_TRUE(fake.addFolder(folder));
    ASSERT_TRUE(testsupport::writeFile(dir.file("todo.txt"), "this device's list"));
    start(fmt::format(R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
open '{}'
expect "Choose upload location"
tap "Sync folder"
tap Projects
expect "Upload here"
wait 3
tap "Upload here"
expect -t 60 "todo.txt  Not uploaded: the folder has been deleted"
alert Ok
expect "todo.txt: the folder has been deleted"
alert Later
tap R1
alert "Upload from camera"
camera '{}'
expect -t 60 "IphoneImage.jpg  Not uploaded: the folder has been deleted"
expect "IphoneImage.jpg: the folder has been deleted"
alert Later
wait 25
tap todo.txt
expect Retry Remove
alert Remove
wait 1
quit
)",
                      dir.file("todo.txt"), dir.file("snap.jpg")));
    // The other device removes the folder while the chooser is in it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (drawnSoFar().find("> wait 3") == std::string::npos && !ended() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fake.remove(folder)) << drawnSoFar();
    while (!ended() && std::chrono::steady_clock::now() < until + std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ended()) killProgram();
    EXPECT_EQ(exitCode, 0) << output << errors;
    EXPECT_EQ(after("alert Remove").find("todo.txt"), std::string::npos) << after("alert Remove");
    auto sent = [&](const std::string& kind) {
        std::size_t n = 0;
        for (const auto& r : fake.requests(fakeservice::Host::Upload)) n += r.kind == kind;
        return n;
    };
    auto listings = [&] {
        std::size_t n = 0;
        for (const auto& r : fake.requests(fakeservice::Host::FileSystem)) n += r.path == "/kfs" + folder;
        return n;
    };
    EXPECT_EQ(sent("upload"), 0u);
    // The chooser's, the screen's, and one naming listing per file; none every 10 s.
    const auto asked = listings();
    EXPECT_LE(asked, 5u);

    // Started again: the photo's folder is found gone once more, nothing is sent, the
    // person is told again, and the logout names the photo as waiting for them.
    ASSERT_EQ(run(R"script(expect -t 20 "IphoneImage.jpg: the folder has been deleted"
alert Later
menu
tap Logout
expect "Log out?" "IphoneImage.jpg (the folder has been deleted)"
alert "Log Out"
expect "Log In"
quit
)script"),
              0)
        << output << errors;
    EXPECT_EQ(sent("upload"), 0u);
    EXPECT_LE(listings(), asked + 1);
}

// Two devices of one person: A's upload of todo.txt into Sync/Trip is on its way while B
// removes Trip for good, makes it again and puts its own todo.txt there. The service
// answers A's body that the folder is gone; A's row says so, and A's Retry names the file
// against Trip as it is now: B's todo.txt stays as B left it, A's goes up beside it.
TEST_F(KavloAddingScriptTest, ARetryIntoAFolderRemadeElsewhereKeepsTheOtherDevicesFileOfThatName) {
    const std::string trip = "/demouser/Kavlo/Sync/Trip";
    ASSERT_TRUE(fake.addFolder(trip));
    ASSERT_TRUE(testsupport::writeFile(dir.file("a/todo.txt"), "device A's list"));
    ASSERT_TRUE(testsupport::writeFile(dir.file("b/todo.txt"), "device B's list"));
    // A's body waits at the service until B is done; the service took it while Trip was
    // gone and answers so (the fake judges a held request only once it is let go, when
    // Trip is there again, so its reply is given here).
    fake.addFault({.host = fakeservice::Host::Upload,
                   .kind = "upload",
                   .times = 1,
                   .status = 404,
                   .body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><error><code>404</code>"
                           "<message>No such folder</message></error>",
                   .hold = true});
    sandbox = "device-a";
    ASSERT_NO_FATAL_FAILURE(startFed(kSignIn + fmt::format(R"(open '{}'
expect "Choose upload location"
tap "Sync folder"
tap Trip
tap "Upload here"
)",
                                                           dir.file("a/todo.txt"))));
    ASSERT_TRUE(waitUntil([&] { return fake.heldCount() == 1; })) << drawnSoFar();

    // B removes Trip for good (to the Trash, then from the Trash), makes it again from the
    // plus menu and hands its own todo.txt over into it.
    ASSERT_EQ(runOther("device-b", kSignIn + fmt::format(R"(menu
tap "Sync folder"
expect Trip
swipe Trip
tap "Soft delete"
expect "Really delete folder?"
alert Delete
expect "No files or folders"
menu
tap Trash
expect Trip
swipe Trip
tap "Hard delete"
expect "Delete folder and files permanently?"
alert DELETE
expect "No files or folders"
menu
tap "Sync folder"
tap R1
alert "Create Folder"
type f1 Trip
alert Ok
expect Trip
open '{}'
expect "Choose upload location"
tap "Sync folder"
tap Trip
tap "Upload here"
expect -t 20 "todo.txt  15 Bytes, modified"
quit
)",
                                                         dir.file("b/todo.txt"))),
              0)
        << otherOutput << otherErrors;
    ASSERT_EQ(fake.content(trip + "/todo.txt"), "device B's list");

    fake.clearRequests();
    fake.release();
    ASSERT_TRUE(feed(R"(expect -t 30 "todo.txt  Not uploaded: the folder has been deleted"
expect "todo.txt: the folder has been deleted" Later Retry Remove
alert Retry
expect -t 30 "todo(1).txt  15 Bytes, modified" "todo.txt  15 Bytes, modified"
quit
)"));
    endFeed();
    ASSERT_TRUE(waitUntil([&] { return ended(); }));
    EXPECT_EQ(exitCode, 0) << output << errors;

    auto theirs = fake.node(trip + "/todo.txt");
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->revisions.size(), 1u);
    EXPECT_EQ(fake.content(trip + "/todo.txt"), "device B's list");
    EXPECT_EQ(fake.content(trip + "/todo(1).txt"), "device A's list");
    EXPECT_EQ(fake.list(trip).size(), 2u);
    // After the held body, nothing of A's went to B's file.
    const auto toTheirs = sentTo(fake, trip + "/todo.txt");
    ASSERT_EQ(toTheirs.size(), 1u);
    EXPECT_EQ(toTheirs[0].kind, "upload");
    EXPECT_EQ(toTheirs[0].status, 404);
}

// Two devices of one person: A lists Sync/Trip in its chooser; B then hands notes.txt over
// into Trip; A, which has not listed Trip since, hands todo.txt over into Trip and, while
// the listing that names it is still on its way (held by the service), its own notes.txt.
// B's notes.txt stays as B left it, with one revision; A's goes up under a free name.
TEST_F(KavloAddingScriptTest, TwoHandOversInOneGoKeepTheOtherDevicesFileOfTheSecondName) {
    const std::string trip = "/demouser/Kavlo/Sync/Trip";
    ASSERT_TRUE(fake.addFolder(trip));
    ASSERT_FALSE(fake.addFile(trip + "/plan.txt", {"train at nine"}).empty());
    ASSERT_TRUE(testsupport::writeFile(dir.file("a/todo.txt"), "device A's list"));
    ASSERT_TRUE(testsupport::writeFile(dir.file("a/notes.txt"), "device A's notes"));
    ASSERT_TRUE(testsupport::writeFile(dir.file("b/notes.txt"), "device B's notes"));
    const std::string choose = R"(open '{}'
expect "Choose upload location"
tap "Sync folder"
tap Trip
)";
    sandbox = "device-a";
    ASSERT_NO_FATAL_FAILURE(startFed(kSignIn + fmt::format(fmt::runtime(choose), dir.file("a/todo.txt"))));
    ASSERT_TRUE(feedAndWait("expect \"No folders\"\n")) << drawnSoFar();

    ASSERT_EQ(runOther("device-b", kSignIn + fmt::format(fmt::runtime(choose), dir.file("b/notes.txt")) +
                                       "tap \"Upload here\"\nexpect -t 20 \"notes.txt  16 Bytes, modified\"\nquit\n"),
              0)
        << otherOutput << otherErrors;
    ASSERT_EQ(fake.content(trip + "/notes.txt"), "device B's notes");

    // The listing that names A's first file is held until A's second one is handed over.
    fake.addFault(
        {.host = fakeservice::Host::FileSystem, .method = "GET", .path = "/kfs" + trip, .times = 1, .hold = true});
    ASSERT_TRUE(feedAndWait("tap \"Upload here\"\n" + fmt::format(fmt::runtime(choose), dir.file("a/notes.txt")) +
                            "tap \"Upload here\"\n"))
        << drawnSoFar();
    EXPECT_EQ(fake.heldCount(), 1u) << drawnSoFar();
    fake.release();
    ASSERT_TRUE(feed(R"(expect -t 30 "notes(1).txt  16 Bytes, modified" "notes.txt  16 Bytes, modified"
expect -t 30 "todo.txt  15 Bytes, modified"
quit
)"));
    endFeed();
    ASSERT_TRUE(waitUntil([&] { return ended(); }));
    EXPECT_EQ(exitCode, 0) << output << errors;

    auto theirs = fake.node(trip + "/notes.txt");
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->revisions.size(), 1u);
    EXPECT_EQ(fake.content(trip + "/notes.txt"), "device B's notes");
    EXPECT_EQ(fake.content(trip + "/notes(1).txt"), "device A's notes");
    EXPECT_EQ(fake.content(trip + "/todo.txt"), "device A's list");
    EXPECT_EQ(fake.list(trip).size(), 4u);
}

// Two devices of one person: A picks a photo from the camera roll into Sync/Trip while it
// has no network; meanwhile B deletes Trip to the Trash. Back online, A's Trip screen keeps
// its rows without a pull: the photo's says it waits for the person, and the first quit
// names it.
TEST_F(KavloAddingScriptTest, APhotoPickedOfflineIntoAFolderTrashedElsewhereWaitsForThePersonAmongItsRows) {
    const std::string trip = "/demouser/Kavlo/Sync/Trip";
    ASSERT_FALSE(fake.addFile(trip + "/notes.txt", {"pack the tent"}).empty());
    sandbox = "device-a";
    ASSERT_NO_FATAL_FAILURE(startFed(kSignIn));
    ASSERT_TRUE(feedAndWait(fmt::format(R"(menu
tap "Sync folder"
tap Trip
expect notes.txt
network none
photo '{}'
tap R1
alert Upload
expect beach.jpg
tap beach.jpg
tap done
expect -t 10 "beach.jpg  Waiting to upload..." notes.txt
)",
                                        dir.file("beach.jpg"))))
        << drawnSoFar();

    ASSERT_EQ(runOther("device-b", kSignIn + R"(menu
tap "Sync folder"
expect Trip
swipe Trip
tap "Soft delete"
expect "Really delete folder?"
alert Delete
expect "No files or folders"
quit
)"),
              0)
        << otherOutput << otherErrors;
    const auto trashed = fake.node(trip);
    ASSERT_TRUE(trashed && trashed->inTrash);

    ASSERT_TRUE(feed(R"(network wifi
expect -t 30 "beach.jpg  Not uploaded: the folder has been deleted" "notes.txt  13 Bytes"
expect "The folder has been deleted"
alert Ok
expect "beach.jpg: the folder has been deleted" Later Retry Remove
alert Later
expect "beach.jpg  Not uploaded: the folder has been deleted" "notes.txt  13 Bytes"
quit
quit
)"));
    endFeed();
    ASSERT_TRUE(waitUntil([&] { return ended(); }));
    EXPECT_EQ(exitCode, 0) << output << errors;
    EXPECT_NE(after("quit").find("\"beach.jpg\" (the folder has been deleted) is not uploaded and goes on at the next "
                                 "start; quit again to leave now."),
              std::string::npos)
        << after("quit");
    EXPECT_EQ(after("quit", 2), "") << "the second quit leaves";
    // Each was said once: nothing more once both were answered.
    const auto answered = output.substr(std::min(output.find("> alert Later"), output.size()));
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(answered.find("The folder has been deleted"), std::string::npos) << answered;
    EXPECT_EQ(answered.find("beach.jpg: the folder has been deleted"), std::string::npos) << answered;
    // Nothing went into the Trash.
    EXPECT_FALSE(fake.node(trip + "/beach.jpg"));
    EXPECT_TRUE(sentTo(fake, trip + "/beach.jpg").empty());
}

// A hand-over tried once before a restart (the service refused it for now), and meanwhile
// another device puts its own todo.txt into Sync, or nobody does: at the next start the
// upload goes by itself, named against Sync as it is then.
TEST_F(KavloAddingScriptTest, AnUploadTriedBeforeARestartIsNamedAgainstItsFolderAsItIsAtTheNextStart) {
    const std::string sync = "/demouser/Kavlo/Sync";
    struct Case {
        const char* name;
        bool otherDevicePutsOne;
        const char* stored;  // where this device's file ends
    };
    const Case cases[] = {{"another device put one", true, "todo(1).txt"}, {"nobody did", false, "todo.txt"}};
    ASSERT_TRUE(testsupport::writeFile(dir.file("todo.txt"), "this device's list"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox = std::string("device-a-") + (c.otherDevicePutsOne ? "other" : "nobody");
        const int refused = fake.addFault({.host = fakeservice::Host::Upload, .status = 503});
        ASSERT_EQ(run(kSignIn + fmt::format(R"script(open '{}'
expect "Choose upload location"
tap "Sync folder"
tap "Upload here"
expect -t 20 "todo.txt  Waiting to upload... (Injected failure)"
quit
quit
)script",
                                            dir.file("todo.txt"))),
                  0)
            << output << errors;
        EXPECT_FALSE(sentTo(fake, sync + "/todo.txt").empty()) << "tried once before the restart";

        if (c.otherDevicePutsOne) {
            ASSERT_FALSE(fake.addFile(sync + "/todo.txt", {"the other device's list"}).empty());
        }
        fake.removeFault(refused);
        fake.clearRequests();
        // Nothing but the start: the upload goes by itself.
        ASSERT_NO_FATAL_FAILURE(startFed(""));
        EXPECT_TRUE(waitUntil([&] { return fake.content(sync + "/" + c.stored) == "this device's list"; }))
            << drawnSoFar();
        const std::string rows = c.otherDevicePutsOne ? " \"todo.txt  23 Bytes, modified\"" : "";
        ASSERT_TRUE(feed(fmt::format(R"(menu
tap "Sync folder"
expect -t 20 "{}  18 Bytes, modified"{}
quit
)",
                                     c.stored, rows)));
        endFeed();
        ASSERT_TRUE(waitUntil([&] { return ended(); }));
        EXPECT_EQ(exitCode, 0) << output << errors;
        EXPECT_EQ(after("quit"), "") << "nothing left to upload";

        auto todo = fake.node(sync + "/todo.txt");
        ASSERT_TRUE(todo);
        EXPECT_EQ(todo->revisions.size(), 1u);
        if (c.otherDevicePutsOne) {
            EXPECT_EQ(fake.content(sync + "/todo.txt"), "the other device's list");
            EXPECT_TRUE(sentTo(fake, sync + "/todo.txt").empty());
        } else {
            EXPECT_FALSE(fake.node(sync + "/todo(1).txt"));
        }
        EXPECT_EQ(fake.list(sync).size(), c.otherDevicePutsOne ? 2u : 1u);
        // The next case starts from an empty Sync.
        for (const auto& n : fake.list(sync)) ASSERT_TRUE(fake.remove(n.kfsPath));
    }
}

// The service refuses this device's hand-over of report.pdf for good (410); another device
// then puts its own report.pdf into Sync, and the person pulls Sync. The screen shows both:
// the other device's file under its name, and the upload under the name its next try
// takes, still waiting for the person; a tap on it asks about it by that name. Retried, it
// is stored there; the other device's file keeps its content and its one revision.
TEST_F(KavloAddingScriptTest, AFileRefusedForGoodAndAnotherDevicesFileOfItsNameAreTwoRowsAfterAPull) {
    const std::string sync = "/demouser/Kavlo/Sync";
    ASSERT_TRUE(testsupport::writeFile(dir.file("report.pdf"), "this device's report"));
    fake.addFault({.host = fakeservice::Host::Upload,
                   .kind = "upload",
                   .times = 1,
                   .status = 410,
                   .body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><error><code>410</code></error>"});
    ASSERT_NO_FATAL_FAILURE(startFed(kSignIn + fmt::format(R"(open '{}'
expect "Choose upload location"
tap "Sync folder"
tap "Upload here"
expect -t 20 "report.pdf  Not uploaded: HTTP 410"
expect "report.pdf: HTTP 410" Later Retry Remove
alert Later
)",
                                                           dir.file("report.pdf"))));
    ASSERT_TRUE(feedAndWait("")) << drawnSoFar();
    ASSERT_FALSE(fake.addFile(sync + "/report.pdf", {"the other device's report"}).empty());
    ASSERT_TRUE(feed(R"(pull
expect "report.pdf  25 Bytes" "report(1).pdf  Not uploaded: HTTP 410"
tap "report(1).pdf"
expect "report(1).pdf: HTTP 410" Later Retry Remove
alert Retry
expect -t 20 "report(1).pdf  20 Bytes, modified" "report.pdf  25 Bytes"
quit
)"));
    endFeed();
    ASSERT_TRUE(waitUntil([&] { return ended(); }));
    EXPECT_EQ(exitCode, 0) << output << errors;
    EXPECT_EQ(fake.content(sync + "/report(1).pdf"), "this device's report");
    EXPECT_EQ(fake.content(sync + "/report.pdf"), "the other device's report");
    ASSERT_TRUE(fake.node(sync + "/report.pdf"));
    EXPECT_EQ(fake.node(sync + "/report.pdf")->revisions.size(), 1u);
    EXPECT_EQ(fake.list(sync).size(), 2u);
}

// This device's scan-1001.txt waits on its back-off (a 500) and its report.pdf was refused
// (a 410) in Sync; another device puts its own Sync/report.pdf. The back-off's try of
// scan-1001.txt lists Sync, which renames the waiting report.pdf: its question comes again
// under the new name over its own row ("Not uploaded", never a size and date), the row stays
// after a pull, and the quit warning says the file goes on at the next start.
TEST_F(KavloAddingScriptTest, AWaitingUploadRenamedByAnotherUploadsListingKeepsItsOwnRow) {
    const std::string sync = "/demouser/Kavlo/Sync";
    ASSERT_TRUE(testsupport::writeFile(dir.file("scan-1001.txt"), "a scan"));
    ASSERT_TRUE(testsupport::writeFile(dir.file("report.pdf"), "this device's report"));
    for (const auto& [name, status] : {std::pair<std::string, int>{"scan-1001.txt", 500}, {"report.pdf", 410}})
        fake.addFault({.host = fakeservice::Host::Upload,
                       .path = "/kfs" + sync + "/" + name,
                       .kind = "upload",
                       .times = 1,
                       .status = status,
                       .body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><error><code>" + std::to_string(status) +
                               "</code><message>Injected failure</message></error>"});
    ASSERT_NO_FATAL_FAILURE(startFed(kSignIn + fmt::format(R"script(open '{}'
expect "Choose upload location"
tap "Sync folder"
tap "Upload here"
expect -t 20 "scan-1001.txt  Waiting to upload... (Injected failure)"
open '{}'
expect "Choose upload location"
tap "Sync folder"
tap "Upload here"
expect -t 20 "report.pdf  Not uploaded: Injected failure"
expect "report.pdf: Injected failure" Later Retry Remove
)script",
                                                           dir.file("scan-1001.txt"), dir.file("report.pdf"))));
    ASSERT_TRUE(feedAndWait("")) << drawnSoFar();
    ASSERT_FALSE(fake.addFile(sync + "/report.pdf", {"the other device's report"}).empty());
    ASSERT_TRUE(feed(R"script(expect -t 60 "report(1).pdf: Injected failure" Later Retry Remove
expect "report(1).pdf  Not uploaded: Injected failure"
alert Later
expect -t 20 "scan-1001.txt  6 Bytes"
pull
expect "report(1).pdf  Not uploaded: Injected failure" "report.pdf  25 Bytes" "scan-1001.txt  6 Bytes"
quit
quit
)script"));
    endFeed();
    ASSERT_TRUE(waitUntil([&] { return ended(); }));
    EXPECT_EQ(exitCode, 0) << output << errors;
    EXPECT_EQ(output.find("report(1).pdf  20 Bytes"), std::string::npos) << "drawn as a stored file\n" << output;
    EXPECT_NE(after("quit").find("\"report(1).pdf\" (Injected failure) is not uploaded and goes on at the next "
                                 "start; quit again to leave now."),
              std::string::npos)
        << after("quit");
    EXPECT_FALSE(fake.node(sync + "/report(1).pdf"));
    EXPECT_EQ(fake.content(sync + "/report.pdf"), "the other device's report");
    EXPECT_EQ(fake.content(sync + "/scan-1001.txt"), "a scan");
}

// A hand-over waits for the network when the person types quit: the warning says so, and
// that it goes on at the next start (nothing is uploading, and leaving stops nothing). It
// does: the next start uploads it.
TEST_F(KavloAddingScriptTest, AQuitWhileAnUploadWaitsForTheNetworkSaysItGoesOnAtTheNextStart) {
    const std::string content(100 * 1000, 'n');
    ASSERT_TRUE(testsupport::writeFile(dir.file("offline.bin"), content));
    ASSERT_EQ(run(kSignIn + fmt::format(R"script(network none
open '{}'
expect "Choose upload location"
tap "Sync folder"
tap "Upload here"
expect -t 20 "offline.bin  Waiting to upload... (the service could not be reached)"
quit
quit
)script",
                                        dir.file("offline.bin"))),
              0)
        << output << errors;
    EXPECT_NE(after("quit").find("\"offline.bin\" (the service could not be reached) waits for the network or the "
                                 "service and goes on at the next start; quit again to leave now."),
              std::string::npos)
        << after("quit");
    EXPECT_EQ(after("quit").find("uploading"), std::string::npos) << after("quit");
    EXPECT_EQ(after("quit", 2), "") << "the second quit leaves";
    EXPECT_FALSE(fake.node("/demouser/Kavlo/Sync/offline.bin"));

    ASSERT_EQ(run(R"(menu
tap "Sync folder"
expect -t 20 "offline.bin  100.00 KB, modified"
quit
)"),
              0)
        << output << errors;
    EXPECT_EQ(after("quit"), "") << "nothing left to upload";
    EXPECT_EQ(fake.content("/demouser/Kavlo/Sync/offline.bin"), content);
}

// The service stores this device's todo.txt into Trip just after another device put Trip in
// the Trash: the row waits for the person, who answers Remove. Whether the file reached the
// service is not known yet (Trip cannot be listed for now): "Log out?" and the quit warning
// name it as being removed, offered nothing and promised nothing. At the next start the
// removal learns that the service holds it, and says so.
TEST_F(KavloAddingScriptTest, ARemovalInHandIsNamedAsOneByLogOutAndByQuit) {
    const std::string trip = "/demouser/Kavlo/Sync/Trip";
    ASSERT_TRUE(fake.addFolder(trip));
    ASSERT_TRUE(testsupport::writeFile(dir.file("todo.txt"), "this device's list"));
    fake.addFault({.host = fakeservice::Host::Upload, .kind = "upload", .times = 1, .hold = true});
    ASSERT_NO_FATAL_FAILURE(startFed(kSignIn + fmt::format(R"(open '{}'
expect "Choose upload location"
tap "Sync folder"
tap Trip
expect "Upload here"
tap "Upload here"
)",
                                                           dir.file("todo.txt"))));
    ASSERT_TRUE(waitUntil([&] { return fake.heldCount() == 1; })) << drawnSoFar();
    ASSERT_TRUE(feedAndWait("back\n")) << drawnSoFar();
    const int unlisted =
        fake.addFault({.host = fakeservice::Host::FileSystem, .method = "GET", .path = "/kfs" + trip, .status = 503});
    ASSERT_TRUE(fake.trash(trip));
    fake.release();
    ASSERT_TRUE(feed(R"(expect -t 20 "todo.txt: the folder has been deleted" Later Retry Remove
alert Remove
menu
tap Logout
expect "Log out?" "Being removed: todo.txt (whether it reached the service is checked when you log"
alert Cancel
quit
quit
)"));
    endFeed();
    ASSERT_TRUE(waitUntil([&] { return ended(); }));
    EXPECT_EQ(exitCode, 0) << output << errors;
    const auto logOut = after("tap Logout");
    EXPECT_EQ(logOut.find("Retry"), std::string::npos) << logOut;
    EXPECT_EQ(logOut.find("not been uploaded"), std::string::npos) << logOut;
    EXPECT_NE(after("quit").find("\"todo.txt\" is being removed; whether it reached the service is checked at the "
                                 "next start; quit again to leave now."),
              std::string::npos)
        << after("quit");
    EXPECT_EQ(after("quit", 2), "") << "the second quit leaves";

    fake.removeFault(unlisted);
    ASSERT_EQ(run(R"(expect -t 30 "todo.txt was uploaded before it could be removed."
quit
)"),
              0)
        << output << errors;
    EXPECT_EQ(after("quit"), "") << "nothing left to upload or remove";
    const auto stored = fake.node(trip + "/todo.txt");
    ASSERT_TRUE(stored);
    EXPECT_EQ(fake.content(trip + "/todo.txt"), "this device's list");
}

// Three files handed over into Sync while the service is slow to answer bodies, so two wait
// their turn. The person goes to Backup, logs out through the menu ("They go on when you
// log in again"), signs in again and stays where the login leaves them: all three are
// stored, each once, without the person opening Sync or leaving the app.
TEST_F(KavloAddingScriptTest, UploadsWaitingTheirTurnGoOnAfterTheSameSignIn) {
    const std::string sync = "/demouser/Kavlo/Sync";
    std::string script = R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
)";
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        ASSERT_TRUE(testsupport::writeFile(dir.file(name), std::string(20000, name[0])));
        script += fmt::format(R"(open '{}'
expect "Choose upload location"
tap "Sync folder"
tap "Upload here"
)",
                              dir.file(name));
    }
    fake.addFault({.host = fakeservice::Host::Upload, .kind = "upload", .delay = std::chrono::milliseconds(3000)});
    ASSERT_NO_FATAL_FAILURE(startFed(script + R"(menu
tap Backup
expect Laptop
menu
tap Logout
expect "Log out?" "Uploading: a.bin, b.bin, c.bin. They go on"
alert "Log Out"
expect "Log In"
type "Email or mobile" demouser
type Password demopass
tap "Log In"
)"));
    const auto stored = [&] {
        for (const char* name : {"a.bin", "b.bin", "c.bin"})
            if (fake.content(sync + "/" + name) != std::string(20000, name[0])) return false;
        return true;
    };
    // Each body takes the service 3 s: well within a minute once the sign-in is back.
    ASSERT_TRUE(waitUntil([&] {
        return drawnSoFar().find("> tap \"Log In\"", drawnSoFar().find("alert \"Log Out\"")) != std::string::npos;
    })) << drawnSoFar();
    EXPECT_TRUE(waitUntil(stored)) << drawnSoFar();
    ASSERT_TRUE(feed("quit\n"));
    endFeed();
    ASSERT_TRUE(waitUntil([&] { return ended(); }));
    EXPECT_EQ(exitCode, 0) << output << errors;
    EXPECT_EQ(after("quit"), "") << "nothing left to upload";
    std::size_t bodies = 0;
    for (const auto& r : fake.requests(fakeservice::Host::Upload)) bodies += r.kind == "upload";
    EXPECT_EQ(bodies, 3u);
}

}  // namespace
