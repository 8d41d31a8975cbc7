/*
 * Pins the text of numbers and dates, and the strict reading of dates. Locale and time zone are
 * process-wide settings here, so a test whose result depends on one sets it first.
 */
#include <gtest/gtest.h>

#include "platform/Environment.h"
#include "platform/Format.h"
#include "platform/Log.h"

using namespace std::chrono;

namespace {
platform::Date utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    // Plain calendar arithmetic in UTC, so expected values don't pass through the formatter being
    // tested.
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}
// The final Z is a quoted literal, not a zone: 16:04:09 UTC is written as 17:04:09Z in Oslo, and
// parsing reads it back as Oslo time.
const char* kWire = "yyyy-MM-dd-'T'HH:mm:ss'Z'";
}  // namespace

TEST(FormatDecimal, OneFractionDigitGroupedInTheLocale) {
    struct Case {
        const char* locale;
        double value;
        const char* text;
    };
    // 1023.96 rounds up into the integer part and still gets its group separator. 1234567.25 is an
    // exact tie, so it goes to the even digit 2.
    const Case cases[] = {
        {"en_US", 5120, "5,120.0"},    {"de_DE", 5120, "5.120,0"},           {"en_US", 0.04, "0.0"},
        {"en_US", 1023.96, "1,024.0"}, {"de_DE", 1234567.25, "1.234.567,2"},  // half-even
        {"en_US", -3, "-3.0"},
    };
    for (const auto& c : cases) {
        platform::Locale::setIdentifier(c.locale);
        EXPECT_EQ(platform::formatDecimal(c.value, 1), c.text) << c.locale << " " << c.value;
    }
}

TEST(FormatDate, WireFormInTheDeviceZone) {
    platform::Locale::setTimeZone("Europe/Oslo");
    platform::Locale::setIdentifier("ar_EG");  // wire forms keep ASCII digits in any locale
    auto d = utc(2014, 3, 5, 16, 4, 9);
    EXPECT_EQ(platform::formatDate(d, kWire), "2014-03-05-T17:04:09Z");
    EXPECT_EQ(platform::parseDate("2014-03-05-T17:04:09Z", kWire), d);
    EXPECT_EQ(platform::formatDate(d, kWire, {.timeZone = "UTC"}), "2014-03-05-T16:04:09Z");
    // Oslo is two hours ahead in July but one in March, so the offset must come from the date
    // being formatted.
    EXPECT_EQ(platform::formatDate(utc(2014, 7, 1, 12, 0, 0), "yyyy-MM-dd HH:mm"), "2014-07-01 14:00");  // summer
}

TEST(FormatDate, ParsingIsStrict) {
    // One defect each: no dash before the T, month 13, no closing Z, empty text, trailing
    // characters.
    for (const char* text :
         {"2014-03-05T17:04:09Z", "2014-13-05-T17:04:09Z", "2014-03-05-T17:04:09", "", "2014-03-05-T17:04:09Zjunk"})
        EXPECT_FALSE(platform::parseDate(text, kWire)) << text;
}

// The camera roll's EXIF form: a date the date type cannot hold (it counts nanoseconds,
// years 1677 to 2262) reads as absent with a log line; the last dates it holds still read.
TEST(FormatDate, DatesBeyondTheDateTypeReadAsAbsent) {
    platform::Locale::setTimeZone("UTC");
    const char* kExif = "yyyy:MM:dd HH:mm:ss";
    platform::log::Capture log;
    for (const char* text :
         {"9999:12:31 23:59:59", "2263:01:01 00:00:00", "1677:01:01 00:00:00", "0001:01:01 00:00:00"})
        EXPECT_FALSE(platform::parseDate(text, kExif)) << text;
    EXPECT_TRUE(log.contains("Date out of range 9999:12:31 23:59:59")) << log.all();
    // The limits fall inside 1677 and 2262, so January 1677 is already too early while January
    // 2262 still fits.
    EXPECT_EQ(platform::parseDate("2262:01:01 00:00:00", kExif), utc(2262, 1, 1, 0, 0, 0));
    EXPECT_EQ(platform::parseDate("1678:01:01 00:00:00", kExif), utc(1678, 1, 1, 0, 0, 0));
}
