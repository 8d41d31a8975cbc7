// The manual uploader against the fake service over real HTTP, with the main store on a
// real file and the upload cache on a real folder: the whole road of a local file, the
// pre-check that finds the content, failures that keep the entry, pause and resume,
// restarts, the limits, and the cache sanity pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "client/KFTP.h"
#include "client/KftpState.h"
#include "files/KFS.h"
#include "platform/Crypto.h"
#include "platform/Notifications.h"
#include "platform/ui/Alerts.h"
#include "support/Photos.h"
#include "support/ServiceFixture.h"
#include "upload/AssetUtil.h"
#include "upload/Uploader.h"

namespace fs = std::filesystem;
using fakeservice::Fault;
using fakeservice::Host;
using kavlo::KFTP;
using kavlo::KftpState;
using kavlo::Uploader;
using platform::MainLoop;

namespace {

constexpr const char* kFolder = "/user1/Laptop/C/Docs";

struct Row : kavlo::UploadProgessDelegate {
    std::vector<double> progress;
    std::vector<kavlo::UploadCompletedInfo> completed;
    void UploadProgressUpdateForFileProgress(double p) override { progress.push_back(p); }
    void UploadCompletedForFile(const kavlo::UploadCompletedInfo& info, const platform::OptError& error) override {
        EXPECT_FALSE(error);
        completed.push_back(info);
    }
};

struct Listing : kavlo::KFTPRequestReceiver {
    kavlo::File::Ptr node;
    bool done = false;
    void receiveFile(const kavlo::File::Ptr& f, const platform::OptError&) override {
        node = f;
        done = true;
    }
};

class UploaderTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ASSERT_TRUE(fake->addFolder(kFolder));
        KFTP::instance().setContext(ctx);
        completions = platform::NotificationCenter::defaultCenter().addObserver(
            kavlo::kUploadCompletedNotification, [this](const platform::Notification& n) {
                successes.push_back(n.userInfo.at(kavlo::kUploadSuccessKey)->boolValue());
            });
    }
    void TearDown() override {
        completions.reset();
        ServiceFixture::TearDown();
    }

    // A file in the upload cache and its start request, as the list screen makes it.
    std::string startLocal(const std::string& name, const std::string& content) {
        const std::string file = kavlo::uploadCacheDirectory() + "/" + name;
        EXPECT_TRUE(testsupport::writeFile(file, content));
        const std::string remotePath = remote(std::string(kFolder) + "/" + name);
        auto node = kavlo::KFS::getOrCreateFile(remotePath, *ctx);
        node->setKindOfFile(2);
        KftpState::sharedManager().setState(kavlo::kStateChecksumming, remotePath);
        Uploader::startUploadWithLocal({node, file, std::chrono::system_clock::from_time_t(1451642400),
                                        static_cast<std::int64_t>(content.size())});
        return remotePath;
    }
    std::size_t sent(const std::string& kind) const {
        std::size_t n = 0;
        for (auto& r : fake->requests(Host::Upload)) n += r.kind == kind;
        return n;
    }
    // Pumps the main loop until the service holds n requests.
    bool held(std::size_t n) {
        return waitFor([&] { return fake->heldCount() >= n; });
    }
    static std::size_t entries() { return Uploader::engine()->Uploads.size(); }
    bool settled() {
        return waitFor([] { return entries() == 0; });
    }

    // No step of the uploader queued or running, and no listing on its way.
    bool quiet() const {
        auto e = Uploader::engine();
        return !e->ChecksummingFile && e->QueuedForChecksum.empty() && e->QueuedForPost.empty() &&
               e->RunningPosts.empty() && e->QueuedForUpload.empty() && e->RunningUploads.empty() &&
               !KFTP::instance().isListing(remote(kFolder));
    }
    // Moves the client's clock on by the span, a second at a time, each second's work done
    // before the next.
    void pass(std::chrono::seconds span) {
        for (auto t = std::chrono::seconds(0); t < span; t += std::chrono::seconds(1)) {
            clock->advance(std::chrono::seconds(1));
            MainLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(1));
            ASSERT_TRUE(waitFor([this] { return quiet(); }));
        }
    }

    std::vector<bool> successes;
    platform::NotificationCenter::Token completions;
};

TEST_F(UploaderTest, ALocalFileIsUploadedListedWithItsMd5AndReportedToItsRow) {
    Uploader::Initialize(ctx);
    std::string content(600 * 1024, 'k');
    content += "end";
    auto row = std::make_shared<Row>();
    auto path = startLocal("report 1+1.pdf", content);
    Uploader::RegisterForUpdates(path, row);
    ASSERT_TRUE(settled());

    EXPECT_EQ(fake->content(std::string(kFolder) + "/report 1+1.pdf"), content);
    auto uploads = fake->requests(Host::Upload);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].kind, "cphash");
    EXPECT_EQ(uploads[1].kind, "upload");
    EXPECT_EQ(uploads[1].formFileName, "report%201%2B1.pdf");
    EXPECT_EQ(uploads[1].formFileMd5, platform::crypto::md5Hex(content));
    EXPECT_FALSE(uploads[1].hasHeader("X-Kfs-DeviceName"));

    ASSERT_FALSE(row->progress.empty());
    EXPECT_DOUBLE_EQ(row->progress.back(), 1.0);
    ASSERT_EQ(row->completed.size(), 1u);
    EXPECT_EQ(row->completed[0].remotePath, path);
    ASSERT_TRUE(row->completed[0].file);
    EXPECT_EQ(row->completed[0].file->md5(), platform::crypto::md5Hex(content));
    EXPECT_EQ(successes, std::vector<bool>{true});
    EXPECT_TRUE(KftpState::sharedManager().isIdle(path));
    EXPECT_FALSE(fs::exists(kavlo::uploadCacheDirectory() + "/report 1+1.pdf"));
    EXPECT_TRUE(kavlo::UploadQueue::GetAllUploads(*ctx).empty());

    auto listing = std::make_shared<Listing>();
    ASSERT_TRUE(KFTP::instance().GETPath(remote(kFolder), listing));
    ASSERT_TRUE(waitFor([&] { return listing->done; }));
    auto listed = kavlo::KFS::getFile(path, *ctx);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->md5(), platform::crypto::md5Hex(content));
}

TEST_F(UploaderTest, APickedPhotoIsCopiedChecksummedAndUploadedOnce) {
    const std::string jpeg = testsupport::makeJpeg(std::string("2021:06:15 10:20:30"));
    ASSERT_TRUE(testsupport::writePhoto(platform::PhotoLibrary::root() + "/IMG_0001.JPG", jpeg,
                                        std::chrono::system_clock::from_time_t(1600000000)));
    auto library = platform::AssetsLibrary::create();
    auto assets = kavlo::AssetUtil::FilesForAssetGroup(kavlo::AssetUtil::CameraRollForAssetLibrary(library), 1);
    ASSERT_EQ(assets.size(), 1u);
    Uploader::Initialize(ctx);

    const std::string path = remote(std::string(kFolder) + "/IMG_0001.JPG");
    auto node = kavlo::KFS::getOrCreateFile(path, *ctx);
    Uploader::startUploadWith({{node, assets[0]}});
    Uploader::startUploadWith({{node, assets[0]}});  // picked again while unfinished: nothing added
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(KftpState::sharedManager().stateforkey(path), kavlo::kStateQueuedForChecksum);
    auto row = std::make_shared<Row>();
    Uploader::RegisterForUpdates(path, row);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(settled());

    EXPECT_EQ(fake->content(std::string(kFolder) + "/IMG_0001.JPG"), jpeg);
    EXPECT_EQ(sent("upload"), 1u);
    ASSERT_EQ(row->completed.size(), 1u);
    ASSERT_TRUE(row->completed[0].file);
    EXPECT_EQ(row->completed[0].file->md5(), platform::crypto::md5Hex(jpeg));
    EXPECT_TRUE(fs::is_empty(kavlo::uploadCacheDirectory())) << "the copy goes with its entry";
}

TEST_F(UploaderTest, ContentTheServiceHoldsCompletesAtThePreCheck) {
    fake->addFile("/user1/Laptop/C/elsewhere.txt", {.content = "known bytes"});
    Uploader::Initialize(ctx);
    auto row = std::make_shared<Row>();
    auto path = startLocal("copy.txt", "known bytes");
    Uploader::RegisterForUpdates(path, row);
    ASSERT_TRUE(settled());
    EXPECT_EQ(sent("cphash"), 1u);
    EXPECT_EQ(sent("upload"), 0u);
    ASSERT_EQ(row->completed.size(), 1u);
    EXPECT_EQ(row->completed[0].remotePath, path);
    EXPECT_FALSE(row->completed[0].file);
    EXPECT_TRUE(successes.empty()) << "no upload step ran";
    EXPECT_EQ(fake->content(std::string(kFolder) + "/copy.txt"), "known bytes");
    EXPECT_TRUE(fs::is_empty(kavlo::uploadCacheDirectory())) << "the last entry's end runs the sanity pass";
}

TEST_F(UploaderTest, AnUnacceptedReplyKeepsTheEntryAndItsCopyForALaterRetry) {
    struct Case {
        const char* name;
        Fault fault;
        bool storedAnyway;  // the service kept the content, but its reply was lost
    };
    const Case cases[] = {
        {"server error", {.kind = "upload", .times = 1, .status = 500}, false},
        {"unreadable 200", {.kind = "upload", .times = 1, .status = 200, .body = "<html>proxy</html>"}, false},
        {"reply cut short", {.kind = "upload", .times = 1, .dropAfterBytes = 5}, true},
    };
    Uploader::Initialize(ctx);
    int i = 0;
    for (auto& c : cases) {
        fake->addFault(c.fault);
        const std::string name = "retry" + std::to_string(++i) + ".txt";
        const std::string content = "content of " + std::string(c.name);
        const auto before = successes.size();
        auto path = startLocal(name, content);
        ASSERT_TRUE(waitFor([&] { return successes.size() == before + 1; })) << c.name;
        EXPECT_FALSE(successes.back()) << c.name;
        EXPECT_EQ(entries(), 1u) << c.name;
        EXPECT_TRUE(fs::exists(kavlo::uploadCacheDirectory() + "/" + name)) << c.name;
        EXPECT_EQ(kavlo::UploadQueue::GetAllUploads(*ctx).count(path), 1u) << c.name;
        EXPECT_EQ(fake->node(std::string(kFolder) + "/" + name).has_value(), c.storedAnyway) << c.name;

        // Tried again after the retry delay, not before.
        Uploader::pushQueuedUploadsAfter(2);
        clock->advance(std::chrono::seconds(2));
        EXPECT_FALSE(waitFor([] { return entries() == 0; }, std::chrono::milliseconds(300))) << c.name;
        clock->advance(Uploader::kRetryDelay);
        ASSERT_TRUE(settled()) << c.name;
        EXPECT_EQ(fake->content(std::string(kFolder) + "/" + name), content) << c.name;
        EXPECT_FALSE(fs::exists(kavlo::uploadCacheDirectory() + "/" + name)) << c.name;
    }
}

// A manual upload the service refuses for 20 minutes of the client's clock. A refusal
// waiting cannot change (403 refused, 413 too large) costs one body: the row says why
// and the person retries or removes it. A failure that may pass (500) is tried again at
// a growing delay (30 s, 60 s, 120 s ...), not every 30 s. Once the service takes the
// file, it is stored once.
TEST_F(UploaderTest, ARefusedUploadBacksOffOrStopsAndItsRowSaysWhy) {
    struct Case {
        const char* name;
        int status;
        const char* message;
        const char* answer;  // the person's answer to the refused row, "" when none is asked
        std::size_t minBodies, maxBodies;
    };
    // 500: bodies at 0, 30, 90, 210, 450 and 930 s of the 1200.
    const Case cases[] = {
        {"refused", 403, "Access denied", "Retry", 1, 1},
        {"too large", 413, "File too large", "Remove", 1, 1},
        {"server error", 500, "Try again later", "", 5, 7},
    };
    Uploader::Initialize(ctx);
    int i = 0;
    for (const auto& c : cases) {
        const std::string name = "refused" + std::to_string(++i) + ".bin";
        const std::string content = std::string(256 * 1024, 'r') + c.name;
        fake->clearRequests();
        const std::string reply = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><error><code>") +
                                  std::to_string(c.status) + "</code><message>" + c.message + "</message></error>";
        const int fault = fake->addFault({.kind = "upload", .status = c.status, .body = reply});
        const auto path = startLocal(name, content);
        // Its row in the folder's list.
        auto folder = kavlo::KFS::getOrCreateFile(remote(kFolder), *ctx);
        folder->addChild(kavlo::KFS::getFile(path, *ctx));
        ASSERT_TRUE(waitFor([&] { return sent("upload") == 1 && quiet(); })) << c.name;
        pass(std::chrono::minutes(20));
        EXPECT_GE(sent("upload"), c.minBodies) << c.name;
        EXPECT_LE(sent("upload"), c.maxBodies) << c.name;
        EXPECT_FALSE(fake->node(std::string(kFolder) + "/" + name).has_value()) << c.name;
        EXPECT_EQ(entries(), 1u) << c.name;
        auto& states = KftpState::sharedManager();
        if (*c.answer) {
            EXPECT_EQ(states.stateforkey(path), kavlo::kStateNotUploaded) << c.name;
            EXPECT_EQ(states.textForPath(path), std::string("Not uploaded: ") + c.message) << c.name;
        } else {
            EXPECT_EQ(states.stateforkey(path), kavlo::kStateWaitingToUpload) << c.name;
        }

        // The service takes the file from now on.
        fake->removeFault(fault);
        const auto bodies = sent("upload");
        if (*c.answer) {
            pass(std::chrono::minutes(2));
            EXPECT_EQ(sent("upload"), bodies) << c.name << ": tried again unasked";
            // The person was told once when it stopped, wherever they were.
            auto& alerts = ui::AlertCenter::shared();
            ASSERT_EQ(alerts.queued().size(), 1u) << c.name;
            EXPECT_EQ(alerts.visible()->alertMessage(), name + ": " + c.message) << c.name;
            ASSERT_TRUE(alerts.answer("Later")) << c.name;
            Uploader::offerRetryOrRemove(path);
            ASSERT_TRUE(waitFor([&] { return alerts.visible() != nullptr; })) << c.name;
            EXPECT_EQ(alerts.visible()->alertMessage(), name + ": " + c.message) << c.name;
            ASSERT_TRUE(alerts.answer(c.answer)) << c.name;
        } else {
            pass(std::chrono::minutes(20));  // the next try is at most the delay reached away
        }
        ASSERT_TRUE(waitFor([&] { return entries() == 0 && quiet(); })) << c.name;
        const bool removed = std::string(c.answer) == "Remove";
        EXPECT_EQ(fake->node(std::string(kFolder) + "/" + name).has_value(), !removed) << c.name;
        // A removed upload's row goes with it: the service holds no such file.
        auto row = kavlo::KFS::getFile(path, *ctx);
        EXPECT_EQ(row != nullptr, !removed) << c.name;
        EXPECT_EQ(row && folder->hasChild(*row), !removed) << c.name;
        if (!removed) {
            EXPECT_EQ(fake->content(std::string(kFolder) + "/" + name), content) << c.name;
        }
        EXPECT_EQ(sent("upload"), bodies + (removed ? 0 : 1)) << c.name;
        EXPECT_TRUE(states.isIdle(path)) << c.name;
        EXPECT_FALSE(fs::exists(kavlo::uploadCacheDirectory() + "/" + name)) << c.name;
        EXPECT_TRUE(kavlo::UploadQueue::GetAllUploads(*ctx).empty()) << c.name;
    }
}

// Uploads the service cannot take for 20 minutes of the client's clock, each for a reason
// the person can act on, which its row says: the account is full (507: the body is tried
// again on the back-off, a handful, not one every 30 s), or the folder of an upload already
// named was removed on another device before its body went (the upload's 404: one body,
// and the upload makes no folder again). The logout counts neither as a file that goes by
// itself; a tap offers Retry and Remove. Retried once the cause is gone, each is sent once.
TEST_F(UploaderTest, AnUploadTheServiceCannotTakeSaysWhyOnItsRowAndIsSentOnceWhenRetried) {
    struct Case {
        const char* name;
        const char* reason;
        std::size_t minBodies, maxBodies;
    };
    // 507: bodies at 0, 30, 90, 210, 450 and 930 s of the 1200.
    const Case cases[] = {
        {"full.bin", "the account is full", 5, 7},
        {"gone.bin", "the folder has been deleted", 1, 1},
    };
    Uploader::Initialize(ctx);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool full = std::string(c.reason) == "the account is full";
        int fault = -1;
        if (full)
            fault = fake->addFault({.kind = "upload",
                                    .status = 507,
                                    .body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><error><code>507</code>"
                                            "<message>Account full</message></error>"});
        else
            ASSERT_TRUE(fake->remove(kFolder));
        fake->clearRequests();
        const std::string content = std::string(128 * 1024, 'c') + c.name;
        const auto path = startLocal(c.name, content);
        ASSERT_TRUE(waitFor([&] { return sent("upload") == 1 && quiet(); }));
        auto& states = KftpState::sharedManager();
        const std::string said = std::string("Not uploaded: ") + c.reason;
        EXPECT_EQ(states.stateforkey(path), kavlo::kStateNotUploaded);
        EXPECT_EQ(states.textForPath(path), said);
        EXPECT_EQ(Uploader::engine()->stillToGo(), 0u);
        pass(std::chrono::minutes(20));
        EXPECT_GE(sent("upload"), c.minBodies);
        EXPECT_LE(sent("upload"), c.maxBodies);
        EXPECT_EQ(states.textForPath(path), said);
        EXPECT_FALSE(fake->node(std::string(kFolder) + "/" + c.name).has_value());
        EXPECT_EQ(fake->node(kFolder).has_value(), full) << "the upload made the folder again";

        if (full)
            fake->removeFault(fault);
        else
            ASSERT_TRUE(fake->addFolder(kFolder));
        const auto bodies = sent("upload");
        // The person was told once, when it began to wait for them.
        auto& alerts = ui::AlertCenter::shared();
        ASSERT_EQ(alerts.queued().size(), 1u);
        EXPECT_EQ(alerts.visible()->alertMessage(), std::string(c.name) + ": " + c.reason);
        ASSERT_TRUE(alerts.answer("Later"));
        Uploader::offerRetryOrRemove(path);
        ASSERT_TRUE(waitFor([&] { return alerts.visible() != nullptr; }));
        // Asked again with no listing of the folder since: a reason about the folder says
        // when it was seen (it is back by now).
        EXPECT_EQ(alerts.visible()->alertMessage(),
                  std::string(c.name) + ": " + (full ? c.reason : "the folder was deleted when last checked"));
        ASSERT_TRUE(alerts.answer("Retry"));
        ASSERT_TRUE(waitFor([&] { return entries() == 0 && quiet(); }));
        EXPECT_EQ(sent("upload"), bodies + 1);
        EXPECT_EQ(fake->content(std::string(kFolder) + "/" + c.name), content);
        EXPECT_TRUE(states.isIdle(path));
    }
}

// An upload the service answers with 500 for 20 minutes, while the device moves between
// Wi-Fi and cellular every 5 minutes: a move between working networks is no news about the
// service, so no more bodies go than without the moves.
TEST_F(UploaderTest, MovesBetweenWiFiAndCellularDoNotStartTheBackOffOver) {
    Uploader::Initialize(ctx);
    fake->addFault({.kind = "upload", .status = 500});
    std::size_t bodies[2] = {0, 0};
    for (const bool moves : {false, true}) {
        SCOPED_TRACE(moves ? "with moves" : "without moves");
        fake->clearRequests();
        const auto path = startLocal(moves ? "moving.bin" : "still.bin", std::string(64 * 1024, moves ? 'm' : 's'));
        ASSERT_TRUE(waitFor([&] { return sent("upload") == 1 && quiet(); }));
        for (int minute = 1; minute <= 20; ++minute) {
            if (moves && minute % 5 == 0)
                platform::Network::setPath(minute % 10 ? platform::NetworkPath::Cellular : platform::NetworkPath::WiFi);
            pass(std::chrono::minutes(1));
        }
        bodies[moves] = sent("upload");
        Uploader::removeUpload(path);
    }
    platform::Network::setPath(platform::NetworkPath::WiFi);
    EXPECT_GE(bodies[0], 5u);
    EXPECT_LE(bodies[1], bodies[0]);
}

// The service answers the listing that names a new upload after 65 s, past the client's
// 60: the row says the service did not answer in time (it was reached), and the listing is
// asked again on the back-off, not every few seconds; the file goes once a listing comes
// in time. An upload answered as late says the same.
TEST_F(UploaderTest, ANamingListingAnsweredTooLateIsSaidSoAndAskedAgainOnTheBackOff) {
    Uploader::Initialize(ctx);
    const std::string listed = std::string("/kfs") + kFolder;
    auto listings = [&] {
        std::size_t n = 0;
        for (const auto& r : fake->requests(Host::FileSystem)) n += r.method == "GET" && r.path == listed;
        return n;
    };
    fake->addFault({.host = Host::FileSystem, .method = "GET", .path = listed, .times = 1, .hold = true});
    const std::string file = kavlo::uploadCacheDirectory() + "/slow.txt";
    ASSERT_TRUE(testsupport::writeFile(file, "slow"));
    auto node = kavlo::KFS::getOrCreateFile(remote(std::string(kFolder) + "/slow.txt"), *ctx);
    node->setKindOfFile(2);
    Uploader::startUploadWithLocal({node, file, std::chrono::system_clock::from_time_t(1451642400), 4, "slow.txt"});
    ASSERT_TRUE(fake->waitForHeld(1, std::chrono::seconds(10)));
    auto& states = KftpState::sharedManager();
    const std::string late = "Waiting to upload... (the service did not answer in time)";
    for (int second = 0; second < 65 && states.textForPath(node->remotePath()) != late; ++second) {
        clock->advance(std::chrono::seconds(1));
        MainLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(5));
    }
    // On a loaded machine the client may hear its time-out a little after the clock passed it.
    ASSERT_TRUE(waitFor([&] { return states.textForPath(node->remotePath()) == late; }))
        << states.textForPath(node->remotePath());
    fake->release();  // the answer comes, too late
    ASSERT_TRUE(waitFor([&] { return states.textForPath(node->remotePath()) == late && quiet() && listings() == 1; }))
        << states.textForPath(node->remotePath());
    const auto asked = listings();
    pass(std::chrono::seconds(25));
    EXPECT_EQ(listings(), asked) << "asked again before the back-off";
    EXPECT_EQ(sent("upload"), 0u);
    pass(std::chrono::seconds(10));
    ASSERT_TRUE(waitFor([&] { return entries() == 0 && quiet(); }));
    EXPECT_EQ(listings(), asked + 1);
    EXPECT_EQ(sent("upload"), 1u);
    EXPECT_EQ(fake->content(std::string(kFolder) + "/slow.txt"), "slow");

    // An upload answered as late says the same, and goes on its back-off.
    fake->addFault({.kind = "upload", .times = 1, .hold = true});
    const auto path = startLocal("late.txt", "late");
    ASSERT_TRUE(held(1));
    for (int second = 0; second < 65 && states.textForPath(path) != late; ++second) {
        clock->advance(std::chrono::seconds(1));
        MainLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(waitFor([&] { return states.textForPath(path) == late; })) << states.textForPath(path);
    fake->release();
    ASSERT_TRUE(waitFor([&] { return states.textForPath(path) == late && quiet(); })) << states.textForPath(path);
    pass(Uploader::kRetryDelay);
    ASSERT_TRUE(waitFor([&] { return entries() == 0 && quiet(); }));
    EXPECT_EQ(fake->content(std::string(kFolder) + "/late.txt"), "late");
}

TEST_F(UploaderTest, AnUploadThatCannotReachTheServiceWaitsKeepsItsRowAndGoesWhenItCan) {
    struct Case {
        const char* name;
        std::function<void()> cutOff, reconnect;
        bool afterRetryDelay;  // else the platform's reachability change brings it back at once
    };
    const Case cases[] = {
        {"no network", [] { platform::Network::setPath(platform::NetworkPath::None); },
         [] { platform::Network::setPath(platform::NetworkPath::WiFi); }, false},
        {"service unreachable", [&] { ASSERT_TRUE(fake->setOutage(true)); },
         [&] { ASSERT_TRUE(fake->setOutage(false)); }, true},
    };
    Uploader::Initialize(ctx);
    auto folder = row(kFolder, 1);
    int i = 0;
    for (const auto& c : cases) {
        c.cutOff();
        const std::string name = "waiting" + std::to_string(++i) + ".txt";
        const std::string content = std::string(100 * 1024, 'w') + c.name;
        const auto before = successes.size();
        fake->clearRequests();
        auto path = startLocal(name, content);
        folder->addChild(kavlo::KFS::getOrCreateFile(path, *ctx));
        // Its pre-check reaches nobody: the try ends on the back-off, and no body follows.
        ASSERT_TRUE(waitFor([&] {
            return quiet() && Uploader::engine()->RunningPosts.empty() && fake->requests().empty() &&
                   KftpState::sharedManager().textForPath(path) ==
                       "Waiting to upload... (the service could not be "
                       "reached)";
        })) << c.name
            << " " << KftpState::sharedManager().textForPath(path);
        EXPECT_EQ(successes.size(), before) << c.name << ": no body went";
        EXPECT_EQ(fake->requests(Host::Upload).size(), 0u) << c.name;
        // Its row says that it waits, not that it is there.
        EXPECT_EQ(KftpState::sharedManager().stateforkey(path), kavlo::kStateWaitingToUpload) << c.name;
        EXPECT_EQ(KftpState::stateToString(kavlo::kStateWaitingToUpload), "Waiting to upload...");
        EXPECT_EQ(entries(), 1u) << c.name;

        c.reconnect();
        if (c.afterRetryDelay) {
            // A listing while the file waits (the service does not hold it) keeps its row.
            auto listing = std::make_shared<Listing>();
            ASSERT_TRUE(KFTP::instance().GETPath(remote(kFolder), listing));
            ASSERT_TRUE(waitFor([&] { return listing->done; })) << c.name;
            ASSERT_TRUE(listing->node) << c.name;
            auto kept = kavlo::KFS::getFile(path, *ctx);
            ASSERT_TRUE(kept) << c.name;
            EXPECT_TRUE(listing->node->hasChild(*kept)) << c.name;
            EXPECT_EQ(sent("upload"), 0u) << c.name;
            EXPECT_EQ(entries(), 1u) << c.name;
            clock->advance(Uploader::kRetryDelay);
        }
        ASSERT_TRUE(settled()) << c.name;
        EXPECT_EQ(fake->content(std::string(kFolder) + "/" + name), content) << c.name;
        EXPECT_EQ(sent("upload"), 1u) << c.name;
        EXPECT_TRUE(KftpState::sharedManager().isIdle(path)) << c.name;
    }
}

TEST_F(UploaderTest, ARefusedLoginOnTheUploadReachesTheLogOut) {
    int logouts = 0;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        kavlo::kLogOutUserNotification, [&](const platform::Notification&) { ++logouts; });
    Uploader::Initialize(ctx);
    fake->addFault({.kind = "upload", .status = 401});  // every answer, also to the stored credentials
    auto path = startLocal("locked.txt", "bytes");
    ASSERT_TRUE(waitFor([&] { return !successes.empty(); }));
    EXPECT_FALSE(successes.back());
    EXPECT_EQ(logouts, 1);
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(sent("upload"), 2u) << "the first challenge is answered once, the repeat is not";
    EXPECT_TRUE(fs::exists(kavlo::uploadCacheDirectory() + "/locked.txt"));
    (void)path;
}

TEST_F(UploaderTest, PauseHoldsNewWorkAndResumeContinuesWithoutDuplicates) {
    Uploader::Initialize(ctx);
    Uploader::pause();
    startLocal("a.txt", "aaa");
    MainLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(fake->requests(Host::Upload).empty());

    // Resuming again while the upload is held does not queue the entry a second time.
    fake->addFault({.kind = "upload", .times = 1, .hold = true});
    Uploader::resume();
    ASSERT_TRUE(held(1));
    Uploader::resume();
    Uploader::pause();
    Uploader::resume();
    MainLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(200));
    fake->release();
    ASSERT_TRUE(settled());
    EXPECT_EQ(sent("cphash"), 1u);
    EXPECT_EQ(sent("upload"), 1u);
    EXPECT_EQ(fake->content(std::string(kFolder) + "/a.txt"), "aaa");

    // A step that ends while paused still finishes its entry but starts nothing new.
    fake->addFault({.kind = "upload", .times = 1, .hold = true});
    startLocal("b.txt", "bbb");
    ASSERT_TRUE(held(1));
    startLocal("c.txt", "ccc");
    Uploader::pause();
    fake->release();
    ASSERT_TRUE(waitFor([&] { return successes.size() == 2; }));
    MainLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(sent("upload"), 2u);
    Uploader::resume();
    ASSERT_TRUE(settled());
    EXPECT_EQ(fake->content(std::string(kFolder) + "/c.txt"), "ccc");
}

// A file started for a path whose upload is on its way (handed over again under the same
// name) is an upload of its own under a free name: neither replaces nor deletes the other.
TEST_F(UploaderTest, AFileStartedForAPathAnotherUploadHoldsGoesUnderAFreeName) {
    Uploader::Initialize(ctx);
    fake->addFault({.kind = "upload", .times = 1, .hold = true});
    startLocal("same.txt", "first version");
    ASSERT_TRUE(held(1));
    const std::string second = kavlo::uploadCacheDirectory() + "/again/same.txt";
    ASSERT_TRUE(testsupport::writeFile(second, "second version, longer"));
    auto node = kavlo::KFS::getFile(remote(std::string(kFolder) + "/same.txt"), *ctx);
    ASSERT_TRUE(node);
    Uploader::startUploadWithLocal({node, second, std::chrono::system_clock::from_time_t(1451642400), 22});
    EXPECT_EQ(entries(), 2u);
    fake->release();
    ASSERT_TRUE(settled());
    EXPECT_EQ(fake->content(std::string(kFolder) + "/same.txt"), "first version");
    EXPECT_EQ(fake->content(std::string(kFolder) + "/same(1).txt"), "second version, longer");
    EXPECT_EQ(sent("upload"), 2u);
    EXPECT_TRUE(kavlo::UploadQueue::GetAllUploads(*ctx).empty());
}

TEST_F(UploaderTest, ARestartKeepsQueuedLocalEntriesAndTheirFilesAndUploadsThem) {
    // What an earlier run left: a stored local entry with its file, and an unclaimed copy.
    const std::string file = kavlo::uploadCacheDirectory() + "/IphoneImage.jpg";
    ASSERT_TRUE(testsupport::writeFile(file, "jpeg bytes"));
    ASSERT_TRUE(testsupport::writeFile(kavlo::uploadCacheDirectory() + "/old/leftover.bin", "x"));
    {
        auto entry = ctx->insert<kavlo::UploadFile>();
        auto node = kavlo::KFS::getOrCreateFile(remote(std::string(kFolder) + "/IphoneImage.jpg"), *ctx);
        entry->initWithArrayOfData({node, file, std::chrono::system_clock::from_time_t(1451642400), 10});
        entry->setUploadState(kavlo::UploadFileStateWaitingUpload);
        ASSERT_TRUE(ctx->save().ok());
    }
    Uploader::Initialize(ctx);
    EXPECT_EQ(entries(), 1u);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(kavlo::uploadCacheDirectory() + "/old/leftover.bin"));
    EXPECT_FALSE(fs::exists(kavlo::uploadCacheDirectory() + "/old")) << "an emptied folder goes too";

    Uploader::pushQueuedUploadsAfter(2);
    clock->advance(std::chrono::seconds(2));
    ASSERT_TRUE(settled());
    EXPECT_EQ(fake->content(std::string(kFolder) + "/IphoneImage.jpg"), "jpeg bytes");
}

TEST_F(UploaderTest, AHandOverFolderGoesWithItsFile) {
    Uploader::Initialize(ctx);
    const std::string folder = kavlo::uploadCacheDirectory() + "/handover-Ab12Cd";
    ASSERT_TRUE(testsupport::writeFile(folder + "/contract.pdf", "signed"));
    const std::string remotePath = remote(std::string(kFolder) + "/contract.pdf");
    auto node = kavlo::KFS::getOrCreateFile(remotePath, *ctx);
    node->setKindOfFile(2);
    Uploader::startUploadWithLocal(
        {node, folder + "/contract.pdf", std::chrono::system_clock::from_time_t(1451642400), 6});
    ASSERT_TRUE(settled());
    EXPECT_EQ(fake->content(std::string(kFolder) + "/contract.pdf"), "signed");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(kavlo::uploadCacheDirectory()));
}

TEST_F(UploaderTest, TwoPreChecksAndOneUploadRunAtOnce) {
    Uploader::Initialize(ctx);
    fake->addFault({.kind = "cphash", .hold = true});
    for (auto name : {"1.txt", "2.txt", "3.txt"}) startLocal(name, std::string("body ") + name);
    ASSERT_TRUE(held(2));
    MainLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(fake->heldCount(), 2u);
    EXPECT_EQ(Uploader::engine()->RunningPosts.size(), 2u);
    EXPECT_EQ(Uploader::engine()->QueuedForPost.size(), 1u);
    fake->clearFaults();
    fake->release();
    ASSERT_TRUE(settled());
    EXPECT_EQ(sent("cphash"), 3u);
    EXPECT_EQ(fake->maxInFlight(Host::Upload), 2u);
}

TEST_F(UploaderTest, APreCheckTheClientWouldDropIsAnsweredAndTheUploadFollows) {
    Uploader::Initialize(ctx);
    const std::string path = remote(std::string(kFolder) + "/busy.txt");
    // Another POST of the same path is under way (held at the service).
    fake->addFault({.kind = "rm", .times = 1, .hold = true});
    struct Ignore : kavlo::KFTPPostReceivingDelegate {
        void receiverPostRequestCompleted(const std::shared_ptr<kavlo::KPostRequest>&,
                                          const platform::OptError&) override {}
    };
    ASSERT_TRUE(KFTP::instance().POSTPath(path, kavlo::KFTPRemoveFile, {{"rm", platform::Value::text("true")}},
                                          std::make_shared<Ignore>()));
    ASSERT_TRUE(held(1));
    startLocal("busy.txt", "busy bytes");
    ASSERT_TRUE(settled());
    EXPECT_EQ(sent("cphash"), 0u);
    EXPECT_EQ(fake->content(std::string(kFolder) + "/busy.txt"), "busy bytes");
    fake->release();
}

TEST_F(UploaderTest, ClassOperationsBeforeInitializeAndUnknownPathsDoNothing) {
    Uploader::pause();
    Uploader::resume();
    Uploader::pushQueuedUploadsAfter(1);
    Uploader::RegisterForUpdates("nowhere", std::make_shared<Row>());
    EXPECT_FALSE(Uploader::engine());
    Uploader::Initialize(ctx);
    Uploader::RegisterForUpdates("nowhere", std::make_shared<Row>());
    EXPECT_TRUE(Uploader::engine()->Uploads.empty());
}

}  // namespace
