/*
 * Turns byte counts and dates into text. The two binary size functions share binarySize and differ
 * in their gigabyte format, while toKavloMBSize has its own steps and uses the platform's decimal
 * formatting.
 */
#include "client/KavloFormat.h"

#include <fmt/format.h>

#include "platform/Format.h"

namespace kavlo {

namespace {

// n times the single-precision reciprocal of the divisor.
double scaled(std::int64_t n, float divisor) {
    return static_cast<double>(static_cast<float>(n) * (1.0f / divisor));
}

std::string binarySize(std::int64_t n, const char* gigabyteFormat) {
    // Tested before the byte step, which would otherwise print "-1 Bytes".
    if (n == -1) return "Unlimited";
    if (n <= 1023) return fmt::format("{} Bytes", n);
    // Steps are chosen by the exact count, before rounding: 1048575 is still KB and prints as
    // "1024.00 KB".
    if (n <= 1048575) return fmt::format("{:.2f} KB", scaled(n, 1024.0f));
    if (n <= 1073741823) return fmt::format("{:.2f} MB", scaled(n, 1048576.0f));
    // fmt::runtime is needed because the format arrives as a parameter and cannot be checked at
    // compile time.
    return fmt::format(fmt::runtime(gigabyteFormat), scaled(n, 1073741824.0f));
}

}  // namespace

std::string toKavloSize(std::int64_t n) {
    return binarySize(n, "{:.2f} GB");
}

std::string toKavloPreciseSize(std::int64_t n) {
    if (n == 0) return "0 Bytes";
    return binarySize(n, "{:.5f} GB");
}

std::string toKavloMBSize(std::int64_t n) {
    if (n == 0) return "0 Bytes";
    if (n == -1) return "Unlimited";
    if (n <= 1023) return platform::formatDecimal(static_cast<double>(n), 1) + " Bytes";
    if (n <= 1048575) return platform::formatDecimal(static_cast<double>(static_cast<float>(n) / 1024.0f), 1) + " KB";
    return platform::formatDecimal(static_cast<double>(static_cast<float>(n) / 1048576.0f), 1) + " MB";
}

std::string kavloFormattedDate(platform::Date d) {
    return platform::formatDate(d, "yyyy-MM-dd'T'HH:mm:ss'Z'Z", {.timeZone = "UTC"});
}

std::string autoUploadDate(platform::Date d) {
    return platform::formatDate(d, "yyyy-MM-dd HH:mm:ss", {.timeZone = "UTC"});
}

}  // namespace kavlo
