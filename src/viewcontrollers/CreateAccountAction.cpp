/*
 * Turns the three account fields into a form body, posts it and turns the reply into a flag and a
 * message. attempt starts the request and parks its thread on a semaphore until the completion
 * handler signals, then goes by the status: 200 is success, 409 sends the body through
 * parseConflictedResponse, and other codes are reported by number. success_ and errorMessage_ are
 * written without a lock, so read them after attempt has returned.
 */
#include "viewcontrollers/CreateAccountAction.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "client/KAccountSettings.h"
#include "client/ServiceRequest.h"
#include "client/Whitelabel.h"
#include "files/ReplyReading.h"
#include "numberlogin/Utilities.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/HttpSession.h"
#include "platform/Log.h"
#include "platform/Xml.h"

namespace kavlo {

namespace {

// The ranges are spelled out so that the answer does not depend on the locale, as isalnum would.
// Bytes from 128 up match none of them, so non-ASCII text is encoded byte by byte.
bool keepsInForm(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Keeps '&', '=' and '+' inside a value from being read as form syntax: "a&b" goes out as "a%26b".
std::string formValue(const std::string& text) {
    return percentEncodeBytes(text, keepsInForm);
}

std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The localized format with its one placeholder ("%@" or "%d") filled.
std::string filled(const std::string& key, const std::string& placeholder, const std::string& value) {
    std::string text = platform::localized(key);
    // Replaces the first placeholder only. A translation without one comes back unchanged, and a
    // '%' inside the value is never taken as a format.
    if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

}  // namespace

CreateAccountAction::CreateAccountAction(std::string username_, std::string email_, std::string password_)
    : username(std::move(username_)), password(std::move(password_)), email(std::move(email_)) {}

std::string CreateAccountAction::countrycode() const {
    return platform::Locale::countryCode();
}

platform::Bytes CreateAccountAction::uploadData() const {
    const std::string form = "username=" + formValue(username) + "&email=" + formValue(email) +
                             "&password=" + formValue(password) + "&countryCode=" + formValue(countrycode());
    return platform::Bytes(form.begin(), form.end());
}

bool CreateAccountAction::attempt() {
    // An edition that offers account creation may still have no key to create with: it
    // fails here with a message instead of asking for a key it does not define.
    const std::string key = Whitelabel::hasApiKey() ? Whitelabel::apiKey() : std::string();
    if (key.empty()) {
        success_ = false;
        errorMessage_ = platform::localized("Account creation is not available in this edition");
        KSYSLOG("CreateAccountAction: the edition has no service API key");
        return false;
    }
    auto request =
        publicRequest(platform::Config::value("WebBaseUrl") + "/api/rest/mobile?APIKEY=" + formValue(key), "POST");
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
    request.setValue("application/xml", "Accept");

    struct Reply {
        platform::Semaphore done;
        int status = 0;
        std::optional<platform::Bytes> body;
    };
    // Shared with the handler, whose copy keeps the semaphore alive while signal() finishes, even
    // if attempt has already woken and returned.
    auto reply = std::make_shared<Reply>();
    auto task = platform::HttpSession::shared()->uploadTaskFromData(
        std::move(request), uploadData(),
        [reply](std::optional<platform::Bytes> body, std::optional<platform::HttpResponse> response,
                platform::OptError) {
            // Without a response the status is 0, which ends up in the message as "Code 0". The
            // signal comes last because the waiting thread reads both fields as soon as it wakes.
            reply->status = response ? static_cast<int>(response->statusCode) : 0;
            reply->body = std::move(body);
            reply->done.signal();
        });
    task->resume();
    // The wait has no time limit of its own, so the handler must be able to run on a thread other
    // than this one.
    reply->done.wait();

    success_ = reply->status == 200;
    if (reply->status == 409)
        errorMessage_ = parseConflictedResponse(reply->body);
    else if (!success_)
        errorMessage_ = filled("Invalid response from server : Code %d", "%d", std::to_string(reply->status));
    return success_;
}

std::string CreateAccountAction::parseConflictedResponse(const std::optional<platform::Bytes>& body) const {
    if (!body || body->empty()) return platform::localized("Invalid response from server");
    // The fallback for a body that cannot be understood names its size in bytes: 12 unreadable
    // bytes give "Length 12".
    const std::string lengthMessage =
        filled("Invalid response from server : Length %d", "%d", std::to_string(body->size()));
    auto doc =
        platform::xml::Document::parse(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!doc) {
        KSYSLOG("{} Unable to parse data", "-[CreateAccountAction parseConflictedResponse:]");
        return lengthMessage;
    }
    auto root = doc->root();
    auto message = root ? root.firstChild("message") : platform::xml::Element();
    if (!message) return lengthMessage;
    // Lowercased so that the searches below also find "Username" or "EMAIL". The user name is
    // tested first and wins when the text mentions both.
    const std::string text = lower(reply::text(message));
    if (text.find("username") != std::string::npos) return filled("The username '%@' is in use", "%@", username);
    if (text.find("email") != std::string::npos) return filled("The email '%@' is in use", "%@", email);
    return lengthMessage;
}

}  // namespace kavlo
