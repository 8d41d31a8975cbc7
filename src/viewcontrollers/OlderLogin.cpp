/*
 * Supports signing in with a name and password: it checks the details for a new account, asks the
 * service with a Basic authorization header, and turns the reply into a signed-in account. The
 * login request hands back a body and a status, and the takeover step works from such a body. That
 * step decides whether the user has changed, has the old data reset if allowed, stores the account
 * node and only then saves the credentials and sets up the screens.
 */
#include "viewcontrollers/OlderLogin.h"

#include <unicode/unistr.h>

#include "client/KAccountSettings.h"
#include "client/KFTP.h"
#include "client/KavloUtil.h"
#include "client/ServiceRequest.h"
#include "files/CacheNames.h"
#include "numberlogin/LoginRequest.h"
#include "numberlogin/Utilities.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/HttpSession.h"
#include "platform/Log.h"
#include "viewcontrollers/Opening.h"

namespace kavlo::olderlogin {

namespace {

// Takes the byte as unsigned, so the bytes of a multi-byte UTF-8 character, all 0x80 or above,
// fail every test and get encoded.
bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

// Reports only the first problem, in the order email, name, password; null means all three pass.
// Lengths come from userCharacterCount, not from the size of the string.
const char* creationProblem(const std::string& email, const std::string& name, const std::string& password) {
    if (!KavloUtil::isEmailValid(email)) return "Invalid email";
    if (userCharacterCount(name) < 4) return "Username too short. Must be 4 characters or more";
    if (userCharacterCount(password) < 6) return "Password too short. Must be 6 characters or more";
    return nullptr;
}

// Goes through ICU so that letters outside ASCII change too, for example "É" to "é".
std::string lowerCased(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
    return out;
}

std::string urlForUser(const std::string& username) {
    return platform::Config::value("FileSystemBaseUrl") + "/kfs/" + username;
}

std::string escaped(const std::string& text) {
    return percentEncodeBytes(text, unreserved);
}

// Blocks the calling thread until the reply is in, then calls the result on that same thread
// before returning. A status of 0 means that there was no address or no HTTP response.
void attemptLogin(const std::string& username, const std::string& password,
                  const std::function<void(std::optional<platform::Bytes>, int)>& result) {
    auto url = KavloUtil::urlFromPath(urlForUser(username));
    if (!url) {
        KSYSLOG("1Logging in as {} - no address", username);
        result(std::nullopt, 0);
        return;
    }
    // The login itself belongs to no account yet.
    auto request = publicRequest(url->absoluteString());
    request.setValue("Basic " + platform::crypto::base64Encode(username + ":" + password), "Authorization");
    KSYSLOG("1Logging in as {} - {}", username, url->absoluteString());
    struct Reply {
        platform::Semaphore done;
        int status = 0;
        std::optional<platform::Bytes> body;
    };
    // Shared with the completion handler, which fills in body and status before it signals; the
    // wait below therefore sees both.
    auto reply = std::make_shared<Reply>();
    auto task = platform::HttpSession::shared()->dataTask(
        std::move(request), [reply](std::optional<platform::Bytes> body, std::optional<platform::HttpResponse> response,
                                    platform::OptError error) {
            if (error) KSYSLOG("Error when logging in {}", error->description);
            reply->body = std::move(body);
            reply->status = response ? static_cast<int>(response->statusCode) : 0;
            KSYSLOG("Logged in {}", reply->status);
            reply->done.signal();
        });
    task->resume();
    reply->done.wait();
    KSYSLOG("{} Logged in @ {}", "-[KLoginViewController AttemptLoginWithUsername:password:return:]", reply->status);
    result(std::move(reply->body), reply->status);
}

Takeover takeOver(const std::string& typedName, const std::string& password, const std::optional<platform::Bytes>& body,
                  bool mayReset, LoginDelegate* delegate) {
    Takeover out;
    // The account the service answered for decides the change of user: a returning
    // user who typed the e-mail address, or the name in other letters, keeps the data.
    const auto account = LoginRequest::accountName(body);
    if (!account || !isAccountName(*account)) {
        KSYSLOG("Login reply carries no account");
        return out;
    }
    const auto stored = KAccountSettings::Username();
    // With no stored name nobody counts as the same, so a first sign-in is treated as a change of
    // user.
    const bool same = stored && LoginRequest::sameAccount(*stored, *account);
    KSYSLOG("New user ? {} -- reset allowed ? {}", same ? "N" : "Y", mayReset ? "Y" : "N");
    // The reset finishes before the reply is parsed, so it cannot take away the new account's
    // node. changedUser stays set even if parsing then fails.
    if (mayReset && !same) {
        if (delegate) delegate->HANDLE_NEW_USER(typedName, [](bool) {});
        out.changedUser = true;
    }
    // The old flag is kept so that a reply that cannot be stored leaves the logged-out state as it
    // was.
    const bool wasLoggedOut = KAccountSettings::loggedOut();
    KAccountSettings::setLoggedOut(false);
    out.node = KFTP::instance().XmlParser().ParseData(body, urlForUser(*account), nullptr);
    if (!out.node) {
        KSYSLOG("Login reply could not be stored");
        KAccountSettings::setLoggedOut(wasLoggedOut);
        return out;
    }
    // Signed in: an earlier attempt still under way changes nothing any more.
    endSignInAttempt("a sign-in succeeded");
    // The name saved is the one on the stored node, not the one typed, and both credentials are in
    // place before the delegate builds the screens.
    KAccountSettings::SetUsername(out.node->fileName());
    KAccountSettings::SetPassword(password);
    if (delegate) delegate->SETUPVIEWS(out.node->fileName());
    return out;
}

}  // namespace kavlo::olderlogin
