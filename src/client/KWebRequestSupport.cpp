/*
 * Builds the web service addresses that carry the stored user's name as a path segment, and cuts
 * the query off an address so that it can be logged.
 */
#include "client/KWebRequestSupport.h"

#include "client/KAccountSettings.h"
#include "client/Whitelabel.h"
#include "platform/Environment.h"
#include "platform/Url.h"

namespace kavlo {

std::string escapedUserSegment() {
    // Without a stored user name the segment is empty, and the addresses get two slashes in a row.
    return platform::percentEscape(KAccountSettings::Username().value_or(""), platform::EscapeSet::QueryValue);
}

std::string sharedFolderListAddress() {
    return platform::Config::value("WebBaseUrl") + "/rest/webrest/" + escapedUserSegment() + "/action/listFolderShares";
}

std::string tokenAddress() {
    return platform::Config::value("WebBaseUrl") + "/rest/token/" + escapedUserSegment() + "/createToken";
}

std::string linksAddress() {
    return platform::Config::value("WebBaseUrl") + "/rest/info/linksByUsername/" + escapedUserSegment();
}

std::string folderShareAddress() {
    return Whitelabel::HomeUrl() + "/rest/webrest/" + escapedUserSegment() + "/action/initFolderShare";
}

std::string withoutQuery(const std::string& address) {
    // Cuts at the first question mark: "a/b?c=1" becomes "a/b", and "a/b" comes back unchanged.
    auto q = address.find('?');
    return q == std::string::npos ? address : address.substr(0, q);
}

}  // namespace kavlo
