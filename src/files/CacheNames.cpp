#include "files/CacheNames.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace kavlo {

bool isChecksumText(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

bool isSinglePathComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool isItemName(std::string_view name) {
    return name.size() <= kMaxNameBytes && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

bool isAccountName(std::string_view name) {
    if (name.empty() || !isItemName(name) || name.find('\0') != std::string_view::npos) return false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace kavlo
