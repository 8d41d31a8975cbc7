#pragma once
// The one reading of well-formed UTF-8 that every layer uses (ICU's): no stray or cut
// sequences, no overlong forms, no surrogates and nothing past U+10FFFF.
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Whether the bytes are well-formed UTF-8; with `accept`, every code point must also pass it.
inline bool isValidUtf8(const std::uint8_t* data, std::size_t size, bool (*accept)(char32_t) = nullptr) {
    if (size > static_cast<std::size_t>(INT32_MAX)) return false;
    const auto length = static_cast<std::int32_t>(size);
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (c < 0 || (accept && !accept(static_cast<char32_t>(c)))) return false;
    }
    return true;
}

inline bool isValidUtf8(std::string_view text, bool (*accept)(char32_t) = nullptr) {
    return isValidUtf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), accept);
}

inline bool isValidUtf8(const std::vector<std::uint8_t>& bytes) {
    return isValidUtf8(bytes.data(), bytes.size());
}

// Outside text (a service's message) as one line a person reads: every control (C0, DEL,
// C1) and every ill-formed byte becomes a space, a run of spaces one, the ends trimmed.
// Longer than `most` bytes (at least 4), it is cut at a code point's start and ends in
// "…". Nothing in it can move a terminal's cursor or break a row in two.
inline std::string oneLine(std::string_view text, std::size_t most) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::string out;
    bool space = false;
    bool cut = false;
    std::int32_t i = 0;
    while (i < length && !cut) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (c <= 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            space = !out.empty();
            continue;
        }
        if (std::exchange(space, false)) out += ' ';
        out.append(text.data() + start, static_cast<std::size_t>(i - start));
        cut = out.size() > most;
    }
    if (!cut) return out;
    // What is copied is well-formed: a byte 10xxxxxx is never a code point's start.
    std::size_t end = most - 3;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "…";
}

}  // namespace platform
