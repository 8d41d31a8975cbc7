#pragma once
// Creates an account of the service from a user name, an e-mail address and a
// password: one form POST to the mobile account interface on WebBaseUrl, authorised by
// the edition's service API key rather than by user credentials. `attempt` blocks its
// thread until the reply; callers run it on a background queue, one thread at a time.
#include <optional>
#include <string>

#include "platform/Value.h"

namespace kavlo {

class CreateAccountAction {
public:
    CreateAccountAction(std::string username, std::string email, std::string password);

    // Sends the request and waits for the reply: YES for HTTP 200; otherwise
    // errorMessage tells why, in a text the screens show as it is. An edition without a
    // service API key sends nothing and fails with a message.
    bool attempt();
    bool success() const { return success_; }
    // The message of the last failed attempt; a later success leaves it as it was.
    const std::string& errorMessage() const { return errorMessage_; }

    // The region of the current locale; "" when the locale names none (the form then
    // carries an empty countryCode and the service chooses).
    std::string countrycode() const;
    // "username=...&email=...&password=...&countryCode=...", every value
    // percent-encoded as a form requires (all but letters, digits and "-._~").
    platform::Bytes uploadData() const;
    // The user-readable message of a 409 reply's body.
    std::string parseConflictedResponse(const std::optional<platform::Bytes>& body) const;

    std::string username;
    std::string password;
    std::string email;

private:
    bool success_ = false;
    std::string errorMessage_;
};

}  // namespace kavlo
