/*
 * Builds an error value from its parts, adding the description to the user info under
 * NSLocalizedDescription unless the caller already supplied one.
 */
#include "platform/Error.h"

namespace platform {

Error makeError(std::string domain, long code, std::string description, Value::Dict userInfo) {
    Error e;
    e.domain = std::move(domain);
    e.code = code;
    e.description = std::move(description);
    e.userInfo = std::move(userInfo);
    if (!e.userInfo.count("NSLocalizedDescription")) e.userInfo["NSLocalizedDescription"] = Value::text(e.description);
    return e;
}

}  // namespace platform
