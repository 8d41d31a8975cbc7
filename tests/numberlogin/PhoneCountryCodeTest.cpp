// The calling-code table, the countries offered and the default country.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "numberlogin/PhoneCountryCode.h"
#include "platform/Environment.h"

using namespace kavlo;

namespace {

// Checks the calling-code table, the list of countries offered to the user and the country chosen
// by default. All three come from static functions of PhoneCountryCodeManager: the list and the
// default take their rows from the table, the list adds names in the current language and sorts by
// them, and the default falls back to Norway. The locale is global, so each test that needs one
// sets it before asking, and TearDown puts en_US back.
class PhoneCountryCodeTest : public ::testing::Test {
protected:
    void TearDown() override { platform::Locale::setIdentifier("en_US"); }
};

TEST_F(PhoneCountryCodeTest, TableHas240RowsOf33SecondaryCountries) {
    const auto& table = PhoneCountryCodeManager::countryTable();
    EXPECT_EQ(table.size(), 240u);
    size_t secondary = 0;
    std::set<std::string> mainExtensions;
    for (auto& [code, row] : table) {
        EXPECT_EQ(code.size(), 2u);
        EXPECT_FALSE(row.phoneExtension.empty());
        // Extensions are stored bare, without a leading 00: Norway is "47", not "0047".
        EXPECT_NE(row.phoneExtension[0], '0');
        if (row.isMain)
            mainExtensions.insert(row.phoneExtension);
        else
            ++secondary;
    }
    // 240 rows less 33 leave 207 main countries.
    EXPECT_EQ(secondary, 33u);
    // Every secondary country shares its calling code with a main one.
    for (auto& [code, row] : table) {
        if (!row.isMain) {
            EXPECT_TRUE(mainExtensions.count(row.phoneExtension)) << code;
        }
    }
    // These are valid region codes that the table leaves out on purpose as far as callers can
    // tell: a lookup finds no row, and the default country falls back to Norway, as for fr_GF.
    for (const char* missing : {"AX", "BQ", "BV", "GF", "GP", "GS", "HM", "MQ", "NF", "TF", "UM"})
        EXPECT_FALSE(table.count(missing)) << missing;
    EXPECT_EQ(table.at("HK").phoneExtension, "852");
    // Réunion and Mayotte share a calling code, and the table gives the main mark to Mayotte.
    EXPECT_FALSE(table.at("RE").isMain);
    EXPECT_TRUE(table.at("YT").isMain);
}

TEST_F(PhoneCountryCodeTest, DefaultCountryFollowsTheLocaleRegion) {
    struct Case {
        const char* locale;
        PhoneCountryCode expected;
    };
    // The name is the fixed text "DUMMY", so the default country carries no name fit for display.
    // The Canadian row shows that the default may be a secondary country: the region decides, not
    // the main mark.
    const Case cases[] = {
        {"nb_NO", {"DUMMY", "47", "NO", true}},  {"en_CA", {"DUMMY", "1", "CA", false}},
        {"fr_GF", {"DUMMY", "47", "NO", true}},   // a region without a row
        {"sq_XK", {"DUMMY", "383", "XK", true}},  // a row the locale system does not list
        {"de_DE", {"DUMMY", "49", "DE", true}},  {"en", {"DUMMY", "47", "NO", true}},  // no region at all
    };
    for (const auto& c : cases) {
        platform::Locale::setIdentifier(c.locale);
        EXPECT_EQ(PhoneCountryCodeManager::defaultCountry(), c.expected) << c.locale;
    }
}

TEST_F(PhoneCountryCodeTest, AllCountriesUnderEnglishAreListedTableRowsSortedByName) {
    platform::Locale::setIdentifier("en_US");
    auto all = PhoneCountryCodeManager::allCountries();
    ASSERT_GT(all.size(), 200u);
    // The list is shorter than the table because a row is offered only if the locale system lists
    // its region too; XK has a row but is not listed.
    EXPECT_LT(all.size(), 240u);
    std::set<std::string> codes;
    for (auto& c : all) {
        codes.insert(c.countryCode);
        EXPECT_TRUE(PhoneCountryCodeManager::countryTable().count(c.countryCode));
    }
    // A set drops duplicates, so equal sizes mean that no country is offered twice.
    EXPECT_EQ(codes.size(), all.size());
    for (const char* missing : {"GF", "GP", "MQ", "AX"}) EXPECT_FALSE(codes.count(missing)) << missing;
    // Asks that no name sorts before its predecessor, which still permits equal neighbours; asking
    // for a strict order would fail on two equal names.
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_FALSE(PhoneCountryCodeManager::nameBefore(all[i].name, all[i - 1].name)) << all[i].name;
    auto hk = std::find_if(all.begin(), all.end(), [](auto& c) { return c.countryCode == "HK"; });
    ASSERT_NE(hk, all.end());
    EXPECT_EQ(hk->phoneExtension, "852");
    auto norway = std::find_if(all.begin(), all.end(), [](auto& c) { return c.countryCode == "NO"; });
    ASSERT_NE(norway, all.end());
    EXPECT_EQ(norway->name, "Norway");
}

TEST_F(PhoneCountryCodeTest, NamesFollowTheLanguageOfTheMoment) {
    platform::Locale::setIdentifier("de_DE");
    auto german = PhoneCountryCodeManager::allCountries();
    // The German list is already built and keeps its names when the language changes; only a new
    // call gives English ones.
    platform::Locale::setIdentifier("en_US");
    auto english = PhoneCountryCodeManager::allCountries();
    auto name = [](const std::vector<PhoneCountryCode>& list, const char* code) {
        auto it = std::find_if(list.begin(), list.end(), [&](auto& c) { return c.countryCode == code; });
        return it == list.end() ? std::string() : it->name;
    };
    EXPECT_EQ(name(german, "DE"), "Deutschland");
    EXPECT_EQ(name(english, "DE"), "Germany");
}

TEST_F(PhoneCountryCodeTest, NameOrderIsDecomposedCodeUnitOrder) {
    // É decomposes to E and a combining accent: after "Ez", before "F".
    EXPECT_TRUE(PhoneCountryCodeManager::nameBefore("Ez", "\xC3\x89gypten"));
    EXPECT_TRUE(PhoneCountryCodeManager::nameBefore("\xC3\x89gypten", "F"));
    // Ø has no decomposition: after every ASCII name.
    EXPECT_TRUE(PhoneCountryCodeManager::nameBefore("Zambia", "\xC3\x98sterrike"));
    // Case-sensitive: capitals first.
    EXPECT_TRUE(PhoneCountryCodeManager::nameBefore("Z", "a"));
    // When one name is the beginning of the other, the shorter one comes first.
    EXPECT_TRUE(PhoneCountryCodeManager::nameBefore("No", "Norway"));

    platform::Locale::setIdentifier("nb_NO");
    auto all = PhoneCountryCodeManager::allCountries();
    auto pos = [&](const char* code) {
        return std::find_if(all.begin(), all.end(), [&](auto& c) { return c.countryCode == code; }) - all.begin();
    };
    // Austria is "Østerrike" in Norwegian: after "Zimbabwe".
    EXPECT_GT(pos("AT"), pos("ZW"));
}

TEST_F(PhoneCountryCodeTest, ConcurrentFirstUseBuildsOneTable) {
    const PhoneCountryCodeManager::Table* seen[2] = {nullptr, nullptr};
    std::thread a([&] { seen[0] = &PhoneCountryCodeManager::countryTable(); });
    // The second thread comes in through defaultCountry(), so two different ways to the table
    // compete. Equal addresses show that both got the same object.
    std::thread b([&] {
        PhoneCountryCodeManager::defaultCountry();
        seen[1] = &PhoneCountryCodeManager::countryTable();
    });
    // Each thread writes only its own element, and the array is read after both joins, so it needs
    // no lock.
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0]->size(), 240u);
}

}  // namespace
