// Device registration on the file-system host.
#include <algorithm>

#include "fakeservice/Support.h"

namespace fakeservice::detail {

// The comparison is exact, so "iphone" is no mobile type and counts only towards the limit for all
// devices.
bool isMobileType(const std::string& type) {
    return type == "ANDROID" || type == "IPHONE" || type == "IPAD";
}

DeviceReply createDevice(Tree& tree, Account& account, const std::string& name, const std::string& formBody) {
    std::string cid, type;
    // A repeated key takes its last value. The cid must be present but is not kept.
    for (auto& [k, v] : parseQuery(formBody)) {
        if (k == "cid") cid = v;
        if (k == "type") type = v;
    }
    if (cid.empty() || type.empty() || name.empty()) return {400, xmlError(400, "Missing cid, type or name")};
    std::string kfsPath = "/" + account.user + "/" + name;
    // Answered before the limits are looked at, so registering a known device again works on a
    // full account.
    if (const Node* existing = tree.find(kfsPath)) {
        if (existing->kind != NodeKind::Device) return {409, xmlError(409, "Not a device")};
        return {200, xmlDevice(existing)};
    }
    int64_t devices = 0, mobile = 0;
    for (auto& [childName, child] : account.root.children) {
        // The built-in device and trashed ones use up no place.
        if (childName == "Kavlo" || child->inTrash()) continue;
        ++devices;
        if (isMobileType(child->deviceType)) ++mobile;
    }
    // A negative limit means none. With a limit of 2 and two devices present, the third is
    // refused; a mobile device must pass both limits.
    if (account.maxDevices >= 0 && devices >= account.maxDevices) return {403, xmlError(403, "Device limit reached")};
    if (isMobileType(type) && account.maxMobileDevices >= 0 && mobile >= account.maxMobileDevices)
        return {403, xmlError(403, "Mobile device limit reached")};
    Node* created = tree.ensure(kfsPath, NodeKind::Device);
    if (!created) return {409, xmlError(409, "Cannot create")};
    created->deviceType = type;
    return {201, xmlDevice(created)};
}

}  // namespace fakeservice::detail
