#include <gtest/gtest.h>

#include "client/KavloText.h"

TEST(StringByFixingXmlFail, DecodesOnlyThreeEntitiesInTheirOrder) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"a &gt; b &lt; c &amp; d", "a > b < c & d"},
        {"&amp;gt;", "&gt;"},  // "&gt;" is replaced before "&amp;", so it stays
        {"&amp;lt;", "<"},     // "&amp;" is replaced before "&lt;": decoded twice
        {"&amp;amp;", "&amp;"},
        {"&quot;&apos;&#38;&#x26;", "&quot;&apos;&#38;&#x26;"},
        {"&gt", "&gt"},
        {"no entities", "no entities"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(kavlo::stringByFixingXmlFail(c.text), c.expected) << c.text;
}

TEST(KavloText, LastComponentAndMd5) {
    EXPECT_EQ(kavlo::stringByDeletingLastURLStringComponent("/kfs/ola/Photos/a.jpg"), "/kfs/ola/Photos");
    EXPECT_EQ(kavlo::stringByDeletingLastURLStringComponent("/kfs/ola/"), "/kfs/ola");
    EXPECT_EQ(kavlo::stringByDeletingLastURLStringComponent("no-slash"), "");

    EXPECT_EQ(kavlo::MD5(platform::Bytes{}), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(kavlo::MD5(std::string_view("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(kavlo::MD5(platform::Bytes{'a', 0, 'b'}), kavlo::MD5(std::string_view("a\0b", 3)));
}

TEST(KavloText, AppendingAComponentKeepsItOneSegment) {
    EXPECT_EQ(kavlo::stringByAppendingURLStringComponent("http://h/kfs/a b", "c/d?e"), "http://h/kfs/a%20b/c%2Fd%3Fe");
    EXPECT_EQ(kavlo::stringByAppendingURLStringComponent("http://h/kfs/", "x"), "http://h/kfs/x");
    EXPECT_EQ(kavlo::stringByAppendingURLStringComponent("http://h:99999/", "x"), std::nullopt);
}
