/*
 * Checks how plain paths and parameter dictionaries become request addresses. Raw text goes
 * through KavloUtil::urlFromPath and the whole resulting string is compared, so a missing escape
 * fails just as a doubled one does. Parameters are tested both through urlFromPath and directly
 * through toQueryParams, where values are escaped more strictly than a path: & and = stay in a
 * file name but not in a value. The tests share nothing but the base address, and they start no
 * service.
 */
#include <gtest/gtest.h>

#include "client/KavloUtil.h"
#include "client/QueryParams.h"

using kavlo::KavloUtil;
using kavlo::KftpUtil;
using platform::Value;

namespace {
const std::string kBase = "http://127.0.0.1:8080/kfs/ola";
}

TEST(UrlFromPath, EscapesRemotePaths) {
    struct Case {
        std::string path, expected;
    };
    // The input is taken as unescaped text, so a literal % becomes %25: "/100%.txt" gives
    // "/100%25.txt". A + is escaped too, while &, =, ;, @, $ and the comma stay as they are.
    const Case cases[] = {
        {"/My File.txt", "/My%20File.txt"},
        {"/a+b.txt", "/a%2Bb.txt"},
        {"/what?.txt", "/what%3F.txt"},
        {"/100%.txt", "/100%25.txt"},
        {"/Tom & Jerry=1;x@y$,z.txt", "/Tom%20&%20Jerry=1;x@y$,z.txt"},
        {"/bl\u00e5b\u00e6r/\u00f8l.jpg", "/bl%C3%A5b%C3%A6r/%C3%B8l.jpg"},
        {"/Take #2 [final].mov", "/Take%20%232%20%5Bfinal%5D.mov"},
        {"/{a|b}^<c>`\"", "/%7Ba%7Cb%7D%5E%3Cc%3E%60%22"},
        // A backslash is escaped like any other character, and changes nothing else.
        {"/a\\b c+d", "/a%5Cb%20c%2Bd"},
        {"/a\\b?", "/a%5Cb%3F"},
        {"/back\\slash", "/back%5Cslash"},
        {"/ 100% #1 ?x=y+z \\back ", "/%20100%25%20%231%20%3Fx=y%2Bz%20%5Cback%20"},
    };
    for (const auto& c : cases) {
        auto url = KavloUtil::urlFromPath(kBase + c.path);
        ASSERT_TRUE(url) << c.path;
        EXPECT_EQ(url->absoluteString(), kBase + c.expected) << c.path;
        // Nothing of the name may read as a query or fragment.
        EXPECT_FALSE(url->query()) << c.path;
        EXPECT_FALSE(url->fragment()) << c.path;
    }
}

TEST(UrlFromPath, QueryFollowsTheOneRealQuestionMark) {
    // Name and parameters arrive separately, which is how the ? in "why?.txt" can become %3F while
    // the one before rm stays a separator.
    auto url = KavloUtil::urlFromPath(kBase + "/why?.txt", {{"rm", Value::text("true")}});
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), kBase + "/why%3F.txt?rm=true");
    // path() gives the escaped form, not the decoded name.
    EXPECT_EQ(url->path(), "/kfs/ola/why%3F.txt");
    EXPECT_EQ(url->query(), "rm=true");

    auto move = KavloUtil::urlFromPath(kBase + "/a b", {{"mvDir", Value::text("/kfs/ola/c+d?")}});
    ASSERT_TRUE(move);
    EXPECT_EQ(move->absoluteString(), kBase + "/a%20b?mvDir=%2Fkfs%2Fola%2Fc%2Bd%3F");

    // A list repeats its key with [] for each element. Those brackets stay bare, unlike the ones
    // in the file name.
    auto list = KavloUtil::urlFromPath(kBase + "/[x]", {{"k", Value::list({Value::text("a"), Value::text("b")})}});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->absoluteString(), kBase + "/%5Bx%5D?k[]=a&k[]=b");

    // An empty dictionary is not the same as none: it still adds the bare ?.
    auto bare = KavloUtil::urlFromPath(kBase + "/x", {});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->absoluteString(), kBase + "/x?");
}

TEST(UrlFromPath, TextThatIsNoAddressGivesNone) {
    EXPECT_FALSE(KavloUtil::urlFromPath(""));
    // Ports end at 65535, so 99999 makes the whole text unusable.
    EXPECT_FALSE(KavloUtil::urlFromPath("http://127.0.0.1:99999/kfs"));
}

TEST(UrlFromPath, FixUrlFailAndExtraEncode) {
    EXPECT_EQ(KavloUtil::fixUrlFail("/a b+c?"), "/a b+c?");  // no backslash: unchanged
    // With a backslash present, & is escaped as well, which urlFromPath leaves alone in a path.
    EXPECT_EQ(KavloUtil::fixUrlFail("http://h/a\\b c&d"), "http://h/a%5Cb%20c%26d");
    EXPECT_EQ(KftpUtil::fixUrlFail("http://h/a\\b"), KavloUtil::fixUrlFail("http://h/a\\b"));
    EXPECT_EQ(KftpUtil::urlExtraEncode("http://h/a b+c?d#e"), "http://h/a%20b%2Bc%3Fd%23e");
}

TEST(QueryParams, BuildsPiecesForTextsNumbersListsAndDictionaries) {
    struct Case {
        Value::Dict params;
        std::string expected;
    };
    // Pairs come out in key order: mode, first, web is written as first, mode, web. An empty list
    // adds nothing, not even its key.
    const Case cases[] = {
        {{}, ""},
        {{{"q", Value::text("a b/c")}}, "q=a%20b%2Fc"},
        {{{"k", Value::list({Value::text("first"), Value::text("second")})}}, "k[]=first&k[]=second"},
        {{{"max", Value::integer(25)}}, "max=25"},
        {{{"d", Value::dict({{
                                 "x",
                                 Value::text("1"),
                             },
                             {"y", Value::text("a&b=c")}})}},
         "d[x]=1&d[y]=a%26b%3Dc"},
        {{{"mode", Value::text("bin")}, {"first", Value::integer(0)}, {"web", Value::boolean(true)}},
         "first=0&mode=bin&web=1"},
        {{{"name", Value::text("\u00f8 #1+!*'();:@&=$,/?%[]~")}},
         "name=%C3%B8%20%231%2B%21%2A%27%28%29%3B%3A%40%26%3D%24%2C%2F%3F%25%5B%5D~"},
        {{{"k", Value::list({})}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(kavlo::toQueryParams(c.params), c.expected) << c.expected;
}

TEST(QueryParams, ContainsAnswersForPresentValuesOnly) {
    // Empty text counts as present, a null value as absent.
    Value::Dict d{{"a", Value::text("")}, {"b", nullptr}};
    EXPECT_TRUE(kavlo::contains(d, "a"));
    EXPECT_FALSE(kavlo::contains(d, "b"));
    EXPECT_FALSE(kavlo::contains(d, "c"));
}
