#pragma once
// Errors are values: a domain, a code, an English description and user info.
#include <optional>
#include <string>

#include "platform/Value.h"

namespace platform {

struct Error {
    std::string domain;
    long code = 0;
    std::string description;  // the localized description
    Value::Dict userInfo;

    // The platform's URL error domain and the codes the product keys on.
    static constexpr const char* kURLDomain = "NSURLErrorDomain";
    static constexpr long kCancelled = -999;
    static constexpr long kTimedOut = -1001;
    static constexpr long kCannotFindHost = -1003;
    static constexpr long kCannotConnectToHost = -1004;
    static constexpr long kNetworkConnectionLost = -1005;
    static constexpr long kNotConnectedToInternet = -1009;
    static constexpr long kBadServerResponse = -1011;
    static constexpr long kDataLengthExceedsMaximum = -1103;
    static constexpr long kUserCancelledAuthentication = -1012;
    static constexpr long kUserAuthenticationRequired = -1013;
    static constexpr long kSecureConnectionFailed = -1200;
    static constexpr long kServerCertificateUntrusted = -1202;
    static constexpr long kBadURL = -1000;
    static constexpr long kUnknown = -1;
    static constexpr long kCannotCreateFile = -3000;
    static constexpr long kCannotWriteToFile = -3003;

    bool is(const std::string& d, long c) const { return domain == d && code == c; }
};

using OptError = std::optional<Error>;

Error makeError(std::string domain, long code, std::string description, Value::Dict userInfo = {});

}  // namespace platform
