/*
 * Pins down percent-escaping under three character sets, its decoding, and how an address is
 * parsed, split and rebuilt. Escaping takes raw text, while parsing expects text already escaped
 * and gives a false result for a raw space, backslash or non-ASCII letter. The parts it returns
 * keep their escapes; only the file system path comes back decoded.
 */
#include <gtest/gtest.h>

#include "platform/Url.h"

using platform::EscapeSet;
using platform::percentEscape;
using platform::Url;

TEST(PercentEscape, EachSetKeepsOnlyItsCharacters) {
    struct Case {
        const char* text;
        EscapeSet set;
        const char* expected;
    };
    // "%" is escaped as well, so escaping twice changes the text: under WholeAddress "%20" would
    // become "%2520".
    const Case cases[] = {
        // Whole-address escaping: reserved characters stay, the unsafe ones and "#[]" go.
        {"/a b/c:d;e@f&g=h+i$j,k?l", EscapeSet::WholeAddress, "/a%20b/c:d;e@f&g=h+i$j,k?l"},
        {"!~*'()-_.", EscapeSet::WholeAddress, "!~*'()-_."},
        {"\"\\`%<>^{|}", EscapeSet::WholeAddress, "%22%5C%60%25%3C%3E%5E%7B%7C%7D"},
        {"a#b[c]", EscapeSet::WholeAddress, "a%23b%5Bc%5D"},
        {"bl\u00e5b\u00e6r\t\n", EscapeSet::WholeAddress, "bl%C3%A5b%C3%A6r%09%0A"},
        // Path repair: only "/" and ":" of the separators stay.
        {"http://h/a\\b c", EscapeSet::PathRepair, "http://h/a%5Cb%20c"},
        {"!*'();@&=+$,?%#[]~-_.", EscapeSet::PathRepair, "%21%2A%27%28%29%3B%40%26%3D%2B%24%2C%3F%25%23%5B%5D~-_."},
        // Query value: "/" and ":" go too.
        {"a b/c:d", EscapeSet::QueryValue, "a%20b%2Fc%3Ad"},
        {"x&y=z+1", EscapeSet::QueryValue, "x%26y%3Dz%2B1"},
    };
    for (const auto& c : cases) EXPECT_EQ(percentEscape(c.text, c.set), c.expected) << c.text;
}

TEST(PercentEscape, DecodeReversesAndLeavesStrayPercents) {
    EXPECT_EQ(platform::percentDecode("a%20b%C3%A5"), "a b\u00e5");
    // Decoding is lenient: a "%" without two hex digits after it stays as it is, whereas
    // Url::parse refuses such text.
    EXPECT_EQ(platform::percentDecode("100%"), "100%");
    EXPECT_EQ(platform::percentDecode("%zz%4"), "%zz%4");
}

TEST(Url, ParsesTheParts) {
    auto u = Url::parse("http://user@127.0.0.1:8080/kfs/a%20b?x=1&y=2#top");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme(), "http");
    EXPECT_EQ(u->host(), "127.0.0.1");
    EXPECT_EQ(u->port(), 8080);
    EXPECT_EQ(u->path(), "/kfs/a%20b");
    EXPECT_EQ(u->query(), "x=1&y=2");
    EXPECT_EQ(u->fragment(), "top");
    // The fragment goes along with the query; the user and port stay.
    EXPECT_EQ(u->withoutQuery(), "http://user@127.0.0.1:8080/kfs/a%20b");
    EXPECT_EQ(u->absoluteString(), "http://user@127.0.0.1:8080/kfs/a%20b?x=1&y=2#top");

    auto v6 = Url::parse("https://[::1]:443/x");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host(), "[::1]");
    EXPECT_EQ(v6->port(), 443);

    // Square brackets pass in a query or fragment, but the same characters in a path are refused
    // below.
    auto brackets = Url::parse("https://host/a?d[x]=1&k[]=2#f[0]");
    ASSERT_TRUE(brackets);
    EXPECT_EQ(brackets->query(), "d[x]=1&k[]=2");

    // A "?" with nothing after it gives an empty query, and withoutQuery drops the mark too.
    auto bare = Url::parse("https://host/a/?");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->query(), "");
    EXPECT_EQ(bare->withoutQuery(), "https://host/a/");
}

TEST(Url, RefusesTextsThatAreNoUrl) {
    // 99999 is above 65535, the highest port.
    for (const char* text : {"", "http://h/a b", "http://h/%zz", "http://h/%4", "http://h/a#b#c", "http://h/a[1]",
                             "http://h:99999/", "http://h:8x/", "http://h/\u00e5", "http://h/a\\b"})
        EXPECT_FALSE(Url::parse(text)) << text;
}

TEST(Url, FileAddressesRoundTrip) {
    // Unescaped, the "#" in this name would start a fragment and cut the path at "/tmp/a dir/f".
    auto u = Url::fileUrl("/tmp/a dir/f#1%.txt");
    EXPECT_TRUE(u.isFileUrl());
    EXPECT_EQ(u.absoluteString(), "file:///tmp/a%20dir/f%231%25.txt");
    EXPECT_EQ(u.fileSystemPath(), "/tmp/a dir/f#1%.txt");
    auto parsed = Url::parse(u.absoluteString());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->fileSystemPath(), "/tmp/a dir/f#1%.txt");
}
