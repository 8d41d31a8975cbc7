#pragma once
// Size and date texts the user sees (usage, upload progress) and the few list and
// date helpers the product shares.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/Value.h"

namespace kavlo {

// Binary steps: "Unlimited" for -1, "%lld Bytes" to 1023, then "%.2f KB", "MB", "GB"
// (single-precision arithmetic, "." as decimal point).
std::string toKavloSize(std::int64_t n);
// As toKavloSize, but gigabytes with five decimals.
std::string toKavloPreciseSize(std::int64_t n);
// Grouped in the user's locale with one decimal: "0 Bytes", "Unlimited" for -1, then
// "%@ Bytes", "%@ KB" and "%@ MB" (no GB step).
std::string toKavloMBSize(std::int64_t n);

// The date in UTC as "yyyy-MM-dd'T'HH:mm:ss'Z'" followed by the zone offset (+0000).
std::string kavloFormattedDate(platform::Date d);
// The date in UTC as "yyyy-MM-dd HH:mm:ss".
std::string autoUploadDate(platform::Date d);
// Strictly earlier / later; equal dates answer NO to both.
inline bool isBefore(platform::Date d, platform::Date other) {
    return d < other;
}
inline bool isAfter(platform::Date d, platform::Date other) {
    return other < d;
}

// Reverses the list in place.
template <typename T>
void reverse(std::vector<T>& list) {
    for (std::size_t i = 0, j = list.size(); i + 1 < j; ++i, --j) std::swap(list[i], list[j - 1]);
}

// Takes the element at `from` out and inserts it at `to` when that is not -1 and lies
// below the new count, else appends it. An index outside the list changes nothing.
template <typename T>
void moveFromIndex(std::vector<T>& list, long from, long to) {
    if (from < 0 || static_cast<std::size_t>(from) >= list.size()) return;
    T item = std::move(list[static_cast<std::size_t>(from)]);
    list.erase(list.begin() + from);
    if (to != -1 && to >= 0 && static_cast<std::size_t>(to) < list.size())
        list.insert(list.begin() + to, std::move(item));
    else
        list.push_back(std::move(item));
}

}  // namespace kavlo
