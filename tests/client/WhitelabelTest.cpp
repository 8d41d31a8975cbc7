/*
 * Checks how a bundle name selects an edition number, which names, colours, switches, addresses
 * and keys each edition yields, and what happens when an edition lacks one of them. The running
 * edition is fixed at its first lookup in a process, so tests that rely on it set the bundle name
 * before reading anything, while the table tests pass the edition number explicitly. Home
 * addresses and API keys come from configuration, which the fixture or the test itself fills in
 * beforehand. Reading an undefined value ends the process, so those lookups run as death tests in
 * a child process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "client/Whitelabel.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "support/TestEnv.h"

using kavlo::KavloColor;
using kavlo::Whitelabel;
using platform::Color;

namespace {

class WhitelabelTest : public testsupport::TestEnv {
protected:
    // The base SetUp runs first, so these settings are laid over whatever environment it prepares.
    void SetUp() override {
        TestEnv::SetUp();
        platform::Config::set("WebBaseUrl", "https://web.kavlo.test");
        for (int id : {2, 3, 5, 6, 7, 8, 10, 11, 12, 13})
            platform::Config::set("Edition" + std::to_string(id) + "HomeUrl",
                                  "https://edition" + std::to_string(id) + ".test");
    }
};

const Color kWhite = Color::rgb(255, 255, 255);
const Color kBlack = Color::rgb(0, 0, 0);

}  // namespace

// The whole name has to match, whatever its case, and a name that matches nothing yields 0 instead
// of an error.
TEST(WhitelabelChoice, BundleNamesMapWithoutCase) {
    struct Case {
        const char* name;
        kavlo::EditionId id;
    };
    // A trailing digit or a leading space is enough to miss: "kavloMobile1" and " kavloMobile"
    // both give 0, as does the empty name.
    const Case cases[] = {
        {"kavloMobile", 1},    {"KAVLOMOBILE", 1},     {"kavlomobile", 1},
        {"kavloMobile1", 0},   {" kavloMobile", 0},    {"morvendaMobile", 2},
        {"TellmaroOnline", 3}, {"FenruskaOnline", 5},  {"quorrinMobile", 6},
        {"DalvethMobile", 7},  {"ORBELUND", 8},        {"PomarelMobile", 9},
        {"WyndrelMobile", 10}, {"cirvantaMobile", 11}, {"OstmereSpaceMobile", 12},
        {"brisanemobile", 13}, {"Kavlocloud", 0},      {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Whitelabel::fromString(c.name), c.id) << c.name;
}

// Each test case runs in its own process, so the edition is chosen afresh in each.
TEST(WhitelabelChoice, CapitalBundleNameSelectsTheServiceEdition) {
    // The name has to be set before the first ID() call, because that call settles the edition for
    // the rest of the process.
    platform::Bundle::setInfo("CFBundleName", "KAVLOMOBILE");
    EXPECT_EQ(Whitelabel::ID(), 1u);
    platform::Bundle::setInfo("CFBundleName", "orbelund");  // chosen once: later changes do not count
    EXPECT_EQ(Whitelabel::ID(), 1u);
    EXPECT_EQ(Whitelabel::ShortName(), "Kavlocloud");
}

// No bundle name at all is a different case from an unknown one: the former gives edition 4, the
// latter 0. The test therefore sets nothing and does without the fixture.
TEST(WhitelabelChoice, MissingBundleNameSelectsFour) {
    EXPECT_EQ(Whitelabel::ID(), 4u);
}

// Every lookup gets the edition number as an argument, so one process can walk through all the
// rows without touching the running edition.
TEST_F(WhitelabelTest, ValuesOfEachEdition) {
    struct Case {
        kavlo::EditionId id;
        const char* shortName;
        const char* brand;
        Color main, header, dialog, buttonText;
        bool photos, signup, create;
        const char* icon;
    };
    const Color purple = Color::rgb(110, 92, 206), green = Color::rgb(45, 130, 52), navy = Color::rgb(21, 27, 77);
    const Case cases[] = {
        {1, "Kavlocloud", "CUST", purple, purple, purple, kWhite, true, false, true, "menu-kavlocloud-photos"},
        {2, "Morvenda Cloud", "MORVENDA", green, navy, green, kWhite, true, true, true, "menu-photos"},
        {3, "Tellmaro Cloud", "TELLMARO", green, navy, green, kWhite, true, true, true, "menu-photos"},
        {5, "Fenruska Cloud", "FENRUSKA", green, navy, green, kWhite, true, true, true, "menu-photos"},
        {6, "Quorrin Cloud", "QUORRINCOM", green, Color::rgb(212, 44, 32), green, kWhite, true, true, true,
         "menu-photos"},
        {7, "Dalveth Personal Backup", "DALVETH", Color::rgb(0, 104, 146), Color::rgb(0, 104, 146),
         Color::rgb(0, 104, 146), kWhite, false, false, false, "menu-photos"},
        {8, "Hazelin", "HZL", Color::rgb(255, 220, 0), Color::rgb(51, 49, 50), Color::rgb(120, 120, 120), kBlack, false,
         false, false, "menu-photos"},
        {9, "Pomarel", "POMAREL", purple, purple, purple, kWhite, false, false, true, "menu-photos"},
        {10, "Wyndrel Space", "WYNDREL_SPACE", Color::rgb(192, 31, 93), Color::rgb(192, 31, 93),
         Color::rgb(192, 31, 93), kWhite, false, false, true, "menu-photos"},
        {11, "Cirvanta", "CIRVANTA", Color::rgb(32, 65, 132), Color::rgb(32, 65, 132), Color::rgb(32, 65, 132), kWhite,
         false, false, true, "menu-photos"},
        {12, "Ostmere Space", "OSTMERE_SPACE", Color::rgb(0, 174, 239), Color::rgb(0, 174, 239),
         Color::rgb(0, 174, 239), kWhite, false, false, false, "menu-photos"},
        {13, "Brisane Cloud", "BRISANE", green, navy, green, kWhite, true, true, true, "menu-photos"},
    };
    for (const auto& c : cases) {
        // The expectations below do not stop the loop when they fail, so the trace adds the
        // edition number that tells which row a failure belongs to.
        SCOPED_TRACE(c.id);
        EXPECT_EQ(Whitelabel::ShortName(c.id), c.shortName);
        EXPECT_EQ(Whitelabel::brand(c.id), c.brand);
        EXPECT_EQ(Whitelabel::WhitelabelMainColor(c.id), c.main);
        EXPECT_EQ(Whitelabel::WhitelabelHeaderColor(c.id), c.header);
        EXPECT_EQ(Whitelabel::WhitelabelMainDialogColor(c.id), c.dialog);
        EXPECT_EQ(Whitelabel::WhiteLabelButtonTextColor(c.id), c.buttonText);
        // The login button shares the expected text colour of the ordinary button in each row;
        // edition 8 is the one with black text, on its yellow main colour.
        EXPECT_EQ(Whitelabel::WhitelabelLoginButtonTextColor(c.id), c.buttonText);
        EXPECT_EQ(Whitelabel::hasPhotosButton(c.id), c.photos);
        EXPECT_EQ(Whitelabel::startWithSignup(c.id), c.signup);
        EXPECT_EQ(Whitelabel::CanCreateAccount(c.id), c.create);
        // Edition 12 is the only row expected to have no links, so the value is computed here and
        // not kept as a column.
        EXPECT_EQ(Whitelabel::hasLinks(c.id), c.id != 12);
        EXPECT_EQ(Whitelabel::PhotosIcon(c.id).name, c.icon);
        std::string expectedHome = (c.id == 1 || c.id == 9) ? std::string("https://web.kavlo.test")
                                                            : "https://edition" + std::to_string(c.id) + ".test";
        EXPECT_EQ(Whitelabel::HomeUrl(c.id), expectedHome);
    }
    // The editions without a bundle name of their own.
    EXPECT_EQ(Whitelabel::brand(0), "CUST");
    EXPECT_EQ(Whitelabel::brand(4), "CUST");
    // Edition 4 has black as its colours, while the same lookups for edition 0 stop the program,
    // as the death tests below show.
    EXPECT_EQ(Whitelabel::WhitelabelMainColor(4), kBlack);
    EXPECT_EQ(Whitelabel::WhitelabelMainDialogColor(4), kBlack);
    EXPECT_EQ(Whitelabel::WhiteLabelButtonTextColor(0), kWhite);
    EXPECT_TRUE(Whitelabel::CanCreateAccount(0));
    EXPECT_TRUE(Whitelabel::CanCreateAccount(4));
    EXPECT_FALSE(Whitelabel::hasPhotosButton(0));
}

// The English name serves as the key into the localized table. Only the entry for edition 8 is
// present, so its name changes, while the names of editions 1 and 12 come back untranslated.
TEST_F(WhitelabelTest, PhotosNamesAreLocalized) {
    platform::setLocalizedTable({{"Hazelin Photos", "Hazelin Bilder"}});
    EXPECT_EQ(Whitelabel::PhotosName(1), "Kavlocloud Photos");
    EXPECT_EQ(Whitelabel::PhotosName(8), "Hazelin Bilder");
    EXPECT_EQ(Whitelabel::PhotosName(12), "Ostmere Photos");
}

TEST_F(WhitelabelTest, ApiKeysComeFromConfigurationAndFollowTheLocaleForEditionThree) {
    platform::Config::set("Edition1ApiKey", "key1");
    platform::Config::set("Edition3ApiKey", "key3");
    platform::Config::set("Edition3ApiKeySwedish", "key3se");
    platform::Config::set("LinksApiKey", "LINKSKEY");
    EXPECT_EQ(Whitelabel::apiKey(1), "key1");
    EXPECT_EQ(Whitelabel::LinksapiKey(), "LINKSKEY");
    struct Case {
        const char* locale;
        bool swedish;
    };
    // Either half of the identifier is enough: en_SE counts through its region, sv_FI through its
    // language, and nb_NO has neither. Edition 3 then switches between its two configured keys,
    // and the locale is read anew at each call.
    for (const Case& c :
         {Case{"sv_SE", true}, Case{"en_SE", true}, Case{"sv_FI", true}, Case{"nb_NO", false}, Case{"en_US", false}}) {
        platform::Locale::setIdentifier(c.locale);
        EXPECT_EQ(Whitelabel::isSwedishish(), c.swedish) << c.locale;
        EXPECT_EQ(Whitelabel::apiKey(3), c.swedish ? "key3se" : "key3") << c.locale;
    }
    // The capture has to exist before the lookup, since the log line is written during the call
    // that returns the empty key.
    platform::log::Capture logs;
    EXPECT_EQ(Whitelabel::apiKey(2), "");  // not configured: logged, not fatal
    EXPECT_TRUE(logs.contains("Edition2ApiKey"));
}

// The name "orbelund" selects edition 8, so the first three colours are the main, dialog and
// button text values of row 8 in the table above.
TEST_F(WhitelabelTest, NamedColoursFollowTheRunningEdition) {
    platform::Bundle::setInfo("CFBundleName", "orbelund");
    EXPECT_EQ(KavloColor::whiteLabelColor(), Color::rgb(255, 220, 0));
    EXPECT_EQ(KavloColor::whiteLabelDialogTextColor(), Color::rgb(120, 120, 120));
    EXPECT_EQ(KavloColor::whiteLabelButtonTextColor(), kBlack);
    EXPECT_EQ(KavloColor::alphaColor(), Color::rgb(80, 80, 80, 0.7));
    EXPECT_EQ(KavloColor::loadmorecolor(), Color::rgb(80, 80, 80, 0.7));
    EXPECT_EQ(KavloColor::AUProgressColor(), Color::rgb(100, 65, 213));
    EXPECT_EQ(KavloColor::AUStatusTextColor(), Color::rgb(71, 71, 71));
    EXPECT_EQ(KavloColor::kavloGrayColor(), Color::rgb(239, 239, 239));
}

// An edition that does not define a value stops the program after its log line.
class WhitelabelDeathTest : public WhitelabelTest {
protected:
    void SetUp() override {
        // In this style the child process starts the program again and runs the test from its
        // beginning, SetUp included, so the settings made here and in the test body are made there
        // as well.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ::setenv("KAVLO_LOG", "info", 1);  // so the log line reaches the standard error
        WhitelabelTest::SetUp();
    }
};

// Each undefined value is its own case: a death test starts the program again, which
// under the sanitizers takes long enough that one case holding them all runs into the
// time-out on a busy machine.
struct UndefinedValue {
    // May be null; the suite then builds a name from the position in the list.
    const char* name;
    // Kept as a function so that the lookup runs inside the death test's child process and not
    // while the list is being built.
    std::function<void()> read;
    // A regular expression looked for in what the dying process wrote to the standard error, which
    // is why the dollar sign in one of the entries is escaped.
    const char* message;
};

class WhitelabelUndefinedValueTest : public WhitelabelDeathTest,
                                     public ::testing::WithParamInterface<UndefinedValue> {};

TEST_P(WhitelabelUndefinedValueTest, Stops) {
    EXPECT_DEATH(GetParam().read(), GetParam().message);
}

// Named entries come first, followed by two groups added by edition number. The eight named ones
// take the positions 0 to 7, so the photos group is Case8 to Case11 and the API key group Case12
// to Case17.
std::vector<UndefinedValue> undefinedValues() {
    std::vector<UndefinedValue> v = {
        {"ShortName0", [] { Whitelabel::ShortName(0); }, "ABorted - 0"},
        {"PhotosName0", [] { Whitelabel::PhotosName(0); }, "PhotosName line [0-9]+ \\$ Aborted - 0"},
        {"ShortName4", [] { Whitelabel::ShortName(4); }, "Edition 4 defines no short name"},
        {"HomeUrl0", [] { Whitelabel::HomeUrl(0); }, "Edition 0 defines no web address"},
        {"HomeUrl4", [] { Whitelabel::HomeUrl(4); }, "Edition 4 defines no web address"},
        {"MainColor0", [] { Whitelabel::WhitelabelMainColor(0); }, "defines no colours"},
        {"HeaderColor0", [] { Whitelabel::WhitelabelHeaderColor(0); }, "defines no colours"},
        {"MainDialogColor0", [] { Whitelabel::WhitelabelMainDialogColor(0); }, "defines no colours"},
    };
    for (kavlo::EditionId id : {4u, 7u, 9u, 11u})
        v.push_back({nullptr, [id] { Whitelabel::PhotosName(id); }, "defines no photos entry"});
    // These editions have no API key setting at all, which ends the program. That differs from
    // edition 2 above, whose setting exists but is empty: there the lookup logs and returns an
    // empty string.
    for (kavlo::EditionId id : {0u, 4u, 7u, 8u, 9u, 12u})
        v.push_back({nullptr, [id] { Whitelabel::apiKey(id); }, "defines no API key"});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Editions, WhitelabelUndefinedValueTest, ::testing::ValuesIn(undefinedValues()),
                         [](const ::testing::TestParamInfo<UndefinedValue>& info) {
                             // Test names within a suite must be unique, and the index guarantees
                             // that for the entries without a name.
                             return info.param.name ? std::string(info.param.name)
                                                    : "Case" + std::to_string(info.index);
                         });

// "kavloMobile1" matches no edition, so the running edition is 0. The lookups without an argument
// use it and must stop just as ShortName(0) and the colour lookups do.
TEST_F(WhitelabelDeathTest, RunningAnUnknownEditionStopsAtItsName) {
    platform::Bundle::setInfo("CFBundleName", "kavloMobile1");
    EXPECT_DEATH(Whitelabel::ShortName(), "ABorted - 0");
    EXPECT_DEATH(KavloColor::whiteLabelColor(), "defines no colours");
}
