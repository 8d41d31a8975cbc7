#pragma once
// The addresses the service publishes for an edition's brand ("/rest/info/linksByBrand"
// on the web host), and the one use made of them: the terms-of-service address of the
// sign-up data screen. Keeps no state; one GET through Communicator per call. Blocks
// after the first run on the session's queue; a failure carries the HTTP status, or
// 400 when no HTTP response arrived.
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace kavlo {

class LinksService {
public:
    using Failure = std::function<void(int status)>;

    // The completion runs at once, before anything is sent, with the edition's web
    // address and "/terms"; when the service answers, it runs again with the brand's
    // "termsURL" (or that default again when the reply has none). A failed request
    // calls `failure` instead of the second completion.
    static void getTermsUrl(const std::string& brand, std::function<void(const std::string&)> completion,
                            Failure failure);
    // The links of a brand: the parsed JSON of a 200 reply (a body that is not JSON
    // reads as a value without keys).
    static void request(const std::string& brand, std::function<void(const nlohmann::json&)> success, Failure failure);

    // The readers of a 200 reply: its body as JSON (a body that is not JSON reads as a
    // value without keys), and the brand's terms address, present only when "termsURL"
    // holds a JSON text.
    static nlohmann::json linksOf(const platform::Bytes& body);
    static std::optional<std::string> termsUrlOf(const nlohmann::json& links);

    // WebBaseUrl and "/rest/info", and that and "/linksByBrand"; computed once.
    static const std::string& infoAddress();
    static const std::string& linksByBrandAddress();
    // The edition's web address and "/terms".
    static std::string defaultTermsUrl();
};

}  // namespace kavlo
