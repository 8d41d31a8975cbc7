#pragma once
// The errors of the "Kavlo" domain that the service client's requests raise: fixed
// codes with an English description (the error's localized description).
#include <string>

#include "platform/Error.h"

namespace kavlo {

inline constexpr const char* kKavloErrorDomain = "Kavlo";

enum class KavloErrorCode : long {
    InvalidCphashParse = 1337,    // a content check answered 200 without a file node
    ShareStartFailed = 1341,      // a public-link request could not start
    InvalidShareResult = 1342,    // a public-link reply of 200 without share information
    InvalidResponse = 1344,       // a reply with a status the request does not accept
    RequestStartFailed = 1345,    // a shared-folder-list or access-token request could not start
    PostLaunchFailed = 234023,    // a POST could not start
    HttpStartFailed = 239847295,  // a links (or search) request could not start
    LinksUnreadable = 293874457,  // a links reply could not be read
    UsageUnreadable = 109283091,  // the usage-and-capacity reply could not be read
};

platform::Error kavloError(KavloErrorCode code, std::string message);

// The error values with their fixed texts.
platform::Error invalidCphashParseError();              // 1337 "Invalid parse of data for cphash"
platform::Error shareStartError();                      // 1341 "Failed to start share request"
platform::Error invalidShareResultError();              // 1342 "Invalid result for query"
platform::Error invalidResponseError(long status);      // 1344 "Invalid response for post request <status>"
platform::Error sharedFolderListStartError();           // 1345 "Failed to start GET Shared folder list request"
platform::Error tokenStartError();                      // 1345 "Could not start get token request"
platform::Error postLaunchError();                      // 234023 "Could not launch post request"
platform::Error httpStartError();                       // 239847295 "Failed to start http request"
platform::Error linksUnreadableError(std::string why);  // 293874457 with the reader's description

}  // namespace kavlo
