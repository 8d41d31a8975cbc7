#pragma once
// Countries of the phone flow: the built-in table of region codes and their calling
// codes, the countries the picker offers (names from the locale system in the user's
// language) and the default country of the current locale.
#include <map>
#include <string>
#include <vector>

namespace kavlo {

struct PhoneCountryCode {
    std::string name;            // display name; "DUMMY" from defaultCountry
    std::string phoneExtension;  // calling code, digits without "+"
    std::string countryCode;     // two capital letters
    bool isMain = true;          // false when another country is the main one of the calling code

    bool operator==(const PhoneCountryCode&) const = default;
};

class PhoneCountryCodeManager {
public:
    struct Row {
        std::string phoneExtension;
        bool isMain = true;
    };
    using Table = std::map<std::string, Row>;

    // Every country that the locale system lists and the table holds, named in the
    // current locale's language and sorted by name (NFD, then UTF-16 code units).
    static std::vector<PhoneCountryCode> allCountries();
    // The country of the current locale's region, named "DUMMY"; Norway when the
    // region has no row (or the locale names no region).
    static PhoneCountryCode defaultCountry();
    // Appends the named country of a region code, or nothing when it has no display
    // name or no row.
    static void appendCountry(const std::string& regionCode, std::vector<PhoneCountryCode>& list);
    // The 240 rows, built once on first use (safe under concurrent first use).
    static const Table& countryTable();
    // The name order of allCountries: true when a sorts before b.
    static bool nameBefore(const std::string& a, const std::string& b);
};

}  // namespace kavlo
