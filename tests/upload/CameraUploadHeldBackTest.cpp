// Camera upload when some photos cannot go: photos the service refuses for good, a long
// outage, a full disk, a read-only store folder, an unreadable photo and storage turned
// read-only during a pass. The rest of the roll is never held back, and what waits goes
// on by itself once it can: at each settled step every photo waiting has something that
// brings it on.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>

#include "CameraUploadFixture.h"
#include "platform/Device.h"
#include "platform/Files.h"
#include "platform/ui/Alerts.h"
#include "upload/StoreWrites.h"
#include "viewcontrollers/UploadQueueProgressView.h"

using namespace kavlo;
using fakeservice::Host;

namespace {

namespace fs = std::filesystem;

class CameraUploadHeldBackTest : public testsupport::CameraUploadFixture {
protected:
    void SetUp() override {
        // Folder and file modes bind this process too, even when it runs as root: the
        // threads made from here on inherit the narrower rights.
        withoutFileModeOverride();
        CameraUploadFixture::SetUp();
        statusToken = platform::NotificationCenter::defaultCenter().addObserver(
            kAutoUploadQueueChanged, [this](const platform::Notification& n) {
                std::lock_guard lock(statusMu);
                status = AutoUploadStatusInfo::fromUserInfo(n.userInfo);
            });
    }
    void TearDown() override {
        std::error_code ec;
        for (const auto& path : madeReadOnly) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        platform::files::setFreeSpaceOverride(std::nullopt);
        platform::Device::clearBattery();
        fake->setOutage(false);
        CameraUploadFixture::TearDown();
        statusToken.reset();
    }

    static void withoutFileModeOverride() {
        if (::geteuid() != 0) return;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        const unsigned mask = ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        data[0].effective &= mask;
        data[0].permitted &= mask;
        data[0].inheritable &= mask;
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    }

    // Every write to the store file's tables fails (on), or works again (off), while the
    // stages keep it open: what a store folder turned read-only does to them.
    static void refuseWrites(const std::string& path, bool on) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        std::vector<std::string> tables;
        sqlite3_exec(
            db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
            [](void* out, int, char** values, char**) {
                static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
                return 0;
            },
            &tables, nullptr);
        for (const auto& table : tables)
            for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
                const std::string name = fmt::format("\"refuse_{}_{}\"", table, op);
                const std::string sql = on ? fmt::format(
                                                 "CREATE TRIGGER {} BEFORE {} ON \"{}\" BEGIN SELECT RAISE(ABORT, "
                                                 "'attempt to write a readonly database'); END",
                                                 name, op, table)
                                           : fmt::format("DROP TRIGGER IF EXISTS {}", name);
                EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
            }
        sqlite3_close(db);
    }

    void makeReadOnly(const std::string& path, fs::perms perms) {
        fs::permissions(path, perms);
        madeReadOnly.push_back(path);
    }

    // Moves virtual time on by `span` while the stages work, `step` at a time (a long
    // wait on timers needs no finer steps).
    void pass(std::chrono::seconds span, std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
        const auto end = clock->monotonic() + span;
        waitFor(
            [&] {
                clock->advance(step);
                return clock->monotonic() >= end;
            },
            std::chrono::seconds(90));
    }
    // Pumps until the condition holds (real-time limit). The clock moves on 50 ms at each
    // look that finds a reply of the service since the last one, or no request of the
    // uploader on its way and no copy being made: virtual time follows the work done and
    // the waits for timers, not how fast a loaded machine does that work.
    bool runWithTheWork(const std::function<bool()>& pred, std::chrono::seconds limit) {
        std::size_t answered = fake->requestCount();
        return waitFor(
            [&] {
                const std::size_t now = fake->requestCount();
                const auto s = uploader->snapshot();
                if (now != answered || (s.posts + s.uploads == 0 && !ChecksumQueue::sharedQueue().running())) {
                    answered = now;
                    clock->advance(std::chrono::milliseconds(50));
                }
                return pred();
            },
            limit);
    }
    double secondsSince(platform::MonoTime t) const {
        return std::chrono::duration<double>(clock->monotonic() - t).count();
    }

    std::size_t requestsOf(const std::string& kind, const std::string& name) const {
        std::size_t n = 0;
        for (const auto& r : fake->requests(Host::Upload))
            n += r.kind == kind && fs::path(r.path).filename().string() == name;
        return n;
    }
    bool stored(const std::string& name) const {
        auto n = fake->node(std::string(kFolder) + "/" + name);
        return n && n->current() && n->current()->md5 == expected.at(name);
    }
    AutoUploadStatusInfo lastStatus() {
        std::lock_guard lock(statusMu);
        return status;
    }

    // The "Camera upload is paused" alerts shown since the history held `before` alerts;
    // each says what is wrong in words a person can act on.
    std::size_t pausedAlerts(std::size_t before) {
        std::size_t n = 0;
        auto history = ui::AlertCenter::shared().history();
        for (std::size_t i = before; i < history.size(); ++i) {
            EXPECT_NE(history[i]->alertTitle(), "Save context crash");
            if (history[i]->alertTitle() != "Camera upload is paused") continue;
            ++n;
            EXPECT_EQ(history[i]->alertMessage(),
                      "The device's storage cannot be written. Camera upload goes on by itself as soon as it can.");
        }
        return n;
    }

    // The strip's text for the last status, as the camera-upload screen shows it.
    std::string stripText() {
        if (!strip) strip = UploadQueueProgressView::initWithFrame(ui::Rect(0, 0, 320, 60), true);
        auto s = lastStatus();
        clock->advance(std::chrono::seconds(1));  // past the uploading text's refresh interval
        strip->setRefusedCount(static_cast<std::int64_t>(UploadQueueStats::sharedStats().refusedFiles().size()));
        strip->update(s.remaining, s.remainingbytes, s.total, s.totalbytes, 0, 0, s.checking, s.accountfull,
                      s.accountlocked, s.enabled, s.starting, s.nowifi, s.freespaceproblem, s.nonetworkconnection);
        return strip->remainingText()->text();
    }

    std::shared_ptr<UploadQueueProgressView> strip;
    std::vector<std::string> madeReadOnly;
    std::mutex statusMu;
    AutoUploadStatusInfo status;
    platform::NotificationCenter::Token statusToken;
};

// Five photos whose every upload the service refuses, among 150 it takes: the 150 are
// pre-checked and stored while the five go on at their back-off.
TEST_F(CameraUploadHeldBackTest, PhotosTheServiceRefusesForGoodNeverHoldBackTheRest) {
    std::set<std::string> refusedNames, refusedMd5s;
    for (int i = 0; i < 155; ++i) {
        const std::string name = fmt::format("IMG_{:04}.JPG", i);
        addAsset(name, 1500 + 13 * static_cast<std::size_t>(i));
        if (i % 31 == 3) {
            refusedNames.insert(name);
            refusedMd5s.insert(expected[name]);
        }
    }
    ASSERT_EQ(refusedNames.size(), 5u);
    fake->refuseContent(refusedMd5s);
    const auto start = clock->monotonic();
    switchOn();
    auto othersStored = [&] {
        for (const auto& [name, md5] : expected)
            if (!refusedNames.count(name) && !stored(name)) return false;
        return true;
    };
    // Stored before the refused ones are first parked (2 s doubling to 64 s, six tries:
    // some 126 s), and without a Continue.
    ASSERT_TRUE(runWithTheWork(othersStored, std::chrono::seconds(110))) << describe();
    EXPECT_LT(secondsSince(start), 130.0) << "the refused photos held the roll back";
    for (const auto& name : refusedNames) {
        EXPECT_FALSE(stored(name)) << name;
        EXPECT_GE(requestsOf("upload", name), 1u) << name;
    }
    // The refused ones go on at their back-off: a few tries a minute, never a flood.
    pass(std::chrono::seconds(300), std::chrono::milliseconds(250));
    for (const auto& name : refusedNames) {
        const auto tries = requestsOf("upload", name);
        EXPECT_GE(tries, 3u) << name;
        EXPECT_LE(tries, 12u) << name;
    }
    // Counted as waiting: the strip never says the roll is up to date, nor that they are
    // on their way; the screen names each with the service's reason. Read between their
    // tries: none on its way or waiting to go, and no timer due before the strip has been
    // read (reading moves the clock on a second), so none can start meanwhile.
    auto betweenTries = [&] {
        const auto s = uploader->snapshot();
        const auto due = platform::MainLoop::main().nextOneShotDue();
        return lastStatus().remaining == 5 && s.posts + s.uploads + s.queuedPosts + s.queuedUploads == 0 &&
               (!due || *due > clock->monotonic() + std::chrono::seconds(1));
    };
    ASSERT_TRUE(runUntil(betweenTries, std::chrono::seconds(30))) << describe();
    EXPECT_EQ(stripText(), "5 files waiting to retry");
    auto refused = UploadQueueStats::sharedStats().refusedFiles();
    std::set<std::string> named;
    for (const auto& f : refused) {
        named.insert(f.name);
        EXPECT_EQ(f.reason, "Content refused") << f.name;
    }
    EXPECT_EQ(named, refusedNames);
    expectNoBodyAfterConfirmation();
    expectNothingStranded();
    // Taken at last, they are stored too.
    fake->refuseContent({});
    ASSERT_TRUE(runUntil([&] { return finished(); }, std::chrono::seconds(60))) << describe();
    expectStoredOnce();
    EXPECT_TRUE(UploadQueueStats::sharedStats().refusedFiles().empty());
}

// Ten minutes during which the service refuses every connection: every file in flight is
// parked, and the first reply to the uploader's probe releases them all at once.
TEST_F(CameraUploadHeldBackTest, AfterALongOutageTheFirstReplyReleasesTheParkedFiles) {
    for (int i = 0; i < 12; ++i) addAsset(fmt::format("IMG_{:04}.JPG", i), 2000 + 97 * static_cast<std::size_t>(i));
    // The outage begins while the first pre-checks are on their way.
    const int hold = fake->addFault(fakeservice::Fault{.host = Host::Upload, .kind = "cphash", .hold = true});
    switchOn();
    ASSERT_TRUE(fake->waitForHeld(1, std::chrono::seconds(30))) << describe();
    // No request is held from here on; the outage lets the held ones go.
    fake->removeFault(hold);
    ASSERT_TRUE(fake->setOutage(true));
    pass(std::chrono::seconds(600), std::chrono::seconds(2));
    EXPECT_FALSE(allStored());
    EXPECT_GE(uploader->snapshot().held, 1u) << describe();
    expectNothingStranded();
    // The network monitor sees nothing wrong; the strip still says what the files wait for.
    EXPECT_TRUE(lastStatus().nonetworkconnection);
    EXPECT_EQ(stripText(), fmt::format("{} files waiting for network", lastStatus().remaining));
    const auto before = fake->requestCount();
    ASSERT_TRUE(fake->setOutage(false));
    const auto back = clock->monotonic();
    // Nobody calls Continue and the network never changed.
    ASSERT_TRUE(runUntil([&] { return finished(); }, std::chrono::seconds(90))) << describe();
    EXPECT_LT(secondsSince(back), AUSimpleUploader::kLongestRetryDelay + 30) << "parked files waited for a timer";
    EXPECT_LT(fake->requestCount() - before, 80u);
    expectStoredOnce();
    expectNoBodyAfterConfirmation();
    // The status that counts the last file comes after the one that ends the checking.
    ASSERT_TRUE(runUntil([&] { return !lastStatus().checking && lastStatus().remaining == 0; })) << describe();
    EXPECT_FALSE(lastStatus().nonetworkconnection);
    EXPECT_EQ(stripText(), "Up to date!");
}

// Short of room, the copies stop with the free-space problem shown; once room is back the
// queue goes on by itself and the problem is no longer shown.
TEST_F(CameraUploadHeldBackTest, AFullDiskWaitsForRoomAndGoesOnByItself) {
    addCameraRoll(6);
    platform::files::setFreeSpaceOverride(10 * 1000 * 1000);
    switchOn();
    ASSERT_TRUE(runUntil([&] { return lastStatus().freespaceproblem; })) << describe();
    pass(std::chrono::seconds(60));
    EXPECT_EQ(fake->requests(Host::Upload).size(), 0u);
    EXPECT_TRUE(lastStatus().freespaceproblem);
    expectNothingStranded();
    platform::files::setFreeSpaceOverride(std::nullopt);
    const auto back = clock->monotonic();
    ASSERT_TRUE(runUntil([&] { return finished(); }, std::chrono::seconds(90))) << describe();
    EXPECT_LT(secondsSince(back), ChecksumQueue::kSpaceRecheck + 30);
    ASSERT_TRUE(runUntil([&] {
        auto s = lastStatus();
        return !s.freespaceproblem && s.remaining == 0 && !s.checking;
    })) << "the strip shows the real state";
    expectStoredOnce();
}

// Unplugged at 5 % the roll waits and the strip's status says why, not that it uploads;
// put on the charger, camera upload goes on at once, with nothing else done.
TEST_F(CameraUploadHeldBackTest, ALowBatteryHoldsCameraUploadAndTheChargerResumesItAtOnce) {
    addCameraRoll(6);
    platform::Device::setBattery(platform::BatteryState::Unplugged, 0.05f);
    switchOn();
    ASSERT_TRUE(runUntil([&] {
        auto s = lastStatus();
        return s.batterylow && s.remaining == static_cast<std::int64_t>(expected.size());
    })) << describe();
    pass(std::chrono::seconds(60));
    EXPECT_EQ(fake->requests(Host::Upload).size(), 0u);
    EXPECT_TRUE(lastStatus().batterylow);
    expectNothingStranded();

    platform::Device::setBattery(platform::BatteryState::Charging, 0.8f);
    const auto back = clock->monotonic();
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();
    EXPECT_LT(secondsSince(back), 20.0) << "it waited for something else";
    ASSERT_TRUE(runUntil([&] {
        auto s = lastStatus();
        return !s.batterylow && s.remaining == 0 && !s.checking;
    })) << "the strip shows the real state";
    expectStoredOnce();
}

// A photo that cannot be read stays counted as waiting (the rest of the roll goes) and is
// tried again at the next check, which its skip schedules: readable again, it goes on
// with nobody asking.
TEST_F(CameraUploadHeldBackTest, AnUnreadablePhotoWaitsCountedAndIsTriedAgainAtTheNextCheck) {
    addCameraRoll(6);
    makeReadOnly(roll + "/IMG_0002.JPG", fs::perms::none);
    switchOn();
    ASSERT_TRUE(runUntil([&] {
        for (const auto& [name, md5] : expected)
            if (name != "IMG_0002.JPG" && !stored(name)) return false;
        return lastStatus().remaining == 1;
    })) << describe();
    pass(std::chrono::seconds(30));
    EXPECT_FALSE(stored("IMG_0002.JPG"));
    EXPECT_EQ(lastStatus().remaining, 1) << "counted as waiting";
    EXPECT_EQ(lastStatus().total, static_cast<std::int64_t>(expected.size()));
    expectNothingStranded();
    fs::permissions(roll + "/IMG_0002.JPG", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();
    expectStoredOnce();
}

// Holds the checksum queue's thread while it lives: a check asked for meanwhile counts as
// running and starts only once the gate opens (as one reading a large roll would).
class ChecksumQueueGate {
public:
    explicit ChecksumQueueGate(ChecksumQueue& queue) {
        queue.queue().async([open = open_] { open->wait(); });
    }
    ~ChecksumQueueGate() { open_->signal(); }
    ChecksumQueueGate(const ChecksumQueueGate&) = delete;
    ChecksumQueueGate& operator=(const ChecksumQueueGate&) = delete;

private:
    std::shared_ptr<platform::Semaphore> open_ = std::make_shared<platform::Semaphore>();
};

// The app's storage turns read-only in the middle of a checksum pass (the copies into the
// upload cache fail, as after a read-only remount; the stores have their retry of their
// own, above): the photos not yet copied are skipped while the uploader goes on with the
// others. Its last reply comes while the checksum queue runs a check, or while the queue
// is idle and the storage still read-only. Writable again, camera upload goes on by
// itself with every photo it skipped, and each reaches the service once.
class StorageUnwritableTest : public CameraUploadHeldBackTest, public ::testing::WithParamInterface<bool> {
protected:
    // Rows of the checksum queue waiting for their copy (skipped ones only, if asked).
    std::size_t waitingForCopy(bool skippedOnly) {
        std::size_t n = 0;
        for (const auto& w : ChecksumQueue::sharedQueue().outlook().waiting) n += !skippedOnly || w.skipped;
        return n;
    }
};

TEST_P(StorageUnwritableTest, CameraUploadGoesOnWithEveryPhotoItSkippedOnceStorageIsWritable) {
    const bool queueRunsAtTheLastReply = GetParam();
    auto& queue = ChecksumQueue::sharedQueue();
    for (int i = 0; i < 12; ++i) addAsset(fmt::format("IMG_{:04}.JPG", i), 2000 + 97 * static_cast<std::size_t>(i));
    // The pre-checks wait at the service: the pass copies photos until the uploader has
    // enough waiting, and stops with the rest not copied.
    const int preChecks = fake->addFault(fakeservice::Fault{.host = Host::Upload, .kind = "cphash", .hold = true});
    switchOn();
    ASSERT_TRUE(fake->waitForHeld(2, std::chrono::seconds(30))) << describe();
    ASSERT_TRUE(waitFor([&] { return queue.aborted() && !queue.running(); })) << describe();
    const std::size_t notCopied = waitingForCopy(false);
    ASSERT_GT(notCopied, 0u);
    const std::size_t copied = expected.size() - notCopied;
    expectNothingStranded();

    // The storage turns read-only. The pre-checks are answered; the uploads wait at the
    // service.
    makeReadOnly(AutoFile::basepath(), fs::perms::owner_read | fs::perms::owner_exec);
    const int uploads = fake->addFault(fakeservice::Fault{.host = Host::Upload, .kind = "upload", .hold = true});
    fake->removeFault(preChecks);
    fake->release();
    ASSERT_TRUE(waitFor([&] {
        const auto s = uploader->snapshot();
        return fake->heldCount() == 1 && s.posts + s.queuedPosts == 0 && s.uploads == 1 &&
               s.queuedUploads + 1 == copied;
    })) << describe();
    // A check (the photo library changed) makes a pass: the photos it tries are skipped,
    // their copies refused, until the uploader's backlog stops it.
    queue.assetsChanged();
    ASSERT_TRUE(waitFor([&] { return !queue.running() && waitingForCopy(true) > 0; })) << describe();
    EXPECT_EQ(waitingForCopy(false), notCopied);
    expectNothingStranded();

    // The uploader's last reply.
    std::optional<ChecksumQueueGate> gate;
    if (queueRunsAtTheLastReply) {
        gate.emplace(queue);
        queue.assetsChanged();
    }
    fake->removeFault(uploads);
    fake->release();
    ASSERT_TRUE(waitFor([&] {
        const auto s = uploader->snapshot();
        return s.posts + s.uploads + s.queuedPosts + s.queuedUploads + s.delayed + s.held == 0;
    })) << describe();
    std::size_t storedSoFar = 0;
    for (const auto& [name, md5] : expected) storedSoFar += stored(name);
    EXPECT_EQ(storedSoFar, copied) << describe();
    if (gate) {
        EXPECT_TRUE(queue.running()) << "the last reply came while the checksum queue ran";
        gate.reset();
    }
    ASSERT_TRUE(waitFor([&] { return !queue.running(); })) << describe();
    expectNothingStranded();

    // Writable again: nobody asks, and camera upload goes on with every photo it skipped.
    fs::permissions(AutoFile::basepath(), fs::perms::owner_all);
    const auto back = clock->monotonic();
    ASSERT_TRUE(runWithTheWork([&] { return finished(); }, std::chrono::seconds(90))) << describe();
    EXPECT_LT(secondsSince(back), 30.0) << "waited for something else";
    expectStoredOnce();
    const auto sent = uploadsByName();
    EXPECT_EQ(sent.size(), expected.size());
    for (const auto& [name, n] : sent) EXPECT_EQ(n, 1) << name;
    expectNoBodyAfterConfirmation();
    EXPECT_TRUE(uploadCacheEmpty());
}

INSTANTIATE_TEST_SUITE_P(LastReply, StorageUnwritableTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WhileTheChecksumQueueRuns" : "WhileTheQueueIsIdle";
                         });

// The store folder turns read-only after sign-in: both camera-upload stores stay open but
// every write is refused. The failure is told once in plain words and on the strip, the
// loop stops and tries again after a back-off (the folder itself can be written, so a
// write check cannot tell), and no photo costs more than a few requests; writable
// again, everything is stored.
TEST_F(CameraUploadHeldBackTest, AStoreThatCannotBeWrittenStopsTheLoopInsteadOfFlooding) {
    addCameraRoll(2);
    switchOn();
    ASSERT_TRUE(runUntil([&] { return finished(); })) << describe();
    const auto requestsBefore = fake->requests(Host::Upload).size();
    const std::size_t alertsBefore = ui::AlertCenter::shared().history().size();
    const std::vector<std::string> stores = {ChecksumQueue::sharedQueue().persistentStorePath(),
                                             uploader->persistentStorePath()};
    for (const auto& path : stores) refuseWrites(path, true);
    std::vector<std::string> added;
    for (int i = 0; i < 7; ++i) {
        added.push_back(fmt::format("NEW_{}.JPG", i));
        addAsset(added.back(), 3000 + 11 * static_cast<std::size_t>(i));
    }
    ChecksumQueue::sharedQueue().assetsChanged();
    pass(std::chrono::seconds(120));
    for (const auto& name : added) EXPECT_LE(requestsOf("cphash", name), 3u) << name;
    EXPECT_LE(fake->requests(Host::Upload).size() - requestsBefore, 7u * 4) << "a flood of requests";
    EXPECT_EQ(fake->requests(Host::Upload).size(), requestsBefore) << "sent while its outcome could not be kept";
    EXPECT_EQ(pausedAlerts(alertsBefore), 1u);
    EXPECT_EQ(stripText(), kStoreUnwritableText);
    expectNothingStranded();
    // Writable again: the next try goes on by itself.
    for (const auto& path : stores) refuseWrites(path, false);
    ASSERT_TRUE(runUntil([&] { return finished(); }, std::chrono::seconds(90))) << describe();
    expectStoredOnce();
}

// The Documents folder, where both camera-upload stores live, is read-only: from the
// start, or turned so while camera upload runs (the open stores' writes refused too). One alert says so in words a
// person can act on, the strip says camera upload is paused, nothing is sent while it lasts, and within a few seconds
// of the folder becoming writable again camera upload goes on without anyone doing anything.
TEST_F(CameraUploadHeldBackTest, AReadOnlyDocumentsFolderIsSaidPlainlyAndResumedWithinSecondsOfWritable) {
    struct Case {
        const char* name;
        bool fromTheStart;
    };
    for (const Case c : {Case{"read-only from the start", true}, Case{"turned read-only while running", false}}) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> stores = {ChecksumQueue::sharedQueue().persistentStorePath(),
                                                 uploader->persistentStorePath()};
        const std::size_t alertsBefore = ui::AlertCenter::shared().history().size();
        if (c.fromTheStart) {
            addCameraRoll(5);
            makeReadOnly(platform::Sandbox::documents(), fs::perms::owner_read | fs::perms::owner_exec);
            switchOn();
        } else {
            for (const auto& path : stores) refuseWrites(path, true);
            makeReadOnly(platform::Sandbox::documents(), fs::perms::owner_read | fs::perms::owner_exec);
            for (int i = 0; i < 4; ++i) addAsset(fmt::format("LATE_{}.JPG", i), 2500 + 7 * static_cast<std::size_t>(i));
            ChecksumQueue::sharedQueue().assetsChanged();
        }
        const auto requestsBefore = fake->requests(Host::Upload).size();
        pass(std::chrono::seconds(120));
        // What those two minutes started is said, however slowly it ran.
        EXPECT_TRUE(waitFor([&] { return pausedAlerts(alertsBefore) > 0; }, std::chrono::seconds(30)));
        EXPECT_EQ(fake->requests(Host::Upload).size(), requestsBefore) << describe();
        EXPECT_EQ(pausedAlerts(alertsBefore), 1u);
        EXPECT_EQ(stripText(), kStoreUnwritableText);
        expectNothingStranded();
        fs::permissions(platform::Sandbox::documents(), fs::perms::owner_all);
        if (!c.fromTheStart)
            for (const auto& path : stores) refuseWrites(path, false);
        // Within seconds of the client's clock: it is moved on 5 s, then stands while what
        // those seconds started is waited for, however slowly a loaded machine runs it.
        pass(std::chrono::seconds(5));
        ASSERT_TRUE(
            waitFor([&] { return fake->requests(Host::Upload).size() > requestsBefore; }, std::chrono::seconds(60)))
            << "waited for a back-off: " << describe();
        ASSERT_TRUE(runUntil([&] { return finished(); }, std::chrono::seconds(90))) << describe();
        expectStoredOnce();
        ASSERT_TRUE(runUntil([&] { return !lastStatus().checking && lastStatus().remaining == 0; }));
        EXPECT_EQ(stripText(), "Up to date!");
    }
}

}  // namespace
