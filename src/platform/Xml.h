#pragma once
// XML DOM reader on pugixml. Texts are handed over exactly as they stand in the
// document: no entity is decoded here (the product decodes them, once).
// Unreadable input is an error value, never a crash.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace platform::xml {

class Element {
public:
    Element() = default;
    explicit operator bool() const { return node_ != nullptr; }
    std::string name() const;
    std::string text() const;  // the element's character data ("" when none)
    // The character data in place when it is one piece (the usual element holding one
    // text, or none); absent when it is split around children, and text() joins it.
    // Valid while the document lives.
    std::optional<std::string_view> textInPlace() const;
    bool hasName(std::string_view name) const;                          // name() == name, without a copy
    std::optional<std::string> attribute(std::string_view name) const;  // absent vs empty
    Element firstChild() const;
    Element firstChild(std::string_view name) const;
    Element nextSibling() const;
    Element nextSibling(std::string_view name) const;

private:
    friend class Document;
    explicit Element(const void* n) : node_(n) {}
    const void* node_ = nullptr;  // pugi::xml_node_struct*
};

class Document {
public:
    // Parses bytes; an empty or malformed document gives an error in domain "XML".
    static std::optional<Document> parse(std::string_view bytes, Error* error = nullptr);
    Element root() const;

private:
    std::shared_ptr<pugi::xml_document> doc_;
};

}  // namespace platform::xml
