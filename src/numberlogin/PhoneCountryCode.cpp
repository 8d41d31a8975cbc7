/*
 * Combines a fixed table of calling codes with ICU's region list and translated names to offer
 * countries for a phone number. The full list comes from walking ICU's regions, naming each one,
 * dropping those without a name or a table row, and sorting the rest by decomposed name. The
 * default country skips the naming and goes straight from the locale's region to the table. The
 * table is the only shared state and does not change once built, while the locale is read anew at
 * each call.
 */
#include "numberlogin/PhoneCountryCode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>

#include "platform/Environment.h"

namespace kavlo {

namespace {

icu::Locale currentLocale() {
    return icu::Locale::createFromName(platform::Locale::identifier().c_str());
}

// The region's name in the locale's language; none when the locale system has none.
std::optional<std::string> displayName(const std::string& regionCode, const icu::Locale& locale) {
    // "und" stands for an undetermined language, so this locale carries only the region: "und_NO"
    // asked in an English locale gives "Norway".
    icu::UnicodeString name;
    icu::Locale(("und_" + regionCode).c_str()).getDisplayCountry(locale, name);
    std::string out;
    name.toUTF8String(out);
    // ICU falls back to the region code when it has no name, so a result equal to the code counts
    // as missing. Without this check the picker would list bare codes as countries.
    if (out.empty() || out == regionCode) return std::nullopt;
    return out;
}

// Keys are region codes in capitals, as ICU returns them, and each may appear only once, since the
// map keeps a single row per key. The flag separates regions that share a calling code: for 44, GB
// is true while GG, IM and JE are false; for 7, RU is true and KZ false. Regions of the North
// American plan, such as JM, hold just "1" without an area code. The order of the rows has no
// effect.
PhoneCountryCodeManager::Table buildTable() {
    return PhoneCountryCodeManager::Table{
        {"AF", {"93", true}},  {"AL", {"355", true}},  {"DZ", {"213", true}}, {"AS", {"1", false}},
        {"AD", {"376", true}}, {"AO", {"244", true}},  {"AI", {"1", false}},  {"AQ", {"672", true}},
        {"AG", {"1", false}},  {"AR", {"54", true}},   {"AM", {"374", true}}, {"AW", {"297", true}},
        {"AU", {"61", true}},  {"AT", {"43", true}},   {"AZ", {"994", true}}, {"BS", {"1", false}},
        {"BH", {"973", true}}, {"BD", {"880", true}},  {"BB", {"1", false}},  {"BY", {"375", true}},
        {"BE", {"32", true}},  {"BZ", {"501", true}},  {"BJ", {"229", true}}, {"BM", {"1", false}},
        {"BT", {"975", true}}, {"BO", {"591", true}},  {"BA", {"387", true}}, {"BW", {"267", true}},
        {"BR", {"55", true}},  {"IO", {"246", true}},  {"VG", {"1", false}},  {"BN", {"673", true}},
        {"BG", {"359", true}}, {"BF", {"226", true}},  {"BI", {"257", true}}, {"KH", {"855", true}},
        {"CM", {"237", true}}, {"CA", {"1", false}},   {"CV", {"238", true}}, {"KY", {"1", false}},
        {"CF", {"236", true}}, {"TD", {"235", true}},  {"CL", {"56", true}},  {"CN", {"86", true}},
        {"CX", {"61", false}}, {"CC", {"61", false}},  {"CO", {"57", true}},  {"KM", {"269", true}},
        {"CK", {"682", true}}, {"CR", {"506", true}},  {"HR", {"385", true}}, {"CU", {"53", true}},
        {"CW", {"599", true}}, {"CY", {"357", true}},  {"CZ", {"420", true}}, {"CD", {"243", true}},
        {"DK", {"45", true}},  {"DJ", {"253", true}},  {"DM", {"1", false}},  {"DO", {"1", false}},
        {"TL", {"670", true}}, {"EC", {"593", true}},  {"EG", {"20", true}},  {"SV", {"503", true}},
        {"GQ", {"240", true}}, {"ER", {"291", true}},  {"EE", {"372", true}}, {"ET", {"251", true}},
        {"FK", {"500", true}}, {"FO", {"298", true}},  {"FJ", {"679", true}}, {"FI", {"358", true}},
        {"FR", {"33", true}},  {"PF", {"689", true}},  {"GA", {"241", true}}, {"GM", {"220", true}},
        {"GE", {"995", true}}, {"DE", {"49", true}},   {"GH", {"233", true}}, {"GI", {"350", true}},
        {"GR", {"30", true}},  {"GL", {"299", true}},  {"GD", {"1", false}},  {"GU", {"1", false}},
        {"GT", {"502", true}}, {"GG", {"44", false}},  {"GN", {"224", true}}, {"GW", {"245", true}},
        {"GY", {"592", true}}, {"HT", {"509", true}},  {"HN", {"504", true}}, {"HK", {"852", true}},
        {"HU", {"36", true}},  {"IS", {"354", true}},  {"IN", {"91", true}},  {"ID", {"62", true}},
        {"IR", {"98", true}},  {"IQ", {"964", true}},  {"IE", {"353", true}}, {"IM", {"44", false}},
        {"IL", {"972", true}}, {"IT", {"39", true}},   {"CI", {"225", true}}, {"JM", {"1", false}},
        {"JP", {"81", true}},  {"JE", {"44", false}},  {"JO", {"962", true}}, {"KZ", {"7", false}},
        {"KE", {"254", true}}, {"KI", {"686", true}},  {"XK", {"383", true}}, {"KW", {"965", true}},
        {"KG", {"996", true}}, {"LA", {"856", true}},  {"LV", {"371", true}}, {"LB", {"961", true}},
        {"LS", {"266", true}}, {"LR", {"231", true}},  {"LY", {"218", true}}, {"LI", {"423", true}},
        {"LT", {"370", true}}, {"LU", {"352", true}},  {"MO", {"853", true}}, {"MK", {"389", true}},
        {"MG", {"261", true}}, {"MW", {"265", true}},  {"MY", {"60", true}},  {"MV", {"960", true}},
        {"ML", {"223", true}}, {"MT", {"356", true}},  {"MH", {"692", true}}, {"MR", {"222", true}},
        {"MU", {"230", true}}, {"YT", {"262", true}},  {"MX", {"52", true}},  {"FM", {"691", true}},
        {"MD", {"373", true}}, {"MC", {"377", true}},  {"MN", {"976", true}}, {"ME", {"382", true}},
        {"MS", {"1", false}},  {"MA", {"212", true}},  {"MZ", {"258", true}}, {"MM", {"95", true}},
        {"NA", {"264", true}}, {"NR", {"674", true}},  {"NP", {"977", true}}, {"NL", {"31", true}},
        {"AN", {"599", true}}, {"NC", {"687", true}},  {"NZ", {"64", true}},  {"NI", {"505", true}},
        {"NE", {"227", true}}, {"NG", {"234", true}},  {"NU", {"683", true}}, {"KP", {"850", true}},
        {"MP", {"1", false}},  {"NO", {"47", true}},   {"OM", {"968", true}}, {"PK", {"92", true}},
        {"PW", {"680", true}}, {"PS", {"970", true}},  {"PA", {"507", true}}, {"PG", {"675", true}},
        {"PY", {"595", true}}, {"PE", {"51", true}},   {"PH", {"63", true}},  {"PN", {"64", false}},
        {"PL", {"48", true}},  {"PT", {"351", true}},  {"PR", {"1", false}},  {"QA", {"974", true}},
        {"CG", {"242", true}}, {"RE", {"262", false}}, {"RO", {"40", true}},  {"RU", {"7", true}},
        {"RW", {"250", true}}, {"BL", {"590", true}},  {"SH", {"290", true}}, {"KN", {"1", false}},
        {"LC", {"1", false}},  {"MF", {"590", false}}, {"PM", {"508", true}}, {"VC", {"1", false}},
        {"WS", {"685", true}}, {"SM", {"378", true}},  {"ST", {"239", true}}, {"SA", {"966", true}},
        {"SN", {"221", true}}, {"RS", {"381", true}},  {"SC", {"248", true}}, {"SL", {"232", true}},
        {"SG", {"65", true}},  {"SX", {"1", false}},   {"SK", {"421", true}}, {"SI", {"386", true}},
        {"SB", {"677", true}}, {"SO", {"252", true}},  {"ZA", {"27", true}},  {"KR", {"82", true}},
        {"SS", {"211", true}}, {"ES", {"34", true}},   {"LK", {"94", true}},  {"SD", {"249", true}},
        {"SR", {"597", true}}, {"SJ", {"47", true}},   {"SZ", {"268", true}}, {"SE", {"46", true}},
        {"CH", {"41", true}},  {"SY", {"963", true}},  {"TW", {"886", true}}, {"TJ", {"992", true}},
        {"TZ", {"255", true}}, {"TH", {"66", true}},   {"TG", {"228", true}}, {"TK", {"690", true}},
        {"TO", {"676", true}}, {"TT", {"1", false}},   {"TN", {"216", true}}, {"TR", {"90", true}},
        {"TM", {"993", true}}, {"TC", {"1", false}},   {"TV", {"688", true}}, {"VI", {"1", false}},
        {"UG", {"256", true}}, {"UA", {"380", true}},  {"AE", {"971", true}}, {"GB", {"44", true}},
        {"US", {"1", true}},   {"UY", {"598", true}},  {"UZ", {"998", true}}, {"VU", {"678", true}},
        {"VA", {"379", true}}, {"VE", {"58", true}},   {"VN", {"84", true}},  {"WF", {"681", true}},
        {"EH", {"212", true}}, {"YE", {"967", true}},  {"ZM", {"260", true}}, {"ZW", {"263", true}},
    };
}

// Splits an accented letter into base letter and mark: "Ö" becomes "O" and U+0308. "Österreich"
// then sorts after "Oman" but before the names in P; undecomposed, it would come after "Zypern".
icu::UnicodeString decomposed(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    auto u = icu::UnicodeString::fromUTF8(text);
    // Without a normalizer the text is used as it is: no country is lost, only the place of
    // accented names may differ.
    if (U_FAILURE(status) || !nfd) return u;
    auto out = nfd->normalize(u, status);
    return U_SUCCESS(status) ? out : u;
}

}  // namespace

const PhoneCountryCodeManager::Table& PhoneCountryCodeManager::countryTable() {
    static const Table table = buildTable();
    return table;
}

// Must keep the same key and comparison as the sort in allCountries, which prepares its keys in
// advance and does not call this method. Equal names give false both ways, as a sort predicate
// requires.
bool PhoneCountryCodeManager::nameBefore(const std::string& a, const std::string& b) {
    return decomposed(a).compare(decomposed(b)) < 0;
}

// Both lookups come before the push, so a region that fails either one leaves the list untouched.
// Duplicates are not checked: a second call with the same code adds a second entry.
void PhoneCountryCodeManager::appendCountry(const std::string& regionCode, std::vector<PhoneCountryCode>& list) {
    auto name = displayName(regionCode, currentLocale());
    if (!name) return;
    const auto& table = countryTable();
    auto row = table.find(regionCode);
    if (row == table.end()) return;
    list.push_back({*name, row->second.phoneExtension, regionCode, row->second.isMain});
}

std::vector<PhoneCountryCode> PhoneCountryCodeManager::allCountries() {
    std::vector<PhoneCountryCode> list;
    // ICU's array ends with a null pointer, which stops the loop. A table row whose region is not
    // in that array is not offered here, though defaultCountry can still use it.
    for (const char* const* code = icu::Locale::getISOCountries(); code && *code; ++code) appendCountry(*code, list);
    std::vector<std::pair<icu::UnicodeString, PhoneCountryCode>> keyed;
    keyed.reserve(list.size());
    // Decomposes each name once instead of at every comparison. The key is complete before
    // emplace_back moves the country into the pair, so the name is still there when it is read.
    for (auto& country : list) keyed.emplace_back(decomposed(country.name), std::move(country));
    // Compares only the keys, since PhoneCountryCode defines no less-than order; regions with
    // equal names stay in ICU's order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
    list.clear();
    for (auto& entry : keyed) list.push_back(std::move(entry.second));
    return list;
}

PhoneCountryCode PhoneCountryCodeManager::defaultCountry() {
    // getCountry points into the temporary locale, so the text must be copied; a plain pointer
    // would dangle after this statement. "en_GB" gives "GB", hence 44 and true.
    const std::string region = currentLocale().getCountry();
    const auto& table = countryTable();
    auto row = table.find(region);
    // Repeats the NO row by hand, so the two must change together. Because of the name "DUMMY", ==
    // against an entry of allCountries is false even for the same region; compare countryCode
    // instead.
    if (row == table.end()) return {"DUMMY", "47", "NO", true};
    return {"DUMMY", row->second.phoneExtension, region, row->second.isMain};
}

}  // namespace kavlo
