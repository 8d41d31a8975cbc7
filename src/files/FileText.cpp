/*
 * Text helpers that build a new string and leave the caller's text alone, working on UTF-8 bytes
 * except for lower-casing, which goes through ICU.
 */
#include "files/FileText.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kavlo {

std::string fillSlots(std::string_view format, std::initializer_list<std::string_view> values) {
    std::string out;
    std::size_t from = 0;
    for (auto value : values) {
        auto at = format.find("%@", from);
        if (at == std::string_view::npos) break;
        out.append(format.substr(from, at - from)).append(value);
        // Moves past the slot in the format, so inserted text is never searched.
        from = at + 2;
    }
    out.append(format.substr(from));
    return out;
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
    // An empty text is found at every position without moving forward, so the loop would not end.
    if (what.empty()) return text;
    std::string out;
    std::size_t from = 0, at;
    while ((at = text.find(what, from)) != std::string::npos) {
        out.append(text, from, at - from);
        out.append(with);
        // Matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba".
        from = at + what.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // A path of slashes only has shrunk to "/" by now; an empty path gives an empty text.
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace kavlo
