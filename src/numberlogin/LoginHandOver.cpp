#include "numberlogin/LoginHandOver.h"

#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "client/KFTP.h"
#include "client/KWebRequests.h"
#include "files/CacheNames.h"
#include "numberlogin/CameraUploadControls.h"
#include "numberlogin/LoginRequest.h"
#include "numberlogin/Utilities.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "viewcontrollers/Opening.h"

namespace kavlo {

namespace {

const char* methodOf(const LoginAttempt& attempt) {
    return attempt.number ? "Phone" : "Username";
}

void recordLogin(const LoginAttempt& attempt, bool success, std::map<std::string, std::string> attributes) {
    attributes["success"] = success ? "YES" : "NO";
    platform::Reporting::shared().record({"login", methodOf(attempt), std::move(attributes)});
}

}  // namespace

bool LoginHandOver::succeed(const LoginAttempt& attempt, const std::optional<platform::Bytes>& body, bool firstLogin,
                            const std::shared_ptr<LoginDelegate>& delegate, bool& resetUser) {
    // The account the service answered for decides whether the user changed: a login
    // by e-mail address, mobile number or in other letter case is the same account.
    // The name becomes the account-root row's path and is stored among the settings:
    // one that is not one path component of an item name's length, or not UTF-8, is no
    // account, and nothing is reset, merged or stored for it.
    const auto account = LoginRequest::accountName(body);
    if (!account || !isAccountName(*account)) {
        KLog::log("Login reply carries no account", __FILE__, "loginSucceeded", __LINE__);
        return false;
    }
    const auto stored = KAccountSettings::Username();
    const bool sameUser = stored && LoginRequest::sameAccount(*stored, *account);
    const bool changeOfUser = !firstLogin && !sameUser;

    if (changeOfUser) {
        if (delegate) delegate->HANDLE_NEW_USER(attempt.name, [](bool) {});
        resetUser = true;
    }
    const bool wasLoggedOut = KAccountSettings::loggedOut();
    KAccountSettings::setLoggedOut(false);
    // Merged under the account's own address, not the login name's (an e-mail address
    // or number), so that every login of the account finds the one account-root row.
    const std::string accountAddress = platform::Config::value("FileSystemBaseUrl") + "/kfs/" + *account;
    auto node = KFTP::instance().XmlParser().ParseData(body, accountAddress, nullptr);
    if (!node) {
        KLog::log("Login reply could not be stored", __FILE__, "loginSucceeded", __LINE__);
        KAccountSettings::setLoggedOut(wasLoggedOut);
        return false;
    }
    // Signed in: an earlier attempt still under way changes nothing any more.
    endSignInAttempt("a sign-in succeeded");
    KAccountSettings::SetUsername(node->fileName());
    KAccountSettings::SetPassword(attempt.password);
    GetLinksForUser::loadPhotosUrl();
    if (delegate) delegate->SETUPVIEWS(node->fileName());
    if (delegate) delegate->receiveFile(node, std::nullopt);

    if (!changeOfUser && KDeviceSettings::AutoUpload()) {
        if (auto engine = CameraUploadControls::engine()) engine->setPaused(false);
        if (auto queue = CameraUploadControls::checksumQueue()) {
            queue->setStopped(false);
            queue->Continue();
        }
    }
    recordLogin(attempt, true,
                {{"username", attempt.name},
                 {"new_user", sameUser ? "no" : "yes"},
                 {"should_reset", changeOfUser ? "yes" : "no"}});
    platform::Reporting::shared().record({"user", KAccountSettings::Username().value_or(""), {}});
    return true;
}

void LoginHandOver::recordFailure(const LoginAttempt& attempt) {
    recordLogin(attempt, false, {{"username", attempt.name}});
}

}  // namespace kavlo
