#pragma once
// A test with the fake service running on 127.0.0.1, the client configured for it,
// and the account "user1" stored in the account settings.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "client/KAccountSettings.h"
#include "fakeservice/FakeService.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "support/TestEnv.h"

namespace posttest {

inline constexpr const char* kUser = "user1";
inline constexpr const char* kPassword = "secret";
inline constexpr const char* kLinksKey = "ABCDEFGH";

class ServiceFixture : public testsupport::TestEnv {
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
    }
    void TearDown() override {
        fake->stop();
        TestEnv::TearDown();
    }

    // Pumps the main loop until the condition holds (real-time limit).
    static bool waitFor(const std::function<bool()>& pred,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return platform::MainLoop::main().runUntil(pred, limit);
    }

    std::string url(fakeservice::Host host) const { return fake->baseUrl(host); }

    std::unique_ptr<fakeservice::FakeService> fake;
};

}  // namespace posttest
