#pragma once
// Camera upload end to end: a folder camera roll, the checksum queue and the camera
// uploader, against the fake service on 127.0.0.1 with the account "user1" and its
// camera-upload device "Phone". Time runs on the virtual clock, moved on while the main
// loop is pumped.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "client/KDeviceSettings.h"
#include "platform/Application.h"
#include "platform/Crypto.h"
#include "platform/Environment.h"
#include "platform/Http.h"
#include "platform/Notifications.h"
#include "platform/PhotoLibrary.h"
#include "support/ServiceFixture.h"
#include "upload/AUSimpleUploader.h"
#include "upload/AutoFile.h"
#include "upload/ChecksumQueue.h"
#include "upload/UploadQueueStats.h"

namespace testsupport {

namespace fs = std::filesystem;

inline std::string md5Hex(const std::string& bytes) {
    platform::crypto::Md5 md5;
    md5.update(bytes.data(), bytes.size());
    return md5.finishHex();
}

class CameraUploadFixture : public ServiceFixture {
protected:
    static constexpr const char* kDevice = "/user1/Phone";
    static constexpr const char* kFolder = "/user1/Phone/Camera uploads";

    void SetUp() override {
        ServiceFixture::SetUp();
        kavlo::KDeviceSettings::setAutoUploadDeviceName("Phone");
        ASSERT_TRUE(fake->addDevice(kDevice, "IPHONE"));
        roll = platform::PhotoLibrary::root();
        fs::create_directories(roll);
    }

    // Lets the stages come to rest before the process ends: no work of theirs may
    // outlive the test.
    void TearDown() override {
        fake->release();
        if (uploader) {
            auto& queue = kavlo::ChecksumQueue::sharedQueue();
            for (int i = 0; i < 3; ++i) {
                // A request on the wire ends in a reply handled on the uploader's queues.
                runUntil(
                    [&] {
                        const auto s = uploader->snapshot();
                        return s.uploads + s.posts == 0;
                    },
                    std::chrono::seconds(10));
                runUntil([&] { return !queue.running(); }, std::chrono::seconds(10));
                queue.queue().sync([] {});
                if (auto ctx = queue.GetContext()) ctx->performAndWait([] {});
                kavlo::UploadQueueStats::sharedStats().drainStageCalls();
                uploader->onStoreQueue([] {});
            }
        }
        ServiceFixture::TearDown();
    }

    // A file of the camera roll with content of its own; answers its bytes.
    std::string addAsset(const std::string& name, std::size_t size) {
        std::string bytes(size, '\0');
        std::uint32_t x = static_cast<std::uint32_t>(std::hash<std::string>{}(name));
        for (auto& c : bytes) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        EXPECT_TRUE(writeFile(roll + "/" + name, bytes));
        fs::last_write_time(roll + "/" + name,
                            fs::file_time_type::clock::now() - std::chrono::hours(100) + std::chrono::minutes(++count));
        expected[name] = md5Hex(bytes);
        return bytes;
    }

    // Photos (50 unless said) and 2 videos.
    void addCameraRoll(int photos = 50) {
        for (int i = 0; i < photos; ++i)
            addAsset(fmt::format("IMG_{:04}.JPG", i), 2000 + 97 * static_cast<std::size_t>(i));
        addAsset("MOV_0001.MOV", 700 * 1000);
        addAsset("MOV_0002.MOV", 1200 * 1000);
    }

    // Switches camera upload on as the user does: the device check, then both stages.
    void switchOn() {
        uploader = kavlo::AUSimpleUploader::sharedUploader();
        kavlo::KDeviceSettings::SetAutoUpload(true);
    }

    // Pumps the main loop, moving the virtual clock on, until the condition holds.
    bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return waitFor(
            [&] {
                clock->advance(std::chrono::milliseconds(50));
                return pred();
            },
            limit);
    }

    // Every file of the roll is stored on the service with its content.
    bool allStored() const {
        for (const auto& [name, md5] : expected) {
            auto n = fake->node(std::string(kFolder) + "/" + name);
            if (!n || !n->current() || n->current()->md5 != md5) return false;
        }
        return true;
    }

    // The uploader has nothing left: no request, no waiting file, no row.
    bool uploaderIdle() {
        auto s = uploader->snapshot();
        std::int64_t rows = -1;
        uploader->onStoreQueue([&] {
            auto r = uploader->managedObjectContext()->count(platform::store::FetchRequest(kavlo::AutoFile::entity()));
            rows = r ? static_cast<std::int64_t>(*r) : -1;
        });
        return s.posts + s.uploads + s.queuedPosts + s.queuedUploads + s.delayed + s.held == 0 && rows == 0 &&
               !kavlo::ChecksumQueue::sharedQueue().running();
    }

    bool finished() { return allStored() && uploaderIdle(); }

    // What the uploader holds, for a failure message.
    std::string describe() {
        auto s = uploader->snapshot();
        std::string out = fmt::format("posts {} uploads {} queued {}/{} stopping {} delayed {} held {} checksum {};",
                                      s.posts, s.uploads, s.queuedPosts, s.queuedUploads, s.stopping, s.delayed, s.held,
                                      kavlo::ChecksumQueue::sharedQueue().running() ? "running" : "idle");
        uploader->onStoreQueue([&] {
            auto rows = uploader->managedObjectContext()->fetch(platform::store::Fetch<kavlo::AutoFile>());
            if (rows)
                for (const auto& r : *rows) out += fmt::format(" {}={}", r->name(), r->state());
        });
        for (const auto& [name, md5] : expected) {
            auto n = fake->node(std::string(kFolder) + "/" + name);
            if (!n || !n->current() || n->current()->md5 != md5) out += " missing:" + name;
        }
        return out;
    }

    // Uploads with a body that the service answered, per file name.
    std::map<std::string, int> uploadsByName() const {
        std::map<std::string, int> n;
        for (const auto& r : fake->requests(fakeservice::Host::Upload))
            if (r.kind == "upload") ++n[fs::path(r.path).filename().string()];
        return n;
    }

    // The service received no upload body of content it had confirmed before (by a
    // pre-check answered COMPLETED or a stored upload); the message names what was sent.
    void expectNoBodyAfterConfirmation() const {
        std::string sent;
        for (const auto& r : fake->requests(fakeservice::Host::Upload))
            if (r.afterConfirmation) sent += " " + fs::path(r.path).filename().string() + "#" + std::to_string(r.seq);
        EXPECT_TRUE(fake->bodiesAfterConfirmation().empty()) << "sent again after confirmation:" << sent;
    }

    // Each file has exactly one revision on the service.
    void expectStoredOnce() const {
        for (const auto& [name, md5] : expected) {
            auto n = fake->node(std::string(kFolder) + "/" + name);
            ASSERT_TRUE(n.has_value()) << name;
            EXPECT_EQ(n->revisions.size(), 1u) << name;
            ASSERT_TRUE(n->current() != nullptr) << name;
            EXPECT_EQ(n->current()->md5, md5) << name;
            EXPECT_EQ(n->current()->state, "COMPLETED") << name;
        }
    }

    // Every photo camera upload holds and has not finished has something that brings its
    // next event (a request on its way, a queue that will run, a check or timer that is
    // scheduled); a failure names each photo that has nothing. For a step that has settled:
    // the service has answered what it does not hold and the client has read and handed
    // over those answers.
    void expectNothingStranded() {
        quietTransport();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline &&
               platform::HttpActivity::inFlight() > platform::HttpActivity::transfers())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::string named;
        for (const auto& photo : uploader->strandedPhotos()) named += "\n  " + photo;
        EXPECT_TRUE(named.empty()) << "photos that nothing brings on:" << named << "\n" << describe();
    }

    bool uploadCacheEmpty() const {
        const std::string dir = kavlo::AutoFile::basepath();
        std::error_code ec;
        return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
    }

    std::string roll;
    int count = 0;
    std::map<std::string, std::string> expected;  // file name -> MD5
    std::shared_ptr<kavlo::AUSimpleUploader> uploader;
};

}  // namespace testsupport
