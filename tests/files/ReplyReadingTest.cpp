/*
 * Checks how reply texts become values: dates with the zone of the device, XML attributes, child
 * texts and integers. A missing element or a malformed date gives an absent value, which stays
 * distinct from an empty text or a zero. The time zone is process-wide state, so the fixture puts
 * it back to UTC after each test.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "files/ReplyReading.h"
#include "platform/Environment.h"
#include "support/TestEnv.h"

using namespace kavlo;
using platform::xml::Document;

namespace {
// Builds the expected time by plain calendar arithmetic, which is UTC whatever time zone the test
// has set.
platform::Date utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}
}  // namespace

class ReplyReadingTest : public testsupport::TestEnv {
protected:
    void TearDown() override {
        platform::Locale::setTimeZone("UTC");
        TestEnv::TearDown();
    }
};

TEST_F(ReplyReadingTest, DatesAreReadInTheDeviceTimeZone) {
    // The closing Z does not mean UTC here: the same text gives another moment once the zone
    // changes, as 17:04 in Oslo is 16:04 UTC in March.
    EXPECT_EQ(reply::parseDate("2014-03-05-T17:04:09Z"), utc(2014, 3, 5, 17, 4, 9));
    platform::Locale::setTimeZone("Europe/Oslo");  // UTC+1 in March, UTC+2 in July
    EXPECT_EQ(reply::parseDate("2014-03-05-T17:04:09Z"), utc(2014, 3, 5, 16, 4, 9));
    EXPECT_EQ(reply::parseDate("2014-07-05-T17:04:09Z"), utc(2014, 7, 5, 15, 4, 9));
    EXPECT_EQ(reply::formatDate(utc(2014, 7, 5, 15, 4, 9)), "2014-07-05-T17:04:09Z");
    platform::Locale::setTimeZone("America/New_York");
    // This local time is 04:59:59 on 1 January 2002 in UTC, so the round trip has to cross a year
    // boundary and come back.
    auto d = reply::parseDate("2001-12-31-T23:59:59Z");
    ASSERT_TRUE(d);
    EXPECT_EQ(reply::formatDate(*d), "2001-12-31-T23:59:59Z");
}

TEST_F(ReplyReadingTest, DatesOfAnotherFormAreAbsent) {
    // Among these are a missing hyphen before the T, month 13, 30 February, hour 24, a small t and
    // a trailing space; none is corrected or rolled over.
    for (const char* bad :
         {"", "2014-03-05T17:04:09Z", "2014-03-05-T17:04:09", "2014-13-05-T17:04:09Z", "2014-02-30-T17:04:09Z",
          "2014-03-05-T24:00:00Z", "2014-03-05-t17:04:09Z", "2014-03-05-T17:04:09Z ", "20x4-03-05-T17:04:09Z"})
        EXPECT_FALSE(reply::parseDate(bad).has_value()) << bad;
}

TEST_F(ReplyReadingTest, TextsDecodeEveryReferenceOnceAndAbsentIsToldFromEmpty) {
    auto doc = Document::parse(
        R"(<r a="x &amp;lt; y" e="" q="&quot;"><t>a &gt; b &amp;&amp; c &#65;</t><n>  -42abc</n><z>zz</z></r>)");
    ASSERT_TRUE(doc);
    auto root = doc->root();
    // Decoding twice would turn this into "x < y".
    EXPECT_EQ(reply::attribute(root, "a"), "x &lt; y");
    EXPECT_EQ(reply::attribute(root, "e"), "");
    EXPECT_EQ(reply::attribute(root, "q"), "\"");
    EXPECT_FALSE(reply::attribute(root, "missing"));
    EXPECT_TRUE(reply::hasAttribute(root, "e"));
    EXPECT_EQ(reply::childText(root, "t"), "a > b && c A");
    EXPECT_FALSE(reply::childText(root, "missing"));
    // Leading spaces are skipped and reading stops at the first character that is no digit. A text
    // without digits gives 0, while a missing element gives no value.
    EXPECT_EQ(reply::childInteger(root, "n"), -42);
    EXPECT_EQ(reply::childInteger(root, "z"), 0);
    EXPECT_FALSE(reply::childInteger(root, "missing"));
    EXPECT_EQ(reply::integer("9223372036854775807"), INT64_MAX);
    // In place only where decoding would change nothing.
    EXPECT_EQ(reply::plainText(root.firstChild("z")), "zz");
    EXPECT_FALSE(reply::plainText(root.firstChild("t")));
}
