#pragma once
// The login check against the file-system interface: a GET of the account root
// ("/kfs/" and the login name) with the typed credentials, on a session of its own.
// Also the reading of the reply's account name, which decides whether the login
// changed the user.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace kavlo {

class LoginRequest {
public:
    // The "+" form of a typed mobile number: as typed with a leading "+", "+" in place
    // of a leading "00", otherwise "+", the default country's calling code and the text.
    static std::string plusForm(const std::string& typedNumber);
    // The number the lookup is asked for: the "+" form with "00" in place of its "+".
    static std::string lookupNumber(const std::string& plusForm);

    // The name percent-encoded with the URL-host set: letters, digits, "-._~",
    // "!$&'()*+,;=", ":", "[" and "]" stay; "@" becomes %40.
    static std::string hostEncoded(const std::string& name);
    // FileSystemBaseUrl, "/kfs/" and the encoded name; none when that is no valid address.
    static std::optional<std::string> address(const std::string& encodedName);
    // The largest login reply taken: an account root with its devices is a few KiB.
    static constexpr std::int64_t kReplyLimit = std::int64_t{16} << 20;
    // Sends the GET with "Authorization" (Basic of the name, not encoded, ":" and the
    // password) and "User-Agent". The completion runs once on the session's queue
    // with the status (0 when no HTTP response came) and the body (none when the reply
    // failed, one above kReplyLimit included).
    static void send(const std::string& address, const std::string& name, const std::string& password,
                     std::function<void(int status, std::optional<platform::Bytes> body)> completion);
    // The account's user name in an account-root reply; none when the body is no
    // account root or names no account.
    static std::optional<std::string> accountName(const std::optional<platform::Bytes>& body);
    // Whether two account names name the same account: the service compares names
    // without regard to case, so they are compared case-folded after normalisation.
    static bool sameAccount(const std::string& a, const std::string& b);
};

}  // namespace kavlo
