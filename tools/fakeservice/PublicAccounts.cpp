/*
 * Answers the HTTP requests of the public account interface with JSON, and resolves login names to
 * user names. A request is first classified from its method and path, and serving then branches on
 * that kind. Sign-up takes three requests in order: verify creates a pending entry with a code,
 * validateCode marks the entry validated, and signup turns it into an account and erases it. The
 * e-mail and phone maps filled by sign-up and by the setters are the ones that number lookup,
 * password reset and login resolution read.
 */
#include "fakeservice/PublicAccounts.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "fakeservice/Support.h"

namespace fakeservice::detail {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

ApiReply json(int status, const nlohmann::json& body) {
    return {status, body.dump()};
}
ApiReply error(int status, const std::string& message) {
    return json(status, {{"error", message}});
}

// Reads the body as query-style pairs and returns the first match, so a field that is present but
// empty still counts as given.
std::optional<std::string> formValue(const RecordedRequest& rec, const std::string& key) {
    for (auto& [k, v] : parseQuery(rec.body))
        if (k == key) return v;
    return std::nullopt;
}

// "/opin/public/phone/<operation>/<argument>": the operation and the argument.
bool split(const std::string& path, std::string& operation, std::string& argument) {
    auto pieces = splitPath(path);
    // Exactly five pieces are required, and on a mismatch both outputs stay untouched.
    if (pieces.size() != 5 || pieces[0] != "opin" || pieces[1] != "public" || pieces[2] != "phone") return false;
    operation = pieces[3];
    argument = pieces[4];
    return true;
}

const std::string kForgotPrefix = "/opin/public/forgot_password/";

}  // namespace

bool PublicAccounts::isForgotPassword(const std::string& method, const std::string& path) {
    // The bare prefix matches too; forgotPassword then answers 404 for the empty address.
    return method == "GET" && path.compare(0, kForgotPrefix.size(), kForgotPrefix) == 0;
}

ApiReply PublicAccounts::forgotPassword(const RecordedRequest& rec) const {
    // The decoded path: an address escaped as one segment may hold a "/" of its own.
    const std::string address = rec.path.substr(kForgotPrefix.size());
    if (address.empty() || !emails_.count(lower(address))) return error(404, "No such email");
    return json(200, nlohmann::json::object());
}

std::string PublicAccounts::kind(const std::string& method, const std::string& path) {
    if (isForgotPassword(method, path)) return "forgotPassword";
    std::string operation, argument;
    if (!split(path, operation, argument)) return "unknown";
    if (method == "GET" && operation == "find") return "find";
    if (method == "POST" && operation == "verify") return "verify";
    if (method == "POST" && operation == "validate_code") return "validateCode";
    if (method == "POST" && operation == "signup") return "signup";
    return "unknown";
}

ApiReply PublicAccounts::serve(
    const Tree& tree, const RecordedRequest& rec,
    const std::function<void(const std::string& user, const std::string& password)>& addAccount) {
    if (rec.kind == "forgotPassword") return forgotPassword(rec);
    std::string operation, argument;
    // The result can be ignored: the phone kinds are only given to paths that split, and other
    // kinds reach the final 404.
    split(rec.path, operation, argument);
    if (rec.kind == "find") {
        if (!rec.param("brand")) return error(400, "Missing brand");
        auto it = phones_.find(argument);
        if (it == phones_.end()) return error(404, "Unknown number");
        return json(200, {{"username", it->second}});
    }
    if (rec.kind == "verify") {
        if (!formValue(rec, "brand") || !formValue(rec, "language")) return error(400, "Missing brand or language");
        const std::string id = "vid" + std::to_string(7000 + next_++);
        // next_ was already incremented for the id, so id and code use different values. With
        // next_ at 1 the id is "vid7001" and the code is 100000 + 2 * 7919 % 900000 = 115838; the
        // remainder keeps codes at six digits.
        verifications_[id] = {argument, std::to_string(100000 + next_ * 7919 % 900000), false};
        return json(200, {{"verification_id", id}});
    }
    if (rec.kind == "validateCode") {
        auto it = verifications_.find(argument);
        if (it == verifications_.end()) return error(404, "Unknown verification");
        // A missing field is an empty optional, which differs from any code and so also gets 400.
        // The entry stays, so the client can try again.
        if (formValue(rec, "verification_code") != std::optional<std::string>(it->second.code))
            return error(400, "Wrong code");
        it->second.validated = true;
        return json(200, nlohmann::json::object());
    }
    if (rec.kind == "signup") {
        auto it = verifications_.find(argument);
        if (it == verifications_.end() || !it->second.validated) return error(403, "Number not verified");
        auto name = formValue(rec, "name"), email = formValue(rec, "email"), password = formValue(rec, "password");
        if (!name || !email || !password || !formValue(rec, "brand")) return error(400, "Missing field");
        if (emails_.count(lower(*email))) return error(409, "Email already in use");
        // Without an "@", find gives npos and the whole address becomes the local part.
        const std::string local = lower(email->substr(0, email->find('@')));
        std::string user = local.empty() ? "user" : local;
        for (int n = 2; tree.account(user); ++n) user = (local.empty() ? "user" : local) + std::to_string(n);
        addAccount(user, *password);
        emails_[lower(*email)] = user;
        phones_[it->second.number] = user;
        // Erasing makes a verification usable for one sign-up; it must come after the number is
        // read through the iterator.
        verifications_.erase(it);
        return json(200, {{"username", user}});
    }
    return error(404, "Not found");
}

void PublicAccounts::setPhoneNumber(const std::string& user, const std::string& number) {
    phones_[number] = user;
}

void PublicAccounts::setEmail(const std::string& user, const std::string& email) {
    // Keys are stored in lowercase because every lookup lowers its address first.
    emails_[lower(email)] = user;
}

// User names win over e-mail addresses, and those over phone numbers, which must match exactly.
// The stored spelling is returned, so "USER1" resolves to "user1".
std::optional<std::string> PublicAccounts::accountForLogin(const Tree& tree, const std::string& name) const {
    if (tree.account(name)) return name;
    for (auto& [user, account] : tree.accounts)
        if (lower(user) == lower(name)) return user;
    if (auto it = emails_.find(lower(name)); it != emails_.end()) return it->second;
    if (auto it = phones_.find(name); it != phones_.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> PublicAccounts::verificationCode(const std::string& verificationId) const {
    auto it = verifications_.find(verificationId);
    if (it == verifications_.end()) return std::nullopt;
    return it->second.code;
}

}  // namespace fakeservice::detail
