/*
 * Prepares, sends and reads the login check. A typed number is brought to its "+" form and from
 * there to the form used for the lookup; a login name is encoded, made into an address and sent
 * with its credentials. The reply's body then goes through accountName, and sameAccount compares
 * the result with a stored name. The functions share no state, so the caller carries each result
 * to the next step.
 */
#include "numberlogin/LoginRequest.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <string_view>

#include "client/KAccountSettings.h"
#include "client/ServiceRequest.h"
#include "files/ReplyReading.h"
#include "numberlogin/PhoneCountryCode.h"
#include "numberlogin/Utilities.h"
#include "platform/Crypto.h"
#include "platform/Environment.h"
#include "platform/HttpSession.h"
#include "platform/Url.h"
#include "platform/Xml.h"

namespace kavlo {

namespace {

// Compares ASCII ranges directly, so the locale plays no part and each byte of a multi-byte UTF-8
// character is escaped: "é" is two bytes and becomes two escapes.
bool keepsInHost(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:[]").find(static_cast<char>(c)) != std::string_view::npos;
}

// Normalising first makes "e" with a combining accent equal to the single character "é"; folding
// then makes "Anna" equal to "ANNA". If the normaliser cannot be had, the text is folded as it
// stands.
icu::UnicodeString folded(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    auto u = icu::UnicodeString::fromUTF8(text);
    if (U_SUCCESS(status) && nfc) {
        auto normalized = nfc->normalize(u, status);
        if (U_SUCCESS(status)) u = normalized;
    }
    return u.foldCase();
}

}  // namespace

// With a default calling code of 45, "0045123" and "123" both become "+45123", and "+45123" stays
// as it is.
std::string LoginRequest::plusForm(const std::string& typedNumber) {
    if (typedNumber.rfind("+", 0) == 0) return typedNumber;
    if (typedNumber.rfind("00", 0) == 0) return replacePrefix("00", "+", typedNumber);
    return "+" + PhoneCountryCodeManager::defaultCountry().phoneExtension + typedNumber;
}

std::string LoginRequest::lookupNumber(const std::string& plusForm) {
    return replacePrefix("+", "00", plusForm);
}

std::string LoginRequest::hostEncoded(const std::string& name) {
    return percentEncodeBytes(name, keepsInHost);
}

// Expects a name that has been through hostEncoded already; it is joined to the path unchanged.
std::optional<std::string> LoginRequest::address(const std::string& encodedName) {
    std::string url = platform::Config::value("FileSystemBaseUrl") + "/kfs/" + encodedName;
    // "[" and "]" survive the encoding but may not stand in a path; such a name
    // cannot be requested.
    if (!platform::Url::parse(url) || !platform::isHttpURL(url)) return std::nullopt;
    return url;
}

void LoginRequest::send(const std::string& address, const std::string& name, const std::string& password,
                        std::function<void(int status, std::optional<platform::Bytes> body)> completion) {
    // The login itself belongs to no account yet.
    auto request = publicRequest(address);
    request.setValue("Basic " + platform::crypto::base64Encode(name + ":" + password), "Authorization");
    // A session for this one request; it lets itself go once the request has ended. The
    // reply is one account root, kept in memory: a body past kReplyLimit fails the login.
    auto config = platform::SessionConfiguration::defaultSessionConfiguration();
    // Set before the session is created from this configuration. The limit is 16 shifted left by
    // 20, which is 16,777,216 bytes.
    config.maximumInMemoryBodyBytes = kReplyLimit;
    auto session = platform::HttpSession::create(config, nullptr, "LoginSession");
    auto task = session->dataTask(
        std::move(request),
        [completion = std::move(completion)](std::optional<platform::Bytes> body,
                                             std::optional<platform::HttpResponse> response, platform::OptError) {
            // Status and body are independent: a status of 200 can come with no body, which
            // accountName answers with none.
            completion(response ? static_cast<int>(response->statusCode) : 0, std::move(body));
        });
    task->resume();
    // Comes after the task has been created and started, since an invalidated session takes no new
    // tasks but lets running ones end.
    session->finishTasksAndInvalidate();
}

std::optional<std::string> LoginRequest::accountName(const std::optional<platform::Bytes>& body) {
    if (!body || body->empty()) return std::nullopt;
    auto doc =
        platform::xml::Document::parse(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!doc) return std::nullopt;
    auto root = doc->root();
    // Well-formed XML is not enough: a reply with another root element, such as an error page,
    // names no account.
    if (!root || root.name() != "user") return std::nullopt;
    auto name = reply::childText(root, "username");
    if (!name || name->empty()) return std::nullopt;
    return name;
}

bool LoginRequest::sameAccount(const std::string& a, const std::string& b) {
    return folded(a) == folded(b);
}

}  // namespace kavlo
