/*
 * Fills in the session, method and headers of a platform::HttpRequest and returns it unsent, so
 * the caller can still add to it before starting it. The two builders differ in the session they
 * set and in whether "Authorization" goes along.
 */
#include "client/ServiceRequest.h"

#include "client/KAccountSettings.h"

namespace kavlo {

platform::HttpRequest accountRequest(std::string url, std::uint64_t session, const std::string& method) {
    platform::HttpRequest request(std::move(url));
    request.setAccountSession(session);
    request.setHTTPMethod(method);
    request.setValue(KAccountSettings::UserAgent(), "User-Agent");
    request.setValue(KAccountSettings::BasicAuthHeader(), "Authorization");
    return request;
}

platform::HttpRequest publicRequest(std::string url, const std::string& method) {
    platform::HttpRequest request(std::move(url));
    request.setAccountSession(platform::AccountSession::kNoAccount);
    request.setHTTPMethod(method);
    request.setValue(KAccountSettings::UserAgent(), "User-Agent");
    return request;
}

}  // namespace kavlo
