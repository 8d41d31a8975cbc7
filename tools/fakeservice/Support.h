#pragma once
// Helpers of the fake service: certificates, thumbnails, escaping and the XML replies.
#include <string>
#include <utility>
#include <vector>

#include "fakeservice/Tree.h"

namespace fakeservice::detail {

// Writes a self-signed certificate (SAN IP 127.0.0.1) and its key as PEM files.
bool makeCertificate(const std::string& certPath, const std::string& keyPath);

// A small JPEG carrying the comment.
std::string thumbnailJpeg(const std::string& comment);

// Percent-decoding; plusAsSpace for query and form values.
std::string urlDecode(const std::string& text, bool plusAsSpace);
// Splits "a=1&b=2" into decoded pairs, in order.
std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& text);

// The XML text escaping the service uses: the five entities, in texts and attributes
// alike, and characters beyond ASCII as numeric references ("&#233;").
std::string xmlText(const std::string& s);
std::string xmlAttr(const std::string& s);

// ---- replies (each a whole XML document) ----
struct ListingPage {
    bool paged = false;  // first or max given: add <metadata total=.../>
    size_t first = 0;
    size_t max = 0;  // 0 = no limit
    std::string sort = "name";
    bool asc = true;
};

std::string xmlError(int code, const std::string& message);
std::string xmlAccountRoot(const Tree& tree, const Account& account);
std::string xmlDevice(const Node* device);
// Mount point (also the built-in device's Sync, Archive, Links) or folder listing.
std::string xmlListing(const Node* node, const ListingPage& page);
std::string xmlTrash(const Tree& tree, const Account& account, const ListingPage& page);
std::string xmlRecent(const Node* scope, const Account* account, const ListingPage& page);
std::string xmlSearch(const std::vector<const Node*>& hits, size_t total);
std::string xmlFile(const Node* file);
std::string xmlFileShare(const Node* file);
// The node's own reply: device, mount point, folder or file.
std::string xmlNode(const Tree& tree, const Node* node);
std::string xmlSharedFolders(const std::vector<const Share*>& shares);
std::string xmlToken(const std::string& token);
std::string xmlShareRedirect(const std::string& url);
// A listing reply as a real service may also send it (see FakeService::setVariedReplies).
std::string variedReply(std::string xml, bool trash);
std::string xmlLinks(const std::vector<std::pair<std::string, std::string>>& links);

// Device registration: POST "/kfs/<user>/<name>" with the form body "cid=...&type=...".
// A new device answers 201, a device of that name that exists already 200, each with
// the device document; a missing field 400; a device past the account's limits 403.
struct DeviceReply {
    int status = 200;
    std::string body;
};
DeviceReply createDevice(Tree& tree, Account& account, const std::string& name, const std::string& formBody);
// Device types that count against the mobile-device limit: "ANDROID", "IPHONE", "IPAD".
bool isMobileType(const std::string& type);

// Files below a node (not in the Trash), for searches and recent changes.
std::vector<const Node*> filesBelow(const Node* node);

}  // namespace fakeservice::detail
