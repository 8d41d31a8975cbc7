#pragma once
// A test with the fake service running on 127.0.0.1, the client configured for it,
// the account "user1" stored in the account settings, the runner's two mutators
// installed and a main store on a real file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "client/KAccountSettings.h"
#include "client/KftpManager.h"
#include "fakeservice/FakeService.h"
#include "files/File.h"
#include "files/KFS.h"
#include "files/MainStore.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Http.h"
#include "support/TestEnv.h"

namespace testsupport {

inline constexpr const char* kUser = "user1";
inline constexpr const char* kPassword = "secret";
inline constexpr const char* kLinksKey = "ABCDEFGH";

class ServiceFixture : public TestEnv {
protected:
    void SetUp() override {
        TestEnv::SetUp();
        platform::MainLoop::main().bindToCurrentThread();
        fake = std::make_unique<fakeservice::FakeService>();
        ASSERT_TRUE(fake->start());
        for (auto& [key, value] : fake->config()) platform::Config::set(key, value);
        platform::Config::set("LinksApiKey", kLinksKey);
        fake->setLinksApiKey(kLinksKey);
        ASSERT_TRUE(fake->addAccount(kUser, kPassword));
        kavlo::KAccountSettings::SetUsername(std::string(kUser));
        kavlo::KAccountSettings::SetPassword(std::string(kPassword));
        kavlo::KftpManager::sharedManager().setCredentials(kavlo::shellCredentialsBlock);
        kavlo::KftpManager::sharedManager().setUserAgent(kavlo::shellUserAgentBlock);
        auto opened =
            platform::store::Store::open(platform::Sandbox::documents() + "/Kavlo.sqlite", kavlo::mainStoreModel());
        ASSERT_TRUE(opened.ok());
        ctx = platform::store::Context::make(*opened, platform::store::Context::Kind::Main);
    }
    void TearDown() override {
        fake->release();
        fake->stop();
        ctx.reset();
        TestEnv::TearDown();
    }

    // Pumps the main loop until the condition holds (real-time limit).
    static bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return platform::MainLoop::main().runUntil(pred, limit);
    }

    // Before a test moves the virtual clock: the service has answered every request it does
    // not hold, and the client's transport has read those answers, so that only a request the
    // service holds can time out (on a phone a reply on its way for milliseconds never meets
    // a time-out; on a loaded machine it would, with the clock moved at once). It waits only
    // while a reply is on its way, and long enough for a starved process (a sanitizer build
    // among many at once) to read it: a reply read late would time out in virtual time.
    void quietTransport() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline && fake->activeRequests() > fake->heldCount())
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const auto waiting = [&] {
            const auto held = fake->heldRequests();
            return static_cast<int>(
                std::count_if(held.begin(), held.end(), [](const auto& h) { return !h.clientGone; }));
        };
        while (std::chrono::steady_clock::now() < deadline && platform::HttpActivity::transfers() > waiting())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    std::string url(fakeservice::Host host) const { return fake->baseUrl(host); }
    // The client's remote path of a node of the fake ("/user1/..." below "/kfs").
    std::string remote(const std::string& kfsPath) const { return fake->remotePath(kfsPath); }
    // A row of the main store for a node of the fake.
    kavlo::File::Ptr row(const std::string& kfsPath, std::int32_t kind) {
        auto f = kavlo::KFS::getOrCreateFile(remote(kfsPath), *ctx);
        f->setKindOfFile(kind);
        return f;
    }

    std::unique_ptr<fakeservice::FakeService> fake;
    std::shared_ptr<platform::store::Context> ctx;
};

}  // namespace testsupport
