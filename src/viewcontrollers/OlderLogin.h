#pragma once
// What the older account screens share: the login check against the account root with
// typed credentials, and taking over the account a successful reply names.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "files/File.h"
#include "platform/Value.h"
#include "viewcontrollers/LoginDelegate.h"

namespace kavlo::olderlogin {

// The text in lower case, as the screens take a typed user name.
std::string lowerCased(const std::string& text);
// Why the creation form's fields cannot be sent (the message of the "Create account
// failed" alert), or nullptr when they can: the address is checked first, then the
// lengths of the name (4) and the password (6), counted as a person counts them.
const char* creationProblem(const std::string& email, const std::string& name, const std::string& password);
// FileSystemBaseUrl, "/kfs/" and the user name.
std::string urlForUser(const std::string& username);
// GET of the account root with "Authorization" (Basic of the name and password as
// given) and "User-Agent" on the shared session; waits on the calling thread, which
// must not be the main thread, then calls `result` there with the body and the status
// (0 without a response). Logs the name, the address and the status, never the
// password or the Authorization value.
void attemptLogin(const std::string& username, const std::string& password,
                  const std::function<void(std::optional<platform::Bytes> body, int status)>& result);
// The per-row percent-encoding of form values and path segments: all but letters,
// digits and "-._~".
std::string escaped(const std::string& text);

struct Takeover {
    File::Ptr node;            // the merged account root; none when the reply was no account
    bool changedUser = false;  // the delegate's user reset ran
};
// The steps after a 200: the account the reply names decides whether the user changed
// (compared as the service compares names); with `mayReset`, a change runs the
// delegate's full user reset first. Then the account is marked logged in, the root
// merged under the account's own address, the account's name and the password stored
// and the delegate's SETUPVIEWS called. A body that names no account changes nothing
// and answers no node; so does one that cannot be merged (after any reset).
Takeover takeOver(const std::string& typedName, const std::string& password, const std::optional<platform::Bytes>& body,
                  bool mayReset, LoginDelegate* delegate);

}  // namespace kavlo::olderlogin
