// The module's helpers: the logger's line, text lookup, the prefix switch, the two
// validators and form-value encoding.
#include <gtest/gtest.h>

#include "numberlogin/Utilities.h"
#include "platform/Environment.h"
#include "platform/Log.h"

using namespace kavlo;

namespace {

TEST(KLogTest, LineHasStemFunctionLineAndMessageAsTheyStand) {
    struct Case {
        const char* file;
        const char* function;
        int line;
        const char* message;
        const char* expected;
    };
    // The stem is the last path component up to its first dot, so "/a/b/Login.View.text" gives
    // "Login". In the last case ".h" is the function name after its dot, not an extension: "my
    // dir/A.cpp" loses ".cpp" but keeps its directory. The "%@ %s" case requires that a message is
    // never expanded as a format string.
    const Case cases[] = {
        {"src/numberlogin/SignupViewController", "getTermsUrl()", 101, "Failed to get terms url. Status code: 404",
         "SignupViewController.getTermsUrl() line 101 $ Failed to get terms url. Status code: 404"},
        {"/a/b/Login.View.text", "f", 7, "m", "Login.f line 7 $ m"},
        {"x/Login.cpp", "g", 0, "100% sure %@ %s", "Login.g line 0 $ 100% sure %@ %s"},
        // Not an address (a blank): the whole path is the stem.
        {"my dir/A.cpp", "h", 3, "m", "my dir/A.h line 3 $ m"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, in place before the call, lets the check below expect
        // exactly one line.
        platform::log::Capture capture;
        KLog::log(c.message, c.file, c.function, c.line);
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << c.file;
        EXPECT_EQ(lines[0], std::string("B: ") + c.expected);
    }
}

TEST(UtilitiesTest, LocalizedFallsBackToTheKey) {
    platform::setLocalizedTable({{"Log In", "Logg inn"}});
    EXPECT_EQ(localized("Log In"), "Logg inn");
    EXPECT_EQ(localized("No such text"), "No such text");
}

// Despite the name, the match need not be at the start: "ab00cd" changes in the middle. Only one
// occurrence goes, so "004700" keeps its trailing zeros, and a text without a match comes back
// unchanged.
TEST(UtilitiesTest, ReplacePrefixReplacesTheFirstOccurrenceAnywhere) {
    EXPECT_EQ(replacePrefix("00", "+", "ab00cd"), "ab+cd");
    EXPECT_EQ(replacePrefix("00", "+", "004700"), "+4700");
    EXPECT_EQ(replacePrefix("00", "+", "4712"), "4712");
    EXPECT_EQ(replacePrefix("+", "00", "+4712345"), "004712345");
}

TEST(UtilitiesTest, EmailValidation) {
    // A domain label may have 63 characters at most, so these two lengths stand on either side of
    // the limit.
    const std::string label63(63, 'a'), label64(64, 'a');
    const std::pair<std::string, bool> cases[] = {
        {"a@b.c", true},
        {"A.B@Example.COM", true},
        {"user@localhost", true},
        {"x!#$%&'*/=?^_`{|}~-@d.e", true},
        {"a+tag@x.com", false},
        {"a@" + label63 + ".no", true},
        {"a@" + label64 + ".no", false},
        {"a@-b.no", false},
        {"a@b-.no", false},
        {"a@b..no", false},
        {"", false},
        {"a@b.c ", false},
        {"a@b.c\xCC\x81", false},  // a combining accent after a valid address
        {"\xC3\xB8@b.c", false},
        {"@b.c", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(isValidEmail(text), valid) << text;
}

TEST(UtilitiesTest, PhoneNumberValidation) {
    // Fourteen digits pass and fifteen fail, yet "00" followed by fourteen passes with sixteen:
    // the leading "00" does not count towards the limit. A "#" is accepted after digits but not
    // alone.
    const std::pair<std::string, bool> cases[] = {
        {"+4712345678", true},
        {"004712345678", true},
        {"*123", true},
        {"123#", true},
        {"+123#", true},
        {"001", true},
        {"12", false},
        {"12345678901234", true},
        {"123456789012345", false},
        {"00" + std::string(14, '5'), true},
        {"+" + std::string(15, '5'), false},
        {"123 456", false},
        {"123-456", false},
        {"#", false},
        {"+#", false},
        {"", false},
        {"a@b.c", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(isValidPhoneNumber(text), valid) << text;
}

TEST(UtilitiesTest, PercentEncodedQueryValue) {
    // An empty text encodes to an empty text, while nullopt is kept for bytes that are not valid
    // UTF-8. Other characters are escaped byte by byte, so the two bytes of "\xC3\xB8" become
    // "%C3%B8".
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"abcXYZ019-._~/?", "abcXYZ019-._~/?"},
        {"", ""},
        {"X Y", "X%20Y"},
        {"a+b&c=d@e:f", "a%2Bb%26c%3Dd%40e%3Af"},
        {"\xC3\xB8", "%C3%B8"},
        {"\xED\xA0\x80", std::nullopt},  // an encoded lone surrogate
        {"\xFF", std::nullopt},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(percentEncodedQueryValue(text), encoded) << text;

    auto set = URLQueryParameterAllowedCharacterSet();
    // 26 + 26 letters, 10 digits and the six marks "-._~/?" make 68. Scanning up to 0x300 also
    // catches accented letters let in by mistake.
    int members = 0;
    for (char32_t c = 0; c < 0x300; ++c) members += set.characterIsMember(c);
    EXPECT_EQ(members, 68);
}

TEST(UtilitiesTest, UserCharacterCountCountsWhatTheUserSees) {
    EXPECT_EQ(userCharacterCount(""), 0u);
    EXPECT_EQ(userCharacterCount("abcd"), 4u);
    // Six bytes and five code points, but four characters.
    EXPECT_EQ(userCharacterCount("abce\xCC\x81"), 4u);                      // e with a combining accent counts once
    EXPECT_EQ(userCharacterCount("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"), 1u);  // emoji with skin tone
}

}  // namespace
