/*
 * Builds the address of a remote search, and finds or creates the row of a hit by its remote path.
 * A new row is neither saved nor tied to a search here.
 */
#include "files/Search.h"

#include "client/KAccountSettings.h"
#include "client/KavloUtil.h"
#include "client/QueryParams.h"
#include "platform/Environment.h"
#include "platform/Url.h"

namespace kavlo {

std::string Search::url() const {
    std::string base =
        platform::Config::value("FileSystemBaseUrl") + "/kfs/" + KAccountSettings::Username().value_or("(null)");
    base = platform::percentEscape(base, platform::EscapeSet::WholeAddress);
    // A '+' left by the escaping becomes %2B, so user a+b gives /kfs/a%2Bb. This comes after the
    // escaping so that the new '%' is not escaped in turn.
    std::string escaped;
    for (char c : base) escaped += c == '+' ? std::string("%2B") : std::string(1, c);
    const platform::Value::Dict params{{"max", platform::Value::text("50")},
                                       {"search", platform::Value::text(query())},
                                       {"sort", platform::Value::text("asc")},
                                       {"web", platform::Value::text("true")}};
    return escaped + "?" + toQueryParams(params);
}

Result::Ptr Result::Get(const std::string& remotePath, Search&, store::Context& withContext) {
    auto found = withContext.fetchFirst(store::Fetch<Result>().where(Result::kRemotepath == remotePath));
    if (found && *found) return *found;
    auto r = withContext.insert<Result>();
    r->setRemotepath(remotePath);
    // /a/b.txt is named b.txt; a path without a slash is its own name, and one ending in a slash
    // gets an empty name.
    auto slash = remotePath.rfind('/');
    r->setFilename(slash == std::string::npos ? remotePath : remotePath.substr(slash + 1));
    return r;
}

}  // namespace kavlo
