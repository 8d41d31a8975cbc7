/*
 * Asks the web host for the account's shared folders, a web access token and the links by user
 * name, and turns each outcome into a callback. A factory makes the request object, its start
 * method hands the object to HttpConnection as delegate, and the inherited delegate methods gather
 * StatusCode and Data until a finish or failure handler judges them. The list request passes
 * itself, with its unparsed Data, to its completer; the token and links requests parse the body
 * here. loadPhotosUrl builds on the links request and stores an address that photosUrlWithToken
 * reads back later.
 */
#include "client/KWebRequests.h"

#include <utility>

#include "client/KAccountSettings.h"
#include "client/KWebRequestSupport.h"
#include "client/KavloChallenge.h"
#include "client/KavloError.h"
#include "client/KavloText.h"
#include "client/QueryParams.h"
#include "client/ServiceRequest.h"
#include "client/Whitelabel.h"
#include "files/kavloXMLParser.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Url.h"
#include "platform/Xml.h"

namespace kavlo {

using platform::AuthenticationChallenge;
using platform::Bytes;
using platform::HttpConnection;
using platform::HttpRequest;
using platform::HttpResponse;

namespace {
constexpr auto kTimeout = std::chrono::seconds(60);

}  // namespace

// ---------------------------------------------------------------- shared-folder list

std::shared_ptr<KSharedFolderListRequest> KSharedFolderListRequest::initWithDelegate(
    std::shared_ptr<KSharedFolderListRequestReceiver> receiver,
    std::shared_ptr<KSharedFolderListRequestCompleter> completer) {
    // The receiver is only kept on the request here; the completer gets the whole request back and
    // can reach it there.
    auto r = std::make_shared<KSharedFolderListRequest>();
    r->Path = sharedFolderListAddress();
    r->ReceiverDelegate = std::move(receiver);
    r->CompleteDelegate = std::move(completer);
    return r;
}

std::shared_ptr<KSharedFolderListRequest> KSharedFolderListRequest::initWithCompleter(
    std::shared_ptr<KSharedFolderListRequestCompleter> completer, SharedFolderListBlock block) {
    auto r = std::make_shared<KSharedFolderListRequest>();
    r->Path = sharedFolderListAddress();
    r->CompleteDelegate = std::move(completer);
    r->block = std::move(block);
    return r;
}

// Uses shared_from_this, so the object must be owned by a shared_ptr, as both factories arrange.
// On a failed start the completer runs before this returns false, so the caller must not report
// the failure again.
bool KSharedFolderListRequest::start() {
    auto request = accountRequest(Path, accountSession);
    request.setTimeoutInterval(kTimeout);
    // A connection can fail before a response arrives, and then didReceiveResponse has not emptied
    // the body; clearing here keeps an old body from being taken for this one.
    Data.clear();
    if (!HttpConnection::start(std::move(request), shared_from_this())) {
        KSYSLOG("Failed to start shared folder request {}", Path);
        Error = sharedFolderListStartError();
        complete(false);
        return false;
    }
    return true;
}

void KSharedFolderListRequest::didFinishLoading(const std::shared_ptr<HttpConnection>&) {
    // Only 200 counts as a list: a 204, for instance, completes with false and an Error that
    // carries 204.
    bool ok = StatusCode == 200;
    if (!ok) Error = invalidResponseError(StatusCode);
    complete(ok);
}

void KSharedFolderListRequest::didFailWithError(const std::shared_ptr<HttpConnection>&, const platform::Error& e) {
    // A failed connection is a failed list: the caller must not wait for an answer.
    Error = e;
    complete(false);
}

void KSharedFolderListRequest::complete(bool success) {
    // Passing the request itself gives the completer access to Data, Error, block and
    // ReceiverDelegate. With no completer set the outcome is dropped silently.
    if (CompleteDelegate) CompleteDelegate->shareListRequestCompleted(shared_from_this(), success);
}

// ---------------------------------------------------------------- access token

std::shared_ptr<KTokenRequest> KTokenRequest::initWithCompleter(TokenBlock block) {
    auto r = std::make_shared<KTokenRequest>();
    r->Completer = std::move(block);
    return r;
}

// Each way out of the request ends in report(): a failed start, a failed connection and a finished
// load.
void KTokenRequest::start() {
    auto request = accountRequest(tokenAddress(), accountSession);
    request.setTimeoutInterval(kTimeout);
    request.setValue("application/octet-stream", "Content-Type");
    Data.clear();
    if (!HttpConnection::start(std::move(request), shared_from_this())) {
        Error = tokenStartError();
        report(std::nullopt);
    }
}

void KTokenRequest::didFailWithError(const std::shared_ptr<HttpConnection>&, const platform::Error& e) {
    Error = e;
    KSYSLOG("token request failed with error {}", e.description);
    report(std::nullopt);
}

void KTokenRequest::didFinishLoading(const std::shared_ptr<HttpConnection>&) {
    std::optional<std::string> token;
    // 201 is accepted beside 200. With any other status the body is not parsed, so token stays
    // empty and the block gets the status error alone.
    if (StatusCode != 200 && StatusCode != 201) {
        Error = invalidResponseError(StatusCode);
    } else {
        token = kavloXMLParser::ParseToken(Data);
        // A reply without a token is a failure too: the caller gets an error, never
        // an answer with neither token nor error.
        if (!token) Error = invalidShareResultError();
    }
    report(token);
}

void KTokenRequest::report(const std::optional<std::string>& token) {
    // Emptying Completer before the call means a second report finds nothing to run, even one made
    // from inside the block. What the block captured is also released when this returns, however
    // long the request itself lives.
    if (auto block = std::exchange(Completer, nullptr)) {
        block(token, Error);
    }
}

// ---------------------------------------------------------------- links

std::shared_ptr<GetLinksForUser> GetLinksForUser::create() {
    return std::make_shared<GetLinksForUser>();
}

void GetLinksForUser::startWithCompleteBlock(LinksBlock block) {
    CompleteBlock = std::move(block);
    platform::Value::Dict query{
        {"APIKEY", platform::Value::text(Whitelabel::LinksapiKey())},
        {"links_request_version", platform::Value::text(platform::Bundle::info("CFBundleVersion").value_or(""))}};
    std::string address = linksAddress() + "?" + toQueryParams(query);
    // Carries an API key and no credentials, but what it brings back is the account's.
    HttpRequest request(address);
    // The request is built by hand instead of through accountRequest, so the session has to be
    // attached here.
    request.setAccountSession(accountSession);
    request.setTimeoutInterval(kTimeout);
    request.setValue(KAccountSettings::UserAgent(), "User-Agent");
    request.setValue("application/xml", "Accept");
    Data.clear();
    if (!HttpConnection::start(std::move(request), shared_from_this())) {
        Error = httpStartError();
        // The query holds the APIKEY, so only the part before it goes to the log.
        KSYSLOG("Failed to start request {}", withoutQuery(address));
        if (auto b = std::exchange(CompleteBlock, nullptr)) b(std::nullopt, Error);
    }
}

void GetLinksForUser::didFailWithError(const std::shared_ptr<HttpConnection>&, const platform::Error& e) {
    Error = e;
    KSYSLOG("{}", e.description);
    if (auto b = std::exchange(CompleteBlock, nullptr)) b(std::nullopt, Error);
}

void GetLinksForUser::didFinishLoading(const std::shared_ptr<HttpConnection>&) {
    // Must be set before readLinks(), which overwrites Error when the body cannot be read. A 404
    // with readable XML gives the block the links and the status error; a 404 with an unreadable
    // body gives it no links and the unreadable error.
    Error = StatusCode == 200 ? platform::OptError() : platform::OptError(invalidResponseError(StatusCode));
    // A non-200 reply is still read: the block may get a dictionary and the error.
    auto links = readLinks();
    if (auto b = std::exchange(CompleteBlock, nullptr)) b(links, Error);
}

// Gives nothing, and sets Error, only when there is no root element to walk. A root without
// children is a valid reply and gives an empty map.
std::optional<LinksInfo> GetLinksForUser::readLinks() {
    platform::Error parseError;
    auto doc = platform::xml::Document::parse(Data, &parseError);
    platform::xml::Element root = doc ? doc->root() : platform::xml::Element();
    if (!root) {
        // Unreadable, or no root element to walk: no dictionary.
        std::string why = doc ? std::string("No root element") : parseError.description;
        KSYSLOG("Unable to read links reply: {}", why);
        Error = linksUnreadableError(why);
        return std::nullopt;
    }
    LinksInfo links;
    // Walks the direct children of the root only; deeper elements get no entries of their own.
    for (auto e = root.firstChild(); e; e = e.nextSibling())
        links[stringByFixingXmlFail(e.name())] = stringByFixingXmlFail(e.text());
    return links;
}

// With "host" as "H", a value "/p" becomes "H/p". Without a "host" entry "/p" comes back
// unchanged, which loadPhotosUrl then turns down because it is not an HTTPS address.
std::optional<std::string> GetLinksForUser::parseUrlFromDictionary(const LinksInfo& links, const std::string& key) {
    auto it = links.find(key);
    if (it == links.end()) return std::nullopt;
    const std::string& value = it->second;
    if (!value.empty() && value[0] == '/') {
        auto host = links.find("host");
        if (host != links.end()) return host->second + value;
    }
    return value;
}

namespace {
// Fails for an address that does not parse, has another scheme or names no host.
bool isHttps(const std::string& address) {
    auto url = platform::Url::parse(address);
    return url && url->scheme() == "https" && !url->host().empty();
}
}  // namespace

void GetLinksForUser::loadPhotosUrl() {
    // The address belongs to the account of this moment: after a user change the reply
    // (cancelled by then) stores nothing, not even the edition's own address.
    const auto session = platform::AccountSession::current();
    // The block captures just the session number, not the request, so the two do not keep each
    // other alive. If the connection cannot start, the block runs before this call returns.
    create()->startWithCompleteBlock([session](const std::optional<LinksInfo>& links, const platform::OptError&) {
        if (!platform::AccountSession::isCurrent(session)) {
            KSYSLOG("Dropped the photos address of an earlier account session");
            return;
        }
        // This default is also stored when the fetch failed or the reply has no "photosHost",
        // replacing whatever address was stored before.
        std::string photos = Whitelabel::HomeUrl() + "/web/photos/";
        if (links) {
            if (auto url = parseUrlFromDictionary(*links, "photosHost")) {
                KSYSLOG("Received photos URL from server: {}", *url);
                // The token is appended to this address, so only an HTTPS address
                // from the server may replace the edition's own.
                if (isHttps(*url))
                    photos = *url;
                else
                    KSYSLOG("Ignoring photos URL that is not HTTPS: {}", *url);
            }
        }
        KSYSLOG("Photos host: {}", photos);
        KAccountSettings::setPhotosUrl(photos);
    });
}

// The own-address test looks only at the start of the stored text. The "/" added to HomeUrl closes
// the host name there, so a longer host that merely begins with the same characters does not pass
// as the edition's own.
std::optional<std::string> GetLinksForUser::photosUrlWithToken(const std::string& token) {
    auto stored = KAccountSettings::photosUrl();
    if (!stored) return std::nullopt;
    // The edition's own address is configuration; anything else came from a server
    // and must be HTTPS before a token goes with it.
    bool own = stored->rfind(Whitelabel::HomeUrl() + "/", 0) == 0;
    if (!own && !isHttps(*stored)) {
        KSYSLOG("Not opening photos URL that is not HTTPS: {}", *stored);
        return std::nullopt;
    }
    const char* sep = stored->find('?') == std::string::npos ? "?" : "&";
    // The token is escaped as a query value because a raw "&" or "#" in it would end the parameter
    // early.
    return *stored + sep + "token=" + platform::percentEscape(token, platform::EscapeSet::QueryValue);
}

}  // namespace kavlo
