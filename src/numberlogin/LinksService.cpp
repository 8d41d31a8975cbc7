/*
 * Fetches a brand's links from the web host and picks the terms address out of them. getTermsUrl
 * first hands out the default, then goes through request, whose 200 reply passes linksOf and
 * termsUrlOf before the completion runs again. Apart from the two addresses kept after their first
 * use, nothing is remembered between calls.
 */
#include "numberlogin/LinksService.h"

#include <nlohmann/json.hpp>

#include "client/Whitelabel.h"
#include "numberlogin/Communicator.h"
#include "platform/Environment.h"

namespace kavlo {

const std::string& LinksService::infoAddress() {
    // Built on the first call, so a later change of the configured value has no effect; the
    // returned reference stays valid.
    static const std::string address = platform::Config::value("WebBaseUrl") + "/rest/info";
    return address;
}

const std::string& LinksService::linksByBrandAddress() {
    static const std::string address = infoAddress() + "/linksByBrand";
    return address;
}

std::string LinksService::defaultTermsUrl() {
    return Whitelabel::HomeUrl() + "/terms";
}

nlohmann::json LinksService::linksOf(const platform::Bytes& body) {
    // The last argument turns exceptions off: bad JSON comes back as a discarded value, replaced
    // below by an empty object.
    auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    return json.is_discarded() ? nlohmann::json::object() : json;
}

std::optional<std::string> LinksService::termsUrlOf(const nlohmann::json& links) {
    // linksOf passes on any valid JSON, so a reply that is an array or a number arrives here and
    // reads as having no terms address.
    if (!links.is_object()) return std::nullopt;
    auto it = links.find("termsURL");
    if (it == links.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void LinksService::request(const std::string& brand, std::function<void(const nlohmann::json&)> success,
                           Failure failure) {
    // The key travels in the query, which Communicator keeps off the console.
    const std::string url = linksByBrandAddress() + "/" + brand + "?APIKEY=" + Whitelabel::LinksapiKey();
    Communicator::get(url, [success = std::move(success), failure = std::move(failure)](
                               std::optional<platform::Bytes> body, std::optional<platform::HttpResponse> response,
                               platform::OptError) {
        if (!response) return failure(400);
        const int status = static_cast<int>(response->statusCode);
        // A 200 without a body is a failure too, and then the failure receives 200.
        if (!body || status != 200) return failure(status);
        success(linksOf(*body));
    });
}

void LinksService::getTermsUrl(const std::string& brand, std::function<void(const std::string&)> completion,
                               Failure failure) {
    const std::string fallback = defaultTermsUrl();
    completion(fallback);
    request(
        brand,
        [completion, fallback](const nlohmann::json& links) { completion(termsUrlOf(links).value_or(fallback)); },
        std::move(failure));
}

}  // namespace kavlo
