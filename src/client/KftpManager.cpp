/*
 * Carries requests from a caller's path and completion block to the shared HTTP session and back.
 * The GET methods wrap their arguments in a KftpTask and give it to start, which builds the
 * request on a serial queue, lets the installed mutators change it and sends it. The reply returns
 * to the task's handle, which picks the block to call and, for parsed requests, runs the XML
 * reader first. The mutators are the state shared between threads and are guarded by a mutex;
 * install them before the first request, since a request built earlier goes out without them.
 */
#include "client/KftpManager.h"

#include <fmt/format.h>

#include "client/KAccountSettings.h"
#include "client/KavloUtil.h"
#include "client/KftpObjects.h"
#include "client/QueryParams.h"
#include "platform/Environment.h"
#include "platform/HttpSession.h"
#include "platform/Log.h"
#include "platform/Url.h"
#include "platform/Utf8.h"

// Breadcrumb line with the "<function> line <n> $ " prefix, naming the operation.
#define RUNNER_LOG(fn, ...) \
    ::platform::log::breadcrumb(::platform::log::prefix(fn, __LINE__) + ::fmt::format(__VA_ARGS__))

namespace kavlo {

namespace {

// The query text of the parameters, as every request address writes it.
std::string queryString(const KftpParams& params) {
    platform::Value::Dict dict;
    // The dictionary wants platform values, so each parameter is wrapped as text, numbers
    // included.
    for (auto& [name, value] : params) dict[name] = platform::Value::text(value);
    return toQueryParams(dict);
}

std::shared_ptr<KftpTask> makeTask(const std::string& path, std::uint64_t method, bool data,
                                   const std::optional<KftpParams>& params) {
    auto t = std::make_shared<KftpTask>();
    t->remotePath = path;
    t->method = method;
    t->datarequest = data;
    t->params = params;
    // Must come last, as createKey reads the path, method and parameters set above.
    t->key = t->createKey();
    return t;
}

}  // namespace

void shellCredentialsBlock(platform::HttpRequest& request) {
    request.addValue(KAccountSettings::BasicAuthHeader(), "Authorization");
}

void shellUserAgentBlock(platform::HttpRequest& request) {
    request.setValue(KAccountSettings::UserAgent(), "User-Agent");
}

// ---- KftpTask ----

std::shared_ptr<KftpTask> KftpTask::initGet(const std::string& path, KftpDataBlock datablock,
                                            const std::optional<KftpParams>& params) {
    // The true flag makes handle pass the raw bytes to the data block; the result-block variants
    // pass false and get a parsed object.
    auto t = makeTask(path, kGET, true, params);
    t->datablock = std::move(datablock);
    return t;
}

std::shared_ptr<KftpTask> KftpTask::initGet(const std::string& path, KftpDataBlock datablock) {
    auto t = makeTask(path, kGET, true, std::nullopt);
    t->datablock = std::move(datablock);
    return t;
}

std::shared_ptr<KftpTask> KftpTask::initGet(const std::string& path, KftpResultBlock block) {
    auto t = makeTask(path, kGET, false, std::nullopt);
    t->block = std::move(block);
    return t;
}

std::shared_ptr<KftpTask> KftpTask::initGet(const std::string& path, KftpResultBlock block,
                                            const std::optional<KftpParams>& params) {
    auto t = makeTask(path, kGET, false, params);
    t->block = std::move(block);
    return t;
}

std::shared_ptr<KftpTask> KftpTask::initPost(const std::string& path, KftpResultBlock block) {
    auto t = makeTask(path, kPOST, false, std::nullopt);
    t->block = std::move(block);
    return t;
}

std::shared_ptr<KftpTask> KftpTask::initPost(const std::string& path, KftpResultBlock block,
                                             const std::optional<KftpParams>& params) {
    auto t = makeTask(path, kPOST, false, params);
    t->block = std::move(block);
    return t;
}

std::string KftpTask::createKey() const {
    std::string k = fmt::format("{} - {}", method == kPOST ? "POST" : "GET", remotePath);
    // The map iterates in name order, so equal parameters give equal keys however they were
    // inserted: "GET - /a[x:1][y:2]".
    if (params)
        for (auto& [name, value] : *params) k += fmt::format("[{}:{}]", name, value);
    return k;
}

std::optional<std::string> KftpTask::urlWithBase(const std::string& base) const {
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    bool full = remotePath.rfind("https://", 0) == 0 || remotePath.rfind("http://", 0) == 0;
    std::string text = full ? remotePath : base + remotePath;
    // The escaping covers the base and path but not the query, whose "?" has to stay a separator.
    // A "?" inside remotePath becomes "%3F", so a query belongs in params.
    text = KftpUtil::urlExtraEncode(text);
    // Parameters that are present but empty still add the "?"; only their absence leaves it out.
    if (params) {
        text.push_back('?');
        text.append(queryString(*params));
    }
    auto url = platform::Url::parse(text);
    // Text that parses but is not an HTTP address is refused as well.
    if (!url || !platform::isHttpURL(url->absoluteString())) return std::nullopt;
    return url->absoluteString();
}

platform::HttpRequest KftpTask::requestWithMutators(const std::vector<KftpRequestMutator>& mutators,
                                                    const std::string& base) const {
    // When no address results, the request is still made with an empty one; start logs it as
    // "(null)" and hands it to the session like any other.
    platform::HttpRequest request(urlWithBase(base).value_or(""));
    // This is the session noted when the task was created, not the one current now: the account
    // may have changed while the task waited in the queue. It is set before the mutators run, so
    // they find it in the request.
    request.setAccountSession(accountSession);
    if (method == kPOST) request.setHTTPMethod("POST");
    for (auto& m : mutators)
        if (m) m(request);
    return request;
}

void KftpTask::handle(std::optional<platform::Bytes> body, long status, platform::OptError error) const {
    // A 401 takes precedence over an error from the session. The body is kept, so a data request
    // receives both, while a parsed request stops at the error and its body is not read.
    if (status == 401) {
        RUNNER_LOG("KftpTask::handle", "Status 401: {}", remotePath);
        platform::Error unauthorized;
        unauthorized.domain = platform::Error::kURLDomain;
        unauthorized.code = 401;
        unauthorized.description = "The operation couldn\u2019t be completed. (NSURLErrorDomain error 401.)";
        error = unauthorized;
    }
    if (datarequest) {
        RUNNER_LOG("KftpTask::handle", "Datablock called for {}", remotePath);
        // Only one of the two blocks is called. The status block comes first because it takes over
        // the body; the data block merely gets a reference to it, valid during the call.
        if (statusblock)
            statusblock(remotePath, std::move(body), status, error);
        else if (datablock)
            datablock(remotePath, body, error);
        return;
    }
    if (error) {
        RUNNER_LOG("KftpTask::handle", "block2 called for {}", remotePath);
        if (block) block(nullptr, error);
        return;
    }
    RUNNER_LOG("KftpTask::handle", "block1 called for {}", remotePath);
    // A missing body is read as an empty one, and the reader's own error goes to the block
    // together with its result.
    KftpXmlReader reader(body.value_or(platform::Bytes{}), remotePath);
    if (block) block(reader.result(), reader.error());
}

// ---- KftpManager ----

KftpManager::KftpManager() : q_("KavloKftpManagerQueue"), urlbase_(platform::Config::value("FileSystemBaseUrl")) {}

KftpManager& KftpManager::sharedManager() {
    static KftpManager* manager = new KftpManager();  // lives for the whole process
    return *manager;
}

void KftpManager::setCredentials(KftpRequestMutator mutator) {
    // The lock pairs with the one in start. A new mutator applies to every request not yet built,
    // including tasks already waiting in the queue.
    std::lock_guard lk(mu_);
    setCredentials_ = std::move(mutator);
}

void KftpManager::setUserAgent(KftpRequestMutator mutator) {
    std::lock_guard lk(mu_);
    setUserAgent_ = std::move(mutator);
}

void KftpManager::GET(const std::string& path, const std::optional<KftpParams>& params, KftpDataBlock datablock) {
    start(KftpTask::initGet(path, std::move(datablock), params));
}

void KftpManager::GET(const std::string& path, KftpResultBlock block) {
    start(KftpTask::initGet(path, std::move(block)));
}

void KftpManager::GET(const std::string& path, const std::optional<KftpParams>& params, KftpResultBlock block) {
    start(KftpTask::initGet(path, std::move(block), params));
}

void KftpManager::GET(const std::string& path, KftpDataBlock datablock) {
    start(KftpTask::initGet(path, std::move(datablock)));
}

void KftpManager::GETWithStatus(const std::string& path, const std::optional<KftpParams>& params,
                                KftpStatusDataBlock statusblock) {
    // The empty data block selects the overload that makes a data request; the status block must
    // be set before start, as the task may be used on the queue at once.
    auto task = KftpTask::initGet(path, KftpDataBlock(), params);
    task->statusblock = std::move(statusblock);
    start(std::move(task));
}

void KftpManager::start(std::shared_ptr<KftpTask> task) {
    if (!task) return;
    // The block holds the task by shared pointer, which keeps it alive until its reply is handled.
    // The plain this is enough for the manager, which is never destroyed.
    q_.async([this, task] {
        std::vector<KftpRequestMutator> mutators;
        {
            std::lock_guard lk(mu_);
            // The copies let the mutators run outside the lock, so one that calls a setter cannot
            // deadlock. Their order here is the order in which they are applied.
            mutators = {setCredentials_, setUserAgent_};
        }
        auto request = task->requestWithMutators(mutators, urlbase_);
        std::string address = request.url().empty() ? "(null)" : request.url();
        RUNNER_LOG("KftpManager::start", "GET {}", address);
        auto dataTask = platform::HttpSession::shared()->dataTask(
            request, [task, address](std::optional<platform::Bytes> body,
                                     std::optional<platform::HttpResponse> response, platform::OptError error) {
                // Status 0 stands for no response, for example after a failed connection.
                long status = response ? response->statusCode : 0;
                RUNNER_LOG("KftpManager::start", "GOT [{}] {}", status, address);
                // The body of a 500 is logged for diagnosis, but only as valid UTF-8, so binary
                // data stays out of the log. This has to happen before the body is moved away
                // below.
                if (status == 500 && body && !body->empty() && platform::isValidUtf8(*body))
                    RUNNER_LOG("KftpManager::start", "{}", std::string(body->begin(), body->end()));
                task->handle(std::move(body), status, std::move(error));
            });
        // The data task starts only here. The queue orders the building and sending; replies come
        // on the session's queue and need not follow that order.
        dataTask->resume();
    });
}

}  // namespace kavlo
