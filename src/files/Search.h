#pragma once
// Remote search. Every distinct query is kept as a `Search` row of the main store with
// its hits as `Result` rows, so the search field can offer earlier queries. A
// `SearchRequest` runs one search (a GET of the account root with the search
// parameters) whose reply the service XML reader turns into a result-root `File` with
// the hits as children. The KFS client runs the requests one at a time and hears of
// each end through `SearchCompleter`.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/HttpConnection.h"
#include "platform/store/Store.h"

namespace kavlo {

class File;
class Result;

class Search : public platform::store::Object {
public:
    static constexpr platform::store::Attr<std::string> kQuery{0, "query"};
    static constexpr auto kResults =
        platform::store::ToMany<Result>::keyed(0, "results", "Result", "relationship");
    static const platform::store::Entity& entity();
    Search();

    std::string query() const { return get(kQuery); }
    void setQuery(const std::string& q) { set(kQuery, q); }
    std::vector<std::shared_ptr<Result>> results() { return get(kResults); }

    // The rows whose query contains the text, ignoring case and diacritics, results
    // loaded; in no defined order. Empty on a failed fetch.
    static std::vector<std::shared_ptr<Search>> Get(const std::string& text,
                                                    const std::shared_ptr<platform::store::Context>& context);
    // The row of exactly this query with its old results deleted, or a new row; the
    // context is saved either way. Nothing when the store cannot be read.
    static std::shared_ptr<Search> GetExact(const std::string& text,
                                            const std::shared_ptr<platform::store::Context>& context);

    // The request address: the account root on the file-system host with the
    // parameters max, search, sort and web.
    std::string url() const;

    // A slot for a result root kept beside the row (not stored).
    void setFile(std::shared_ptr<File> file) { file_ = std::move(file); }
    std::shared_ptr<File> getFile() const { return file_; }

private:
    std::shared_ptr<File> file_;
};

class Result : public platform::store::Object {
public:
    static constexpr platform::store::Attr<std::string> kFilename{0, "filename"};
    static constexpr platform::store::Attr<std::string> kRemotepath{1, "remotepath", platform::store::kIndexed};
    static constexpr platform::store::ToOne<Search> kRelationship{0, "relationship", "Search", "results"};
    static const platform::store::Entity& entity();
    Result();

    std::string filename() const { return get(kFilename); }
    std::string remotepath() const { return get(kRemotepath); }
    std::shared_ptr<Search> relationship() { return get(kRelationship); }

    // The row of exactly this remote path, whatever search holds it; otherwise a new
    // row with the path and its last "/" component as file name. Nothing when the store
    // cannot be read.
    static std::shared_ptr<Result> Get(const std::string& remotePath, const std::shared_ptr<Search>& search,
                                       const std::shared_ptr<platform::store::Context>& context);
};

class SearchRequest;

// Told exactly once, on the main thread, when a started search request has ended.
class SearchCompleter {
public:
    virtual ~SearchCompleter() = default;
    virtual void Completed(const std::shared_ptr<SearchRequest>& request) = 0;
};

using SearchOkBlock = std::function<void(const std::shared_ptr<Search>&, const std::shared_ptr<File>&)>;
using SearchErrBlock = std::function<void(const std::shared_ptr<Search>&, const platform::Error&)>;

class SearchRequest : public platform::ConnectionDelegate, public std::enable_shared_from_this<SearchRequest> {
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
    std::string ReceivedData;
    std::int64_t StatusCode = 0;
    std::shared_ptr<File> results;
    platform::OptError Error;

    void willSendRequestForAuthenticationChallenge(const std::shared_ptr<platform::HttpConnection>&,
                                                   const std::shared_ptr<platform::AuthenticationChallenge>&) override;
    void didReceiveResponse(const std::shared_ptr<platform::HttpConnection>&, const platform::HttpResponse&) override;
    void didReceiveData(const std::shared_ptr<platform::HttpConnection>&, const platform::Bytes&) override;
    void didFinishLoading(const std::shared_ptr<platform::HttpConnection>&) override;
    void didFailWithError(const std::shared_ptr<platform::HttpConnection>&, const platform::Error&) override;

private:
    void complete();
    bool completed_ = false;
};

}  // namespace kavlo
