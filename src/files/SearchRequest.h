#pragma once
// Remote search: a `SearchRequest` runs one search, a GET of the account root with the
// search parameters, whose XML reply the service XML reader turns into a result-root
// `File` with the hits as children. The KFS client runs the requests one at a time and
// hears of each end through `SearchCompleter`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/KavloChallenge.h"
#include "files/Search.h"
#include "platform/AccountSession.h"
#include "platform/Error.h"
#include "platform/HttpConnection.h"

namespace kavlo {

class File;

class SearchRequest;

// Told exactly once, on the main thread, when a started search request has ended.
class SearchCompleter {
public:
    virtual ~SearchCompleter() = default;
    virtual void Completed(const std::shared_ptr<SearchRequest>& request) = 0;
};

using SearchOkBlock = std::function<void(const std::shared_ptr<Search>&, const std::shared_ptr<File>&)>;
using SearchErrBlock = std::function<void(const std::shared_ptr<Search>&, const platform::Error&)>;

class SearchRequest : public KServiceConnectionDelegate, public std::enable_shared_from_this<SearchRequest> {
public:
    static constexpr auto kTimeout = std::chrono::seconds(120);

    static std::shared_ptr<SearchRequest> initWithSearch(std::shared_ptr<Search> search,
                                                         std::shared_ptr<SearchCompleter> completer);
    void setOk(SearchOkBlock b) { Ok = std::move(b); }
    void setErr(SearchErrBlock b) { Err = std::move(b); }
    void setContext(std::shared_ptr<platform::store::Context> c) { context = std::move(c); }

    // YES when the search's query equals the text exactly.
    bool matches(const std::string& text) const;
    // Sends the GET; a request that cannot start reports its end at once.
    void start();

    std::shared_ptr<Search> search;
    std::shared_ptr<SearchCompleter> Completer;
    SearchOkBlock Ok;
    SearchErrBlock Err;
    std::shared_ptr<platform::store::Context> context;
    std::shared_ptr<File> results;
    // The account session of the ask: the request is made for it (ServiceRequest.h).
    std::uint64_t accountSession = platform::AccountSession::current();
    platform::OptError Error;

    void didFinishLoading(const std::shared_ptr<platform::HttpConnection>&) override;
    void didFailWithError(const std::shared_ptr<platform::HttpConnection>&, const platform::Error&) override;

private:
    void complete();
    bool completed_ = false;
};

}  // namespace kavlo
