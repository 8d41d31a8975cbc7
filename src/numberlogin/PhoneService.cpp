/*
 * Sends each step of the phone flow as one HTTP request through Communicator and turns its reply
 * into a call of the success or the failure block. The verification identifier that verify hands
 * out is what validateCode and signup put at the end of their addresses, so verify has to succeed
 * before them. Every reply handler takes its status through statusLine, which prints it. verify
 * and signup then share one reader, find reads two optional fields, and validateCode goes by the
 * status alone. Nothing is kept between calls except the endpoint addresses.
 */
#include "numberlogin/PhoneService.h"

#include <nlohmann/json.hpp>

#include "numberlogin/Communicator.h"
#include "platform/Console.h"
#include "platform/Environment.h"
#include "platform/Url.h"

namespace kavlo {

namespace {

using platform::Bytes;
using platform::HttpResponse;

// With no response this gives 400, so a failure block cannot tell a lost connection from a real
// HTTP 400.
int statusOf(const std::optional<HttpResponse>& response) {
    return response ? static_cast<int>(response->statusCode) : 400;
}

// Prints as well as returns, so a handler calls it once and keeps the result; a second call would
// print the status twice.
int statusLine(const std::optional<HttpResponse>& response) {
    const int status = statusOf(response);
    platform::console::writeLine(std::to_string(status));
    return status;
}

// A body that is not JSON reads as a value without keys.
nlohmann::json parseBody(const Bytes& body) {
    // The last argument turns exceptions off: a broken or empty body comes back as a discarded
    // value, replaced below by an empty object. Valid JSON that is no object, such as "[1]",
    // passes through unchanged, and optionalText answers none for it.
    auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    return json.is_discarded() ? nlohmann::json::object() : json;
}

// A missing key, a null and a number all read as none: {"username": 5} gives no value. An empty
// JSON string does count as a value.
std::optional<std::string> optionalText(const nlohmann::json& json, const char* key) {
    if (!json.is_object()) return std::nullopt;
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Outside input goes into the address only escaped: the number and the verification
// identifier as one path segment each, the brand as a query value. Digits, letters,
// "-", "_", "." and "~" stay as they are.
std::string segment(const std::string& text) {
    return platform::percentEscape(text, platform::EscapeSet::QueryValue);
}

// The address as the console may show it: without the verification identifier.
std::string consoleAddress(const std::string& endpoint) {
    // Given as the last argument of the posts whose real address ends in the identifier.
    return endpoint + "<verification id>";
}

// verify and signup: a 200 whose JSON carries the key as a text succeeds.
void readKeyedReply(const std::optional<Bytes>& body, const std::optional<HttpResponse>& response, const char* key,
                    const std::function<void(const std::string&)>& success, const PhoneService::Failure& failure,
                    const std::function<void(const std::string&)>& announce) {
    // The status is taken before the body is looked at, so a request that failed outright still
    // leaves its line on the console.
    const int status = statusLine(response);
    if (!body) return failure(status);
    auto value = PhoneService::keyedReplyText(*body, key);
    // A 200 whose body lacks the key ends here too, so a failure block can receive the status 200
    // and must not read it as success.
    if (!value || status != 200) return failure(status);
    announce(*value);
    success(*value);
}

}  // namespace

FindResponse::FindResponse(const nlohmann::json& json)
    : username(optionalText(json, "username")), preSubscription(optionalText(json, "pre_subscription")) {}

FindResponse PhoneService::findReplyOf(const Bytes& body) {
    return FindResponse(parseBody(body));
}

std::optional<std::string> PhoneService::keyedReplyText(const Bytes& body, const char* key) {
    return optionalText(parseBody(body), key);
}

const std::string& PhoneService::baseAddress() {
    // The setting is read on the first call only; a later change of it has no effect while the
    // process runs. The other addresses are built on this one and are fixed in the same way.
    static const std::string address = platform::Config::value("PublicApiBaseUrl") + "/opin";
    return address;
}
const std::string& PhoneService::findAddress() {
    // Ends in "/", as the verify, validation and sign-up addresses do, because the callers append
    // their escaped segment directly.
    static const std::string address = baseAddress() + "/public/phone/find/";
    return address;
}
const std::string& PhoneService::verifyAddress() {
    static const std::string address = baseAddress() + "/public/phone/verify/";
    return address;
}
const std::string& PhoneService::codeValidationAddress() {
    static const std::string address = baseAddress() + "/public/phone/validate_code/";
    return address;
}
const std::string& PhoneService::signupAddress() {
    static const std::string address = baseAddress() + "/public/phone/signup/";
    return address;
}

void PhoneService::find(const std::string& number, const std::string& brand,
                        std::function<void(const FindResponse&)> success, Failure failure) {
    // For the number "0049151234" and the brand "abc" the address ends in
    // "/public/phone/find/0049151234?brand=abc".
    const std::string url = findAddress() + segment(number) + "?brand=" + segment(brand);
    Communicator::get(url, [success = std::move(success), failure = std::move(failure)](
                               std::optional<Bytes> body, std::optional<HttpResponse> response, platform::OptError) {
        const int status = statusLine(response);
        // Only the status and the presence of a body decide. A 200 with an unreadable body still
        // calls success, with both fields empty, so success alone does not mean that an account
        // was found.
        if (!body || status != 200) return failure(status);
        success(PhoneService::findReplyOf(*body));
    });
}

void PhoneService::verify(const std::string& number, const std::string& brand, const std::string& language,
                          std::function<void(const std::string&)> success, Failure failure) {
    // The number goes into the path, escaped here; brand and language travel as form fields and
    // are handed over as they are.
    Communicator::post(verifyAddress() + segment(number), Communicator::Form{{"brand", brand}, {"language", language}},
                       [success = std::move(success), failure = std::move(failure)](
                           std::optional<Bytes> body, std::optional<HttpResponse> response, platform::OptError) {
                           // The identifier authorises the sign-up of the number: it is never printed.
                           readKeyedReply(body, response, "verification_id", success, failure, [](const std::string&) {
                               platform::console::writeLine("Verification ID received");
                           });
                       });
}

void PhoneService::validateCode(const std::string& verificationId, const std::string& code,
                                std::function<void()> success, Failure failure) {
    Communicator::post(
        codeValidationAddress() + segment(verificationId), Communicator::Form{{"verification_code", code}},
        [success = std::move(success), failure = std::move(failure)](
            std::optional<Bytes>, std::optional<HttpResponse> response, platform::OptError) {
            // The reply's body is ignored: any 200 means the code was accepted.
            const int status = statusLine(response);
            if (status == 200) return success();
            failure(status);
        },
        consoleAddress(codeValidationAddress()));
}

void PhoneService::signup(const std::string& verificationId, const std::string& name, const std::string& email,
                          const std::string& password, const std::string& brand,
                          std::function<void(const std::string&)> success, Failure failure) {
    Communicator::post(
        signupAddress() + segment(verificationId),
        Communicator::Form{{"name", name}, {"email", email}, {"password", password}, {"brand", brand}},
        [success = std::move(success), failure = std::move(failure)](
            std::optional<Bytes> body, std::optional<HttpResponse> response, platform::OptError) {
            // Any status but 200 goes to the failure block, among them the 409 that the sign-up
            // screen words as an e-mail address already in use.
            readKeyedReply(body, response, "username", success, failure,
                           [](const std::string& username) { platform::console::writeLine("Username " + username); });
        },
        consoleAddress(signupAddress()));
}

}  // namespace kavlo
