/*
 * Checks the text helpers for XML references, URL components and MD5 digests. The references are
 * decoded in a single pass, and what cannot be decoded is left as it stands. The component helpers
 * work on the address as text, and appending reports an unusable address by returning no value.
 * The cases are independent and share no state.
 */
#include <gtest/gtest.h>

#include "client/KavloText.h"

TEST(StringByFixingXmlFail, DecodesEveryReferenceOnce) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Decimal and hexadecimal references become UTF-8, so 233 and xE9 both give the bytes C3 A9.
    // Zero, the surrogate D800 and values above 10FFFF are no characters, so those references stay
    // in the text unchanged.
    const Case cases[] = {
        {"a &gt; b &lt; c &amp; d", "a > b < c & d"},
        {"He said &quot;hi&quot; it&apos;s", "He said \"hi\" it's"},
        {"caf&#233; caf&#xE9; caf&#xe9;", "caf\xC3\xA9 caf\xC3\xA9 caf\xC3\xA9"},
        {"&#8364;&#x1F600;&#38;&#x26;&#60;", "\xE2\x82\xAC\xF0\x9F\x98\x80&&<"},
        // Once only: what a reference stands for is never read as a reference again.
        {"&amp;lt;", "&lt;"},
        {"&amp;gt;", "&gt;"},
        {"&amp;amp;", "&amp;"},
        {"caf&amp;#233;", "caf&#233;"},
        {"&#38;quot;", "&quot;"},
        // An "&" that starts no reference stays.
        {"a & b", "a & b"},
        {"&gt", "&gt"},
        {"&nbsp; &copy;", "&nbsp; &copy;"},
        {"&#; &#x; &#12a; &#xZZ; &;", "&#; &#x; &#12a; &#xZZ; &;"},
        {"&#0; &#xD800; &#x110000; &#99999999999;", "&#0; &#xD800; &#x110000; &#99999999999;"},
        {"&&amp;", "&&"},
        {"no entities", "no entities"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(kavlo::stringByFixingXmlFail(c.text), c.expected) << c.text;
}

TEST(KavloText, LastComponentAndMd5) {
    EXPECT_EQ(kavlo::stringByDeletingLastURLStringComponent("/kfs/ola/Photos/a.jpg"), "/kfs/ola/Photos");
    // With a trailing slash the last component is empty, so just the slash goes and "ola" stays.
    EXPECT_EQ(kavlo::stringByDeletingLastURLStringComponent("/kfs/ola/"), "/kfs/ola");
    EXPECT_EQ(kavlo::stringByDeletingLastURLStringComponent("no-slash"), "");

    EXPECT_EQ(kavlo::MD5(platform::Bytes{}), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(kavlo::MD5(std::string_view("abc")), "900150983cd24fb0d6963f7d28e17f72");
    // The length 3 is given explicitly because a plain literal would end at the zero byte. The
    // digest covers all three bytes.
    EXPECT_EQ(kavlo::MD5(platform::Bytes{'a', 0, 'b'}), kavlo::MD5(std::string_view("a\0b", 3)));
}

TEST(KavloText, AppendingAComponentKeepsItOneSegment) {
    // The slash and question mark of the component are escaped, so they can neither open a new
    // segment nor begin a query. The blank already in the address is escaped too.
    EXPECT_EQ(kavlo::stringByAppendingURLStringComponent("http://h/kfs/a b", "c/d?e"), "http://h/kfs/a%20b/c%2Fd%3Fe");
    EXPECT_EQ(kavlo::stringByAppendingURLStringComponent("http://h/kfs/", "x"), "http://h/kfs/x");
    // A port above 65535 makes the address invalid, and the result is then empty instead of a
    // broken address.
    EXPECT_EQ(kavlo::stringByAppendingURLStringComponent("http://h:99999/", "x"), std::nullopt);
}
