/*
 * Finds a usable name for this device on the account and creates the device entry there, with
 * requests that block the calling thread. prepare() reads the account, checks the device's own
 * name against the listed ones and returns a PrepareResponse with the outcome and the list.
 * ChoseValidDeviceName() can then replace deviceName, and commit() posts to the address built from
 * it, so the name must be settled first. The list travels along because the check of a typed name
 * and wasCreated() compare with it; it is a snapshot that is not read again.
 */
#include "upload/AUSimplePreparer.h"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <memory>

#include "client/KAccountSettings.h"
#include "client/KavloUtil.h"
#include "client/ServiceRequest.h"
#include "client/Whitelabel.h"
#include "files/FileText.h"
#include "files/ReplyReading.h"
#include "platform/Device.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/HttpSession.h"
#include "platform/Log.h"
#include "platform/Utf8.h"
#include "platform/Xml.h"
#include "platform/store/Fold.h"
#include "upload/AlertWait.h"

namespace kavlo {

using platform::Bytes;

namespace {

struct SyncReply {
    std::optional<Bytes> body;
    long status = 0;  // 0 when no reply came
    platform::OptError error;
};

// Sends one request on the shared session with the account's credentials and user
// agent, and blocks until its completion.
SyncReply sendAndWait(const std::string& method, const std::string& path, std::optional<Bytes> body = std::nullopt) {
    auto url = KavloUtil::urlFromPath(path);
    if (!url) return {std::nullopt, 0, platform::urlError(-1002, path)};
    // Camera upload's work outlives a plain logout; a user change ends it.
    auto request = accountRequest(url->absoluteString(), platform::AccountSession::currentAccount(), method);
    if (body) {
        request.setValue("application/x-www-form-urlencoded", "Content-Type");
        request.setHTTPBody(std::move(body));
    }
    // Shared ownership matters here: the wait can end while the completion is still inside
    // signal(), and this function then returns. The completion's own pointer keeps the semaphore
    // alive until it has finished.
    struct Shared {
        platform::Semaphore done;
        SyncReply reply;
    };
    auto shared = std::make_shared<Shared>();
    auto task = platform::HttpSession::shared()->dataTask(
        std::move(request),
        [shared](std::optional<Bytes> data, std::optional<platform::HttpResponse> response, platform::OptError error) {
            shared->reply.body = std::move(data);
            shared->reply.status = response ? response->statusCode : 0;
            shared->reply.error = std::move(error);
            // Signalled last, after the three fields are written, because the waiting thread reads
            // them without a lock as soon as it wakes.
            shared->done.signal();
        });
    task->resume();
    shared->done.wait();
    return shared->reply;
}

std::string bytesText(const std::optional<Bytes>& b) {
    return b ? std::string(b->begin(), b->end()) : std::string();
}

std::optional<platform::xml::Document> parseXml(const std::optional<Bytes>& data) {
    if (!data) return std::nullopt;
    return platform::xml::Document::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

std::string userName() {
    return KAccountSettings::Username().value_or("(null)");
}
std::string fileSystemBase() {
    return platform::Config::value("FileSystemBaseUrl");
}

bool isMobileType(const std::string& type) {
    return type == "ANDROID" || type == "IPHONE" || type == "IPAD";
}

// Valid UTF-8 without C0 or C1 control characters (or DEL).
bool hasNoControlCharacters(const std::string& s) {
    return platform::isValidUtf8(s, [](char32_t c) { return c >= 0x20 && !(c >= 0x7F && c <= 0x9F); });
}

// Goes through the names one by one, even in a set: the set's order is by exact bytes, so its own
// lookup would miss "PHONE" when "Phone" is stored.
template <class Names>
bool matchesAny(const std::string& name, const Names& names) {
    for (auto& n : names)
        if (platform::store::equalsIgnoringCase(n, name)) return true;
    return false;
}

// Adds the lowest free number when the base name is taken. With "Phone" as the device's name and
// "phone" and "Phone (1)" in the collection, the result is "Phone (2)". The loop ends because a
// finite collection cannot hold every number. hasConflict may be null.
template <class Names>
std::string freeName(const Names& names, bool* hasConflict) {
    const std::string base = sanitizeDeviceName(platform::Device::name());
    if (!matchesAny(base, names)) return base;
    for (long n = 1;; ++n) {
        std::string candidate = fmt::format("{} ({})", base, n);
        if (hasConflict) *hasConflict = true;
        if (!matchesAny(candidate, names)) return candidate;
    }
}

}  // namespace

// The name becomes the last part of a request path, where a "/" would start another level:
// "Home/Phone" turns into "Home-Phone".
std::string sanitizeDeviceName(const std::string& name) {
    return replaceAll(name, "/", "-");
}

// Characters outside the basic plane take two units, so two of them count as 4 and pass the
// minimum for a typed name.
std::size_t deviceNameLength(const std::string& name) {
    return static_cast<std::size_t>(icu::UnicodeString::fromUTF8(name).length());
}

// ---- replies ----

KFSDevice KFSDevice::initWithData(const std::optional<Bytes>& data) {
    KFSDevice d;
    if (!data) return d;
    auto doc = parseXml(data);
    if (!doc) {
        KLOG("Unable to parse data");
        return d;
    }
    auto root = doc->root();
    auto name = reply::childText(root, "name");
    auto type = reply::childText(root, "type");
    if (name && type) {
        d.deviceName = *name;
        d.deviceType = *type;
        d.error = false;
    } else {
        KLOG("Failed to parse. Name: {}, Type: {}", name.value_or("(null)"), type.value_or("(null)"));
    }
    return d;
}

User User::initWithData(const std::optional<Bytes>& data) {
    User u;
    if (!data) return u;
    auto doc = parseXml(data);
    if (!doc) {
        KSYSLOG("{} Unable to parse data shizzle", __func__);
        return u;
    }
    auto root = doc->root();
    u.maxDevices = reply::integer(reply::childText(root, "max-devices").value_or(""));
    u.maxMobileDevices = reply::integer(reply::childText(root, "max-mobile-devices").value_or(""));
    auto devices = root.firstChild("devices");
    for (auto d = devices.firstChild(); d; d = d.nextSibling()) {
        std::string name = reply::childText(d, "name").value_or("");
        // Skipped before either list, so the built-in entry neither takes a name nor uses up a
        // place in the mobile limit.
        if (name == "Kavlo") continue;
        // The set merges equal names while the vector keeps duplicates; prepare() compares the
        // vector's size with the limit, so it has to count devices, not distinct names.
        u.deviceNames.insert(name);
        if (isMobileType(reply::childText(d, "type").value_or(""))) u.mobileDevices.push_back(name);
    }
    // A document without a device list (an error page, another reply) is not an account.
    u.error = !devices;
    KLOG(" *** Completed parsing ***");
    KLOG("  Got {}d devices total", u.deviceNames.size());
    KLOG("  Got {}d mobile devices", u.mobileDevices.size());
    for (auto& m : u.mobileDevices) KLOG("  -- {}", m);
    KLOG("  Max Mobile {}", u.maxMobileDevices);
    KLOG("  Max Other {}", u.maxDevices);
    return u;
}

// ---- PrepareResponse ----

std::shared_ptr<PrepareResponse> PrepareResponse::initOk(const std::string& name, const std::set<std::string>& others) {
    auto r = std::make_shared<PrepareResponse>();
    r->deviceName = name;
    r->load(others);
    return r;
}

std::shared_ptr<PrepareResponse> PrepareResponse::initWithDeviceQuestion(const std::string& name,
                                                                         const std::set<std::string>& others) {
    auto r = std::make_shared<PrepareResponse>();
    r->deviceName = name;
    r->conflict_ = true;
    r->load(others);
    return r;
}

std::shared_ptr<PrepareResponse> PrepareResponse::initNoMoreDevicesWithOthers(const std::set<std::string>& others) {
    auto r = std::make_shared<PrepareResponse>();
    r->accountNeedsUpgrade_ = true;
    r->load(others);
    return r;
}

void PrepareResponse::load(const std::set<std::string>& others) {
    devices = others;
    // A fresh response is not good yet, although its text says "No error": nothing has been sent.
    // commitNet() decides the outcome.
    allIsGood_ = false;
    errorString_ = "No error";
}

std::string PrepareResponse::ClientID() {
    return platform::Device::identifierForVendor();
}

std::string PrepareResponse::ClientType() {
    return platform::Device::idiom() == platform::Idiom::Pad ? "IPAD" : "IPHONE";
}

std::string PrepareResponse::uploadData() {
    return fmt::format("cid={}&type={}", ClientID(), ClientType());
}

std::string PrepareResponse::remotePath() const {
    return fmt::format("{}/kfs/{}/{}", fileSystemBase(), userName(), deviceName);
}

bool PrepareResponse::wasCreated() const {
    // Compares with the list read by prepare(), letter case included, and does not look at whether
    // the registration succeeded. For a new name it is therefore true even before commit().
    return devices.count(deviceName) == 0;
}

bool PrepareResponse::parseData(const std::optional<Bytes>& data, const std::string& name) {
    auto doc = parseXml(data);
    if (!doc) return false;
    auto text = reply::childText(doc->root(), "name");
    return text && *text == name;
}

bool PrepareResponse::commitNet() {
    const std::string address = remotePath();
    KLOG("POST device {}", address);
    std::string form = uploadData();
    SyncReply r = sendAndWait("POST", address, Bytes(form.begin(), form.end()));
    // The status alone is not enough: a 200 or 201 counts as success only if the body names this
    // very device.
    if (r.status == 200 || r.status == 201) {
        KLOG("[{}] - {}", r.status, address);
        allIsGood_ = parseData(r.body, deviceName);
        if (!allIsGood_) errorString_ = "Unable to parse response to create device request";
    } else {
        KLOG("Error creating device {}", bytesText(r.body));
    }
    return allIsGood_;
}

bool PrepareResponse::commit(bool silent) {
    // Retry sends the same request again with the same deviceName, as often as the user asks; a
    // silent caller gets one attempt.
    for (;;) {
        if (commitNet()) return true;
        if (silent) {
            allIsGood_ = false;
            return false;
        }
        ui::AlertRequest a;
        a.title = platform::localized("Failed to start autoupload");
        a.message = replaceAll(platform::localized("If the problem persists contact %@ support"), "%@",
                               Whitelabel::ShortName());
        a.buttons = {platform::localized("Cancel"), platform::localized("Retry")};
        a.cancelIndex = 0;
        if (showAlertAndWait(std::move(a)).cancel) return allIsGood_;
    }
}

std::optional<std::string> PrepareResponse::problemWithTypedName(const std::string& typed) const {
    const std::string name = sanitizeDeviceName(typed);
    // Also rejects invalid UTF-8, so the length test further down counts well-formed text.
    if (!hasNoControlCharacters(name)) return platform::localized("Device name can not contain control characters");
    // "." and ".." would be read as steps within the path rather than as a device.
    if (name.empty() || name == "." || name == "..") return platform::localized("Device name is not valid");
    if (matchesAny(name, devices)) return platform::localized("Device name is already used");
    if (deviceNameLength(name) > 3) return std::nullopt;
    return platform::localized("Device name is too short. Min 4 chars");
}

bool PrepareResponse::ChoseValidDeviceName() {
    // Empty for the first alert; after a refused name it carries the reason into the next one.
    // deviceName changes only when a name is accepted, so a cancel leaves the earlier one in
    // place.
    std::string problem;
    for (;;) {
        ui::AlertRequest a;
        a.title = platform::localized("Choose device name");
        a.message = problem;
        a.textField = std::string();
        a.buttons = {platform::localized("Cancel"), platform::localized("Create")};
        a.cancelIndex = 0;
        AlertAnswer answer = showAlertAndWait(std::move(a));
        if (answer.cancel) return false;
        if (auto p = problemWithTypedName(answer.text)) {
            problem = *p;
            continue;
        }
        // Cleaned again, because problemWithTypedName() judged a cleaned copy: "A/BC" is stored as
        // "A-BC".
        deviceName = sanitizeDeviceName(answer.text);
        return true;
    }
}

// ---- AUSimplePreparer ----

DeviceCheck AUSimplePreparer::checkDevice(const std::string& deviceName) {
    SyncReply r = sendAndWait("GET", fmt::format("{}/kfs/{}/{}", fileSystemBase(), userName(), deviceName));
    // Tested before the general failure check, which would otherwise turn a 404 into Error.
    if (r.status == 404) return DeviceCheck::Gone;
    if (r.error || r.status < 200 || r.status > 299) {
        KLOG("Device check failed: status {}, error {}", r.status, r.error ? r.error->description : "none");
        return DeviceCheck::Error;
    }
    return KFSDevice::initWithData(r.body).error ? DeviceCheck::Error : DeviceCheck::Exists;
}

bool AUSimplePreparer::confirmDevice(const std::string& deviceName) {
    return checkDevice(deviceName) == DeviceCheck::Exists;
}

std::shared_ptr<PrepareResponse> AUSimplePreparer::prepare() {
    SyncReply r = sendAndWait("GET", fmt::format("{}/kfs/{}", fileSystemBase(), userName()));
    User user;
    // user.error starts as true, so a bad status, a reply without a body and an unreadable
    // document all end in the branch below.
    if (!r.error && r.status >= 200 && r.status <= 299) user = User::initWithData(r.body);
    if (r.error || user.error) {
        // No usable account reply: never read as an account without room for devices.
        if (r.error)
            KSYSLOG("{} Error sending create {}", __func__, r.error->description);
        else
            KSYSLOG("{} Unreadable account reply, status {}", __func__, r.status);
        // The list is empty because nothing is known about the account. conflict() is true here as
        // it is for a taken name; HasError tells the two apart.
        auto failed = PrepareResponse::initWithDeviceQuestion(platform::Device::name(), {});
        failed->HasError = true;
        return failed;
    }
    const std::string base = sanitizeDeviceName(platform::Device::name());
    // The name must be free among all listed devices, but only a mobile namesake raises a
    // question. If a computer is called "Phone", this device quietly becomes "Phone (1)"; if
    // another phone is, the second call sets mobileConflict.
    std::string candidate = createDeviceName(user.deviceNames, nullptr);
    bool mobileConflict = false;
    createDeviceName(user.mobileDevices, &mobileConflict);
    // Unsigned, so that any negative limit never counts as reached.
    const bool room = user.maxMobileDevices == -1 || static_cast<std::uint64_t>(user.mobileDevices.size()) <
                                                         static_cast<std::uint64_t>(user.maxMobileDevices);
    if (room && !mobileConflict) return PrepareResponse::initOk(candidate, user.deviceNames);
    if (room) return PrepareResponse::initWithDeviceQuestion(base, user.deviceNames);
    if (!mobileConflict) return PrepareResponse::initNoMoreDevicesWithOthers(user.deviceNames);
    // No room and a mobile namesake: the extra flag sets this apart from the question asked while
    // there is room.
    auto single = PrepareResponse::initWithDeviceQuestion(base, user.deviceNames);
    single->singleDeviceQuestion = true;
    return single;
}

std::string AUSimplePreparer::createDeviceName(const std::set<std::string>& names, bool* hasConflict) {
    return freeName(names, hasConflict);
}

std::string AUSimplePreparer::createDeviceName(const std::vector<std::string>& names, bool* hasConflict) {
    return freeName(names, hasConflict);
}

bool AUSimplePreparer::matches(const std::string& name, const std::set<std::string>& names) {
    return matchesAny(name, names);
}

bool AUSimplePreparer::matches(const std::string& name, const std::vector<std::string>& names) {
    return matchesAny(name, names);
}

}  // namespace kavlo
