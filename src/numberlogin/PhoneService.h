#pragma once
// Client of the public account interface ("/opin" on PublicApiBaseUrl) for the phone
// flow: look up the account of a mobile number, have an SMS code sent, check the code
// and create the account. Each call ends in exactly one call of one of its two blocks,
// on the session's queue (never moved to the main thread here). A failure carries the
// HTTP status, or 400 when no HTTP response arrived.
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kavlo {

// The reply of a number lookup. A field holds a value only when its key holds a JSON string.
struct FindResponse {
    std::optional<std::string> username;
    std::optional<std::string> preSubscription;

    FindResponse() = default;
    explicit FindResponse(const nlohmann::json& json);
};

class PhoneService {
public:
    using Failure = std::function<void(int status)>;

    // number: "00", the calling code and the digits; brand: the edition's brand code.
    static void find(const std::string& number, const std::string& brand,
                     std::function<void(const FindResponse&)> success, Failure failure);
    // Success receives the verification identifier.
    static void verify(const std::string& number, const std::string& brand, const std::string& language,
                       std::function<void(const std::string&)> success, Failure failure);
    static void validateCode(const std::string& verificationId, const std::string& code, std::function<void()> success,
                             Failure failure);
    // Success receives the new account's user name.
    static void signup(const std::string& verificationId, const std::string& name, const std::string& email,
                       const std::string& password, const std::string& brand,
                       std::function<void(const std::string&)> success, Failure failure);

    // The readers of the replies: a body that is not JSON reads as a value without keys,
    // and a key holds a value only when it holds a JSON string.
    static FindResponse findReplyOf(const std::vector<std::uint8_t>& body);
    static std::optional<std::string> keyedReplyText(const std::vector<std::uint8_t>& body, const char* key);

    // The endpoint addresses, computed once on first use.
    static const std::string& baseAddress();
    static const std::string& findAddress();
    static const std::string& verifyAddress();
    static const std::string& codeValidationAddress();
    static const std::string& signupAddress();
};

}  // namespace kavlo
