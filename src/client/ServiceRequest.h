#pragma once
// The one way the product builds an HTTP request by hand. Every request says whom it is
// for (platform::HttpRequest has no default session):
//  - accountRequest: work of the signed-in account. It carries the account session of
//    the work that asked for it (taken where the work is asked for, which may be before
//    the request is built on a queue), the stored credentials as "Authorization" and the
//    user agent. Screen work passes AccountSession::current() of its ask, so a logout
//    drops it; uploads under way pass AccountSession::currentAccount(), so they finish
//    across a plain logout and end only with a user change.
//  - publicRequest: a request of no account (the login itself, the sign-up, the public
//    pages): the user agent only; the caller adds what else it sends.
// A new request kind built here gets the account-session fence without anyone
// remembering it; one built without a session is refused when it starts.
#include <cstdint>
#include <string>

#include "platform/Http.h"

namespace kavlo {

platform::HttpRequest accountRequest(std::string url, std::uint64_t session, const std::string& method = "GET");
platform::HttpRequest publicRequest(std::string url, const std::string& method = "GET");

}  // namespace kavlo
