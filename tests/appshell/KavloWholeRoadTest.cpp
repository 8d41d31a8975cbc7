// The whole product in one kavlo run against the fake service program, as a person
// walks it: a new mobile number signs up with the code the service printed and logs
// out; the demo account logs in, visits every screen of the menu, searches, opens a
// document and a photo, streams a video, creates and shares a folder, sends a public
// link, deletes a file and restores it from the Trash, uploads a camera photo, a photo
// picked from the library and a file handed over by another app, switches camera
// upload on and watches three new photos reach the service while the status strip and
// the icon's badge count down, goes to the background and back, runs a background
// fetch and logs out; the second demo account then logs in and sees none of the
// first account's files. Each step is checked on what kavlo drew and on the request
// lines the service program wrote (--requests-out).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SpawnedProgramsTest.h"
#include "fakeservice/FakeService.h"
#include "support/Photos.h"
#include "support/TestEnv.h"

namespace {

using namespace std::chrono_literals;

// One line of the service program's request log.
struct Served {
    long seq = 0;
    std::string host, method, kind;
    int status = 0;
    std::string user, md5, path, query;
};

class KavloWholeRoadTest : public SpawnedProgramsTest {
protected:
    std::vector<Served> served() const {
        std::vector<Served> out;
        std::istringstream in(testsupport::readFile(dir.file("requests.log")));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::size_t at = 0;
            for (;;) {
                const auto tab = line.find('\t', at);
                f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
                if (tab == std::string::npos) break;
                at = tab + 1;
            }
            if (f.size() != 9) {
                ADD_FAILURE() << "a request line of " << f.size() << " fields: " << line;
                continue;
            }
            auto none = [](const std::string& s) { return s == "-" ? std::string() : s; };
            out.push_back(
                {std::stol(f[0]), f[1], f[2], f[3], std::stoi(f[4]), none(f[5]), none(f[6]), f[7], none(f[8])});
        }
        return out;
    }
    // The requests of that kind on that path (a regular expression on the whole path).
    std::vector<Served> servedAs(const std::string& kind, const std::string& pathPattern) const {
        std::vector<Served> out;
        const std::regex pattern(pathPattern);
        for (const auto& r : served())
            if (r.kind == kind && std::regex_match(r.path, pattern)) out.push_back(r);
        return out;
    }

    // What kavlo drew after the n-th (from 1) line that reads `command`, up to the next.
    std::string after(const std::string& command, int n = 1) const {
        const std::string all = from(command, n);
        return all.substr(0, all.find("\n> "));
    }
    // Everything drawn from the n-th line that reads `command` on.
    std::string from(const std::string& command, int n = 1) const {
        const std::string all = drawn();
        std::size_t at = 0;
        for (int i = 0; i < n; ++i) {
            at = all.find("> " + command + "\n", at);
            if (at == std::string::npos) return "";
            at += command.size() + 3;
        }
        return all.substr(at);
    }
};

TEST_F(KavloWholeRoadTest, APersonWalksTheWholeProductInOneRun) {
    // Each upload is answered 1.5 s late, long enough to see every count of the strip.
    startService({"--requests-out", dir.file("requests.log"), "--upload-delay", "1500"});
    if (HasFatalFailure()) return;
    const std::string snap = testsupport::makeJpeg(std::nullopt);
    const std::string pick = testsupport::makeJpeg(std::string("2021:06:15 10:20:30"));
    const std::string report = "Quarterly report\n";
    ASSERT_TRUE(testsupport::writeFile(dir.file("snap.jpg"), snap));
    ASSERT_TRUE(testsupport::writeFile(dir.file("pick/beach.jpg"), pick));
    ASSERT_TRUE(testsupport::writeFile(dir.file("report.pdf"), report));
    std::vector<std::string> roll;
    for (int i = 1; i <= 3; ++i) {
        roll.push_back(testsupport::makeJpeg(fmt::format("2022:0{}:01 12:00:00", i)));
        ASSERT_TRUE(testsupport::writeFile(dir.file(fmt::format("new/IMG_000{}.JPG", i)), roll.back()));
    }
    startKavlo();
    if (HasFatalFailure()) return;

    // A new mobile number signs up with the code the service "sent" by SMS.
    send(R"(expect "Log In"
tap "Register a new user"
type "Mobile number" 99887766
tap Next
expect "verification code" 99887766
)");
    const std::string code = smsCode("99887766");
    ASSERT_EQ(code.size(), 6u) << drawn() << kavloErrors();

    send(fmt::format(R"(type c1 {}
type c2 {}
tap Next
expect "Please fill out"
type Name Kari Nordmann
type Email kari@example.com
type Password secret7
tap Start
expect -t 15 "Turn on camera upload"
menu
tap Settings
expect Username Usage
menu
tap Logout
expect "Log In"
)",
                     code.substr(0, 3), code.substr(3)));

    // The demo account: every screen of the menu. Another user's login lands where a
    // first login lands: the camera-upload screen, the menu closed.
    send(R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect -t 10 "Turn on camera upload"
menu
tap "Kavlocloud Photos"
tap "Sync folder"
expect shopping.txt todo.txt
menu
tap Backup
expect Laptop "My phone" "Office PC"
menu
tap Archive
expect "2019 taxes.pdf"
menu
tap "Shared folders"
expect "Projects  Your shared folder. no members"
menu
tap Trash
expect "Old photos" old.txt
menu
tap Settings
expect "Username  demouser" Usage "Local cache used" "Clear cache" AutoLogin
menu
tap "Camera Upload"
expect "Turn on camera upload"
)");

    // Search, a document, a photo and a video.
    send(R"(menu
tap Backup
type Search notes
return Search
expect "Search result: notes" notes.txt
tap notes.txt
expect "Shopping: milk, bread."
tap Done
back
tap Laptop
tap C
tap Pictures
tap beach.jpg
expect {photo} beach.jpg
back
back
tap Videos
tap holiday.mp4
expect (playing) holiday.mp4
tap Done
expect "holiday.mp4  8.19 KB"
)");

    // A new folder shared, a public link sent, a file deleted and restored from the Trash.
    send(R"(menu
tap "Sync folder"
tap R1
alert "Create Folder"
type f1 Trip
alert Ok
expect Trip
swipe Trip right
tap Share
expect -t 10 newFolderShare
back
menu
tap "Shared folders"
expect "Trip  Your shared folder. no members"
menu
tap "Sync folder"
swipe todo.txt right
tap "Send link"
expect "A file has been shared with you"
tap Send
swipe shopping.txt right
tap "Soft delete"
alert Delete
expect todo.txt
menu
tap Trash
expect shopping.txt "old.txt  10 Bytes"
swipe shopping.txt right
tap Restore
menu
tap "Sync folder"
expect shopping.txt
)");

    // Three uploads into the new folder: the camera, a pick from the library, and a
    // file another app hands over.
    send(fmt::format(R"(tap Trip
tap R1
alert "Upload from camera"
camera '{}'
expect -t 10 IphoneImage.jpg
photo '{}'
tap R1
alert Upload
expect beach.jpg
tap beach.jpg
tap done
expect beach.jpg IphoneImage.jpg
open '{}'
expect "Choose upload location" "Special folders" "Your computers"
tap "Sync folder"
tap Trip
tap "Upload here"
expect report.pdf beach.jpg IphoneImage.jpg
)",
                     dir.file("snap.jpg"), dir.file("pick/beach.jpg"), dir.file("report.pdf")));
    // Uploads go on after their commands have returned, their rows showing how far they
    // are; as a person waits for them, the next steps wait until the service stored all three.
    for (int i = 0; i < 600 && servedAs("upload", "/kfs/demouser/Kavlo/Sync/Trip/.*").size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Camera upload on: the picked photo in the roll goes first; three photos taken
    // without a network wait, then count down once it is back.
    send(fmt::format(R"(menu
tap "Camera Upload"
tap "Turn on camera upload"
expect -t 20 "Up to date!"
network none
photo '{}'
photo '{}'
photo '{}'
expect -t 20 "3 files waiting for network"
badge
network wifi
expect -t 20 "Uploading: 3 left"
badge
expect -t 20 "Uploading: 2 left"
badge
expect -t 20 "Uploading: 1 left"
badge
expect -t 20 "Up to date!"
badge
background
foreground
expect -t 20 "Up to date!"
fetch
menu
tap Logout
expect "Log In"
)",
                     dir.file("new/IMG_0001.JPG"), dir.file("new/IMG_0002.JPG"), dir.file("new/IMG_0003.JPG")));

    // The second demo account.
    send(R"(type "Email or mobile" demouser2
type Password demopass2
tap "Log In"
expect -t 10 "Turn on camera upload"
menu
tap Backup
expect Tablet
menu
tap "Sync folder"
expect ideas.txt
menu
tap Settings
expect "Username  demouser2"
quit
)");
    ASSERT_EQ(finishKavlo(120s), 0) << drawn() << kavloErrors();
    EXPECT_EQ(kavloErrors(), "");

    const auto all = served();
    auto first = [&](const std::string& kind, const std::string& path) -> std::optional<Served> {
        auto found = servedAs(kind, path);
        if (found.empty()) return std::nullopt;
        return found.front();
    };

    // The sign-up made an account the new user then worked in, and its name shows.
    auto signup = first("signup", ".*");
    ASSERT_TRUE(signup);
    EXPECT_EQ(signup->status, 200);
    auto newRoot = std::find_if(all.begin(), all.end(), [&](const Served& r) {
        return r.seq > signup->seq && r.kind == "root" && !r.user.empty();
    });
    ASSERT_NE(newRoot, all.end());
    EXPECT_EQ(newRoot->status, 200);
    EXPECT_NE(newRoot->user, "demouser");
    EXPECT_NE(after("expect Username Usage").find("Username  " + newRoot->user), std::string::npos);

    // Search, document, photo and video reached the service; the stream's token never
    // reached the screen.
    auto search = first("search", "/kfs/demouser");
    ASSERT_TRUE(search);
    EXPECT_NE(search->query.find("search=notes"), std::string::npos) << search->query;
    EXPECT_EQ(search->status, 200);
    auto document = first("bin", "/kfs/demouser/Laptop/C/Documents/notes\\.txt/?");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->status, 200);
    EXPECT_NE(after("expect \"Shopping: milk, bread.\"").find("[done] Done"), std::string::npos);
    // The browser shows the photo's large image, not the list's small one.
    auto photos = servedAs("thumb", "/kfs/demouser/Laptop/C/Pictures/beach\\.jpg");
    EXPECT_TRUE(std::any_of(photos.begin(), photos.end(), [](const Served& r) {
        return r.status == 200 && r.query.find("ts=IOS2") == std::string::npos;
    }));
    const auto player = after("expect (playing) holiday.mp4");
    EXPECT_NE(player.find("[done] Done"), std::string::npos) << player;
    EXPECT_EQ(player.find("authToken"), std::string::npos) << player;
    EXPECT_EQ(after("tap Done", 2).find("(playing)"), std::string::npos);

    // The folder was made and shared, and the service lists its share; the link was
    // made for the file and mailed.
    auto folder = first("mkDir", "/kfs/demouser/Kavlo/Sync/Trip");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->status, 200);
    auto share = first("initFolderShare", ".*");
    ASSERT_TRUE(share);
    EXPECT_EQ(share->status, 200);
    EXPECT_GT(share->seq, folder->seq);
    auto link = first("enableShare", "/kfs/demouser/Kavlo/Sync/todo\\.txt");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->status, 200);
    const auto mail = after("expect \"A file has been shared with you\"");
    EXPECT_NE(mail.find("todo.txt</a>"), std::string::npos) << mail;
    EXPECT_NE(mail.find("[send] <Send>"), std::string::npos) << mail;

    // The delete went first and the restore after it; the row left the folder and the
    // Trash in turn.
    auto deleted = first("dl", "/kfs/demouser/Kavlo/Sync/shopping\\.txt");
    auto restored = first("rs", "/kfs/demouser/Kavlo/Sync/shopping\\.txt");
    ASSERT_TRUE(deleted && restored);
    EXPECT_EQ(deleted->status, 200);
    EXPECT_EQ(restored->status, 200);
    EXPECT_GT(restored->seq, deleted->seq);
    EXPECT_EQ(after("alert Delete").find("shopping.txt"), std::string::npos);
    EXPECT_EQ(after("tap Restore").find("shopping.txt"), std::string::npos);

    // The three uploads are stored in the new folder, each with its content.
    for (const auto& [name, md5] : {std::pair<std::string, std::string>{"IphoneImage\\.jpg", ""},
                                    {"beach\\.jpg", fakeservice::md5Hex(pick)},
                                    {"report\\.pdf", fakeservice::md5Hex(report)}}) {
        SCOPED_TRACE(name);
        auto up = servedAs("upload", "/kfs/demouser/Kavlo/Sync/Trip/" + name);
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].status, 200);
        EXPECT_FALSE(up[0].md5.empty());
        if (!md5.empty()) {
            EXPECT_EQ(up[0].md5, md5);
        }
    }

    // Camera upload: the picked photo was known to the service already and was only
    // checked; each new photo was sent once and stored in the phone's camera uploads.
    const std::string cameraUploads = "/kfs/demouser/[^/]+/Camera uploads/";
    auto known = servedAs("cphash", cameraUploads + "beach\\.jpg");
    ASSERT_FALSE(known.empty());
    EXPECT_EQ(known.back().md5, fakeservice::md5Hex(pick));
    EXPECT_TRUE(servedAs("upload", cameraUploads + "beach\\.jpg").empty());
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        auto up = servedAs("upload", cameraUploads + fmt::format("IMG_000{}\\.JPG", i));
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].status, 200);
        EXPECT_EQ(up[0].md5, fakeservice::md5Hex(roll[static_cast<std::size_t>(i - 1)]));
    }
    // The strip and the badge counted down together.
    EXPECT_NE(after("badge", 1).find("The app's icon shows 3."), std::string::npos) << after("badge", 1);
    EXPECT_NE(after("badge", 2).find("The app's icon shows 3."), std::string::npos) << after("badge", 2);
    EXPECT_NE(after("badge", 3).find("The app's icon shows 2."), std::string::npos) << after("badge", 3);
    EXPECT_NE(after("badge", 4).find("The app's icon shows 1."), std::string::npos) << after("badge", 4);
    EXPECT_NE(after("badge", 5).find("The app's icon shows no badge."), std::string::npos) << after("badge", 5);
    EXPECT_NE(after("background").find("The app is in the background."), std::string::npos);
    // Back in the foreground the roll is checked again ("Checking..." while it runs), and
    // nothing is new: the status comes back to up to date.
    EXPECT_NE(after("foreground").find("The app is in the foreground."), std::string::npos);
    EXPECT_NE(after("expect -t 20 \"Up to date!\"", 3).find("Up to date!"), std::string::npos);
    // Nothing new in the roll since: the fetch found nothing to send.
    EXPECT_NE(after("fetch").find("Background fetch: no data."), std::string::npos) << after("fetch");

    // The second account: nothing of the first shows, and nothing is asked or sent for
    // the first account once the second has logged in.
    auto second = std::find_if(all.begin(), all.end(), [](const Served& r) { return r.user == "demouser2"; });
    ASSERT_NE(second, all.end());
    for (auto r = second; r != all.end(); ++r) {
        EXPECT_NE(r->user, "demouser") << r->kind << " " << r->path;
        EXPECT_EQ(r->path.find("/demouser/"), std::string::npos) << r->kind << " " << r->path;
    }
    const auto seen = from("type \"Email or mobile\" demouser2");
    ASSERT_FALSE(seen.empty());
    for (const char* name :
         {"Laptop", "Office PC", "todo.txt", "shopping.txt", "Trip", "notes.txt", "IMG_0001", "Up to date!"})
        EXPECT_EQ(seen.find(name), std::string::npos) << name << "\n" << seen;
    EXPECT_NE(after("expect Tablet").find("Tablet"), std::string::npos);
}

}  // namespace
