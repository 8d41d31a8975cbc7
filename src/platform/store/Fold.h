#pragma once
// Unicode-correct folding of texts for comparisons that ignore letter case and/or
// diacritics (the store's ==[c], CONTAINS[cd] and case-insensitive sorting). SQLite's own
// NOCASE only knows ASCII, so every such comparison goes through these functions, in C++
// and (registered as the SQL function kavlo_fold) inside SQLite.
#include <string>
#include <string_view>

namespace platform::store {

enum CompareOptions : unsigned {
    kExact = 0,
    kCaseInsensitive = 1,       // [c]
    kDiacriticInsensitive = 2,  // [d]
};

// The folded form of a UTF-8 text: canonical composition, full case folding (kCaseInsensitive)
// and combining marks removed (kDiacriticInsensitive). Two texts compare equal under the
// options when their folded forms are byte-equal. Bytes that are not UTF-8 are kept as they
// stand between the folded runs of valid text, so texts differing there stay distinct.
std::string fold(std::string_view text, unsigned options);

// Three-way comparison of two texts ignoring case (byte order of the folded forms).
int compareIgnoringCase(std::string_view a, std::string_view b);
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return compareIgnoringCase(a, b) == 0;
}
// Whether `text` contains `needle`, ignoring case. An empty needle is never contained.
bool containsIgnoringCase(std::string_view text, std::string_view needle);

}  // namespace platform::store
