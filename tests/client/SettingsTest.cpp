/*
 * Drives the account and device settings through their public setters and getters, then checks the
 * results in the getters, the user defaults beneath them, the log and the number of writes. A
 * setting passes from a setter into the one shared store and from there into the defaults file.
 * Because that store and several hooks are global, the fixture resets them around each test.
 * Persistence is checked by a simulated restart, which makes the next access read everything from
 * disk again. The last part feeds account replies to the parser and needs no stored settings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "client/KSettings.h"
#include "platform/Crypto.h"
#include "platform/Device.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "support/TestEnv.h"

using namespace kavlo;
using platform::UserDefaults;
using platform::Value;
using namespace std::chrono_literals;

namespace {
// AES-256-CBC, zero IV, key "abcdefghijklmnopqrstuvwxyzabcdef" (the first 32 bytes of
// the test configuration's key), plain text "secret".
const char* kSecretCipherHex = "713b32a0b420fc92be656a98b657d1aa";
}  // namespace

class SettingsTest : public testsupport::TestEnv {
protected:
    // The base environment comes first, since the store reads from it. Model, system version and
    // idiom are pinned because they end up in the user agent and device strings, which are
    // compared to the letter.
    void SetUp() override {
        TestEnv::SetUp();
        KSettings::resetForTesting();
        platform::Device::setModel("iPhone");
        platform::Device::setSystemVersion("8.1");
        platform::Device::setIdiom(platform::Idiom::Phone);
    }
    // The hooks and the provider are global and may capture locals of a test body by reference.
    // Those locals are gone by now, so empty ones are installed before anything else can call
    // them.
    void TearDown() override {
        KSettings::resetForTesting();
        KDeviceSettings::installUploadStatsHooks({});
        KDeviceSettings::installCacheUsageProvider({});
        TestEnv::TearDown();
    }
    // A new start of the program: both the store and the user defaults are read again.
    void restart() {
        KSettings::resetForTesting();
        restartDefaults();
    }
    // Tests compare two readings of this counter instead of relying on an absolute value, because
    // setup and first access may write too.
    std::size_t writes() { return UserDefaults::standard().writeCount(); }
};

// The capture must exist before the first access to the store, since that access writes the log
// line. The rest pins the values of an empty store: automatic login is on, other switches are off,
// and -1 stands for a time or limit that was never set.
TEST_F(SettingsTest, FirstStartStampsVersionAndDefaultsAutoLogin) {
    platform::log::Capture capture;
    KSettings::instance();
    EXPECT_TRUE(capture.contains("S: First init of settings at version 3.1 (42)"));
    EXPECT_EQ(UserDefaults::standard().objectForKey("version")->textValue(), "3.1 (42)");
    EXPECT_TRUE(KDeviceSettings::AutoLogin());
    EXPECT_FALSE(KDeviceSettings::AutoUpload());
    EXPECT_FALSE(KDeviceSettings::WifiAndCellular());
    EXPECT_FALSE(KDeviceSettings::AutoUploadDeviceName().has_value());
    EXPECT_EQ(KDeviceSettings::TimeSinceLastBackgroundTime(), -1);
    EXPECT_EQ(KDeviceSettings::MaxDeviceBytesUsage(), -1);
    EXPECT_FALSE(KAccountSettings::loggedOut());
    EXPECT_EQ(KAccountSettings::Password(), "");
    EXPECT_EQ(KSettings::instance().valueForKey("never-set"), nullptr);
}

TEST_F(SettingsTest, SettingsSurviveARestartInAPrivateFile) {
    KAccountSettings::SetUsername("alice");
    KAccountSettings::SetPassword("secret");
    KAccountSettings::SetAccountUsage(1234);
    KDeviceSettings::SetAutoLogin(false);
    KDeviceSettings::addDontShowErrorAgain(1);
    restart();
    EXPECT_EQ(KAccountSettings::Username(), "alice");
    EXPECT_EQ(KAccountSettings::Password(), "secret");
    EXPECT_EQ(KAccountSettings::AccountUsage(), 1234);
    EXPECT_FALSE(KDeviceSettings::AutoLogin());
    EXPECT_TRUE(KDeviceSettings::dontShowErrorAgain(1));

    // The mask drops the file type bits from the mode, leaving the permissions: 0600 lets the
    // owner read and write and gives group and others nothing.
    struct stat st {};
    ASSERT_EQ(::stat(UserDefaults::standard().path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // The password is on disk only in its enciphered form.
    EXPECT_EQ(testsupport::readFile(UserDefaults::standard().path()).find("secret"), std::string::npos);
}

TEST_F(SettingsTest, FirstStartMigratesAClearTextPassword) {
    {
        // A second defaults object on the same path plays the earlier program. It stores the
        // password as text and no version, and is synchronized so that the restart finds both
        // entries on disk.
        UserDefaults old(UserDefaults::standard().path());
        old.setObject(Value::text("secret"), "password");
        old.setObject(Value::text("bob"), "username");
        ASSERT_TRUE(old.synchronize());
    }
    restart();
    KSettings::instance();
    auto stored = UserDefaults::standard().objectForKey("password");
    // The type matters as much as the content: after migration the entry holds data, no longer
    // text.
    ASSERT_TRUE(stored && stored->asData());
    EXPECT_EQ(platform::crypto::toHex(stored->asData()->data(), stored->asData()->size()), kSecretCipherHex);
    EXPECT_EQ(KAccountSettings::Password(), "secret");
    // The second restart shows that the migration is not repeated. Enciphering the stored bytes
    // once more would make the getter return something other than "secret".
    restart();
    EXPECT_EQ(KAccountSettings::Password(), "secret");
}

TEST_F(SettingsTest, ADifferentStoredVersionIsRestampedWithoutTouchingThePassword) {
    KAccountSettings::SetPassword("secret");
    auto before = UserDefaults::standard().objectForKey("password");
    platform::Bundle::setInfo("CFBundleVersion", "43");
    restart();
    // Setting the password above already caused a first start with its own log line. The capture
    // is opened after that, so it sees only the start with build 43.
    platform::log::Capture capture;
    KSettings::instance();
    EXPECT_FALSE(capture.contains("First init"));
    EXPECT_EQ(UserDefaults::standard().objectForKey("version")->textValue(), "3.1 (43)");
    EXPECT_TRUE(platform::valuesEqual(UserDefaults::standard().objectForKey("password"), before));
    EXPECT_EQ(KAccountSettings::Password(), "secret");
}

// The store skips a write when it is handed the very object it holds, but it does not compare
// contents. The same pointer leaves the count at n, while a new object with the equal text "x"
// raises it to n + 1.
TEST_F(SettingsTest, SettingTheStoredObjectWritesNothingButAnEqualCopySaves) {
    auto& s = KSettings::instance();
    auto value = Value::text("x");
    s.setValue(value, "photosUrl");
    auto n = writes();
    s.setValue(value, "photosUrl");
    EXPECT_EQ(writes(), n);
    s.setValue(Value::text("x"), "photosUrl");
    EXPECT_EQ(writes(), n + 1);
}

TEST_F(SettingsTest, AClearedKeyStaysClearedAfterARestart) {
    KAccountSettings::SetAccountUsage(10);
    KAccountSettings::setAccountCapacity(20);
    // An empty optional removes the value. The capacity set beside it must survive, which shows
    // that clearing one key leaves its neighbour in the file.
    KAccountSettings::SetAccountUsage(std::nullopt);
    restart();
    EXPECT_FALSE(KAccountSettings::AccountUsage().has_value());
    EXPECT_EQ(KAccountSettings::AccountCapacity(), 20);
}

TEST_F(SettingsTest, AuthorizationUserAgentAndDeviceHeaderAreExact) {
    EXPECT_EQ(KAccountSettings::BasicAuthHeader(), "Basic KG51bGwpOg==");  // "(null):"
    KAccountSettings::SetUsername("user");
    KAccountSettings::SetPassword("secret");
    EXPECT_EQ(KAccountSettings::BasicAuthHeader(), "Basic dXNlcjpzZWNyZXQ=");
    // A missing password and an empty one give the same header: both encode "user:" with nothing
    // after the colon. Only a missing user name turns into the text "(null)".
    KAccountSettings::SetPassword(std::nullopt);
    EXPECT_EQ(KAccountSettings::Password(), "");
    EXPECT_EQ(KAccountSettings::BasicAuthHeader(), "Basic dXNlcjo=");
    KAccountSettings::SetPassword("");
    restart();
    EXPECT_EQ(KAccountSettings::BasicAuthHeader(), "Basic dXNlcjo=");

    EXPECT_EQ(KAccountSettings::UserAgent(), "IOS iPhone - 8.1 - 3.1 (42)");
    EXPECT_EQ(KDeviceSettings::deviceInfo(), "iPhone - 3.1 (42)");
    platform::Device::setIdiom(platform::Idiom::Pad);
    EXPECT_EQ(KDeviceSettings::deviceInfo(), "iPad - 3.1 (42)");
    // An unspecified idiom is reported as a phone, so the device string has just two forms.
    platform::Device::setIdiom(platform::Idiom::Unspecified);
    EXPECT_EQ(KDeviceSettings::deviceInfo(), "iPhone - 3.1 (42)");
}

TEST_F(SettingsTest, HasUserInfoNeedsMoreThanTwoCharacters) {
    // The length counts characters, not bytes. "åä" takes four bytes in UTF-8 but is two
    // characters and therefore too short, while "åäö" has three and passes.
    const std::pair<const char*, bool> cases[] = {{"ab", false}, {"abc", true}, {"åä", false}, {"åäö", true}};
    EXPECT_FALSE(KAccountSettings::HasUserInfo());
    for (auto& [name, expected] : cases) {
        KAccountSettings::SetUsername(name);
        EXPECT_EQ(KAccountSettings::HasUserInfo(), expected) << name;
    }
}

// One capture spans setting, reading, clearing and restarting, so a leak on any of these paths is
// found.
TEST_F(SettingsTest, NoSecretReachesAnyLog) {
    platform::log::Capture capture;
    KSettings::instance();
    KAccountSettings::SetUsername("carol");
    KAccountSettings::SetPassword("hunter2-secret");
    std::string basic = KAccountSettings::BasicAuthHeader();
    KAccountSettings::Password();
    KAccountSettings::SetPassword(std::nullopt);
    restart();
    KAccountSettings::SetPassword("hunter2-secret");
    EXPECT_FALSE(capture.contains("hunter2-secret"));
    // The first six characters are "Basic ", so the search is for the encoded credentials alone.
    // They can be decoded back to the password and must stay out of the log as well.
    EXPECT_FALSE(capture.contains(basic.substr(6)));
}

TEST_F(SettingsTest, SetAutoUploadAlwaysSavesAndTellsTheStatusModel) {
    std::vector<bool> told;
    std::vector<bool> cellular;
    // The new value has to be stored before the hook runs, or the comparison inside it would see
    // the old one. The store must also hold no lock that blocks a nested read here.
    KDeviceSettings::installUploadStatsHooks({[&](bool on) {
                                                  // The status model may read the switch again on the same thread.
                                                  EXPECT_EQ(KDeviceSettings::AutoUpload(), on);
                                                  told.push_back(on);
                                              },
                                              [&](bool on) { cellular.push_back(on); }});
    KDeviceSettings::SetAutoUpload(true);
    auto n = writes();
    // Repeating the same value still saves and still notifies, hence one more write and two
    // leading true entries in the list below.
    KDeviceSettings::SetAutoUpload(true);
    EXPECT_EQ(writes(), n + 1);
    KDeviceSettings::SetAutoUpload(false);
    EXPECT_EQ(told, (std::vector<bool>{true, true, false}));
    KDeviceSettings::SetWifiAndCellular(true);
    EXPECT_EQ(cellular, std::vector<bool>{true});
    EXPECT_TRUE(KDeviceSettings::WifiAndCellular());
}

TEST_F(SettingsTest, AlbumFixesAndSuppressedErrorsAreAddedOnce) {
    platform::log::Capture capture;
    KDeviceSettings::addFixForEmojiiForAlbum("Camera 📷");
    // The count is taken after the first addition, so an unchanged count proves that the duplicate
    // is not saved. Names are compared exactly, including the emoji and letter case.
    auto n = writes();
    KDeviceSettings::addFixForEmojiiForAlbum("Camera 📷");
    EXPECT_EQ(writes(), n);
    EXPECT_TRUE(capture.contains("Already saved 'Camera 📷'"));
    EXPECT_TRUE(KDeviceSettings::hasFixedEmojiiForAlbum("Camera 📷"));
    EXPECT_FALSE(KDeviceSettings::hasFixedEmojiiForAlbum("camera 📷"));

    KDeviceSettings::addDontShowErrorAgain(7);
    n = writes();
    KDeviceSettings::addDontShowErrorAgain(7);
    EXPECT_EQ(writes(), n);
    EXPECT_TRUE(KDeviceSettings::dontShowErrorAgain(7));
    EXPECT_FALSE(KDeviceSettings::dontShowErrorAgain(1));
}

TEST_F(SettingsTest, TimeSinceLastBackgroundTimeRoundsUpElapsedMinutes) {
    // Any started minute counts as a whole one: 150 seconds are 2.5 minutes and give 3, while
    // exactly 120 give 2 and no elapsed time stays 0. The start time is set anew for each case, so
    // the advances do not add up.
    const std::pair<std::chrono::seconds, double> cases[] = {{0s, 0}, {30s, 1}, {120s, 2}, {150s, 3}, {3600s, 60}};
    for (auto& [elapsed, minutes] : cases) {
        KDeviceSettings::SetLastBackgroundTimeNow();
        clock->advance(elapsed);
        EXPECT_EQ(KDeviceSettings::TimeSinceLastBackgroundTime(), minutes) << elapsed.count();
    }
}

TEST_F(SettingsTest, CurrentDeviceBytesUsageAsksTheCache) {
    // Without a provider the usage is 0, not the -1 that an unset limit gives.
    EXPECT_EQ(KDeviceSettings::CurrentDeviceBytesUsage(), 0);
    KDeviceSettings::installCacheUsageProvider([] { return std::int64_t{4096}; });
    EXPECT_EQ(KDeviceSettings::CurrentDeviceBytesUsage(), 4096);
}

// Adding an error number changes a list that all threads share, so an unguarded update could drop
// another thread's number. Each thread adds its own t, and all eight must be present both in
// memory and after a restart. The switch and the usage have no predictable last writer and are not
// checked.
TEST_F(SettingsTest, TheStoreIsSafeFromSeveralThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                KDeviceSettings::SetAutoUpload(i % 2 == 0);
                KAccountSettings::SetAccountUsage(t * 1000 + i);
                KAccountSettings::BasicAuthHeader();
                KDeviceSettings::addDontShowErrorAgain(t);
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_TRUE(KDeviceSettings::dontShowErrorAgain(t));
    restart();
    for (int t = 0; t < 8; ++t) EXPECT_TRUE(KDeviceSettings::dontShowErrorAgain(t));
}

struct UsageCase {
    const char* name;
    // No value means no reply body at all, which is kept apart from an empty body although both
    // are expected to give "No data".
    std::optional<std::string> body;
    std::int64_t capacity, usage;
    // Null when the reply must be read without an error.
    const char* error;
};

class AccountUsageTest : public SettingsTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(AccountUsageTest, ReadsTheAccountReply) {
    const auto& c = GetParam();
    auto result = SimpleParser::ParseCapacityFromUserObjectData(c.body);
    // A result is returned even for a bad reply; the failure is in its error field, with both
    // numbers at 0.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->capacity, c.capacity);
    EXPECT_EQ(result->usage, c.usage);
    if (c.error) {
        ASSERT_TRUE(result->error);
        EXPECT_EQ(result->error->domain, "Kavlo");
        EXPECT_EQ(result->error->code, 109283091);
        EXPECT_EQ(result->error->description, c.error);
    } else {
        EXPECT_FALSE(result->error);
    }
}

// A number is read as leading blanks, a sign and digits, and stops at the first other character,
// so "  -42kb" gives -42. A missing element or one without digits gives 0 and is no error. The
// 5497558138880 case does not fit in 32 bits. In the malformed case the 1 read before the wrong
// closing tag is discarded. The names become test names and so hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountUsageTest,
    ::testing::Values(UsageCase{"both", "<user><capacity>1000</capacity><usage>250</usage></user>", 1000, 250, nullptr},
                      UsageCase{"usageOnly", "<user><usage>  -42kb</usage></user>", 0, -42, nullptr},
                      UsageCase{"noDigits", "<user><capacity>abc</capacity></user>", 0, 0, nullptr},
                      UsageCase{"big", "<user><capacity>5497558138880</capacity></user>", 5497558138880LL, 0, nullptr},
                      UsageCase{"malformed", "<user><capacity>1</user>", 0, 0, "unable to parse data"},
                      UsageCase{"truncated", "<us", 0, 0, "unable to parse data"},
                      UsageCase{"empty", "", 0, 0, "No data"}, UsageCase{"none", std::nullopt, 0, 0, "No data"}),
    [](const auto& info) { return std::string(info.param.name); });
