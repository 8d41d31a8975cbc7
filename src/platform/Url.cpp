/*
 * Escapes, decodes, masks and splits URL text byte by byte. Url::parse first checks every
 * character, then peels parts off a shrinking view: scheme, authority, fragment, query, and what
 * remains is the path. The parts are stored still escaped, so a path needs percentDecode before it
 * names a local file; fileUrl goes the other way through percentEscape.
 */
#include "platform/Url.h"

#include <cctype>
#include <cstring>

namespace platform {

namespace {

bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked isHex first: any other byte falls through to the last line and
// gives a meaningless number.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// strchr also matches the terminating zero of its list, so without the c != 0 test a NUL byte
// would go out unescaped.
bool keeps(unsigned char c, EscapeSet set) {
    if (isAlnum(c)) return true;
    switch (set) {
        case EscapeSet::WholeAddress:
            return c != 0 && std::strchr("-_.!~*'();/?:@&=+$,", c) != nullptr;
        case EscapeSet::PathRepair:
            return c != 0 && std::strchr("-_.~/:", c) != nullptr;
        case EscapeSet::QueryValue:
            return c != 0 && std::strchr("-_.~", c) != nullptr;
    }
    return false;
}

// Characters that may stand in a URL (RFC 3986), "%" apart.
bool mayStandInUrl(unsigned char c) {
    return isAlnum(c) || (c != 0 && std::strchr("-._~:/?#[]@!$&'()*+,;=", c) != nullptr);
}

}  // namespace

// Bytes are taken as unsigned so that c >> 4 stays in 0 to 15: 0xE9 gives digits 14 and 9, written
// %E9. No set keeps "%", so text that is already escaped is escaped again, %20 becoming %2520.
std::string percentEscape(std::string_view text, EscapeSet set) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (keeps(c, set)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// Copies one character at a time and looks ahead for a name and "=" only after "?" or "&". When
// the look-ahead fails, i has not moved, so the name is copied as ordinary text.
// "?a=1&authToken=xyz#f" becomes "?a=1&authToken=***#f".
std::string maskedTokens(std::string_view text) {
    auto nameChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    };
    auto valueEnds = [](char c) {
        return c == '&' || c == '#' || std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' ||
               c == '<' || c == '>' || c == '(' || c == ')' || c == '[' || c == ']';
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        out += c;
        ++i;
        if (c != '?' && c != '&') continue;
        std::size_t end = i;
        while (end < text.size() && nameChar(text[end])) ++end;
        if (end == i || end >= text.size() || text[end] != '=') continue;
        std::string name(text.substr(i, end - i));
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name.find("token") == std::string::npos) continue;
        std::size_t value = end + 1;
        while (value < text.size() && !valueEnds(text[value])) ++value;
        out.append(text.substr(i, end + 1 - i));
        if (value > end + 1) out += "***";
        // The character that ended the value is left for the next round: an "&" there must be seen
        // again to start the next parameter.
        i = value;
    }
    return out;
}

// Decodes in one pass and does not rescan its output, so %2541 gives %41, not A.
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::optional<Url> Url::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int hashes = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
            i += 2;
            continue;
        }
        if (!mayStandInUrl(c)) return std::nullopt;
        if (c == '#') ++hashes;
    }
    if (hashes > 1) return std::nullopt;

    Url u;
    u.text_ = std::string(text);
    std::string_view rest = text;

    // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
    if (isAlnum(rest[0]) && !(rest[0] >= '0' && rest[0] <= '9')) {
        std::size_t i = 1;
        while (i < rest.size() && (isAlnum(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) ++i;
        if (i < rest.size() && rest[i] == ':') {
            u.scheme_ = std::string(rest.substr(0, i));
            rest.remove_prefix(i + 1);
        }
    }

    std::string_view authority;
    bool hasAuthority = rest.substr(0, 2) == "//";
    if (hasAuthority) {
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?#");
        authority = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }

    // Fragment and query.
    if (auto h = rest.find('#'); h != std::string_view::npos) {
        // The fragment goes first because it may hold a "?" of its own: "p#a?b" has the fragment
        // "a?b" and no query. A bare trailing "#" or "?" gives an empty part, not an absent one.
        u.fragment_ = std::string(rest.substr(h + 1));
        rest = rest.substr(0, h);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.query_ = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // "[" and "]" may stand in the query ("key[]=value" pieces) but not in the path.
    if (rest.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    u.path_ = std::string(rest);

    if (hasAuthority) {
        // User information is dropped up to the last "@", so it stays out of host_ and port_,
        // though text_ still holds it.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        std::string_view hostPart = authority;
        std::string_view portPart;
        bool hasPort = false;
        if (!authority.empty() && authority[0] == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            // The brackets stay in the host: "[::1]:8080" gives host "[::1]" and port 8080.
            hostPart = authority.substr(0, close + 1);
            auto after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                portPart = after.substr(1);
                hasPort = true;
            }
            if (hostPart.substr(1).find_first_of("[") != std::string_view::npos) return std::nullopt;
        } else {
            if (authority.find_first_of("[]") != std::string_view::npos) return std::nullopt;
            if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
                hostPart = authority.substr(0, colon);
                portPart = authority.substr(colon + 1);
                hasPort = true;
            }
        }
        // An empty port, as in "h:", is accepted and leaves port_ unset. Five digits at most keep
        // the sum below 100000, so it cannot overflow; 70000 passes the length check and fails the
        // range check.
        if (hasPort && !portPart.empty()) {
            if (portPart.size() > 5) return std::nullopt;
            int port = 0;
            for (char c : portPart) {
                if (c < '0' || c > '9') return std::nullopt;
                port = port * 10 + (c - '0');
            }
            if (port > 65535) return std::nullopt;
            u.port_ = port;
        }
        u.host_ = std::string(hostPart);
    }
    return u;
}

// Escaping "%" too lets fileSystemPath return the very path given here: "/a b%" is stored as
// "/a%20b%25".
Url Url::fileUrl(const std::string& path) {
    Url u;
    u.scheme_ = "file";
    u.path_ = percentEscape(path, EscapeSet::PathRepair);
    u.text_ = "file://" + u.path_;
    return u;
}

std::string Url::withoutQuery() const {
    auto end = text_.find_first_of("?#");
    return end == std::string::npos ? text_ : text_.substr(0, end);
}

}  // namespace platform
