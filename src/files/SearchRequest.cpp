/*
 * Looks up the stored rows of searches and runs one search over HTTP. A request made by
 * initWithSearch is sent by start(), and the connection's callbacks then fill in results or Error.
 * A reply, a connection failure and a request that cannot start all end in complete(), which tells
 * the completer. The context has to be set before the reply comes, since the parser is handed it.
 */
#include "files/SearchRequest.h"

#include "client/KAccountSettings.h"
#include "client/KWebRequestSupport.h"
#include "client/KavloChallenge.h"
#include "client/KavloError.h"
#include "client/KavloUtil.h"
#include "client/ServiceRequest.h"
#include "files/kavloXMLParser.h"
#include "platform/Log.h"

namespace kavlo {

// ---------------------------------------------------------------- Search

std::vector<std::shared_ptr<Search>> Search::Get(const std::string& text,
                                                 const std::shared_ptr<store::Context>& context) {
    auto rows = context->fetch(store::Fetch<Search>()
                                   .where(kQuery.contains(text, store::kCaseInsensitive | store::kDiacriticInsensitive))
                                   .prefetch(kResults));
    if (!rows) {
        KSYSLOG("Search fetch failed: {}", rows.error().description);
        return {};
    }
    return *rows;
}

std::shared_ptr<Search> Search::GetExact(const std::string& text, const std::shared_ptr<store::Context>& context) {
    auto found = context->fetchFirst(store::Fetch<Search>().where(kQuery == text));
    // A failed fetch is kept apart from one that finds no row: inserting after a failure could add
    // a second row for the same query.
    if (!found) {
        KSYSLOG("Search fetch failed: {}", found.error().description);
        return nullptr;
    }
    std::shared_ptr<Search> search = *found;
    if (search) {
        // The loop runs over a copy of the list, so deleting the rows does not disturb it.
        auto old = search->results();
        KSYSLOG("Resetting result for a search -- deleting {}d results", old.size());
        for (auto& r : old) context->deleteObject(r);
    } else {
        search = context->insert<Search>();
        search->setQuery(text);
    }
    // A failed save is only logged; the caller still gets the row.
    if (auto saved = context->save(); !saved) KSYSLOG("Unresolved error {}", saved.error().description);
    return search;
}

// ---------------------------------------------------------------- SearchRequest

std::shared_ptr<SearchRequest> SearchRequest::initWithSearch(std::shared_ptr<Search> search,
                                                             std::shared_ptr<SearchCompleter> completer) {
    auto r = std::make_shared<SearchRequest>();
    r->search = std::move(search);
    r->Completer = std::move(completer);
    return r;
}

bool SearchRequest::matches(const std::string& text) const {
    return search && search->query() == text;
}

void SearchRequest::start() {
    std::string address = search ? search->url() : std::string();
    // Logged without the query: it holds the search text.
    const std::string shown = withoutQuery(address);
    auto request = accountRequest(address, accountSession);
    request.setTimeoutInterval(kTimeout);
    Data.clear();
    // shared_from_this() needs the request to be held by a shared_ptr, as initWithSearch makes it.
    // When the start fails, the completer is called before start() returns, so the caller must be
    // ready for it by then.
    if (!search || !platform::HttpConnection::start(std::move(request), shared_from_this())) {
        Error = httpStartError();
        KSYSLOG("Failed to start request {}", shown);
        complete();
        return;
    }
    KSYSLOG("GET Search {}", shown);
}

void SearchRequest::didFinishLoading(const std::shared_ptr<platform::HttpConnection>&) {
    if (completed_) return;
    if (StatusCode != 200) {
        // The body of a reply with another status is not parsed, and results is left as it was.
        Error = invalidResponseError(StatusCode);
    } else {
        platform::OptError parseError;
        results = kavloXMLParser::ParseResults(Data, search, context, &parseError);
        Error = parseError;
    }
    KSYSLOG("Search completed {}", StatusCode);
    complete();
}

void SearchRequest::didFailWithError(const std::shared_ptr<platform::HttpConnection>&, const platform::Error& e) {
    Error = e;
    complete();
}

void SearchRequest::complete() {
    if (completed_) return;
    // Set before the call, so a completer that leads back here is not told twice.
    completed_ = true;
    if (Completer) Completer->Completed(shared_from_this());
}

}  // namespace kavlo
