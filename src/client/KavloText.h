#pragma once
// Text and data helpers shared by the service readers and the request builders.
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

namespace kavlo {

// Decodes a text of the service's XML as XML defines: the five named entities ("&amp;",
// "&lt;", "&gt;", "&quot;", "&apos;") and numeric character references ("&#233;",
// "&#xE9;"), each exactly once, in one pass (so "&amp;lt;" reads "&lt;"). An "&" that
// starts no such reference stays as it is.
std::string stringByFixingXmlFail(std::string_view text);

// The text up to, not including, its last "/"; the empty text when it has none.
std::string stringByDeletingLastURLStringComponent(std::string_view text);

// The receiver escaped as a whole address and parsed, with the argument appended as
// one more path component; the absolute text, or none when no address can be made.
std::optional<std::string> stringByAppendingURLStringComponent(std::string_view text, std::string_view component);

// The MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string MD5(const platform::Bytes& data);
std::string MD5(std::string_view data);

}  // namespace kavlo
