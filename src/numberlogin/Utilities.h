#pragma once
// Small helpers of the phone sign-up and login screens: the module's logger, text
// lookup, the "00" / "+" prefix switch of phone numbers, the two validators and the
// percent-encoding of form values. None keeps state; all may run on any thread.
#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavlo {

// The module's logger: one line "<stem>.<function> line <n> $ <message>" in the crash
// reporter's breadcrumb log, where the stem is the calling file's name up to its first
// dot. The message is recorded as it stands (never read as a format).
class KLog {
public:
    static void log(const std::string& message, const std::string& file, const std::string& function, int line);
    // The line as recorded (for the logger and its tests).
    static std::string format(const std::string& message, const std::string& file, const std::string& function,
                              int line);
};

// The text of the localisation table "all" for an English key; the key itself when
// the table has no entry.
std::string localized(const std::string& key);

// The text with the first occurrence of target (literal, anywhere) replaced.
std::string replacePrefix(const std::string& target, const std::string& replacement, const std::string& text);

bool isValidEmail(const std::string& text);
bool isValidPhoneNumber(const std::string& text);

// The set of characters a form value keeps unescaped: ASCII letters, digits and "-._~/?".
class CharacterSet {
public:
    explicit CharacterSet(std::string_view members);
    bool characterIsMember(char32_t c) const { return c < 128 && bits_[c]; }

private:
    std::bitset<128> bits_;
};
CharacterSet URLQueryParameterAllowedCharacterSet();

// Every character outside that set as the percent escapes of its UTF-8 bytes; none
// when the text is not valid UTF-8 (such as an encoded lone surrogate).
std::optional<std::string> percentEncodedQueryValue(const std::string& text);

// The text with every byte for which `keeps` answers false written as "%" and two
// upper-case hex digits.
std::string percentEncodeBytes(const std::string& text, bool (*keeps)(unsigned char));

// Characters as the user sees them (grapheme clusters) of a UTF-8 text.
std::size_t userCharacterCount(const std::string& text);

}  // namespace kavlo
