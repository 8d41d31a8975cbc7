#pragma once
// Small pieces shared by the client's URL-connection requests (POST queue, web
// requests, public links, search): the addresses of the web host built around the
// user name, and bodies as bytes.
#include <optional>
#include <string>

#include "platform/Value.h"

namespace kavlo {

// The stored user name escaped as exactly one path segment: every character but
// letters, digits and "-_.~" is percent-escaped, so a "/", "?", "#" or blank in a
// user name can never change the path or start a query.
std::string escapedUserSegment();

// `base` + "/rest/..." addresses of the web host for the stored user.
std::string sharedFolderListAddress();  // WebBaseUrl/rest/webrest/<user>/action/listFolderShares
std::string tokenAddress();             // WebBaseUrl/rest/token/<user>/createToken
std::string linksAddress();             // WebBaseUrl/rest/info/linksByUsername/<user>
// The folder-share address on the edition's web address.
std::string folderShareAddress();  // <edition web address>/rest/webrest/<user>/action/initFolderShare

// The address without its query (for log lines: a query may hold a token or a key).
std::string withoutQuery(const std::string& address);

inline platform::Bytes stringToBytes(const std::string& s) {
    return platform::Bytes(s.begin(), s.end());
}

}  // namespace kavlo
