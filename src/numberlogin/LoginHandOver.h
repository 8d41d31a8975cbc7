#pragma once
// What a login reply does outside the screen: on a 200 that carries an account root,
// the change-of-user decision, the user reset, storing the account, the hand-over to
// the application delegate, the restart of camera upload and the login event; on
// anything else, the failure's login event. Main thread.
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"
#include "viewcontrollers/LoginDelegate.h"

namespace kavlo {

struct LoginAttempt {
    std::string name;                   // the name of the request (typed, or from the number lookup)
    std::string password;               // as typed
    std::optional<std::string> number;  // the "+" form when the login started as a mobile number
    std::string address;                // the request's full address
};

class LoginHandOver {
public:
    // Runs the success steps for a 200 reply. Answers false, having stored and called
    // nothing, when the body is no account root (or cannot be merged); the caller then
    // runs the failure steps. `resetUser` is set to YES on a change of user.
    static bool succeed(const LoginAttempt& attempt, const std::optional<platform::Bytes>& body, bool firstLogin,
                        const std::shared_ptr<LoginDelegate>& delegate, bool& resetUser);
    // The login event of a failed login.
    static void recordFailure(const LoginAttempt& attempt);
};

}  // namespace kavlo
