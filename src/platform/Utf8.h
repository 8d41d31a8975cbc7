#pragma once
// The one reading of well-formed UTF-8 that every layer uses (ICU's): no stray or cut
// sequences, no overlong forms, no surrogates and nothing past U+10FFFF.
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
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

}  // namespace platform
