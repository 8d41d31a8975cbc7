#include "platform/store/Fold.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace platform::store {

namespace {

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when its first byte
// does not begin one (stray continuation bytes, overlong forms, surrogates, beyond U+10FFFF).
std::size_t validSequence(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return n;
}

std::string foldValid(std::string_view text, unsigned options);

}  // namespace

std::string fold(std::string_view text, unsigned options) {
    if (isAscii(text)) return foldValid(text, options);
    // Bytes that are not UTF-8 stay as they are, between the folded runs of valid text:
    // read through the converter they would all become U+FFFD, and names that differ only
    // there would fold to one key.
    std::string out;
    std::size_t runStart = 0, i = 0;
    bool anyInvalid = false;
    while (i < text.size()) {
        const std::size_t n = validSequence(text.substr(i));
        if (n) {
            i += n;
            continue;
        }
        if (!anyInvalid) out.reserve(text.size());
        anyInvalid = true;
        out += foldValid(text.substr(runStart, i - runStart), options);
        out += text[i];
        runStart = ++i;
    }
    if (!anyInvalid) return foldValid(text, options);
    out += foldValid(text.substr(runStart), options);
    return out;
}

namespace {

std::string foldValid(std::string_view text, unsigned options) {
    if (isAscii(text)) {
        // Fast path: ASCII has no marks and no compositions; folding is plain lower-casing.
        std::string out(text);
        if (options & kCaseInsensitive)
            for (auto& c : out)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString d = nfd->normalize(s, status);
    if (U_FAILURE(status)) return std::string(text);
    if (options & kCaseInsensitive) d.foldCase(U_FOLD_CASE_DEFAULT);
    if (options & kDiacriticInsensitive) {
        icu::UnicodeString stripped;
        for (int32_t i = 0; i < d.length();) {
            UChar32 c = d.char32At(i);
            if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
            i += U16_LENGTH(c);
        }
        d = stripped;
    }
    // Folding may produce new decomposed sequences; compose again so equal texts are equal bytes.
    icu::UnicodeString c = nfc->normalize(d, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    c.toUTF8String(out);
    return out;
}

}  // namespace

int compareIgnoringCase(std::string_view a, std::string_view b) {
    std::string fa = fold(a, kCaseInsensitive), fb = fold(b, kCaseInsensitive);
    int r = fa.compare(fb);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool containsIgnoringCase(std::string_view text, std::string_view needle) {
    if (needle.empty()) return false;
    return fold(text, kCaseInsensitive).find(fold(needle, kCaseInsensitive)) != std::string::npos;
}

}  // namespace platform::store
