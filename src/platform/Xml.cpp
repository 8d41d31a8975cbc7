#include "platform/Xml.h"

#include <pugixml.hpp>

namespace platform::xml {

namespace {
pugi::xml_node node(const void* p) {
    return pugi::xml_node(static_cast<pugi::xml_node_struct*>(const_cast<void*>(p)));
}
const void* raw(pugi::xml_node n) {
    return n ? n.internal_object() : nullptr;
}
}  // namespace

std::string Element::name() const {
    return node_ ? node(node_).name() : "";
}

std::string Element::text() const {
    if (!node_) return {};
    // All character data directly inside the element, CDATA included. Text that comes
    // before any child is kept in the element itself (see Document::parse).
    std::string s = node(node_).value();
    for (auto c = node(node_).first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
    return s;
}

std::optional<std::string> Element::attribute(std::string_view name) const {
    if (!node_) return std::nullopt;
    for (auto a = node(node_).first_attribute(); a; a = a.next_attribute())
        if (name == a.name()) return std::string(a.value());
    return std::nullopt;
}

std::optional<std::string_view> Element::textInPlace() const {
    if (!node_) return std::string_view();
    for (auto c = node(node_).first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) return std::nullopt;
    return std::string_view(node(node_).value());
}

bool Element::hasName(std::string_view name) const {
    return node_ && name == node(node_).name();
}

Element Element::firstChild() const {
    if (!node_) return {};
    for (auto c = node(node_).first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) return Element(raw(c));
    return {};
}

Element Element::firstChild(std::string_view name) const {
    if (!node_) return {};
    for (auto c = node(node_).first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && name == c.name()) return Element(raw(c));
    return {};
}

Element Element::nextSibling() const {
    if (!node_) return {};
    for (auto c = node(node_).next_sibling(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) return Element(raw(c));
    return {};
}

Element Element::nextSibling(std::string_view name) const {
    if (!node_) return {};
    for (auto c = node(node_).next_sibling(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && name == c.name()) return Element(raw(c));
    return {};
}

std::optional<Document> Document::parse(std::string_view bytes, Error* error) {
    auto doc = std::make_shared<pugi::xml_document>();
    // Texts stay as they stand (no entity decoding). A leading text is kept in its element
    // rather than in a node of its own: a listing's items are mostly elements holding
    // one text, and this halves the nodes the document holds.
    auto res = doc->load_buffer(bytes.data(), bytes.size(),
                                (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_embed_pcdata);
    if (!res || !doc->document_element()) {
        if (error)
            *error = makeError("XML", bytes.empty() ? 1 : 2,
                               bytes.empty() ? std::string("Empty document") : std::string(res.description()));
        return std::nullopt;
    }
    Document d;
    d.doc_ = std::move(doc);
    return d;
}

Element Document::root() const {
    return doc_ ? Element(raw(doc_->document_element())) : Element();
}

}  // namespace platform::xml
