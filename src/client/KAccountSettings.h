#pragma once
// The account's settings: user name, password (kept only in the stored-password
// form), usage and capacity, the logged-out flag and the photos address; and the
// two values nearly every request carries, the Basic authorization value and the
// user agent. Callable from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace kavlo {

class KAccountSettings {
public:
    static void SetUsername(const std::optional<std::string>& name);
    static std::optional<std::string> Username();
    static bool HasUserInfo();  // a stored user name longer than 2 characters

    // A non-empty text is stored enciphered; none or empty stores an empty block.
    static void SetPassword(const std::optional<std::string>& password);
    static std::string Password();  // "" when nothing (or nothing readable) is stored

    static std::string BasicAuthHeader();  // "Basic " + Base64("<user>:<password>")
    static std::string UserAgent();        // "IOS <model> - <system version> - <printable version>"

    static void SetAccountUsage(std::optional<std::int64_t> bytes);
    static std::optional<std::int64_t> AccountUsage();
    static void setAccountCapacity(std::optional<std::int64_t> bytes);
    static std::optional<std::int64_t> AccountCapacity();

    static void setLoggedOut(bool loggedOut);
    static bool loggedOut();

    static void setPhotosUrl(const std::optional<std::string>& url);
    static std::optional<std::string> photosUrl();
};

// Usage and capacity read from the account reply of the file-system interface.
struct AccountUsage {
    std::int64_t capacity = 0;
    std::int64_t usage = 0;
    platform::OptError error;

    AccountUsage() = default;
    explicit AccountUsage(platform::Error e) : error(std::move(e)) {}  // initWithError:
};

class SimpleParser {
public:
    static constexpr long kErrorCode = 109283091;
    // Never fails by exception: a missing body or unreadable XML gives a value that
    // carries the error ("No data", "unable to parse data") with both counts 0.
    static std::shared_ptr<AccountUsage> ParseCapacityFromUserObjectData(const std::optional<std::string>& body);
};

// Reads a signed decimal as the platform's text-to-number reading does: leading
// blanks and a sign allowed, stops at the first non-digit, no digits give 0, clamps
// on overflow.
std::int64_t parseLongLong(const std::string& text);

}  // namespace kavlo
