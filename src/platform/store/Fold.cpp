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

}  // namespace

std::string fold(std::string_view text, unsigned options) {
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
