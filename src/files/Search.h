#pragma once
// The rows of remote searches in the main store: a Search per distinct query and a
// Result per hit of its last run. Their operations come with the search itself.
#include <memory>
#include <string>
#include <vector>

#include "platform/store/Store.h"

namespace kavlo {

namespace store = platform::store;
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

    // The Result of this remote path (whatever search holds it), or a new one named after
    // the path's last component. The caller puts it into the search's results.
    static Ptr Get(const std::string& remotePath, Search& forSearch, store::Context& withContext);
};

}  // namespace kavlo
