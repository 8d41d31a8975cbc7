#pragma once
// The rows of remote searches in the main store: a Search per distinct query and a
// Result per hit of its last run. The search request is in files/SearchRequest.h.
#include <memory>
#include <string>
#include <vector>

#include "platform/store/Store.h"

namespace kavlo {

namespace store = platform::store;
class File;
class Result;

class Search : public store::Object {
public:
    using Ptr = std::shared_ptr<Search>;
    static constexpr store::Attr<std::string> kQuery{0, "query", store::kIndexed};
    static constexpr auto kResults = store::ToMany<Result>::keyed(0, "results", "Result", "relationship");

    static const store::Entity& entity();
    Search();

    const std::string& query() const { return get(kQuery); }
    void setQuery(const std::string& q) { set(kQuery, q); }
    // The request address of the search: the account root, escaped, then the query
    // pairs max, search, sort and web. Its result root row carries this path.
    std::string url() const;
    std::vector<std::shared_ptr<Result>> results() { return get(kResults); }

    // The rows whose query contains the text, ignoring case and diacritics, results
    // loaded; in no defined order. Empty on a failed fetch.
    static std::vector<Ptr> Get(const std::string& text, const std::shared_ptr<store::Context>& context);
    // The row of exactly this query with its old results deleted, or a new row; the
    // context is saved either way. Nothing when the store cannot be read.
    static Ptr GetExact(const std::string& text, const std::shared_ptr<store::Context>& context);

    // A slot for a result root kept beside the row (not stored).
    void setFile(std::shared_ptr<File> file) { file_ = std::move(file); }
    std::shared_ptr<File> getFile() const { return file_; }

private:
    std::shared_ptr<File> file_;
};

class Result : public store::Object {
public:
    using Ptr = std::shared_ptr<Result>;
    static constexpr store::Attr<std::string> kFilename{0, "filename"};
    static constexpr store::Attr<std::string> kRemotepath{1, "remotepath", store::kIndexed};
    static constexpr store::ToOne<Search> kRelationship{0, "relationship", "Search", "results"};

    static const store::Entity& entity();
    Result();

    const std::string& filename() const { return get(kFilename); }
    void setFilename(const std::string& v) { set(kFilename, v); }
    const std::string& remotepath() const { return get(kRemotepath); }
    void setRemotepath(const std::string& v) { set(kRemotepath, v); }
    std::shared_ptr<Search> relationship() { return get(kRelationship); }

    // The Result of this remote path (whatever search holds it), or a new one named after
    // the path's last component. The caller puts it into the search's results.
    static Ptr Get(const std::string& remotePath, Search& forSearch, store::Context& withContext);
};

}  // namespace kavlo
