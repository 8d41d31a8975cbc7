#pragma once
// How the service client's URL-connection requests answer authentication challenges.
// A first challenge is answered with the stored user name and password, for that one
// request only (nothing is persisted), and cancelled while no user is signed in (after a
// logout no password is there to send); a challenge that has failed before is cancelled
// and the network-activity indicator hidden. The password goes only to the service:
// the challenge must be HTTP Basic (or the default method), not from a proxy, and come
// from the scheme, host and port of a configured service address. Any other challenge
// gets the platform's default handling (its 401 reply is delivered as it came).
// Server-trust checks are never touched here; the HTTP layer keeps them on.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Http.h"
#include "platform/HttpConnection.h"

namespace kavlo {

// The configured base addresses ("FileSystemBaseUrl", "UploadBaseUrl", "DownloadBaseUrl",
// "WebBaseUrl", "PublicApiBaseUrl", "AccountWebBaseUrl") are always service addresses,
// and so is the running edition's web address. A provider installed here replaces the
// edition part of the list (none restores the running edition's address).
void setEditionWebAddresses(std::function<std::vector<std::string>()> provider);

// The addresses whose challenges may be answered, as configured now.
std::vector<std::string> serviceAddresses();
// Whether the stored credentials may answer a challenge in this protection space.
bool isServiceChallenge(const platform::ProtectionSpace& space);
// The stored user name and password, for one request.
platform::Credential storedCredential();
// The common rule above.
void answerAuthenticationChallenge(const std::shared_ptr<platform::AuthenticationChallenge>& challenge);

// The uploads under way outlive a plain logout (their requests carry the account's
// session), yet the logout clears the password they would answer a challenge with. So each
// of their requests notes the sign-in it was made in, and only that sign-in may answer for
// it or be logged out by its refusal:
//  - signInOfNow(): AccountSession::current() while a user is signed in; none
//    (AccountSession::kNone) after a logout, when no password is there to send;
//  - signInGoesOn(): that sign-in is still the current one and its user still signed in;
//  - answerUploadChallenge(): a first challenge from a service address in a sign-in that
//    goes on gets the stored credentials for the one request; one of an ended sign-in is
//    cancelled (the cleared credentials would be refused, and the refusal taken for a
//    forced logout); a repeated one is left to default handling, so a refused password's
//    401 reaches the uploader, which logs out only when signInGoesOn().
std::uint64_t signInOfNow();
bool signInGoesOn(std::uint64_t signIn);
void answerUploadChallenge(const std::shared_ptr<platform::AuthenticationChallenge>& challenge, std::uint64_t signIn);

// The part every service request on a URL connection shares: challenges answered by
// the rule above, and the reply's status and body kept (both start over when a new
// response begins). Request classes add what happens when it finishes or fails.
class KServiceConnectionDelegate : public platform::ConnectionDelegate {
public:
    int StatusCode = 0;
    std::string Data;

    void willSendRequestForAuthenticationChallenge(
        const std::shared_ptr<platform::HttpConnection>&,
        const std::shared_ptr<platform::AuthenticationChallenge>& challenge) override {
        answerAuthenticationChallenge(challenge);
    }
    void didReceiveResponse(const std::shared_ptr<platform::HttpConnection>&,
                            const platform::HttpResponse& response) override {
        Data.clear();
        StatusCode = static_cast<int>(response.statusCode);
    }
    void didReceiveData(const std::shared_ptr<platform::HttpConnection>&, const platform::Bytes& data) override {
        Data.append(data.begin(), data.end());
    }
};

}  // namespace kavlo
