/*
 * Implements the shared parts of the HTTP layer: the header list of a request or response, the
 * one-time answer to an authentication challenge, URL parsing and error translation. A transport
 * failure goes through two tables in turn: urlErrorCodeForCurl turns a libcurl code into a URL
 * error code, and urlError turns that into an Error with its text. The URL helpers each open a
 * libcurl URL handle of their own and free it before returning, so they share nothing. The network
 * path and the activity flag are process-wide atomics that can be read and set from any thread.
 */
#include "platform/Http.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "platform/HttpEngine.h"
#include "platform/Notifications.h"

namespace platform {

bool sameHeaderName(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// ---- HttpRequest ----

void HttpRequest::setValue(const std::string& value, const std::string& field) {
    // Only the value changes: the entry keeps its place and the spelling it was first given, so
    // setting "accept" after "Accept" still leaves "Accept" in the list. Since addValue looks for
    // a match in the same way, neither method creates a second entry for a name.
    for (auto& [name, v] : headers_) {
        if (sameHeaderName(name, field)) {
            v = value;
            return;
        }
    }
    headers_.emplace_back(field, value);
}

void HttpRequest::addValue(const std::string& value, const std::string& field) {
    for (auto& [name, v] : headers_) {
        if (sameHeaderName(name, field)) {
            // Joins into one field instead of adding a second: "gzip" followed by "br" becomes
            // "gzip, br".
            v += ", " + value;
            return;
        }
    }
    headers_.emplace_back(field, value);
}

void HttpRequest::removeValue(const std::string& field) {
    // Removes every match and keeps the others in their order; a name that is not present changes
    // nothing.
    headers_.erase(
        std::remove_if(headers_.begin(), headers_.end(), [&](const auto& h) { return sameHeaderName(h.first, field); }),
        headers_.end());
}

std::optional<std::string> HttpRequest::valueForHTTPHeaderField(const std::string& field) const {
    for (auto& [name, v] : headers_)
        if (sameHeaderName(name, field)) return v;
    return std::nullopt;
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (auto& [n, v] : headers)
        if (sameHeaderName(n, name)) return v;
    return std::nullopt;
}

// ---- AuthenticationChallenge ----

AuthenticationChallenge::AuthenticationChallenge(ProtectionSpace space, long previousFailureCount,
                                                 HttpResponse failureResponse, Answer answer)
    : space_(std::move(space)),
      previousFailureCount_(previousFailureCount),
      failureResponse_(std::move(failureResponse)),
      answer_(std::move(answer)) {}

void AuthenticationChallenge::answer(Disposition disposition, std::optional<Credential> credential) {
    // The exchange lets exactly one caller through even when two threads answer at once, so
    // answer_ below is touched by a single thread and needs no lock.
    if (answered_.exchange(true)) return;  // the first answer counts
    // Taken out of the member first, so that whatever the callback captured is released when this
    // call returns rather than when the challenge dies. The local also keeps the function alive if
    // the callback drops the last reference to the challenge; no member is touched after the call.
    auto a = std::move(answer_);
    answer_ = nullptr;
    if (a) a(disposition, std::move(credential));
}

void AuthenticationChallenge::useCredential(const Credential& credential) {
    answer(Disposition::UseCredential, credential);
}
void AuthenticationChallenge::continueWithoutCredential() {
    // Same disposition as useCredential; the absent credential is what tells the two apart.
    answer(Disposition::UseCredential, std::nullopt);
}
void AuthenticationChallenge::performDefaultHandling() {
    answer(Disposition::PerformDefaultHandling);
}
void AuthenticationChallenge::cancel() {
    answer(Disposition::Cancel);
}

// ---- Errors ----

namespace {

// One row per code, searched from the top. A description may hold one "%@", which urlError
// replaces with the host of the failing address.
struct UrlErrorText {
    long code;
    const char* description;
};

// The English descriptions of the URL error domain's codes that this layer raises.
constexpr UrlErrorText kUrlErrorTexts[] = {
    {Error::kUnknown, "unknown error"},
    {Error::kCancelled, "cancelled"},
    {Error::kBadURL, "bad URL"},
    {Error::kTimedOut, "The request timed out."},
    {-1002, "unsupported URL"},
    {Error::kCannotFindHost, "A server with the specified hostname could not be found."},
    {Error::kCannotConnectToHost, "Could not connect to the server."},
    {Error::kNetworkConnectionLost, "The network connection was lost."},
    {-1007, "too many HTTP redirects"},
    {Error::kNotConnectedToInternet, "The Internet connection appears to be offline."},
    {Error::kBadServerResponse, "bad server response"},
    {-1015, "cannot decode raw data"},
    {-1100, "The requested URL was not found on this server."},
    {Error::kDataLengthExceedsMaximum, "resource exceeds maximum size"},
    {Error::kSecureConnectionFailed, "An SSL error has occurred and a secure connection to the server cannot be made."},
    {Error::kServerCertificateUntrusted,
     "The certificate for this server is invalid. You might be connecting to a server that is pretending to be "
     "\u201c%@\u201d which could put your confidential information at risk."},
    {Error::kCannotCreateFile, "cannot create file"},
    {Error::kCannotWriteToFile, "cannot write to file"},
};

// libcurl's result codes and the URL error each becomes. The one place where transport
// failures are translated; anything not listed is "unknown error".
struct CurlMapping {
    // Rows are found by equality alone, so their order does not matter as long as no libcurl code
    // appears twice. CURLE_OK has no row and would come out as unknown error, so look up failures
    // only.
    CURLcode curl;
    long url;
};
constexpr CurlMapping kCurlToUrl[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, -1002},
    {CURLE_URL_MALFORMAT, Error::kBadURL},
    {CURLE_COULDNT_RESOLVE_PROXY, Error::kCannotFindHost},
    {CURLE_COULDNT_RESOLVE_HOST, Error::kCannotFindHost},
    {CURLE_COULDNT_CONNECT, Error::kCannotConnectToHost},
    {CURLE_WEIRD_SERVER_REPLY, Error::kBadServerResponse},
    {CURLE_PARTIAL_FILE, Error::kNetworkConnectionLost},
    {CURLE_WRITE_ERROR, Error::kCannotWriteToFile},
    {CURLE_READ_ERROR, -1100},
    {CURLE_OPERATION_TIMEDOUT, Error::kTimedOut},
    {CURLE_RANGE_ERROR, Error::kBadServerResponse},
    {CURLE_ABORTED_BY_CALLBACK, Error::kCancelled},
    {CURLE_TOO_MANY_REDIRECTS, -1007},
    {CURLE_GOT_NOTHING, Error::kNetworkConnectionLost},
    {CURLE_SEND_ERROR, Error::kNetworkConnectionLost},
    {CURLE_RECV_ERROR, Error::kNetworkConnectionLost},
    {CURLE_HTTP2, Error::kNetworkConnectionLost},
    {CURLE_HTTP2_STREAM, Error::kNetworkConnectionLost},
    {CURLE_BAD_CONTENT_ENCODING, -1015},
    {CURLE_SSL_CONNECT_ERROR, Error::kSecureConnectionFailed},
    {CURLE_SSL_ENGINE_NOTFOUND, Error::kSecureConnectionFailed},
    {CURLE_SSL_ENGINE_SETFAILED, Error::kSecureConnectionFailed},
    {CURLE_SSL_CERTPROBLEM, Error::kSecureConnectionFailed},
    {CURLE_SSL_CIPHER, Error::kSecureConnectionFailed},
    {CURLE_USE_SSL_FAILED, Error::kSecureConnectionFailed},
    {CURLE_SSL_CACERT_BADFILE, Error::kSecureConnectionFailed},
    {CURLE_SSL_SHUTDOWN_FAILED, Error::kSecureConnectionFailed},
    {CURLE_SSL_CRL_BADFILE, Error::kSecureConnectionFailed},
    {CURLE_PEER_FAILED_VERIFICATION, Error::kServerCertificateUntrusted},
    {CURLE_SSL_ISSUER_ERROR, Error::kServerCertificateUntrusted},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, Error::kServerCertificateUntrusted},
    {CURLE_SSL_INVALIDCERTSTATUS, Error::kServerCertificateUntrusted},
};

// The host part of an address, or an empty string when the address does not parse. With flags 0
// libcurl guesses no scheme, so a bare host name counts as unparsable.
std::string hostOf(const std::string& url) {
    std::string host;
    CURLU* u = curl_url();
    if (!u) return host;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* h = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
            // libcurl allocates the part separately from the handle: it is copied first and then
            // freed here, because curl_url_cleanup does not release it.
            host = h;
            curl_free(h);
        }
    }
    curl_url_cleanup(u);
    return host;
}

}  // namespace

Error urlError(long code, const std::string& failingURL) {
    // Stays as the text for a code without a row; the error still carries the code it was given.
    std::string text = "unknown error";
    for (auto& t : kUrlErrorTexts) {
        if (t.code == code) {
            text = t.description;
            break;
        }
    }
    auto at = text.find("%@");
    // 2 is the length of "%@". Without a usable address the host is empty, and the quotation marks
    // in the text enclose nothing.
    if (at != std::string::npos) text.replace(at, 2, hostOf(failingURL));
    Value::Dict info;
    // The key is left out, not set to an empty text, when no address was given.
    if (!failingURL.empty()) info["NSErrorFailingURLStringKey"] = Value::text(failingURL);
    return makeError(Error::kURLDomain, code, text, std::move(info));
}

namespace http_detail {

long urlErrorCodeForCurl(int curlCode) {
    for (auto& m : kCurlToUrl)
        if (m.curl == curlCode) return m.url;
    return Error::kUnknown;
}

}  // namespace http_detail

bool isHttpURL(const std::string& text) {
    if (text.empty()) return false;
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = false;
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        // Both start as null because the && chain below stops at its first failure: if the scheme
        // cannot be read, host is never filled in, and curl_free accepts null.
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && scheme && host && *host) {
            std::string s = scheme;
            // Other schemes that libcurl can parse, such as ftp, are turned down here.
            ok = s == "http" || s == "https";
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return ok;
}

std::optional<UrlOrigin> urlOrigin(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<UrlOrigin> origin;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        // All three parts must be present, or the origin stays empty. CURLU_DEFAULT_PORT makes
        // libcurl supply the scheme's port when the address names none, so an https address
        // without a port gives 443; without the flag the port lookup would fail for such an
        // address.
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            origin = UrlOrigin{scheme, host, std::atoi(port)};
        }
        // UrlOrigin holds copies by now, so the libcurl strings can go; those never filled in are
        // still null.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return origin;
}

// ---- Network state ----

namespace {
// WiFi until setPath says otherwise, so requests are not held to be offline at start-up.
std::atomic<NetworkPath> g_path{NetworkPath::WiFi};
std::atomic<bool> g_activityVisible{false};
}  // namespace

NetworkPath Network::path() {
    return g_path.load();
}
void Network::setPath(NetworkPath p) {
    // The exchange stores the new path and yields the old one in a single step: setting the same
    // path again posts nothing, and of two threads making the same change only one posts. The path
    // is stored before the post, so an observer that calls path() does not see the old value left
    // over from before this change.
    if (g_path.exchange(p) != p) NotificationCenter::defaultCenter().post(kPathChangedNotification);
}

bool NetworkActivityIndicator::visible() {
    return g_activityVisible.load();
}
void NetworkActivityIndicator::setVisible(bool v) {
    g_activityVisible.store(v);
}

}  // namespace platform
