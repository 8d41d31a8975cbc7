// The fake service's device registration and the limits its account root reports.
#include <gtest/gtest.h>

#include "fakeservice/FakeService.h"
#include "fakeservice/Fetch.h"

using namespace fakeservice;

namespace {

// Registers a device by posting a form to the path the device will have. The body is sent as
// given, so a caller can leave out a field such as cid.
fetchtest::Response registerDevice(FakeService& svc, const std::string& name, const std::string& body) {
    fetchtest::Request r;
    r.method = "POST";
    r.url = svc.baseUrl(Host::FileSystem) + "/kfs/user1/" + name;
    r.user = "user1";
    r.password = "secret";
    r.body = body;
    r.headers = {"Content-Type: application/x-www-form-urlencoded"};
    return fetchtest::fetch(r);
}

TEST(FakeServiceDevices, RegistrationFollowsTheAccountsLimits) {
    FakeService svc;
    ASSERT_TRUE(svc.addAccount("user1", "secret"));
    ASSERT_TRUE(svc.addDevice("/user1/Laptop", "PC"));
    // At most three devices, one of them mobile. Laptop already takes one place, so Phone makes
    // two, Desktop three, and Server is refused.
    svc.setDeviceLimits("user1", 3, 1);
    ASSERT_TRUE(svc.start());

    fetchtest::Request root;
    root.url = svc.baseUrl(Host::FileSystem) + "/kfs/user1";
    root.user = "user1";
    root.password = "secret";
    auto account = fetchtest::fetch(root);
    EXPECT_NE(account.body.find("<max-devices>3</max-devices><max-mobile-devices>1</max-mobile-devices>"),
              std::string::npos);

    struct Step {
        const char* name;
        const char* body;
        long status;
    };
    // The order matters, as each step builds on the devices left by those before it. The refused
    // Tablet and the Desktop without a cid must use up no place, or the later Desktop would not
    // get the third.
    const std::vector<Step> steps = {
        {"Phone", "cid=ABC&type=IPHONE", 201},  // the one mobile device allowed
        {"Phone", "cid=ABC&type=IPHONE", 200},  // registering it again answers it as it is
        {"Tablet", "cid=DEF&type=IPAD", 403},   // past the mobile limit
        {"Desktop", "type=PC", 400},            // no cid
        {"Desktop", "cid=GHI&type=PC", 201},    // the third device
        {"Server", "cid=JKL&type=PC", 403},     // past the device limit
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        auto r = registerDevice(svc, s.name, s.body);
        EXPECT_EQ(r.status, s.status);
        // Both the new registration (201) and the repeated one (200) answer with the device
        // itself; refusals are checked by status alone.
        if (s.status < 300) {
            EXPECT_NE(r.body.find(std::string("<name>") + s.name + "</name>"), std::string::npos);
        }
    }
    EXPECT_EQ(svc.node("/user1/Phone")->deviceType, "IPHONE");
    // A refused registration leaves no node behind.
    EXPECT_FALSE(svc.node("/user1/Tablet"));
    EXPECT_EQ(svc.requests().back().kind, "createDevice");
}

}  // namespace
