/*
 * Turns service texts into plain ones, shortens or extends addresses, and hashes data. The XML
 * decoder walks from one "&" to the next, has each reference body resolved to a code point and
 * writes that as UTF-8, copying all other text through. Extending an address goes through the
 * platform's escaping and URL parser, so the component lands on the path and a query stays behind
 * it. The functions share no state and can be called in any order.
 */
#include "client/KavloText.h"

#include <cstdint>

#include "platform/Crypto.h"
#include "platform/Url.h"

namespace kavlo {

namespace {

// Builds the result in a second string, so replacement text is not searched again. The pattern
// must not be empty: find would report the same position each time and the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (auto hit = s.find(from); hit != std::string::npos; hit = s.find(from, pos)) {
        out.append(s, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

}  // namespace

namespace {

// The character of a reference's body ("amp", "#233", "#xE9"); none when the body names
// nothing XML defines or a code point no document may hold.
std::optional<std::uint32_t> referenced(std::string_view body) {
    if (body == "amp") return '&';
    if (body == "lt") return '<';
    if (body == "gt") return '>';
    if (body == "quot") return '"';
    if (body == "apos") return '\'';
    if (body.size() < 2 || body[0] != '#') return std::nullopt;
    // Only a lower-case "x" marks hexadecimal; with "#X41" the "X" is read as a decimal digit and
    // refused.
    const bool hex = body[1] == 'x';
    std::string_view digits = body.substr(hex ? 2 : 1);
    // Eight digits at most keep the sum below within 32 bits: the largest are FFFFFFFF and
    // 99999999.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    std::uint32_t code = 0;
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0) return std::nullopt;
        // For "#xE9" this gives 14, then 14 * 16 + 9 = 233.
        code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    // The characters XML allows: tab, line feed, carriage return and everything from the
    // blank up, but no surrogate, U+FFFE, U+FFFF or code point beyond U+10FFFF.
    const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
    if (!allowed) return std::nullopt;
    return code;
}

// Expects a code point already checked by referenced, so four bytes are enough. U+00E9 takes the
// second branch and becomes C3 A9.
void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string stringByFixingXmlFail(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (auto amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', pos)) {
        out.append(text, pos, amp - pos);
        // The longest body that referenced accepts is "#x" with eight digits, which puts the ";"
        // 11 places after the "&", within the limit of 12.
        const auto semi = text.find(';', amp + 1);
        // References are short: a far ";" belongs to something else.
        const auto code = semi != std::string_view::npos && semi - amp <= 12
                              ? referenced(text.substr(amp + 1, semi - amp - 1))
                              : std::nullopt;
        if (code) {
            appendUtf8(out, *code);
            pos = semi + 1;
        } else {
            // Only the "&" is consumed, so a reference starting inside the refused stretch is
            // still found: "&&amp;" gives "&&".
            out += '&';
            pos = amp + 1;
        }
    }
    out.append(text, pos, std::string_view::npos);
    return out;
}

std::string stringByDeletingLastURLStringComponent(std::string_view text) {
    auto slash = text.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(text.substr(0, slash));
}

std::optional<std::string> stringByAppendingURLStringComponent(std::string_view text, std::string_view component) {
    auto url = platform::Url::parse(platform::percentEscape(text, platform::EscapeSet::WholeAddress));
    if (!url) return std::nullopt;
    // The component is one path segment: a "/" or "?" in it must not start a new one.
    std::string segment = platform::percentEscape(component, platform::EscapeSet::WholeAddress);
    // These run after the escaping, so percentEscape does not get to see the "%" signs they add.
    replaceAll(segment, "/", "%2F");
    replaceAll(segment, "?", "%3F");
    std::string out = url->withoutQuery();
    if (out.empty() || out.back() != '/') out += '/';
    out += segment;
    if (url->query()) out += "?" + *url->query();
    return out;
}

std::string MD5(const platform::Bytes& data) {
    return platform::crypto::md5Hex(data);
}
std::string MD5(std::string_view data) {
    return platform::crypto::md5Hex(data);
}

}  // namespace kavlo
