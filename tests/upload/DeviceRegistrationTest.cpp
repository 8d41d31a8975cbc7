// Device registration against the fake service: the account's devices and limits, the
// device check, the registration POST and the name prompt.
#include <gtest/gtest.h>

#include "client/Whitelabel.h"
#include "upload/AUSimplePreparer.h"
#include "upload/DeviceFixture.h"

using namespace kavlo;
using fakeservice::Fault;
using fakeservice::Host;

namespace {

// These tests drive AUSimplePreparer and PrepareResponse against the fake service, then check the
// outcome, the recorded requests and the alerts shown. The calls run on another thread while
// finish pumps the main loop; a call that waits for an alert would never end if the main thread
// just blocked on it. Faults are set before the call they should hit, and those without a count
// are removed after it so that later calls get normal replies. The account settings, device name
// and alert history are shared state that each test builds on from SetUp.
class DeviceRegistrationTest : public testsupport::DeviceFixture {
protected:
    // The future needs a name because finish takes it by reference, and it can be finished only
    // once because get() empties it.
    std::shared_ptr<PrepareResponse> prepare() {
        auto f = offMain([] { return AUSimplePreparer::prepare(); });
        return finish(f);
    }
    // The name is captured by value, so the background thread owns its copy.
    DeviceCheck check(const std::string& name) {
        auto f = offMain([name] { return AUSimplePreparer::checkDevice(name); });
        return finish(f);
    }
    // Failed attempts are listed too: two replies of 500 and then a success give three entries, in
    // the order they were recorded.
    std::vector<fakeservice::RecordedRequest> registrations() {
        std::vector<fakeservice::RecordedRequest> out;
        for (auto& r : fake->requests(Host::FileSystem))
            if (r.kind == "createDevice") out.push_back(r);
        return out;
    }
};

// One account setup with the outcome prepare must give. ownName is the raw name of the phone,
// before a slash is replaced or a number added.
struct OutcomeCase {
    const char* label;
    const char* ownName;
    std::vector<std::pair<std::string, std::string>> devices;  // name, type
    // A negative value means no limit, for -7 as well as -1.
    int64_t maxMobile;
    bool ok, conflict, single, upgrade;
    const char* name;  // expected deviceName ("" for none)
};

TEST_F(DeviceRegistrationTest, PrepareChoosesTheOutcomeFromTheAccountsDevicesAndLimits) {
    // Names are compared without regard to case, so "office iphone" clashes with "Office iPhone".
    // If a mobile device holds the name, the name stays and a conflict is reported; with a limit
    // of 1 that device also fills the account, so the single-device question is set. If a PC holds
    // it, a number is added instead. "Mum/Dad" first becomes "Mum-Dad", and as that and "(1)" are
    // taken, the result is "Mum-Dad (2)". A different mobile device under a limit of 1 leaves no
    // name and asks for an upgrade.
    const std::vector<OutcomeCase> cases = {
        {"mobile name taken, room",
         "Office iPhone",
         {{"office iphone", "IPHONE"}},
         2,
         false,
         true,
         false,
         false,
         "Office iPhone"},
        {"mobile name taken, no room",
         "Office iPhone",
         {{"office iphone", "IPHONE"}},
         1,
         false,
         true,
         true,
         false,
         "Office iPhone"},
        {"name taken by another kind",
         "Office iPhone",
         {{"Office iPhone", "PC"}},
         2,
         true,
         false,
         false,
         false,
         "Office iPhone (1)"},
        {"slash and numbered names",
         "Mum/Dad",
         {{"Mum-Dad", "MAC"}, {"Mum-Dad (1)", "PC"}},
         2,
         true,
         false,
         false,
         false,
         "Mum-Dad (2)"},
        {"no room", "Office iPhone", {{"Other", "ANDROID"}}, 1, false, false, false, true, ""},
        {"no limit",
         "Office iPhone",
         {{"Other", "ANDROID"}, {"Third", "IPAD"}},
         -1,
         true,
         false,
         false,
         false,
         "Office iPhone"},
        {"negative limit never reached",
         "Office iPhone",
         {{"Other", "ANDROID"}},
         -7,
         true,
         false,
         false,
         false,
         "Office iPhone"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets an account of its own, u1 to u7, so devices from an earlier case cannot
        // cause a clash. The credentials must be switched before prepare runs.
        std::string user = "u" + std::to_string(++n);
        ASSERT_TRUE(fake->addAccount(user, "pw"));
        KAccountSettings::SetUsername(user);
        KAccountSettings::SetPassword(std::string("pw"));
        for (auto& [name, type] : c.devices) ASSERT_TRUE(fake->addDevice("/" + user + "/" + name, type));
        fake->setDeviceLimits(user, 10, c.maxMobile);
        platform::Device::setName(c.ownName);

        auto r = prepare();
        // A conflict or a needed upgrade is an outcome, not an error, so this holds for every row.
        EXPECT_FALSE(r->HasError);
        EXPECT_EQ(r->conflict(), c.conflict);
        EXPECT_EQ(r->singleDeviceQuestion, c.single);
        EXPECT_EQ(r->AccountNeedsUpgrade(), c.upgrade);
        EXPECT_EQ(r->deviceName, c.name);
        // Even a free name is not enough here: allIsGood turns true only once a commit has
        // registered the device.
        EXPECT_FALSE(r->allIsGood());
        EXPECT_EQ(r->errorString(), "No error");
        // The built-in device is never one of the account's devices.
        EXPECT_EQ(r->devices.count("Kavlo"), 0u);
        EXPECT_EQ(r->devices.size(), c.devices.size());
    }
}

TEST_F(DeviceRegistrationTest, AnAccountReplyThatCannotBeReadIsAnErrorNotAnUpgrade) {
    struct Case {
        const char* label;
        Fault fault;
    };
    // Two of the replies have status 200, so the body must be checked as well as the status.
    // Reading them as an account without room would wrongly ask the user to upgrade.
    const std::vector<Case> cases = {
        {"server error", Fault{.host = Host::FileSystem, .kind = "root", .times = 1, .status = 500}},
        // Every attempt dropped: a connection that dies unanswered may be tried again.
        {"dropped", Fault{.host = Host::FileSystem, .kind = "root", .drop = true}},
        {"not an account", Fault{.host = Host::FileSystem,
                                 .kind = "root",
                                 .times = 1,
                                 .status = 200,
                                 .body = std::string("<html><body>Maintenance</body></html>")}},
        {"not XML", Fault{.host = Host::FileSystem,
                          .kind = "root",
                          .times = 1,
                          .status = 200,
                          .body = std::string("{\"devices\": []}")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int id = fake->addFault(c.fault);
        auto r = prepare();
        // The dropped case has no count and would go on failing requests in the next case if it
        // stayed.
        fake->removeFault(id);
        EXPECT_TRUE(r->HasError);
        EXPECT_FALSE(r->AccountNeedsUpgrade());
    }
}

TEST_F(DeviceRegistrationTest, OnlyANotFoundReplyMeansTheDeviceIsGone) {
    ASSERT_TRUE(fake->addDevice("/user1/My Phone", "IPHONE"));
    EXPECT_EQ(check("My Phone"), DeviceCheck::Exists);
    EXPECT_EQ(check("Gone Phone"), DeviceCheck::Gone);
    // This get() blocks the main thread without pumping its loop, so confirmDevice has to finish
    // without needing that loop. A missing device gives plain false.
    EXPECT_FALSE(offMain([] { return AUSimplePreparer::confirmDevice("Gone Phone"); }).get());

    // The device exists throughout, so both Exists and Gone would be wrong answers to these
    // replies. A 200 with an error document or with garbage counts as a failure, just like a 500
    // or a dropped connection.
    const std::vector<Fault> failures = {
        Fault{.host = Host::FileSystem, .times = 1, .status = 500},
        Fault{.host = Host::FileSystem, .times = 1, .status = 503},
        Fault{.host = Host::FileSystem, .drop = true},
        Fault{.host = Host::FileSystem, .times = 1, .status = 200, .body = std::string("<error>busy</error>")},
        Fault{.host = Host::FileSystem, .times = 1, .status = 200, .body = std::string("garbage")},
    };
    for (size_t i = 0; i < failures.size(); ++i) {
        SCOPED_TRACE(i);
        int id = fake->addFault(failures[i]);
        EXPECT_EQ(check("My Phone"), DeviceCheck::Error);
        fake->removeFault(id);
    }
    // A device path the client escapes: the name arrives as one path component.
    ASSERT_TRUE(fake->addDevice("/user1/Phone #2?", "IPHONE"));
    // Unescaped, "#" would start a fragment and cut the path to "Phone ", which names no device,
    // and the check would answer Gone.
    EXPECT_EQ(check("Phone #2?"), DeviceCheck::Exists);
}

TEST_F(DeviceRegistrationTest, CommitRegistersTheDeviceWithTheFormBody) {
    auto r = prepare();
    // The paths checked below contain this name, so the test stops here if prepare chose another.
    ASSERT_EQ(r->deviceName, "Office iPhone");
    // Capturing the shared pointer by value keeps the response alive for as long as the thread
    // uses it.
    auto f = offMain([r] { return r->commit(false); });
    EXPECT_TRUE(finish(f));
    EXPECT_TRUE(r->allIsGood());
    EXPECT_EQ(deviceType(*fake, "/user1/Office iPhone"), "IPHONE");

    auto posts = registrations();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].path, "/kfs/user1/Office iPhone");
    // Both values come from the device set up in SetUp: cid is its vendor identifier, and the type
    // follows from the Phone idiom.
    EXPECT_EQ(posts[0].body, "cid=E621E1F8-C36C-495A-93FC-0C247A3E6E5F&type=IPHONE");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(posts[0].header("Authorization"), KAccountSettings::BasicAuthHeader());
    EXPECT_EQ(posts[0].header("User-Agent"), KAccountSettings::UserAgent());
    EXPECT_EQ(posts[0].status, 201);
    // Passing false to commit allows alerts, but a success shows none.
    EXPECT_TRUE(ui::AlertCenter::shared().history().empty());
}

TEST_F(DeviceRegistrationTest, ARegistrationReplyMustNameTheDevice) {
    platform::Device::setIdiom(platform::Idiom::Pad);
    // initOk skips prepare, so the name sent is "Tablet" and not the device's own name.
    auto r = PrepareResponse::initOk("Tablet", {});
    // The status and the type are right and only the name differs, so this reply fails on the name
    // alone. It is used once, which leaves the second commit to the service's normal answer.
    fake->addFault(Fault{.kind = "createDevice",
                         .times = 1,
                         .status = 201,
                         .body = std::string("<device><name>Someone else</name><type>IPAD</type></device>")});
    auto f = offMain([r] { return r->commit(true); });
    EXPECT_FALSE(finish(f));
    EXPECT_EQ(r->errorString(), "Unable to parse response to create device request");
    EXPECT_EQ(registrations().at(0).body, "cid=E621E1F8-C36C-495A-93FC-0C247A3E6E5F&type=IPAD");
    EXPECT_TRUE(ui::AlertCenter::shared().history().empty());  // silent: no alert

    // Registering a name that already exists answers 200 with that device.
    ASSERT_TRUE(fake->addDevice("/user1/Tablet", "IPAD"));
    // The same response object can be committed again after a failure; the earlier error does not
    // stop it. A 200 counts as registered just as a 201 does.
    auto again = offMain([r] { return r->commit(true); });
    EXPECT_TRUE(finish(again));
    EXPECT_EQ(registrations().back().status, 200);
}

TEST_F(DeviceRegistrationTest, AFailedRegistrationAsksRetryOrCancel) {
    auto r = PrepareResponse::initOk("Office iPhone", {});
    // Two failures cover the first try and the first retry, so the third POST gets through.
    fake->addFault(Fault{.kind = "createDevice", .times = 2, .status = 500});
    auto f = offMain([r] { return r->commit(false); });

    auto alert = nextAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->alertTitle(), "Failed to start autoupload");
    EXPECT_EQ(alert->alertMessage(), "If the problem persists contact " + Whitelabel::ShortName() + " support");
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Cancel", "Retry"}));
    EXPECT_EQ(alert->cancelIndex(), 0);
    ui::AlertCenter::shared().answer(1);  // Retry: fails again

    // Waiting for the second entry in the history makes sure the next answer goes to the new alert
    // and not to the one just answered.
    ASSERT_TRUE(waitFor([&] { return ui::AlertCenter::shared().history().size() == 2; }));
    ui::AlertCenter::shared().answer(1);  // Retry: now registered
    EXPECT_TRUE(finish(f));
    auto posts = registrations();
    ASSERT_EQ(posts.size(), 3u);
    // A retry must send the same form again.
    EXPECT_EQ(posts[0].body, posts[2].body);

    // Without a count, this fault drops every registration until it is removed, so only Cancel can
    // end the commit.
    int dropped = fake->addFault(Fault{.kind = "createDevice", .drop = true});
    auto r2 = PrepareResponse::initOk("Second", {});
    auto f2 = offMain([r2] { return r2->commit(false); });
    ASSERT_TRUE(nextAlert());
    ui::AlertCenter::shared().answer(0);  // Cancel
    EXPECT_FALSE(finish(f2));
    fake->removeFault(dropped);
    // Cancelling must leave no device behind on the account.
    EXPECT_FALSE(fake->node("/user1/Second"));
}

TEST_F(DeviceRegistrationTest, TheNamePromptRefusesUnusableNamesAndAsksAgain) {
    // The second argument lists the names already in use; "LAPTOP" below is refused because of
    // "Laptop", whatever the case.
    auto r = PrepareResponse::initWithDeviceQuestion("Office iPhone", {"office iphone", "Laptop"});
    auto f = offMain([r] { return r->ChoseValidDeviceName(); });

    struct Step {
        std::string typed;
        std::string problem;  // the message of the next prompt
    };
    // An empty name and ".." are reported as not valid although both are under 4 characters, so
    // that rule comes before the length rule. In the last entry, byte C3 must be followed by a
    // continuation byte and "(" is not one; such broken UTF-8 gets the control character message.
    const std::vector<Step> steps = {
        {"abc", "Device name is too short. Min 4 chars"},
        {"LAPTOP", "Device name is already used"},
        {"", "Device name is not valid"},
        {"..", "Device name is not valid"},
        {"Tab\tlet", "Device name can not contain control characters"},
        {"Bad\x7F"
         "name",
         "Device name can not contain control characters"},
        {"\xC3(bad utf8", "Device name can not contain control characters"},
    };
    auto first = nextAlert();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->alertTitle(), "Choose device name");
    EXPECT_EQ(first->alertMessage(), "");
    EXPECT_TRUE(!first->alertTextFields().empty());
    EXPECT_EQ(first->buttonTitles(), (std::vector<std::string>{"Cancel", "Create"}));
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].typed);
        ui::AlertCenter::shared().answer(1, steps[i].typed);
        // The first prompt is already in the history, so the answer to step i brings entry i + 2:
        // after step 0 there are two. Only then is the visible alert the one with the new message.
        ASSERT_TRUE(waitFor([&] { return ui::AlertCenter::shared().history().size() == i + 2; }));
        EXPECT_EQ(ui::AlertCenter::shared().visible()->alertMessage(), steps[i].problem);
    }
    // A typed "/" gets the same rule as the automatic name; 4 characters are enough.
    ui::AlertCenter::shared().answer(1, "Mu/m");
    EXPECT_TRUE(finish(f));
    EXPECT_EQ(r->deviceName, "Mu-m");

    auto g = offMain([r] { return r->ChoseValidDeviceName(); });
    ASSERT_TRUE(nextAlert());
    // The text typed is ignored on Cancel, and the name chosen earlier stays.
    ui::AlertCenter::shared().answer(0, "Whatever");
    EXPECT_FALSE(finish(g));
    EXPECT_EQ(r->deviceName, "Mu-m");
}

}  // namespace
