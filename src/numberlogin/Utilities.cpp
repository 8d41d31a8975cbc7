/*
 * Holds the text helpers of the phone flow: log lines, input checks, percent escaping and a count
 * of visible characters. Both input checks run through one matcher that demands a match of the
 * whole text. The escaping of query values combines a byte-wise encoder with a fixed set of
 * allowed characters. The functions keep no state between calls apart from that set, built on
 * first use.
 */
#include "numberlogin/Utilities.h"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>

#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Url.h"
#include "platform/Utf8.h"

namespace kavlo {

namespace {

// Each part between dots after the "@" has at most 1 + 61 + 1 = 63 characters and neither starts
// nor ends with "-". The dotted parts are optional, so "a@b" passes.
const char* const kEmailPattern =
    "^[a-zA-Z0-9.!#$%&'*/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?"
    "(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$";
// An optional "+", "00" or "*", then 3 to 14 digits, then an optional "#". "+123" passes; "+12"
// has too few digits. Spaces and dashes are refused.
const char* const kPhonePattern = "^((\\+)|(00)|(\\*)|())[0-9]{3,14}((\\#)|())$";

const char* const kQueryValueCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~/?";

// Each call compiles its own expression; one that cannot be built answers false.
bool wholeMatch(const char* pattern, const std::string& text) {
    // Checked first because the conversion below would silently replace broken bytes instead of
    // failing.
    if (!platform::isValidUtf8(text)) return false;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, status));
    if (U_FAILURE(status) || !compiled) return false;
    // The matcher refers to this string without copying it, so it must stay a named variable that
    // outlives the matcher.
    auto input = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
    if (U_FAILURE(status) || !matcher) return false;
    const bool matched = matcher->matches(status);
    return U_SUCCESS(status) && matched;
}

// The file's last path component when the path reads as an address; the whole path otherwise.
std::string lastComponent(const std::string& file) {
    auto url = platform::Url::parse(file);
    if (!url) return file;
    std::string path = url->path();
    while (!path.empty() && path.back() == '/') path.pop_back();
    auto slash = path.rfind('/');
    std::string last = platform::percentDecode(slash == std::string::npos ? path : path.substr(slash + 1));
    // A path of slashes only leaves nothing, and the text is then returned as it came.
    return last.empty() ? file : last;
}

}  // namespace

std::string KLog::format(const std::string& message, const std::string& file, const std::string& function, int line) {
    std::string stem = lastComponent(file);
    stem = stem.substr(0, stem.find('.'));
    return stem + "." + function + " line " + std::to_string(line) + " $ " + message;
}

void KLog::log(const std::string& message, const std::string& file, const std::string& function, int line) {
    platform::log::breadcrumb(format(message, file, function, line));
}

std::string localized(const std::string& key) {
    return platform::localized(key);
}

// Replaces the first occurrence wherever it stands, not only at the start: "00" to "+" turns
// "004930" into "+4930", but "4900" into "49+".
std::string replacePrefix(const std::string& target, const std::string& replacement, const std::string& text) {
    if (target.empty()) return text;
    auto at = text.find(target);
    if (at == std::string::npos) return text;
    std::string out = text;
    out.replace(at, target.size(), replacement);
    return out;
}

bool isValidEmail(const std::string& text) {
    return wholeMatch(kEmailPattern, text);
}

bool isValidPhoneNumber(const std::string& text) {
    return wholeMatch(kPhonePattern, text);
}

CharacterSet::CharacterSet(std::string_view members) {
    // The mask keeps the index below 128, so members have to be ASCII.
    for (char c : members) bits_.set(static_cast<unsigned char>(c) & 127);
}

CharacterSet URLQueryParameterAllowedCharacterSet() {
    return CharacterSet(kQueryValueCharacters);
}

// Works byte by byte, so a character of several bytes gives several escapes: "é" becomes "%C3%A9".
// `keeps` is a plain function pointer, so a lambda passed here cannot capture anything.
std::string percentEncodeBytes(const std::string& text, bool (*keeps)(unsigned char)) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (keeps(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> percentEncodedQueryValue(const std::string& text) {
    if (!platform::isValidUtf8(text)) return std::nullopt;
    return percentEncodeBytes(text, [](unsigned char c) {
        // Built once, since the lambda cannot capture a set. "/" and "?" stay as they are, while
        // "a b&c" becomes "a%20b%26c".
        static const CharacterSet allowed = URLQueryParameterAllowedCharacterSet();
        return allowed.characterIsMember(c);
    });
}

std::size_t userCharacterCount(const std::string& text) {
    if (text.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    auto u = icu::UnicodeString::fromUTF8(text);
    // Without an iterator the count falls back to code points, where an "e" with a separate
    // combining accent counts as 2 instead of 1.
    if (U_FAILURE(status) || !it) return static_cast<std::size_t>(u.countChar32());
    it->setText(u);
    std::size_t n = 0;
    // Each step lands on the end of one visible character, so the number of steps is the count.
    for (auto b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) ++n;
    return n;
}

}  // namespace kavlo
