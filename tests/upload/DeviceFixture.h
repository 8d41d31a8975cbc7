#pragma once
// Device registration runs on a background thread and waits there for the fake service
// and for alerts answered on the main loop; these helpers run it off the main thread
// while the test pumps the main loop and answers the alerts.
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "platform/Device.h"
#include "platform/ui/Alerts.h"
#include "support/ServiceFixture.h"

namespace testsupport {

class DeviceFixture : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ui::AlertCenter::shared().clear();
        platform::Device::setName("Office iPhone");
        platform::Device::setIdiom(platform::Idiom::Phone);
        platform::Device::setIdentifierForVendor("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    }
    void TearDown() override {
        // Let any thread still waiting for an alert finish before the service stops.
        while (ui::AlertCenter::shared().answer(0)) {
        }
        ServiceFixture::TearDown();
    }

    template <class F>
    static auto offMain(F f) {
        return std::async(std::launch::async, std::move(f));
    }
    template <class T>
    static bool ready(const std::future<T>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Pumps the main loop until the background work ends; answers its result.
    template <class T>
    static T finish(std::future<T>& f) {
        EXPECT_TRUE(waitFor([&] { return ready(f); }));
        return f.get();
    }
    // Pumps the main loop until an alert waits; answers it (a copy), or none.
    static ui::AlertPtr nextAlert() {
        if (!waitFor([] { return (ui::AlertCenter::shared().visible() != nullptr); })) return nullptr;
        return ui::AlertCenter::shared().visible();
    }
    static std::string deviceType(fakeservice::FakeService& f, const std::string& kfsPath) {
        auto n = f.node(kfsPath);
        return n ? n->deviceType : std::string();
    }
};

}  // namespace testsupport
