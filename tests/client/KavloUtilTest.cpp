/*
 * Exercises KavloUtil from its size texts and device questions to its alerts, file operations and
 * shared instance. The pure text and device tables run without a fixture; the rest use one,
 * because they touch the sandbox folders, the alert center, the log or the user defaults. File
 * tests build real files below the sandbox and compare both the returned value and the log text.
 * Failures are reported by return value, false or zero, with a log line checked for deletion and
 * free space.
 */
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "client/KavloUtil.h"
#include "platform/Device.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Alerts.h"
#include "support/TestEnv.h"

using kavlo::KavloUtil;
namespace fs = std::filesystem;

namespace {

class KavloUtilTest : public testsupport::TestEnv {
protected:
    // The alert center is shared, so alerts from earlier tests are cleared. The cache path is
    // worked out after the base set-up and the folder is not created, which lets a test start
    // without it.
    void SetUp() override {
        TestEnv::SetUp();
        platform::Bundle::setInfo("CFBundleName", "orbelund");
        ui::AlertCenter::shared().clear();
        cache = platform::Sandbox::caches() + "/uploadcache";
    }
    std::string cache;
};

}  // namespace

TEST(KavloUtilText, FormatLongLongSteps) {
    struct Case {
        std::int64_t n;
        const char* text;
    };
    // These steps are decimal, 1000 and not 1024, so 5368709120 is 5.37 GB here. Again the unit is
    // chosen before rounding: 999999 gives 1000.00 KB. -1 is shown as 0 Bytes, while other
    // negative numbers are printed.
    const Case cases[] = {
        {-1, "0 Bytes"},          {-5, "-5 Bytes"},          {0, "0 Bytes"},          {999, "999 Bytes"},
        {1000, "1.00 KB"},        {1500, "1.50 KB"},         {999999, "1000.00 KB"},  {1000000, "1.00 MB"},
        {123456789, "123.46 MB"}, {999999999, "1000.00 MB"}, {1000000000, "1.00 GB"}, {5368709120, "5.37 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(KavloUtil::formatLongLong(c.n), c.text) << c.n;
}

TEST(KavloUtilText, EmailCheck) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"a@b.c", false},
        {"a@b.cd", true},
        {"ola.nordmann@example.no", true},
        {"ola+x@example.no", false},
        {"ab.cdef", false},
        {"a@bc", false},
        {"a.bc@d", true},  // any dot with two characters after it will do
        {"@.no", false},
        {"\u00f8@\u00e6.\u00e5\u00e5", true},
    };
    for (const auto& c : cases) EXPECT_EQ(KavloUtil::isEmailValid(c.text), c.valid) << c.text;
}

TEST(KavloUtilDevice, IdiomAndScale) {
    struct Case {
        platform::Idiom idiom;
        double scale;
        bool ipad, retina;
    };
    // Only the scale of 2.0 counts as retina in this table; 3.0 does not, nor does an unknown
    // scale of 0.0.
    const Case cases[] = {
        {platform::Idiom::Pad, 2.0, true, true},
        {platform::Idiom::Phone, 3.0, false, false},
        {platform::Idiom::Phone, 1.0, false, false},
        {platform::Idiom::Unspecified, 0.0, false, false},
    };
    for (const auto& c : cases) {
        platform::Device::setIdiom(c.idiom);
        platform::Device::setScreenScale(c.scale);
        EXPECT_EQ(KavloUtil::isIpad(), c.ipad);
        EXPECT_EQ(KavloUtil::hasRetina(), c.retina) << c.scale;
    }
}

TEST_F(KavloUtilTest, WarningIsTintedFromSystemEightOn) {
    // The translation differs from its key, so the button text proves that the label went through
    // the table.
    platform::setLocalizedTable({{"Ok", "OK!"}});
    struct Case {
        const char* version;
        bool tinted;
    };
    // 10.3 is there because versions must be compared as numbers: as text, "10.3" would sort
    // before "8.0" and lose its tint.
    for (const Case& c : {Case{"7.1.2", false}, Case{"8.0", true}, Case{"10.3", true}}) {
        ui::AlertCenter::shared().clear();
        platform::Device::setSystemVersion(c.version);
        KavloUtil::warningWithTitle("Title", "Message");
        auto shown = ui::AlertCenter::shared().history();
        // One alert is expected per round, which holds because the history was cleared at the top
        // of the loop.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0]->alertTitle(), "Title");
        EXPECT_EQ(shown[0]->alertMessage(), "Message");
        EXPECT_EQ(shown[0]->buttonTitles(), std::vector<std::string>{"OK!"});
        EXPECT_EQ(shown[0]->cancelIndex(), 0);
        if (c.tinted)
            EXPECT_EQ(shown[0]->alertTint(), platform::Color::rgb(120, 120, 120)) << c.version;
        else
            EXPECT_FALSE(shown[0]->alertTint()) << c.version;
        EXPECT_TRUE(ui::AlertCenter::shared().answer(0));  // the handler does nothing
    }
}

TEST_F(KavloUtilTest, PhotoPromptNamesTheEdition) {
    KavloUtil::presentAccessToPhotosDeniedPrompt();
    auto a = ui::AlertCenter::shared().visible();
    ASSERT_TRUE(a);
    // The name shown is the edition's product name, found through the bundle name "orbelund" from
    // SetUp, and not the bundle name itself.
    EXPECT_EQ(a->alertTitle(), "Hazelin needs access to Photos");
    EXPECT_EQ(a->alertMessage(), "You need to go to Settings > Privacy > Photos and enable acccess for Hazelin");
    EXPECT_EQ(a->buttonTitles(), std::vector<std::string>{"Ok"});
}

TEST_F(KavloUtilTest, CacheWalkReportsFilesAndLinksNotFolders) {
    ASSERT_TRUE(testsupport::writeFile(cache + "/a.jpg", "abc"));
    ASSERT_TRUE(testsupport::writeFile(cache + "/sub/deeper/b.mov", "12345"));
    // An empty folder must leave no trace in the result, and "sub" and "deeper" must appear only
    // as parts of their files' paths.
    fs::create_directories(cache + "/empty");
    fs::create_symlink(cache + "/a.jpg", cache + "/sub/link");
    // The link is not followed. Its size is the length of the target path it stores, not the 3
    // bytes of the file it points to.
    std::uint64_t linkSize = fs::path(cache + "/a.jpg").string().size();

    platform::log::Capture logs;
    std::map<std::string, std::uint64_t> seen;
    auto error =
        KavloUtil::enumerateFilesystemCache([&](const std::string& path, std::uint64_t size) { seen[path] = size; });
    EXPECT_FALSE(error);
    std::map<std::string, std::uint64_t> expected{
        {cache + "/a.jpg", 3}, {cache + "/sub/deeper/b.mov", 5}, {cache + "/sub/link", linkSize}};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(logs.contains("S: Enumerated files @ " + cache));
    // 3 and 5 bytes for the two files plus the link's own size; the link counts as the third file.
    EXPECT_TRUE(logs.contains("S: Got 3 files " + std::to_string(8 + linkSize) + " bytes"));
}

TEST_F(KavloUtilTest, CacheWalkOverMissingOrEmptyFolder) {
    // The first round runs without the folder and the second with an empty one. Neither is an
    // error, and both still log a total of zero.
    for (bool create : {false, true}) {
        if (create) fs::create_directories(cache);
        platform::log::Capture logs;
        int calls = 0;
        EXPECT_FALSE(KavloUtil::enumerateFilesystemCache([&](const std::string&, std::uint64_t) { ++calls; }));
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(logs.contains("Got 0 files 0 bytes"));
    }
}

TEST_F(KavloUtilTest, DeleteFile) {
    std::string file = cache + "/x.bin";
    ASSERT_TRUE(testsupport::writeFile(file, "x"));
    EXPECT_TRUE(KavloUtil::deleteFile(file));
    EXPECT_FALSE(fs::exists(file));

    platform::log::Capture logs;
    // The file is already gone, so this second call fails. It answers false and logs the path with
    // the reason, without throwing.
    EXPECT_FALSE(KavloUtil::deleteFile(file));
    EXPECT_TRUE(logs.contains("S: Error deleting file " + file + " --> "));
}

TEST_F(KavloUtilTest, BackupExclusionSetsTheAttribute) {
    // A blank and a "#" have a special meaning in addresses, so the name shows that the path
    // survives the way through a file URL and back.
    std::string file = platform::Sandbox::documents() + "/with blank #1.bin";
    ASSERT_TRUE(testsupport::writeFile(file, "x"));
    EXPECT_TRUE(KavloUtil::setExcludedFromDeviceBackup(platform::Url::fileUrl(file)));
    EXPECT_EQ(platform::files::extendedAttribute(file, "com.apple.MobileBackup"), platform::Bytes{1});
    char raw[4];
    // Reads the attribute straight from the file system, where its name carries the "user."
    // prefix. The result 1 is the length of the value in bytes.
    EXPECT_EQ(::getxattr(file.c_str(), "user.com.apple.MobileBackup", raw, sizeof raw), 1);

    // A missing file and an address that is no file both give false.
    EXPECT_FALSE(KavloUtil::setExcludedFromDeviceBackup(platform::Url::fileUrl(file + ".missing")));
    EXPECT_FALSE(KavloUtil::setExcludedFromDeviceBackup(*platform::Url::parse("http://127.0.0.1/x")));
}

TEST_F(KavloUtilTest, FreeSpaceOfTheDocumentsVolume) {
    platform::log::Capture logs;
    auto space = platform::files::volumeSpace(platform::Sandbox::documents());
    ASSERT_TRUE(space);
    std::uint64_t free = KavloUtil::freeDiskspace();
    EXPECT_GT(free, 0u);
    // Other programs may change the free space between two readings, so it is checked against
    // bounds and not for an exact value.
    EXPECT_LE(free, space->total);
    // The shift by 20 divides by 1048576 and drops the remainder, which gives whole MiB.
    EXPECT_TRUE(logs.contains(fmt::format("$ Memory Capacity of {} MiB with ", space->total >> 20)));
    EXPECT_TRUE(logs.contains("MiB Free memory available."));
}

TEST_F(KavloUtilTest, FreeSpaceIsZeroWhenTheVolumeCannotBeRead) {
    // Without the folder there is no volume to ask. The result is then zero, so a caller sees a
    // full disk and needs the log to learn the reason.
    fs::remove_all(platform::Sandbox::documents());
    platform::log::Capture logs;
    EXPECT_EQ(KavloUtil::freeDiskspace(), 0u);
    EXPECT_TRUE(logs.contains("S: Error Obtaining System Memory Info: Domain = NSCocoaErrorDomain, Code = 4"));
}

TEST_F(KavloUtilTest, OperationsKeptForCallersToCome) {
    EXPECT_TRUE(KavloUtil::supportsFacebookLink());
    EXPECT_TRUE(KavloUtil::supportsSignup());
    EXPECT_TRUE(KavloUtil::supportsLocale("en"));
    EXPECT_FALSE(KavloUtil::supportsLocale("sv"));
    EXPECT_EQ(&KavloUtil::instance(), &KavloUtil::instance());

    platform::log::Capture logs;
    EXPECT_FALSE(KavloUtil::getApiKey());
    EXPECT_TRUE(logs.contains("NO VERSION SET"));

    // No language list is stored yet, so there is no language code, and the country falls back to
    // "no".
    EXPECT_FALSE(KavloUtil::langCode());
    EXPECT_EQ(KavloUtil::countryCode(), "no");
    const std::pair<const char*, const char*> countries[] = {{"sv", "se"}, {"da", "dk"}, {"fi", "fi"},
                                                             {"de", "de"}, {"nb", "no"}, {"en", "no"}};
    for (auto& [lang, country] : countries) {
        // The language is the first entry of the stored list; "en" behind it must not win.
        // Languages without a country of their own in the table, such as "en", get "no".
        platform::UserDefaults::standard().setObject(
            platform::Value::list({platform::Value::text(lang), platform::Value::text("en")}), "AppleLanguages");
        EXPECT_EQ(KavloUtil::langCode(), lang);
        EXPECT_EQ(KavloUtil::countryCode(), country) << lang;
    }

    const auto form = KavloUtil::createFormData(
        {{"a", platform::Value::text("x y")}, {"b", platform::Value::integer(2)}, {"c", platform::Value::text("&")}});
    EXPECT_EQ(std::string(form.begin(), form.end()), "a=x y&b=2&c=&");
    EXPECT_TRUE(KavloUtil::createFormData({}).empty());

    auto& util = KavloUtil::instance();
    EXPECT_EQ(util.md5("a"), "0cc175b9c0f1b6a831c399e269772661");
    // This digest equals that of "a": the text counts up to its first zero byte, unlike
    // kavlo::MD5, which takes the whole length.
    EXPECT_EQ(util.md5(std::string("a\0b", 3)), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(util.md5(""), "d41d8cd98f00b204e9800998ecf8427e");
    // The newline between the letters is removed as well as the white space at both ends, and a
    // text of nothing but white space becomes empty.
    EXPECT_EQ(util.stripForExtraNewlinesAndWhiteSpaces(" \t a\nb \n\t "), "ab");
    EXPECT_EQ(util.stripForExtraNewlinesAndWhiteSpaces(" \n\t"), "");
}
