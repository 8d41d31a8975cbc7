/*
 * Builds one POST from its fields, sends it and reports its end. start() asks urlRequest() for the
 * request, which takes its address from requestAddress(); the connection's last event then comes
 * back to didFinishLoading or didFailWithError. Both pass the outcome in Error to
 * CompleteDelegate, the one party told from here. The body and the caller information are not
 * arguments of initWithPath, so they must be set before start().
 */
#include "client/KPostRequest.h"

#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "client/KWebRequestSupport.h"
#include "client/KavloChallenge.h"
#include "client/KavloError.h"
#include "client/KavloUtil.h"
#include "client/QueryParams.h"
#include "client/ServiceRequest.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Url.h"

namespace kavlo {

std::shared_ptr<KPostRequest> KPostRequest::initWithPath(std::string path, std::uint64_t type,
                                                         platform::Value::Dict query, platform::HeaderList header,
                                                         std::shared_ptr<KFTPPostReceivingDelegate> receiver,
                                                         std::shared_ptr<KFTPPostRequestCompleter> completer) {
    auto r = std::make_shared<KPostRequest>();
    r->Path = std::move(path);
    r->RequestType = type;
    r->Params = std::move(query);
    r->HeaderValues = std::move(header);
    r->ReceiverDelegate = std::move(receiver);
    r->CompleteDelegate = std::move(completer);
    return r;
}

std::string KPostRequest::uploadPath() const {
    const std::string from = platform::Config::value("FileSystemBaseUrl");
    const std::string to = platform::Config::value("UploadBaseUrl");
    // An empty search text would match at every position without moving pos on, and the loop below
    // would not end.
    if (from.empty()) return Path;
    std::string out;
    std::size_t pos = 0;
    // The search runs over Path and not over out, so replacement text that itself contains the old
    // base is not replaced again. With "AB" to become "X", the path "AB/dAB" adds "X" at hit 0 and
    // "/dX" at hit 4, which makes "X/dX".
    for (std::size_t hit; (hit = Path.find(from, pos)) != std::string::npos; pos = hit + from.size())
        out.append(Path, pos, hit - pos).append(to);
    out.append(Path, pos, std::string::npos);
    return out;
}

std::optional<std::string> KPostRequest::requestAddress() const {
    if (RequestType == KFTPShareFolder) {
        // The share address is made escaped by folderSharePath(); escaping it again would
        // turn the user name's escapes into literal percent signs. It is sent as given, so
        // only that address is accepted: any other could carry the token elsewhere.
        if (Path != folderSharePath()) {
            KSYSLOG("Refusing a folder share to another address than the share page");
            return std::nullopt;
        }
        std::string address = Path + "?" + toQueryParams(Params);
        // Parsing only tests the address; the string itself is returned, so its escapes stay as
        // they are.
        if (!platform::Url::parse(address)) return std::nullopt;
        return address;
    }
    auto url = KavloUtil::urlFromPath(uploadPath(), Params);
    if (!url) return std::nullopt;
    return url->absoluteString();
}

std::string KPostRequest::folderSharePath() {
    return folderShareAddress();
}

std::string KPostRequest::folderShareBody(const std::string& kfsPath) {
    return "path=" + platform::percentEscape(kfsPath, platform::EscapeSet::QueryValue);
}

std::shared_ptr<File> KPostRequest::userInfoFile(const std::string& key) const {
    if (!Userinfo) return nullptr;
    auto it = Userinfo->find(key);
    if (it == Userinfo->end()) return nullptr;
    // A text stored under the key gives null, the same answer as a missing key.
    auto* f = std::get_if<std::shared_ptr<File>>(&it->second);
    return f ? *f : nullptr;
}

std::optional<std::string> KPostRequest::userInfoText(const std::string& key) const {
    if (!Userinfo) return std::nullopt;
    auto it = Userinfo->find(key);
    if (it == Userinfo->end()) return std::nullopt;
    auto* s = std::get_if<std::string>(&it->second);
    return s ? std::optional<std::string>(*s) : std::nullopt;
}

std::optional<platform::HttpRequest> KPostRequest::urlRequest() const {
    auto address = requestAddress();
    if (!address) return std::nullopt;
    auto request = accountRequest(*address, accountSession, "POST");
    request.setTimeoutInterval(kTimeout);
    request.addValue(KDeviceSettings::deviceInfo(), "X-Kfs-DeviceName");
    for (const auto& [name, value] : HeaderValues) request.addValue(value, name);
    // Tests for presence, not length: an empty PostData still goes out as a form, and only an
    // unset one makes the POST an octet stream.
    if (PostData) {
        request.setHTTPBody(stringToBytes(*PostData));
        request.setValue("application/x-www-form-urlencoded", "Content-Type");
    } else {
        request.setValue("application/octet-stream", "Content-Type");
    }
    return request;
}

void KPostRequest::start() {
    auto request = urlRequest();
    // Logged without the query: it may hold a token.
    std::string shown = withoutQuery(request ? request->url() : Path);
    // Cleared before the connection starts, so that no byte of the new reply can be wiped.
    Data.clear();
    auto self = shared_from_this();
    if (!request || !platform::HttpConnection::start(std::move(*request), self)) {
        KSYSLOG("PST [   ] - {}", shown);
        Error = postLaunchError();
        // Called before start() returns, so the caller must be ready for the completion inside its
        // own call.
        if (CompleteDelegate) CompleteDelegate->postRequestCompleted(self, Error);
        return;
    }
    KSYSLOG("PST [   ] - {}", shown);
}

void KPostRequest::didFailWithError(const std::shared_ptr<platform::HttpConnection>&, const platform::Error& e) {
    Error = e;
    KSYSLOG("PostRequestFailedForPath {}  WithStatusCode {}", withoutQuery(Path), StatusCode);
    KSYSLOG("error {}", e.description);
    if (CompleteDelegate) CompleteDelegate->postRequestCompleted(shared_from_this(), Error);
}

void KPostRequest::didFinishLoading(const std::shared_ptr<platform::HttpConnection>&) {
    KSYSLOG("GOT [{}] - {}", StatusCode, withoutQuery(uploadPath()));
    // A load that finishes can still carry an error status: 404 sets Error here, while 201 counts
    // as success just like 200.
    if (StatusCode != 200 && StatusCode != 201) Error = invalidResponseError(StatusCode);
    if (CompleteDelegate) CompleteDelegate->postRequestCompleted(shared_from_this(), Error);
}

}  // namespace kavlo
