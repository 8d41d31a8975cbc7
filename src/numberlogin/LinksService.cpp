#include "numberlogin/LinksService.h"

#include <nlohmann/json.hpp>

#include "client/Whitelabel.h"
#include "numberlogin/Communicator.h"
#include "platform/Environment.h"

namespace kavlo {

const std::string& LinksService::infoAddress() {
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

void LinksService::request(const std::string& brand, std::function<void(const nlohmann::json&)> success,
                           Failure failure) {
    // The key travels in the query, which Communicator keeps off the console.
    const std::string url = linksByBrandAddress() + "/" + brand + "?APIKEY=" + Whitelabel::LinksapiKey();
    Communicator::get(url, [success = std::move(success), failure = std::move(failure)](
                               std::optional<platform::Bytes> body, std::optional<platform::HttpResponse> response,
                               platform::OptError) {
        if (!response) return failure(400);
        const int status = static_cast<int>(response->statusCode);
        if (!body || status != 200) return failure(status);
        auto json = nlohmann::json::parse(body->begin(), body->end(), nullptr, false);
        success(json.is_discarded() ? nlohmann::json::object() : json);
    });
}

void LinksService::getTermsUrl(const std::string& brand, std::function<void(const std::string&)> completion,
                               Failure failure) {
    const std::string fallback = defaultTermsUrl();
    completion(fallback);
    request(
        brand,
        [completion, fallback](const nlohmann::json& links) {
            if (links.is_object()) {
                auto it = links.find("termsURL");
                if (it != links.end() && it->is_string()) return completion(it->get<std::string>());
            }
            completion(fallback);
        },
        std::move(failure));
}

}  // namespace kavlo
