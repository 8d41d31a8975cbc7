#include "files/ReplyReading.h"

#include <fmt/format.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <memory>

#include "client/KAccountSettings.h"
#include "client/KavloText.h"
#include "platform/Environment.h"
#include "platform/Log.h"

namespace kavlo::reply {

namespace {

std::string fixed(std::string s) {
    // Most texts carry no reference at all: no copy for them.
    if (s.find('&') == std::string::npos) return s;
    return stringByFixingXmlFail(s);
}

// The device's time zone, kept per thread and rebuilt when the setting changes.
class Zone {
public:
    // Offset in milliseconds to add to UTC to get the zone's wall time at `millis`;
    // `local` tells that `millis` is itself a wall time of the zone.
    std::int64_t offset(double millis, bool local) {
        const std::string id = platform::Locale::timeZone();
        if (id != id_) {
            id_ = id;
            utc_ = id == "UTC" || id == "GMT" || id == "Etc/UTC";
            tz_.reset(utc_ ? nullptr : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
        }
        if (utc_ || !tz_) return 0;
        int32_t raw = 0, dst = 0;
        UErrorCode status = U_ZERO_ERROR;
        tz_->getOffset(millis, local, raw, dst, status);
        return U_FAILURE(status) ? 0 : std::int64_t(raw) + dst;
    }

private:
    std::string id_;
    bool utc_ = true;
    std::unique_ptr<icu::TimeZone> tz_;
};

Zone& zone() {
    thread_local Zone z;
    return z;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::string text(const Element& e) {
    return e ? fixed(e.text()) : std::string();
}

std::optional<std::string_view> plainText(const Element& e) {
    auto t = e.textInPlace();
    if (!t || t->find('&') != std::string_view::npos) return std::nullopt;
    return t;
}

std::optional<std::string> childText(const Element& parent, std::string_view name) {
    auto c = parent.firstChild(name);
    if (!c) return std::nullopt;
    return fixed(c.text());
}

std::optional<std::string> attribute(const Element& e, std::string_view name) {
    auto v = e.attribute(name);
    if (!v) return std::nullopt;
    return fixed(std::move(*v));
}

std::int64_t integer(std::string_view t) {
    return parseLongLong(std::string(t));
}

std::optional<std::int64_t> childInteger(const Element& parent, std::string_view name) {
    auto t = childText(parent, name);
    if (!t) return std::nullopt;
    return integer(*t);
}

std::optional<platform::Date> parseDate(std::string_view s) {
    // 2014-03-05-T17:04:09Z
    if (s.size() != 21 || s[4] != '-' || s[7] != '-' || s[10] != '-' || s[11] != 'T' || s[14] != ':' || s[17] != ':' ||
        s[20] != 'Z')
        return std::nullopt;
    int y, mo, d, h, mi, se;
    if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 12, 2, h) ||
        !digits(s, 15, 2, mi) || !digits(s, 18, 2, se))
        return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
    // The fields are the zone's wall time: take them as if UTC, then remove the offset.
    const auto wall = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se};
    const auto wallMs = duration_cast<milliseconds>(wall.time_since_epoch()).count();
    // A year the date type cannot hold (a zero file time, year 1601; year 4028) would
    // overflow when converted: it reads as absent. A day of margin covers the zone offset.
    using Limit = std::chrono::duration<std::int64_t, std::milli>;
    constexpr std::int64_t kDayMs = 86'400'000;
    const std::int64_t maxMs = duration_cast<Limit>(platform::Date::duration::max()).count() - kDayMs;
    const std::int64_t minMs = duration_cast<Limit>(platform::Date::duration::min()).count() + kDayMs;
    if (wallMs > maxMs || wallMs < minMs) {
        KLOG("Date out of range {}", s);
        return std::nullopt;
    }
    const auto off = zone().offset(double(wallMs), true);
    return platform::Date(duration_cast<platform::Date::duration>(milliseconds(wallMs - off)));
}

std::string formatDate(platform::Date date) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(date.time_since_epoch()).count();
    const auto wall = sys_seconds(duration_cast<seconds>(milliseconds(ms + zone().offset(double(ms), false))));
    const auto dp = floor<std::chrono::days>(wall);
    const year_month_day ymd{dp};
    const hh_mm_ss<seconds> tod{wall - dp};
    return fmt::format("{:04d}-{:02d}-{:02d}-T{:02d}:{:02d}:{:02d}Z", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

std::optional<platform::Date> childDate(const Element& parent, std::string_view name) {
    auto t = childText(parent, name);
    if (!t) return std::nullopt;
    return parseDate(*t);
}

}  // namespace kavlo::reply
