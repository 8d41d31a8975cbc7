#pragma once
// Device registration for camera upload. Camera upload fills the device entry
// "<FileSystemBaseUrl>/kfs/<user>/<device name>" of the account; before it runs, that
// entry must exist. AUSimplePreparer asks whether a device still exists, reads the
// account's devices and limits into a PrepareResponse (the name to use and one of four
// outcomes), and the PrepareResponse registers the device, asking the user for another
// name when the device's own name is taken.
//
// Every operation that sends a request blocks its thread until the reply, and commit()
// and ChoseValidDeviceName() also wait for alerts answered on the main loop: call them
// on a background thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace kavlo {

// One device reply: a root with the children "name" and "type".
struct KFSDevice {
    std::string deviceName;
    std::string deviceType;
    bool error = true;  // the reply could not be read or lacks either child

    static KFSDevice initWithData(const std::optional<platform::Bytes>& data);
};

// The account reply: its device limits and devices.
struct User {
    std::int64_t maxDevices = 0;             // only logged
    std::int64_t maxMobileDevices = 0;       // -1: no limit
    std::set<std::string> deviceNames;       // every device but the built-in "Kavlo"
    std::vector<std::string> mobileDevices;  // "ANDROID", "IPHONE" or "IPAD", in reply order
    bool error = true;                       // the reply could not be read
    bool isUnlimited = false;

    static User initWithData(const std::optional<platform::Bytes>& data);
};

class PrepareResponse {
public:
    static std::shared_ptr<PrepareResponse> initOk(const std::string& name, const std::set<std::string>& others);
    static std::shared_ptr<PrepareResponse> initWithDeviceQuestion(const std::string& name,
                                                                   const std::set<std::string>& others);
    static std::shared_ptr<PrepareResponse> initNoMoreDevicesWithOthers(const std::set<std::string>& others);

    bool AccountNeedsUpgrade() const { return accountNeedsUpgrade_; }
    bool conflict() const { return conflict_; }
    bool allIsGood() const { return allIsGood_; }
    const std::string& errorString() const { return errorString_; }

    bool singleDeviceQuestion = false;
    bool HasError = false;
    std::string deviceName;
    std::set<std::string> devices;
    std::string deviceNameSuggestion;

    static std::string ClientID();    // the vendor identifier as UUID text
    static std::string ClientType();  // "IPAD" on a tablet, else "IPHONE"
    static std::string uploadData();  // "cid=<ClientID>&type=<ClientType>"
    std::string remotePath() const;   // "<FileSystemBaseUrl>/kfs/<user>/<deviceName>"
    bool wasCreated() const;          // deviceName is not one of devices

    // Registers deviceName. Not silent: a failure asks "Retry" or "Cancel". Answers allIsGood.
    bool commit(bool silent);
    // One registration request; answers allIsGood.
    bool commitNet();
    // Whether the reply's root has a child "name" whose text equals the name exactly.
    static bool parseData(const std::optional<platform::Bytes>& data, const std::string& name);
    // Asks the user for another name until a usable one is typed (YES, deviceName holds
    // it) or the user cancels (NO).
    bool ChoseValidDeviceName();

    // Why a typed device name cannot be used; none when it can. The name is first given
    // the same "/" to "-" rule as the automatic one (sanitizeDeviceName).
    std::optional<std::string> problemWithTypedName(const std::string& typed) const;

private:
    void load(const std::set<std::string>& others);
    bool accountNeedsUpgrade_ = false;
    bool conflict_ = false;
    bool allIsGood_ = false;
    std::string errorString_;
};

// Whether a device still exists on the account. Only a 404 says it is gone; a failed
// request, another status or an unreadable reply is an error, which must not be taken
// for a missing device.
enum class DeviceCheck { Exists, Gone, Error };

class AUSimplePreparer {
public:
    static DeviceCheck checkDevice(const std::string& deviceName);
    // YES when the device exists on the account.
    static bool confirmDevice(const std::string& deviceName);
    static std::shared_ptr<PrepareResponse> prepare();
    // A name free in the collection, from the device's own name; sets *hasConflict
    // when the own name was taken (never clears it).
    static std::string createDeviceName(const std::set<std::string>& names, bool* hasConflict);
    static std::string createDeviceName(const std::vector<std::string>& names, bool* hasConflict);
    // YES when a name of the collection equals the name, ignoring letter case.
    static bool matches(const std::string& name, const std::set<std::string>& names);
    static bool matches(const std::string& name, const std::vector<std::string>& names);
};

// A device name as one path component: every "/" becomes "-".
std::string sanitizeDeviceName(const std::string& name);
// The length of a name in UTF-16 units, as the length rules count it.
std::size_t deviceNameLength(const std::string& name);

}  // namespace kavlo
