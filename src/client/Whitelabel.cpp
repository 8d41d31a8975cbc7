/*
 * Maps an edition number to its names, addresses, colours, switches and keys. ID() derives the
 * number once from the bundle name, and the forms without an argument pass it to the forms that
 * take one. Fixed values come from switches, feature flags from bit masks, and addresses and keys
 * from the configuration. An edition missing from a switch without a fallback stops the program,
 * while a missing configuration entry only gives an empty string.
 */
#include "client/Whitelabel.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/Environment.h"
#include "platform/Log.h"

namespace kavlo {

using platform::Color;

namespace {

// A value the edition does not define: the build is misconfigured. Say why on the
// standard error as well, then stop.
[[noreturn]] void stopForUndefined(EditionId id, const char* what) {
    std::fprintf(stderr, "Edition %u defines no %s: stopping\n", id, what);
    // abort() need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

bool bit(std::uint32_t mask, EditionId id) {
    // Shifting a 32-bit value by 32 or more is undefined, so larger ids answer false before the
    // shift. For mask 8302 and id 3, 8302 >> 3 is 1037, which is odd, so the answer is true.
    return id < 32 && ((mask >> id) & 1u) != 0;
}

// A configured per-edition value. A missing entry is logged and answered empty, so a
// half-configured build fails its requests instead of stopping.
std::string configured(const std::string& key) {
    auto v = platform::Config::get(key);
    if (!v) {
        KSYSLOG("Configuration has no value for {}", key);
        return {};
    }
    return *v;
}

struct EditionColors {
    Color main, header, dialog;
};

const Color kWhite = Color::rgb(255, 255, 255);
const Color kBlack = Color::rgb(0, 0, 0);

// The one source of the three edition colours. Edition 4, used when there is no bundle name, is
// all black, while 0, an unmatched bundle name, has no colours and stops the program.
EditionColors colorsOf(EditionId id) {
    // For editions that use one colour in all three places.
    auto same = [](int r, int g, int b) {
        Color c = Color::rgb(r, g, b);
        return EditionColors{c, c, c};
    };
    switch (id) {
        case 1:
        case 9:
            return same(110, 92, 206);
        case 2:
        case 3:
        case 5:
        case 13:
            return {Color::rgb(45, 130, 52), Color::rgb(21, 27, 77), Color::rgb(45, 130, 52)};
        case 6:
            return {Color::rgb(45, 130, 52), Color::rgb(212, 44, 32), Color::rgb(45, 130, 52)};
        case 7:
            return same(0, 104, 146);
        case 8:
            return {Color::rgb(255, 220, 0), Color::rgb(51, 49, 50), Color::rgb(120, 120, 120)};
        case 10:
            return same(192, 31, 93);
        case 11:
            return same(32, 65, 132);
        case 12:
            return same(0, 174, 239);
        case 4:
            return {kBlack, kBlack, kBlack};
        default:
            stopForUndefined(id, "colours");
    }
}

}  // namespace

// The whole name must match: "KAVLOMOBILE" gives 1, "kavloMobile2" gives 0. Number 4 is not in the
// table, since ID() assigns it only when there is no bundle name. The array size counts the rows,
// so it has to grow with a new one.
EditionId Whitelabel::fromString(const std::string& bundleName) {
    static const std::array<std::pair<const char*, EditionId>, 12> names{{
        {"kavloMobile", 1},
        {"morvendaMobile", 2},
        {"TellmaroOnline", 3},
        {"FenruskaOnline", 5},
        {"quorrinMobile", 6},
        {"DalvethMobile", 7},
        {"orbelund", 8},
        {"PomarelMobile", 9},
        {"WyndrelMobile", 10},
        {"cirvantaMobile", 11},
        {"OstmereSpaceMobile", 12},
        {"BrisaneMobile", 13},
    }};
    // Default case folding does not depend on the user's locale, so a Turkish locale cannot change
    // how "I" and "i" match.
    auto name = icu::UnicodeString::fromUTF8(bundleName);
    for (const auto& [candidate, id] : names)
        if (name.caseCompare(icu::UnicodeString::fromUTF8(candidate), U_FOLD_CASE_DEFAULT) == 0) return id;
    return 0;
}

EditionId Whitelabel::ID() {
    static std::once_flag once;
    static EditionId id = 0;
    // Threads that arrive during the first call wait until id is set; later calls read it without
    // computing it again.
    std::call_once(once, [] {
        auto name = platform::Bundle::info("CFBundleName");
        id = name ? fromString(*name) : 4;
    });
    return id;
}

// Editions 0, 4 and those above 13 have no name and stop the program; 0 is written to the log
// first.
std::string Whitelabel::ShortName(EditionId id) {
    switch (id) {
        case 1:
            return "Kavlocloud";
        case 2:
            return "Morvenda Cloud";
        case 3:
            return "Tellmaro Cloud";
        case 5:
            return "Fenruska Cloud";
        case 6:
            return "Quorrin Cloud";
        case 7:
            return "Dalveth Personal Backup";
        case 8:
            return "Hazelin";
        case 9:
            return "Pomarel";
        case 10:
            return "Wyndrel Space";
        case 11:
            return "Cirvanta";
        case 12:
            return "Ostmere Space";
        case 13:
            return "Brisane Cloud";
        case 0:
            KSYSLOG("ABorted - {}", id);
            break;
        default:
            break;
    }
    stopForUndefined(id, "short name");
}

std::string Whitelabel::HomeUrl(EditionId id) {
    // Editions 1 and 9 share one address; the others build their key from the number, so 7 reads
    // "Edition7HomeUrl".
    if (id == 1 || id == 9) return configured("WebBaseUrl");
    // The upper bound has to be raised when an edition 14 is added, or its address stops the
    // program even if it is configured.
    if (id == 0 || id == 4 || id > 13) stopForUndefined(id, "web address");
    return configured("Edition" + std::to_string(id) + "HomeUrl");
}

Color Whitelabel::WhitelabelMainColor(EditionId id) {
    return colorsOf(id).main;
}
Color Whitelabel::WhitelabelHeaderColor(EditionId id) {
    return colorsOf(id).header;
}
Color Whitelabel::WhitelabelMainDialogColor(EditionId id) {
    return colorsOf(id).dialog;
}
// Black only for edition 8, whose main colour is the light 255, 220, 0. Unlike the colours above,
// this never stops: an unknown edition gets white.
Color Whitelabel::WhiteLabelButtonTextColor(EditionId id) {
    return id == 8 ? kBlack : kWhite;
}
Color Whitelabel::WhitelabelLoginButtonTextColor(EditionId id) {
    return WhiteLabelButtonTextColor(id);
}

// 8302 is 8192 + 64 + 32 + 8 + 4 + 2, so bits 13, 6, 5, 3, 2 and 1 are set. Each edition switched
// on here needs a title in PhotosName(), which stops the program without one.
bool Whitelabel::hasPhotosButton(EditionId id) {
    return bit(kPhotosButtonMask, id);
}
// 8300 is the photos mask without bit 1: editions 2, 3, 5, 6 and 13.
bool Whitelabel::startWithSignup(EditionId id) {
    return bit(kStartWithSignupMask, id);
}
// 11903 sets bits 0 to 6, 9, 10, 11 and 13, so editions 7, 8 and 12 cannot create an account.
bool Whitelabel::CanCreateAccount(EditionId id) {
    return bit(kCanCreateAccountMask, id);
}
// Bits 0 to 13 without 12: every id up to 13 has links except edition 12.
bool Whitelabel::hasLinks(EditionId id) {
    return bit(kHasLinksMask, id);
}

bool Whitelabel::isSwedishish() {
    // Either one is enough: Swedish as the language with Finland as the country answers true.
    return platform::Locale::countryCode() == "SE" || platform::Locale::languageCode() == "sv";
}

// Has to name the same editions as apiKey(): one listed only here would pass the check and then
// stop the program there.
bool Whitelabel::hasApiKey(EditionId id) {
    switch (id) {
        case 1:
        case 2:
        case 3:
        case 5:
        case 6:
        case 10:
        case 11:
        case 13:
            return true;
        default:
            return false;
    }
}

std::string Whitelabel::apiKey(EditionId id) {
    switch (id) {
        case 1:
        case 2:
        case 5:
        case 6:
        case 10:
        case 11:
        case 13:
            return configured("Edition" + std::to_string(id) + "ApiKey");
        case 3:
            // Edition 3 has two keys and the locale picks one at each call, so the result is not
            // fixed by the edition alone.
            return configured(isSwedishish() ? "Edition3ApiKeySwedish" : "Edition3ApiKey");
        default:
            stopForUndefined(id, "API key");
    }
}

// One key for all editions; the edition number plays no part.
std::string Whitelabel::LinksapiKey() {
    return configured("LinksApiKey");
}

// Never stops: an edition without a code of its own, such as 1 or 4, gets "CUST".
std::string Whitelabel::brand(EditionId id) {
    switch (id) {
        case 2:
            return "MORVENDA";
        case 3:
            return "TELLMARO";
        case 5:
            return "FENRUSKA";
        case 6:
            return "QUORRINCOM";
        case 7:
            return "DALVETH";
        case 8:
            return "HZL";
        case 9:
            return "POMAREL";
        case 10:
            return "WYNDREL_SPACE";
        case 11:
            return "CIRVANTA";
        case 12:
            return "OSTMERE_SPACE";
        case 13:
            return "BRISANE";
        default:
            return "CUST";
    }
}

// The title chosen here is the key handed to the localization. Editions 8, 10 and 12 have a title
// although their bit in kPhotosButtonMask is off.
std::string Whitelabel::PhotosName(EditionId id) {
    const char* title = nullptr;
    switch (id) {
        case 1:
            title = "Kavlocloud Photos";
            break;
        case 2:
            title = "Morvenda Photos";
            break;
        case 3:
            title = "Tellmaro Photos";
            break;
        case 5:
            title = "Fenruska Photos";
            break;
        case 6:
            title = "Quorrin Photos";
            break;
        case 8:
            title = "Hazelin Photos";
            break;
        case 10:
            title = "Wyndrel Photos";
            break;
        case 12:
            title = "Ostmere Photos";
            break;
        case 13:
            title = "Brisane Photos";
            break;
        case 0:
            KLOG("Aborted - {}", id);
            break;
        default:
            break;
    }
    if (!title) stopForUndefined(id, "photos entry");
    return platform::localized(title);
}

// Has a fallback for every id, so only PhotosName() can stop the program for the photos entry.
platform::Image Whitelabel::PhotosIcon(EditionId id) {
    return platform::Image::named(id == 1 ? "menu-kavlocloud-photos" : "menu-photos");
}

// From here on each form asks for the running edition and behaves just like its explicit form,
// including stopping where that edition has no value.
std::string Whitelabel::ShortName() {
    return ShortName(ID());
}
std::string Whitelabel::HomeUrl() {
    return HomeUrl(ID());
}
Color Whitelabel::WhitelabelMainColor() {
    return WhitelabelMainColor(ID());
}
Color Whitelabel::WhitelabelHeaderColor() {
    return WhitelabelHeaderColor(ID());
}
Color Whitelabel::WhitelabelMainDialogColor() {
    return WhitelabelMainDialogColor(ID());
}
Color Whitelabel::WhiteLabelButtonTextColor() {
    return WhiteLabelButtonTextColor(ID());
}
Color Whitelabel::WhitelabelLoginButtonTextColor() {
    return WhitelabelLoginButtonTextColor(ID());
}
bool Whitelabel::hasPhotosButton() {
    return hasPhotosButton(ID());
}
bool Whitelabel::startWithSignup() {
    return startWithSignup(ID());
}
bool Whitelabel::CanCreateAccount() {
    return CanCreateAccount(ID());
}
bool Whitelabel::hasLinks() {
    return hasLinks(ID());
}
bool Whitelabel::hasApiKey() {
    return hasApiKey(ID());
}
std::string Whitelabel::apiKey() {
    return apiKey(ID());
}
std::string Whitelabel::brand() {
    return brand(ID());
}
std::string Whitelabel::PhotosName() {
    return PhotosName(ID());
}
platform::Image Whitelabel::PhotosIcon() {
    return PhotosIcon(ID());
}

// The colours from here to AUStatusTextColor() are constants and stay the same in every edition.
Color KavloColor::kavloGrayColor() {
    return Color::rgb(239, 239, 239);
}
Color KavloColor::kavloNavBarColor() {
    return Color::rgb(34, 144, 189);
}
Color KavloColor::sidebarBackgroundColor() {
    return Color::rgb(40, 40, 40);
}
Color KavloColor::sidebarBackgroundColor2() {
    return Color::rgb(60, 60, 60);
}
Color KavloColor::sidebarBackgroundColor3() {
    return Color::rgb(80, 80, 80);
}
Color KavloColor::drawerBackgroundColor() {
    return Color::rgb(220, 220, 220);
}
Color KavloColor::alphaColor() {
    return Color::rgb(80, 80, 80, 0.7);
}
Color KavloColor::loadmorecolor() {
    return Color::rgb(80, 80, 80, 0.7);
}
// Equal to the colour of editions 1 and 9 in colorsOf(), but written out separately: changing one
// does not change the other.
Color KavloColor::purpleKavloColor() {
    return Color::rgb(110, 92, 206);
}
Color KavloColor::AUStatusBackgroundColor() {
    return Color::rgb(241, 241, 241);
}
Color KavloColor::AUProgressBackgroundColor() {
    return Color::rgb(229, 229, 229);
}
Color KavloColor::AUProgressColor() {
    return Color::rgb(100, 65, 213);
}
Color KavloColor::AUStatusTextColor() {
    return Color::rgb(71, 71, 71);
}
// Follows the running edition, so it stops the program for edition 0, as does the dialog colour
// below.
Color KavloColor::whiteLabelColor() {
    return Whitelabel::WhitelabelMainColor();
}
Color KavloColor::whiteLabelDialogTextColor() {
    return Whitelabel::WhitelabelMainDialogColor();
}
Color KavloColor::whiteLabelButtonTextColor() {
    return Whitelabel::WhiteLabelButtonTextColor();
}

}  // namespace kavlo
