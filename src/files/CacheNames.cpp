/*
 * Plain checks on the bytes of a text that change nothing and keep no state; isAccountName()
 * builds on isItemName().
 */
#include "files/CacheNames.h"

#include <cstdint>

#include "platform/Utf8.h"

namespace kavlo {

bool isChecksumText(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        // Written out as ranges so that the result does not depend on the C locale.
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

bool isSinglePathComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// An empty name and a NUL pass here, which is why isAccountName() tests for both itself.
bool isItemName(std::string_view name) {
    return name.size() <= kMaxNameBytes && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

bool isAccountName(std::string_view name) {
    return !name.empty() && isItemName(name) && name.find('\0') == std::string_view::npos &&
           platform::isValidUtf8(name);
}

}  // namespace kavlo
