#pragma once
// URL text: the three percent-escape sets the product builds addresses with, parsing
// of an address into its parts, and file addresses.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Which characters survive percent escaping. Every other byte of the UTF-8 text is
// written as "%" and two upper-case hex digits.
enum class EscapeSet {
    // The legacy whole-address escaping: keeps letters, digits, "-_.!~*'()" and the
    // reserved ";/?:@&=+$,". Escapes blanks, controls, non-ASCII, the double quote,
    // "\", "`", "%", "<", ">", "^", "{", "|", "}" and also "#", "[" and "]" (an
    // unescaped "#" would cut the path short at a fragment).
    WholeAddress,
    // The repair of an address that holds a backslash: keeps letters, digits, "-_.~"
    // and the separators "/" and ":"; everything else is escaped.
    PathRepair,
    // A query value: keeps letters, digits and "-_.~" only.
    QueryValue,
};

std::string percentEscape(std::string_view text, EscapeSet set);
// Decodes "%XX" sequences; a "%" not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view text);

// The text with the value of every token-bearing query parameter of the addresses in
// it (a name after "?" or "&" that holds "token" in any case: token, authToken, ...)
// written "***", up to the next "&", "#", blank, quote or bracket; an empty value stays
// empty. The one rule for every address the program shows or logs: a token grants
// access to the account and belongs on no screen or log.
std::string maskedTokens(std::string_view text);

// A parsed address. Only texts that are valid URLs parse: every character must be
// one that may stand in a URL ("%" only as an escape), "[" and "]" only around an
// IPv6 host or in the query and fragment, at most one "#".
class Url {
public:
    static std::optional<Url> parse(std::string_view text);
    // The file address of a local path ("file://" and the escaped path).
    static Url fileUrl(const std::string& path);

    const std::string& absoluteString() const { return text_; }
    // The address up to, not including, its "?" (and without a fragment).
    std::string withoutQuery() const;

    const std::string& scheme() const { return scheme_; }  // lower case as written; "" when relative
    const std::string& host() const { return host_; }
    std::optional<int> port() const { return port_; }
    const std::string& path() const { return path_; }  // escaped, as written
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    bool isFileUrl() const { return scheme_ == "file"; }
    // The decoded local path of a file address.
    std::string fileSystemPath() const { return percentDecode(path_); }

    bool operator==(const Url& o) const { return text_ == o.text_; }

private:
    std::string text_;
    std::string scheme_;
    std::string host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace platform
