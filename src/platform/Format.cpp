#include "platform/Format.h"

#include <unicode/udat.h>
#include <unicode/unistr.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>

#include "platform/Environment.h"
#include "platform/Log.h"

namespace platform {

namespace {

std::string toUtf8(const UChar* s, int32_t n) {
    std::string out;
    icu::UnicodeString(s, n).toUTF8String(out);
    return out;
}

struct NumberFormatCloser {
    void operator()(UNumberFormat* f) const { unum_close(f); }
};
struct DateFormatCloser {
    void operator()(UDateFormat* f) const { udat_close(f); }
};
using DateFormatPtr = std::unique_ptr<UDateFormat, DateFormatCloser>;

DateFormatPtr openDateFormat(const std::string& pattern, const DateFormatOptions& options) {
    icu::UnicodeString tz = icu::UnicodeString::fromUTF8(options.timeZone.value_or(Locale::timeZone()));
    icu::UnicodeString pat = icu::UnicodeString::fromUTF8(pattern);
    UErrorCode status = U_ZERO_ERROR;
    DateFormatPtr f(udat_open(UDAT_PATTERN, UDAT_PATTERN, options.locale.c_str(), tz.getBuffer(), tz.length(),
                              pat.getBuffer(), pat.length(), &status));
    if (U_FAILURE(status)) return nullptr;
    return f;
}

// Opening a date format costs far more than using it, and replies and requests format
// and read dates by the thousand: each thread keeps the formats it opened, one set for
// writing and one for reading (reading sets attributes of its own), keyed by pattern,
// locale and time zone. A handful of patterns is in use; the sets are emptied should
// they ever grow past a few dozen.
UDateFormat* cachedDateFormat(const std::string& pattern, const DateFormatOptions& options, bool forReading) {
    thread_local std::map<std::string, DateFormatPtr> writing, reading;
    auto& formats = forReading ? reading : writing;
    std::string key = pattern;
    key += '\0';
    key += options.locale;
    key += '\0';
    key += options.timeZone.value_or(Locale::timeZone());
    if (auto it = formats.find(key); it != formats.end()) return it->second.get();
    auto f = openDateFormat(pattern, options);
    if (!f) return nullptr;
    if (forReading) {
        udat_setLenient(f.get(), false);
        UErrorCode attrStatus = U_ZERO_ERROR;
        for (auto attr : {UDAT_PARSE_ALLOW_WHITESPACE, UDAT_PARSE_ALLOW_NUMERIC, UDAT_PARSE_PARTIAL_LITERAL_MATCH,
                          UDAT_PARSE_MULTIPLE_PATTERNS_FOR_MATCH})
            udat_setBooleanAttribute(f.get(), attr, false, &attrStatus);
    }
    if (formats.size() >= 32) formats.clear();
    return formats.emplace(std::move(key), std::move(f)).first->second.get();
}

UDate toUDate(Date d) {
    return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(d.time_since_epoch()).count());
}

}  // namespace

std::string formatDecimal(double value, int fractionDigits) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UNumberFormat, NumberFormatCloser> f(
        unum_open(UNUM_DECIMAL, nullptr, 0, Locale::identifier().c_str(), nullptr, &status));
    if (U_FAILURE(status)) return std::to_string(value);
    unum_setAttribute(f.get(), UNUM_MIN_FRACTION_DIGITS, fractionDigits);
    unum_setAttribute(f.get(), UNUM_MAX_FRACTION_DIGITS, fractionDigits);
    unum_setAttribute(f.get(), UNUM_GROUPING_USED, 1);
    unum_setAttribute(f.get(), UNUM_GROUPING_SIZE, 3);
    unum_setAttribute(f.get(), UNUM_DECIMAL_ALWAYS_SHOWN, 1);
    UChar buf[128];
    int32_t n = unum_formatDouble(f.get(), value, buf, 128, nullptr, &status);
    if (U_FAILURE(status)) return std::to_string(value);
    return toUtf8(buf, n);
}

std::string formatDate(Date date, const std::string& pattern, const DateFormatOptions& options) {
    UDateFormat* f = cachedDateFormat(pattern, options, false);
    if (!f) return {};
    UErrorCode status = U_ZERO_ERROR;
    UChar buf[256];
    int32_t n = udat_format(f, toUDate(date), buf, 256, nullptr, &status);
    if (U_FAILURE(status)) return {};
    return toUtf8(buf, n);
}

std::optional<Date> parseDate(const std::string& text, const std::string& pattern, const DateFormatOptions& options) {
    UDateFormat* f = cachedDateFormat(pattern, options, true);
    if (!f) return std::nullopt;
    icu::UnicodeString t = icu::UnicodeString::fromUTF8(text);
    int32_t pos = 0;
    UErrorCode status = U_ZERO_ERROR;
    UDate ms = udat_parse(f, t.getBuffer(), t.length(), &pos, &status);
    if (U_FAILURE(status) || pos != t.length()) return std::nullopt;
    // A date the date type cannot hold (year 9999 in nanoseconds) reads as absent.
    using Ms = std::chrono::duration<double, std::milli>;
    const double maxMs = std::chrono::duration_cast<Ms>(Date::duration::max()).count();
    const double minMs = std::chrono::duration_cast<Ms>(Date::duration::min()).count();
    if (!std::isfinite(ms) || ms >= maxMs || ms <= minMs) {
        KSYSLOG("Date out of range {}", text);
        return std::nullopt;
    }
    Date d(std::chrono::duration_cast<Date::duration>(std::chrono::milliseconds(static_cast<std::int64_t>(ms))));
    // ICU forgives a missing trailing literal even when strict; the text must be
    // exactly what the pattern writes for that date.
    if (formatDate(d, pattern, options) != text) return std::nullopt;
    return d;
}

}  // namespace platform
