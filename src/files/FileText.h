#pragma once
// Small text helpers of the file tree code.
#include <string>
#include <string_view>

namespace kavlo {

// Every occurrence of `what` replaced by `with` (an empty `what` changes nothing).
std::string replaceAll(std::string text, std::string_view what, std::string_view with);
// Whether the text ends with the suffix (exact bytes).
inline bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
// Lower case by Unicode rules (ICU, root locale).
std::string lowercased(std::string_view text);
// The last "/"-separated component, trailing "/" ignored ("a/b/" gives "b"; "/" gives "/").
std::string lastPathComponent(std::string_view path);

}  // namespace kavlo
