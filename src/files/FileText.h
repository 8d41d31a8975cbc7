#pragma once
// Small text helpers of the file tree code.
#include <initializer_list>
#include <string>
#include <string_view>

namespace kavlo {

// Every occurrence of `what` replaced by `with` (an empty `what` changes nothing).
std::string replaceAll(std::string text, std::string_view what, std::string_view with);
// A format's "%@" slots filled with the values in order, one value per slot; slots
// beyond the values stay as they are, and a value's own "%@" is not filled again.
std::string fillSlots(std::string_view format, std::initializer_list<std::string_view> values);
// Whether the text ends with the suffix (exact bytes).
inline bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
// Lower case by Unicode rules (ICU, root locale).
std::string lowercased(std::string_view text);
// The last "/"-separated component, trailing "/" ignored ("a/b/" gives "b"; "/" gives "/").
std::string lastPathComponent(std::string_view path);

}  // namespace kavlo
