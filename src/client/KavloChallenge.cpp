/*
 * Decides whether a login challenge gets the stored user name and password, the platform's default
 * handling or a cancel. Both answer functions look at earlier failures, then at the challenge's
 * origin, then at the sign-in, and call useCredential only when all three pass. The list of
 * accepted addresses is rebuilt for each origin check, so a changed configuration or provider
 * counts from the next challenge on. The provider is shared between threads under g_mu.
 */
#include "client/KavloChallenge.h"

#include <strings.h>

#include <mutex>

#include "client/KAccountSettings.h"
#include "client/Whitelabel.h"
#include "platform/AccountSession.h"
#include "platform/Environment.h"
#include "platform/Log.h"

namespace kavlo {

namespace {

std::mutex g_mu;
std::function<std::vector<std::string>()> g_editionWebAddresses;

const char* const kBaseKeys[] = {"FileSystemBaseUrl", "UploadBaseUrl",    "DownloadBaseUrl",
                                 "WebBaseUrl",        "PublicApiBaseUrl", "AccountWebBaseUrl"};

}  // namespace

void setEditionWebAddresses(std::function<std::vector<std::string>()> provider) {
    std::lock_guard lk(g_mu);
    g_editionWebAddresses = std::move(provider);
}

std::vector<std::string> serviceAddresses() {
    std::vector<std::string> out;
    for (auto key : kBaseKeys)
        if (auto v = platform::Config::get(key); v && !v->empty()) out.push_back(*v);
    std::function<std::vector<std::string>()> provider;
    {
        // Only the copy is made under the lock. The provider runs after it is released, since one
        // that called setEditionWebAddresses would otherwise deadlock on g_mu.
        std::lock_guard lk(g_mu);
        provider = g_editionWebAddresses;
    }
    if (provider) {
        for (auto& a : provider()) out.push_back(a);
    } else {
        // The running edition's web address, for the editions that have one.
        EditionId id = Whitelabel::ID();
        if (id != 0 && id != 4 && id <= 13)
            if (auto home = Whitelabel::HomeUrl(id); !home.empty()) out.push_back(home);
    }
    return out;
}

bool isServiceChallenge(const platform::ProtectionSpace& space) {
    if (space.isProxy) return false;
    if (space.authenticationMethod != platform::kAuthMethodHTTPBasic &&
        space.authenticationMethod != platform::kAuthMethodDefault)
        return false;
    for (auto& address : serviceAddresses()) {
        auto origin = platform::urlOrigin(address);
        // An address without a readable origin is passed over, so one bad entry does not block the
        // others.
        if (!origin) continue;
        // Scheme and host are compared without regard to case, the port exactly: an address on
        // port 443 does not cover a challenge from the same host on 8443.
        if (strcasecmp(origin->scheme.c_str(), space.protocol.c_str()) == 0 &&
            strcasecmp(origin->host.c_str(), space.host.c_str()) == 0 && origin->port == space.port)
            return true;
    }
    return false;
}

platform::Credential storedCredential() {
    return platform::Credential{KAccountSettings::Username().value_or(""), KAccountSettings::Password(),
                                platform::Credential::Persistence::None};
}

void answerAuthenticationChallenge(const std::shared_ptr<platform::AuthenticationChallenge>& challenge) {
    if (!challenge) return;
    if (challenge->previousFailureCount() != 0) {
        challenge->cancel();
        platform::NetworkActivityIndicator::setVisible(false);
        return;
    }
    if (!isServiceChallenge(challenge->protectionSpace())) {
        challenge->performDefaultHandling();
        return;
    }
    // After a logout no password is there to send: cleared credentials are never sent.
    if (signInOfNow() == platform::AccountSession::kNone) {
        challenge->cancel();
        return;
    }
    challenge->useCredential(storedCredential());
}

std::uint64_t signInOfNow() {
    // An empty password counts as signed out even when the logged-out flag is not set.
    if (KAccountSettings::loggedOut() || KAccountSettings::Password().empty()) return platform::AccountSession::kNone;
    return platform::AccountSession::current();
}

bool signInGoesOn(std::uint64_t signIn) {
    // kNone is ruled out first because signInOfNow() also gives kNone after a logout, and the two
    // would compare equal.
    return signIn != platform::AccountSession::kNone && platform::AccountSession::isCurrent(signIn) &&
           signInOfNow() == signIn;
}

void answerUploadChallenge(const std::shared_ptr<platform::AuthenticationChallenge>& challenge, std::uint64_t signIn) {
    if (!challenge) return;
    if (challenge->previousFailureCount() != 0 || !isServiceChallenge(challenge->protectionSpace())) {
        challenge->performDefaultHandling();
        return;
    }
    if (!signInGoesOn(signIn)) {
        KLOG("A challenge for a request of an ended sign-in is cancelled");
        challenge->cancel();
        return;
    }
    challenge->useCredential(storedCredential());
}

}  // namespace kavlo
