// Camera upload after outages, lost replies, the end of background time and replies that
// do not confirm the file's own content: every photo reaches the service, and no body is
// sent again once the service holds its content.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "CameraUploadFixture.h"
#include "platform/Http.h"
#include "platform/Log.h"

using namespace kavlo;
using fakeservice::Fault;
using fakeservice::Host;

namespace {

class CameraUploadRecoveryTest : public testsupport::CameraUploadFixture {
protected:
    void TearDown() override {
        platform::Network::setPath(platform::NetworkPath::WiFi);
        CameraUploadFixture::TearDown();
    }
    std::size_t requestsOf(const std::string& kind, const std::string& name) const {
        std::size_t n = 0;
        for (const auto& r : fake->requests(Host::Upload))
            n += r.kind == kind && std::filesystem::path(r.path).filename().string() == name;
        return n;
    }
    // Moves virtual time on by `span` while the stages work.
    void pass(std::chrono::seconds span) {
        const auto end = clock->monotonic() + span;
        runUntil([&] { return clock->monotonic() >= end; }, std::chrono::seconds(60));
    }
    // A revision reply for other content than any of the roll's.
    static std::string foreignRevision() {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><file name=\"x\"><currentRevision><number>1</number>"
               "<state>COMPLETED</state><md5>00112233445566778899aabbccddeeff</md5></currentRevision></file>";
    }
};

TEST_F(CameraUploadRecoveryTest, AnOutageOfAFewMinutesEndsWithEverythingStoredWithoutAContinue) {
    addCameraRoll(10);
    // The service fails every request for four minutes: every file in the uploader fails
    // until it is parked.
    int outage = fake->addFault(Fault{.host = Host::Upload, .status = 500});
    switchOn();
    pass(std::chrono::seconds(240));
    EXPECT_FALSE(allStored());
    std::size_t waiting = 0;
    uploader->onStoreQueue([&] {
        auto rows = uploader->managedObjectContext()->fetch(platform::store::Fetch<AutoFile>());
        for (const auto& row : *rows) waiting += row->state() == AutoFileState::checksumming;
    });
    EXPECT_GE(waiting, expected.size() / 2) << "the roll is not copied ahead during an outage: " << describe();
    expectNothingStranded();
    fake->removeFault(outage);
    // Nobody calls Continue: the parked files go again on their own.
    ASSERT_TRUE(runUntil([&] { return finished(); }, std::chrono::seconds(120))) << describe();
    expectStoredOnce();
}

TEST_F(CameraUploadRecoveryTest, OfflineRequestsWaitForTheNetworkInsteadOfRetryingAtOnce) {
    addCameraRoll(4);
    // The network goes once the files are announced (the switch's device check needs it).
    int hold = fake->addFault(Fault{.host = Host::Upload, .kind = "cphash", .hold = true});
    switchOn();
    ASSERT_TRUE(fake->waitForHeld(1, std::chrono::seconds(30))) << describe();
    platform::log::Capture capture;
    platform::Network::setPath(platform::NetworkPath::None);
    fake->removeFault(hold);
    fake->release();
    pass(std::chrono::seconds(120));
    std::size_t attempts = 0;
    for (const auto& line : capture.lines()) attempts += line.find("[-1009]") != std::string::npos;
    EXPECT_LE(attempts, 8u) << "requests wait for the network";
    platform::Network::setPath(platform::NetworkPath::WiFi);
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();
    expectStoredOnce();
}

TEST_F(CameraUploadRecoveryTest, ACompletedRevisionOfOtherContentLeadsToAnUpload) {
    addAsset("IMG_0001.JPG", 3000);
    fake->addFault(Fault{.host = Host::Upload, .kind = "cphash", .times = 1, .status = 200, .body = foreignRevision()});
    // An upload answered with another file's revision is not done either.
    fake->addFault(Fault{.host = Host::Upload, .kind = "upload", .times = 1, .status = 200, .body = foreignRevision()});
    switchOn();
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();
    expectStoredOnce();
    EXPECT_EQ(requestsOf("upload", "IMG_0001.JPG"), 2u);
}

TEST_F(CameraUploadRecoveryTest, AReplyLostAfterTheWholeBodyIsCheckedBeforeAnyResend) {
    addAsset("IMG_0001.JPG", 200 * 1000);
    // The service stores the body, then the connection closes before its reply.
    fake->addFault(Fault{.host = Host::Upload, .kind = "upload", .times = 1, .dropAfterBytes = 0});
    switchOn();
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();
    expectStoredOnce();
    EXPECT_EQ(requestsOf("upload", "IMG_0001.JPG"), 1u) << "the stored content is not sent again";
    EXPECT_EQ(requestsOf("cphash", "IMG_0001.JPG"), 2u);
}

// The reply to a whole body is lost while another photo's pre-check is on its way: once
// the lost one's pre-check confirms it, the bytes left are the other photo's. What the
// ended upload had sent counts no more, or that body would be taken off twice.
TEST_F(CameraUploadRecoveryTest, AConfirmedBodyWhoseReplyWasLostIsTakenOffTheBytesLeftOnce) {
    addAsset("IMG_0001.JPG", 200 * 1000);
    const auto other = static_cast<std::int64_t>(addAsset("IMG_0002.JPG", 20 * 1000).size());
    fake->addFault(Fault{.host = Host::Upload, .kind = "upload", .times = 1, .dropAfterServing = true});
    const int hold =
        fake->addFault(Fault{.path = "/kfs" + std::string(kFolder) + "/IMG_0002.JPG", .kind = "cphash", .hold = true});
    std::mutex mu;
    AutoUploadStatusInfo last;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        kAutoUploadQueueChanged, [&](const platform::Notification& n) {
            std::lock_guard lock(mu);
            last = AutoUploadStatusInfo::fromUserInfo(n.userInfo);
        });
    auto lastStatus = [&] {
        std::lock_guard lock(mu);
        return last;
    };
    switchOn();
    ASSERT_TRUE(runUntil([&] { return requestsOf("cphash", "IMG_0001.JPG") == 2 && lastStatus().remaining == 1; }))
        << describe();
    EXPECT_EQ(lastStatus().remainingbytes, other);
    fake->removeFault(hold);
    fake->release();
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();
    expectStoredOnce();
    EXPECT_EQ(requestsOf("upload", "IMG_0001.JPG"), 1u);
    token.reset();
}

// Each way a whole body could go out again: the service stores it and then answers 500,
// or 200 with a revision of another file, or closes the kept-alive connection before any
// byte of its reply (which a transport may take for a connection that died idle and send
// the request again). A pre-check comes first each time, confirms the content, and the
// body goes once. A pre-check answered with this photo's content at another path marks
// nothing done: the photo is uploaded to its own path.
TEST_F(CameraUploadRecoveryTest, NoRouteSendsAStoredBodyAgain) {
    // Photos of their own for the faults, and others so that connections are reused.
    addCameraRoll(6);
    for (const char* name : {"FAIL.JPG", "OTHER.JPG", "DROP.JPG", "ELSEWHERE.JPG"}) addAsset(name, 40 * 1000);
    const auto at = [](const std::string& name) { return "/kfs" + std::string(kFolder) + "/" + name; };
    const auto namedElsewhere = [&](const std::string& name) {
        return fmt::format(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><file name=\"{}\"><abspath>/user1/Phone/Elsewhere</abspath>"
            "<currentRevision><number>1</number><state>COMPLETED</state><md5>{}</md5></currentRevision></file>",
            name, expected.at(name));
    };
    fake->addFault(Fault{.path = at("FAIL.JPG"), .kind = "upload", .times = 1, .status = 500, .passThrough = true});
    fake->addFault(Fault{.path = at("OTHER.JPG"),
                         .kind = "upload",
                         .times = 1,
                         .status = 200,
                         .body = namedElsewhere("OTHER.JPG"),
                         .passThrough = true});
    fake->addFault(Fault{.path = at("DROP.JPG"), .kind = "upload", .times = 1, .dropAfterServing = true});
    fake->addFault(Fault{.path = at("ELSEWHERE.JPG"),
                         .kind = "cphash",
                         .times = 1,
                         .status = 200,
                         .body = namedElsewhere("ELSEWHERE.JPG")});
    switchOn();
    ASSERT_TRUE(runUntil([&] { return finished(); }, std::chrono::seconds(90))) << describe();
    expectStoredOnce();
    expectNoBodyAfterConfirmation();
    for (const char* name : {"FAIL.JPG", "OTHER.JPG", "DROP.JPG", "ELSEWHERE.JPG"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(requestsOf("upload", name), 1u) << "the body goes once";
    }
    for (const char* name : {"FAIL.JPG", "OTHER.JPG", "DROP.JPG"})
        EXPECT_EQ(requestsOf("cphash", name), 2u) << name << ": checked before and after its body";
    EXPECT_EQ(requestsOf("cphash", "ELSEWHERE.JPG"), 1u);
}

TEST_F(CameraUploadRecoveryTest, TheEndOfBackgroundTimeDuringAHandOverQueuesNothingTwice) {
    addCameraRoll(3);
    int hold = fake->addFault(Fault{.host = Host::Upload, .kind = "cphash", .hold = true});
    auto& app = platform::Application::shared();
    app.setApplicationState(platform::ApplicationState::Background);
    switchOn();
    ASSERT_TRUE(fake->waitForHeld(2, std::chrono::seconds(30))) << describe();
    // The background time ends with two pre-checks in flight; the same files are handed
    // over again before the engine is continued.
    app.expireBackgroundTime();
    ASSERT_TRUE(runUntil([&] { return uploader->snapshot().stopping == 2; })) << describe();
    std::vector<std::shared_ptr<ProcessedAsset>> again;
    uploader->onStoreQueue([&] {
        auto rows = uploader->managedObjectContext()->fetch(platform::store::Fetch<AutoFile>());
        ASSERT_TRUE(rows);
        for (const auto& row : *rows) {
            if (row->state() != AutoFileState::posting) continue;
            auto p = std::make_shared<ProcessedAsset>();
            p->name = row->name();
            p->checksum = row->checksum();
            p->size = row->size();
            p->lastmodified = row->lastmodified();
            p->remotePath = row->remotePath();
            again.push_back(p);
        }
    });
    // The two put aside, and any pre-check started after the background time ended.
    ASSERT_GE(again.size(), 2u);
    uploader->FilesReady(again);
    fake->removeFault(hold);
    fake->release();
    app.setApplicationState(platform::ApplicationState::Active);
    uploader->Continue();
    auto s = uploader->snapshot();
    EXPECT_LE(s.queuedPosts + s.posts + s.queuedUploads + s.uploads, expected.size())
        << "one place per file: " << describe();
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();
    expectStoredOnce();
    for (const auto& p : again) {
        const auto name = std::filesystem::path(p->remotePath).filename().string();
        EXPECT_EQ(requestsOf("upload", name), 1u) << name;
        EXPECT_LE(requestsOf("cphash", name), 2u) << name;
    }
}

}  // namespace
