#pragma once
// Texts that follow the user's locale and the device's time zone, through ICU (only
// the C locales exist on these machines).
#include <optional>
#include <string>

#include "platform/Value.h"

namespace platform {

// A number in the current locale (Locale::identifier()) with exactly `fractionDigits`
// digits after the decimal separator, which is always shown, and grouping by 3.
std::string formatDecimal(double value, int fractionDigits);

// Options of a date text. The zone defaults to the device's (Locale::timeZone()); the
// locale to "en_US_POSIX", so that fixed wire forms keep ASCII digits in every locale.
struct DateFormatOptions {
    std::optional<std::string> timeZone;
    std::string locale = "en_US_POSIX";
};

// A date written with an ICU/Unicode pattern ("yyyy-MM-dd-'T'HH:mm:ss'Z'").
std::string formatDate(Date date, const std::string& pattern, const DateFormatOptions& options = {});
// A text read strictly with a pattern: none unless the text is exactly what the
// pattern writes for some date (all fields, zero padding and literals included).
std::optional<Date> parseDate(const std::string& text, const std::string& pattern,
                              const DateFormatOptions& options = {});

}  // namespace platform
