#pragma once
// The edition table. The same program ships as the service's own edition and as
// partner editions; the edition is chosen once per process from the bundle name and
// every per-edition value (names, web address, colours, switches, keys, brand code,
// photos entry) hangs on it. Nothing here changes at run time.
//
// Each value has a form taking the edition explicitly (for tables and tests) and a
// form for the running edition. Asking for a value an edition does not define is a
// build configuration error and stops the program.
//
// Configuration keys read here: "WebBaseUrl" (editions 1 and 9), "Edition<N>HomeUrl"
// (the other editions' own web address), "Edition<N>ApiKey" (and "Edition3ApiKeySwedish"),
// "LinksApiKey".
#include <cstdint>
#include <string>

#include "platform/Color.h"
#include "platform/Image.h"

namespace kavlo {

using EditionId = unsigned;

class Whitelabel {
public:
    // The running edition, chosen on the first call (thread-safe): the bundle's
    // "CFBundleName" compared without case; no match gives 0, no bundle name 4.
    static EditionId ID();
    // The edition of a bundle name; 0 when it names none.
    static EditionId fromString(const std::string& bundleName);

    static std::string ShortName();
    static std::string ShortName(EditionId id);
    // HTTPS scheme and host without a trailing "/".
    static std::string HomeUrl();
    static std::string HomeUrl(EditionId id);
    static platform::Color WhitelabelMainColor();
    static platform::Color WhitelabelMainColor(EditionId id);
    static platform::Color WhitelabelHeaderColor();
    static platform::Color WhitelabelHeaderColor(EditionId id);
    static platform::Color WhitelabelMainDialogColor();
    static platform::Color WhitelabelMainDialogColor(EditionId id);
    static platform::Color WhiteLabelButtonTextColor();
    static platform::Color WhiteLabelButtonTextColor(EditionId id);
    static platform::Color WhitelabelLoginButtonTextColor();
    static platform::Color WhitelabelLoginButtonTextColor(EditionId id);

    static bool hasPhotosButton();
    static bool hasPhotosButton(EditionId id);
    static bool startWithSignup();
    static bool startWithSignup(EditionId id);
    static bool CanCreateAccount();
    static bool CanCreateAccount(EditionId id);
    static bool hasLinks();
    static bool hasLinks(EditionId id);

    // YES when the user's locale has the country "SE" or the language "sv".
    static bool isSwedishish();
    // Whether the edition defines a service API key; ask before apiKey(), which stops
    // the program for an edition that defines none.
    static bool hasApiKey();
    static bool hasApiKey(EditionId id);
    static std::string apiKey();
    static std::string apiKey(EditionId id);
    static std::string LinksapiKey();
    static std::string brand();
    static std::string brand(EditionId id);
    // The localized title of the photos menu entry (asked only when hasPhotosButton).
    static std::string PhotosName();
    static std::string PhotosName(EditionId id);
    static platform::Image PhotosIcon();
    static platform::Image PhotosIcon(EditionId id);

    // Bit masks over the edition id of the feature switches.
    static constexpr std::uint32_t kPhotosButtonMask = 8302;
    static constexpr std::uint32_t kStartWithSignupMask = 8300;
    static constexpr std::uint32_t kCanCreateAccountMask = 11903;
    static constexpr std::uint32_t kHasLinksMask = 0x3FFF & ~(1u << 12);
};

// The product's named colours; three follow the running edition.
class KavloColor {
public:
    static platform::Color kavloGrayColor();
    static platform::Color kavloNavBarColor();
    static platform::Color sidebarBackgroundColor();
    static platform::Color sidebarBackgroundColor2();
    static platform::Color sidebarBackgroundColor3();
    static platform::Color drawerBackgroundColor();
    static platform::Color alphaColor();
    static platform::Color loadmorecolor();
    static platform::Color purpleKavloColor();
    static platform::Color AUStatusBackgroundColor();
    static platform::Color AUProgressBackgroundColor();
    static platform::Color AUProgressColor();
    static platform::Color AUStatusTextColor();
    static platform::Color whiteLabelColor();            // the edition's main colour
    static platform::Color whiteLabelDialogTextColor();  // the edition's dialog colour
    static platform::Color whiteLabelButtonTextColor();  // the edition's button text colour
};

}  // namespace kavlo
