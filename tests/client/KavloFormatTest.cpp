/*
 * Pins the texts the client shows for sizes and dates, and two helpers that reorder lists in
 * place. Sizes are tabled around the points where the unit changes, in steps of 1024, with -1 as
 * the mark for no limit. The grouped form follows the current locale, while the dates ignore the
 * device's time zone. The locale settings are process-wide, so the tests set what they depend on
 * before calling.
 */
#include <gtest/gtest.h>

#include "client/KavloFormat.h"
#include "platform/Environment.h"

using namespace kavlo;

TEST(KavloSize, BinarySteps) {
    struct Case {
        std::int64_t n;
        const char* size;
        const char* precise;
    };
    // The unit is chosen before rounding: 1048575 is below 1048576, so it stays in KB and 1023.999
    // is shown as 1024.00. Only -1 means unlimited; -7 is printed as a number. From 1 GB on the
    // precise form has five decimals: 5492165909 / 1073741824 gives 5.11498.
    const Case cases[] = {
        {-1, "Unlimited", "Unlimited"},
        {-7, "-7 Bytes", "-7 Bytes"},
        {0, "0 Bytes", "0 Bytes"},
        {1023, "1023 Bytes", "1023 Bytes"},
        {1024, "1.00 KB", "1.00 KB"},
        {1048575, "1024.00 KB", "1024.00 KB"},
        {1048576, "1.00 MB", "1.00 MB"},
        {1073741823, "1024.00 MB", "1024.00 MB"},
        {1073741824, "1.00 GB", "1.00000 GB"},
        {5368709120 + 123456789, "5.11 GB", "5.11498 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toKavloSize(c.n), c.size) << c.n;
        EXPECT_EQ(toKavloPreciseSize(c.n), c.precise) << c.n;
    }
}

TEST(KavloSize, GroupedTextFollowsTheLocale) {
    struct Case {
        std::int64_t n;
        const char* us;
        const char* de;
    };
    const Case cases[] = {
        {0, "0 Bytes", "0 Bytes"},     {-1, "Unlimited", "Unlimited"},           {5, "5.0 Bytes", "5,0 Bytes"},
        {1536, "1.5 KB", "1,5 KB"},    {1048575, "1,024.0 KB", "1.024,0 KB"},  // still KB, rounded up by the formatter
        {1048576, "1.0 MB", "1,0 MB"}, {5368709120, "5,120.0 MB", "5.120,0 MB"},  // no GB step
    };
    // Both texts come from the same number, so just the separators may differ between the two
    // locales.
    for (const auto& c : cases) {
        platform::Locale::setIdentifier("en_US");
        EXPECT_EQ(toKavloMBSize(c.n), c.us) << c.n;
        platform::Locale::setIdentifier("de_DE");
        EXPECT_EQ(toKavloMBSize(c.n), c.de) << c.n;
    }
}

TEST(KavloDate, TextsAreInUtcWhateverTheDeviceZone) {
    // Oslo is an hour ahead of UTC on this date, so a text in local time would show 18:04:09 and
    // fail.
    platform::Locale::setTimeZone("Europe/Oslo");
    platform::Date d = std::chrono::sys_days{std::chrono::year{2014} / 3 / 5} + std::chrono::hours{17} +
                       std::chrono::minutes{4} + std::chrono::seconds{9};
    EXPECT_EQ(kavloFormattedDate(d), "2014-03-05T17:04:09Z+0000");
    EXPECT_EQ(autoUploadDate(d), "2014-03-05 17:04:09");
    EXPECT_TRUE(isBefore(d, d + std::chrono::seconds{1}));
    // Equal times are neither before nor after each other; both comparisons are strict.
    EXPECT_FALSE(isBefore(d, d));
    EXPECT_FALSE(isAfter(d, d));
    EXPECT_TRUE(isAfter(d + std::chrono::milliseconds{1}, d));
}

TEST(KavloList, ReverseAndMove) {
    struct ReverseCase {
        std::vector<int> in, out;
    };
    for (auto c : {ReverseCase{{}, {}}, ReverseCase{{1}, {1}}, ReverseCase{{1, 2}, {2, 1}},
                   ReverseCase{{1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}}}) {
        reverse(c.in);
        EXPECT_EQ(c.in, c.out);
    }
    struct MoveCase {
        long from, to;
        std::vector<int> out;
    };
    // The target index counts in the list after the element was taken out: moving 0 to 2 leaves
    // {2, 3, 4} and puts 1 at index 2, giving {2, 3, 1, 4}. A target of -1 means the end, and a
    // source beyond the list changes nothing.
    for (const auto& c : {MoveCase{0, 2, {2, 3, 1, 4}}, MoveCase{3, 0, {4, 1, 2, 3}}, MoveCase{1, -1, {1, 3, 4, 2}},
                          MoveCase{1, 3, {1, 3, 4, 2}}, MoveCase{9, 0, {1, 2, 3, 4}}}) {
        std::vector<int> list{1, 2, 3, 4};
        moveFromIndex(list, c.from, c.to);
        EXPECT_EQ(list, c.out) << c.from << "->" << c.to;
    }
}
