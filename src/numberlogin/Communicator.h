#pragma once
// Requests of the phone sign-up flow to the public account interface and the web
// host, on the shared URL session. Every request carries the user agent and, only
// while an account is stored, the stored credentials as HTTP Basic authorization. The
// raw reply goes to the caller's completion on the session's queue; the count of
// running requests (main thread only) drives the network-activity indicator.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "platform/Http.h"
#include "platform/HttpSession.h"

namespace kavlo {

class Communicator {
public:
    using Completion = platform::HttpSession::DataCompletion;
    using Form = std::map<std::string, std::string>;
    static constexpr std::chrono::seconds kTimeout{20};

    // The request as sent: the address unchanged, the method, "User-Agent" and, with a
    // stored account, "Authorization"; nothing else. Writes "<method>: <address up to
    // its query>" to the console. `consoleUrl` replaces the address on that line where
    // the address itself carries something that must not be shown.
    static platform::HttpRequest makeRequest(const std::string& url, const std::string& method,
                                             const std::optional<std::string>& consoleUrl = std::nullopt);
    static void get(const std::string& url, Completion completion);
    // With a form, the body is "key=value" pairs joined by "&" (values escaped by
    // percentEncodedQueryValue, keys as they are); without one, no body.
    static void post(const std::string& url, const std::optional<Form>& form, Completion completion,
                     const std::optional<std::string>& consoleUrl = std::nullopt);

    // Requests started and not yet handled. Main thread only.
    static long runningRequestCount();

private:
    static void start(platform::HttpRequest request, Completion completion);
};

}  // namespace kavlo
