#pragma once
// The request runner: the process-wide executor of the file-system interface's GET
// requests (and of thumbnail GETs on the download host). Each request is built on one
// serial queue, passed through the two installed request mutators (credentials, then
// user agent), sent on the shared URL session and answered as (path, body, error).
// Only HTTP 401 becomes an error; every other status arrives as a body without one.
// Completions run on the session's queue, never on the main thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Http.h"

namespace kavlo {

class KftpObject;

using KftpParams = std::map<std::string, std::string>;
// Completion of a data request: the task's remote path, the reply body (none after a
// transport failure) and the error (none, the session's, or URL-domain 401).
using KftpDataBlock = std::function<void(const std::string& path, const std::optional<platform::Bytes>& body,
                                         const platform::OptError& error)>;
// A data block that also hears the reply's HTTP status (0 when no reply came); for
// callers that must tell an error page from a listing.
// The body is handed over (moved), so that a large reply is never copied on its way.
using KftpStatusDataBlock = std::function<void(const std::string& path, std::optional<platform::Bytes> body,
                                               long status, const platform::OptError& error)>;
// Completion of a parsed request (legacy object model).
using KftpResultBlock = std::function<void(std::shared_ptr<KftpObject> result, const platform::OptError& error)>;
// Changes a request before it is sent (adds credentials, sets the user agent).
using KftpRequestMutator = std::function<void(platform::HttpRequest& request)>;

// The mutators the application installs at start-up.
// Adds "Authorization" with the account's Basic value.
void shellCredentialsBlock(platform::HttpRequest& request);
// Sets "User-Agent" (replacing any value) to the account's user agent.
void shellUserAgentBlock(platform::HttpRequest& request);

// One request with its completion.
class KftpTask {
public:
    static constexpr std::uint64_t kGET = 0;
    static constexpr std::uint64_t kPOST = 1;

    static std::shared_ptr<KftpTask> initGet(const std::string& path, KftpDataBlock datablock,
                                             const std::optional<KftpParams>& params);
    static std::shared_ptr<KftpTask> initGet(const std::string& path, KftpDataBlock datablock);
    static std::shared_ptr<KftpTask> initGet(const std::string& path, KftpResultBlock block);
    static std::shared_ptr<KftpTask> initGet(const std::string& path, KftpResultBlock block,
                                             const std::optional<KftpParams>& params);
    static std::shared_ptr<KftpTask> initPost(const std::string& path, KftpResultBlock block);
    static std::shared_ptr<KftpTask> initPost(const std::string& path, KftpResultBlock block,
                                              const std::optional<KftpParams>& params);

    // A full address ("https://" or "http://") or a path appended to the base address.
    std::string remotePath;
    std::optional<KftpParams> params;
    std::uint64_t method = kGET;
    bool datarequest = false;
    KftpDataBlock datablock;
    KftpStatusDataBlock statusblock;  // called instead of datablock when set
    KftpResultBlock block;
    std::string key;  // "GET - <path>[name:value]..."; read by nothing
    // The account session of the ask (the request is built later, on the runner's queue).
    std::uint64_t accountSession = platform::AccountSession::current();

    // The request address: the path (on the base unless it is a full address), escaped,
    // then "?" and the query when there are parameters. None when no address results.
    std::optional<std::string> urlWithBase(const std::string& base) const;
    // The request for the address with each mutator applied in order.
    platform::HttpRequest requestWithMutators(const std::vector<KftpRequestMutator>& mutators,
                                              const std::string& base) const;
    // Delivers the reply: 401 replaces the error; data requests get the body as received.
    void handle(std::optional<platform::Bytes> body, long status, platform::OptError error) const;
    std::string createKey() const;
};

class KftpManager {
public:
    // The one instance; its base address is FileSystemBaseUrl as configured at first use.
    static KftpManager& sharedManager();

    void setCredentials(KftpRequestMutator mutator);
    void setUserAgent(KftpRequestMutator mutator);

    // GET:with:withdatablock: (path, params or none, data block) - the operation in use.
    void GET(const std::string& path, const std::optional<KftpParams>& params, KftpDataBlock datablock);
    // GET:with: (path, result block).
    void GET(const std::string& path, KftpResultBlock block);
    // GET:with:with: (path, params, result block).
    void GET(const std::string& path, const std::optional<KftpParams>& params, KftpResultBlock block);
    // GET:withdatablock: (path, data block).
    void GET(const std::string& path, KftpDataBlock datablock);
    // As GET:with:withdatablock:, the block also hearing the HTTP status.
    void GETWithStatus(const std::string& path, const std::optional<KftpParams>& params,
                       KftpStatusDataBlock statusblock);

    // Builds and sends the task on the serial queue, after every task started before it.
    void start(std::shared_ptr<KftpTask> task);

    const std::string& urlbase() const { return urlbase_; }

private:
    KftpManager();
    platform::SerialQueue q_;
    mutable std::mutex mu_;
    KftpRequestMutator setCredentials_;
    KftpRequestMutator setUserAgent_;
    const std::string urlbase_;
};

}  // namespace kavlo
