#pragma once
// The fake's public account interface ("/opin" on the public account host): number
// lookup, SMS verification, code check and sign-up, answering in JSON. Also the login
// names besides the user name (e-mail address, mobile number) under which the
// file-system interface finds an account, and the password reset, which the account web
// host serves under the same path. Not thread-safe: the service holds its lock.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "fakeservice/FakeService.h"
#include "fakeservice/Tree.h"

namespace fakeservice::detail {

struct ApiReply {
    int status = 200;
    std::string body;  // JSON
};

class PublicAccounts {
public:
    // "find", "verify", "validateCode", "signup", "forgotPassword" or "unknown".
    static std::string kind(const std::string& method, const std::string& path);
    // GET "/opin/public/forgot_password/<e-mail>" (the address may be empty): 200 when the
    // address is an account's registered e-mail, compared without regard to ASCII case,
    // 404 otherwise. The reset mails "sent" are the recorded requests answered 200.
    static bool isForgotPassword(const std::string& method, const std::string& path);
    ApiReply forgotPassword(const RecordedRequest& rec) const;
    // Serves a request of one of those kinds; a sign-up adds its account through addAccount.
    ApiReply serve(const Tree& tree, const RecordedRequest& rec,
                   const std::function<void(const std::string& user, const std::string& password)>& addAccount);

    void setPhoneNumber(const std::string& user, const std::string& number);  // "00" form
    void setEmail(const std::string& user, const std::string& email);
    // The account a login name stands for: a user name or e-mail address compared
    // without regard to ASCII case, or a mobile number.
    std::optional<std::string> accountForLogin(const Tree& tree, const std::string& name) const;
    // The code "sent by SMS" for a verification identifier.
    std::optional<std::string> verificationCode(const std::string& verificationId) const;

private:
    struct Verification {
        std::string number;
        std::string code;
        bool validated = false;
    };
    std::map<std::string, std::string> phones_;  // number -> user
    std::map<std::string, std::string> emails_;  // lower-case address -> user
    std::map<std::string, Verification> verifications_;
    int next_ = 1;
};

}  // namespace fakeservice::detail
