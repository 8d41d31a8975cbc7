/*
 * Builds the errors that the client's requests report. The named functions pair a code with its
 * text and go through kavloError, which adds the common domain.
 */
#include "client/KavloError.h"

#include <fmt/format.h>

namespace kavlo {

platform::Error kavloError(KavloErrorCode code, std::string message) {
    return platform::makeError(kKavloErrorDomain, static_cast<long>(code), std::move(message));
}

platform::Error invalidCphashParseError() {
    return kavloError(KavloErrorCode::InvalidCphashParse, "Invalid parse of data for cphash");
}
platform::Error shareStartError() {
    return kavloError(KavloErrorCode::ShareStartFailed, "Failed to start share request");
}
// KTokenRequest raises this too, when a 200 or 201 reply holds no token.
platform::Error invalidShareResultError() {
    return kavloError(KavloErrorCode::InvalidShareResult, "Invalid result for query");
}
platform::Error invalidResponseError(long status) {
    // The status goes with it, so a caller can tell a missing file (404) from a failure.
    auto error =
        kavloError(KavloErrorCode::InvalidResponse, fmt::format("Invalid response for post request {}", status));
    // Kept as an integer so that callers need not pick the number out of the message.
    error.userInfo["status"] = platform::Value::integer(status);
    return error;
}
platform::Error sharedFolderListStartError() {
    return kavloError(KavloErrorCode::RequestStartFailed, "Failed to start GET Shared folder list request");
}
// Has the same code as sharedFolderListStartError, so only the text tells the two apart.
platform::Error tokenStartError() {
    return kavloError(KavloErrorCode::RequestStartFailed, "Could not start get token request");
}
platform::Error postLaunchError() {
    return kavloError(KavloErrorCode::PostLaunchFailed, "Could not launch post request");
}
platform::Error httpStartError() {
    return kavloError(KavloErrorCode::HttpStartFailed, "Failed to start http request");
}
// The text is the caller's: the parser's description or "No root element".
platform::Error linksUnreadableError(std::string why) {
    return kavloError(KavloErrorCode::LinksUnreadable, std::move(why));
}

}  // namespace kavlo
