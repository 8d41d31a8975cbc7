#pragma once
// Small readers for the service's XML replies, shared by kavloXMLParser and the few
// request classes that read an element or two themselves.
//
// Every text handed out here has gone through stringByFixingXmlFail (the DOM reader
// decodes nothing itself). Something a reader needs and does not find is answered as
// absent (or 0) and the caller logs it; nothing here throws or crashes on a
// malformed reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"
#include "platform/Xml.h"

namespace kavlo::reply {

using platform::xml::Element;

// The element's text, decoded ("" for a missing element or one without text).
std::string text(const Element& e);
// The element's text in place when decoding leaves it as it stands (one piece of
// character data without "&"); absent otherwise, and text() is the way to read it.
// Lets a reader compare or parse a value without copying it.
std::optional<std::string_view> plainText(const Element& e);
// Text of the first child element with that name; absent when there is no such child.
std::optional<std::string> childText(const Element& parent, std::string_view name);
// An attribute's decoded value; absent when the attribute is not there (empty stays empty).
std::optional<std::string> attribute(const Element& e, std::string_view name);
inline bool hasAttribute(const Element& e, std::string_view name) {
    return e.attribute(name).has_value();
}

// The leading decimal number of a text, as a signed 64-bit value (no number reads 0).
std::int64_t integer(std::string_view text);
// The integer of a child's text; absent when the child is missing.
std::optional<std::int64_t> childInteger(const Element& parent, std::string_view name);

// Dates on the wire: "yyyy-MM-dd-'T'HH:mm:ss'Z'", read in the device's time zone
// (the T and the Z are literal letters). Absent when the text has another form.
std::optional<platform::Date> parseDate(std::string_view text);
std::string formatDate(platform::Date date);
std::optional<platform::Date> childDate(const Element& parent, std::string_view name);

}  // namespace kavlo::reply
