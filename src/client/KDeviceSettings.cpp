/*
 * Reads and writes this device's settings in the shared KSettings store, and links two other parts
 * through installed functions. The camera-upload, album, error and background-time operations hold
 * the store's monitor for their whole run, so a read followed by a write is not split by another
 * thread. The two switches that others follow, SetAutoUpload and SetWifiAndCellular, also call
 * saveSettings and tell the installed hook; the other setters here only call setValue. The hooks
 * have a mutex of their own, held just long enough to copy or replace a function.
 */
#include "client/KDeviceSettings.h"

#include <fmt/format.h>

#include <cmath>

#include "client/KSettings.h"
#include "platform/Clock.h"
#include "platform/Device.h"
#include "platform/Log.h"

namespace kavlo {

using platform::Value;
using platform::ValuePtr;

namespace {

KSettings& store() {
    return KSettings::instance();
}

// A key that was never stored reads as false, so each switch and once-flag here starts out off.
bool flag(const char* key) {
    ValuePtr v = store().valueForKey(key);
    return v && v->boolValue();
}

// `mu` guards both members. Callers copy the function they need under it and call the copy after
// releasing it.
struct Hooks {
    std::mutex mu;
    KDeviceSettings::UploadStatsHooks stats;
    std::function<std::int64_t()> cacheUsage;
};

// Created on first use and never deleted, so it stays valid for calls made while the process is
// shutting down.
Hooks& hooks() {
    static auto* h = new Hooks();
    return *h;
}

// Multi-line text for the log: the values 7 and null give "(", "    7,", "    (null)" and ")" on
// four lines; the last element has no comma.
std::string describeList(const Value::List& list) {
    std::string s = "(\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
        s += "    " + (list[i] ? list[i]->textValue() : std::string("(null)"));
        s += i + 1 < list.size() ? ",\n" : "\n";
    }
    return s + ")";
}

}  // namespace

bool KDeviceSettings::AutoLogin() {
    return flag(SettingsKey::AutoLogin);
}
void KDeviceSettings::SetAutoLogin(bool on) {
    store().setValue(Value::boolean(on), SettingsKey::AutoLogin);
}

bool KDeviceSettings::AutoUpload() {
    std::lock_guard m(store().monitor());
    return flag(SettingsKey::AutoUpload);
}

void KDeviceSettings::SetAutoUpload(bool on) {
    std::lock_guard m(store().monitor());
    store().setValue(Value::boolean(on), SettingsKey::AutoUpload);
    // Saved before the hook runs, so the switch is already written out when the status model hears
    // of it. SetWifiAndCellular does these two steps the other way round.
    store().saveSettings();
    std::function<void(bool)> tell;
    {
        std::lock_guard lk(hooks().mu);
        // Copied out because hooks().mu is not recursive: a hook that installed new hooks while it
        // was held would deadlock.
        tell = hooks().stats.setAutoUploadEnabled;
    }
    // Runs with the store's monitor still held. The monitor is recursive, so the hook may read
    // these settings on this thread, while other threads wait until it returns.
    if (tell) tell(on);
}

bool KDeviceSettings::WifiAndCellular() {
    std::lock_guard m(store().monitor());
    return flag(SettingsKey::WifiAndCellular);
}

void KDeviceSettings::SetWifiAndCellular(bool on) {
    std::lock_guard m(store().monitor());
    store().setValue(Value::boolean(on), SettingsKey::WifiAndCellular);
    std::function<void(bool)> tell;
    {
        std::lock_guard lk(hooks().mu);
        tell = hooks().stats.setWifiAndCellularEnabled;
    }
    if (tell) tell(on);
    store().saveSettings();
}

std::optional<std::string> KDeviceSettings::AutoUploadDeviceName() {
    std::lock_guard m(store().monitor());
    ValuePtr v = store().valueForKey(SettingsKey::AutoUploadDeviceName);
    if (!v) return std::nullopt;
    return v->textValue();
}

void KDeviceSettings::setAutoUploadDeviceName(const std::string& name) {
    std::lock_guard m(store().monitor());
    store().setValue(Value::text(name), SettingsKey::AutoUploadDeviceName);
}

bool KDeviceSettings::AutoUploadCompletedOnce() {
    std::lock_guard m(store().monitor());
    return flag(SettingsKey::AutoUploadCompletedOnce);
}

void KDeviceSettings::SetAutoUploadCompletedOnce(bool on) {
    std::lock_guard m(store().monitor());
    store().setValue(Value::boolean(on), SettingsKey::AutoUploadCompletedOnce);
}

bool KDeviceSettings::AutoUploadViewShownOnce() {
    std::lock_guard m(store().monitor());
    return flag(SettingsKey::AutoUploadViewShownOnce);
}

void KDeviceSettings::SetAutoUploadViewShownOnce(bool on) {
    std::lock_guard m(store().monitor());
    store().setValue(Value::boolean(on), SettingsKey::AutoUploadViewShownOnce);
}

bool KDeviceSettings::hasFixedEmojiiForAlbum(const std::string& album) {
    std::lock_guard m(store().monitor());
    ValuePtr v = store().valueForKey(SettingsKey::EmojiiFixes);
    if (!v || !v->asList()) return false;
    // Elements that are null or not text are passed over. The match is exact, byte for byte.
    for (auto& e : *v->asList())
        if (e && e->asText() && *e->asText() == album) return true;
    return false;
}

void KDeviceSettings::addFixForEmojiiForAlbum(const std::string& album) {
    std::lock_guard m(store().monitor());
    // Takes the monitor a second time on the same thread, which works only because it is
    // recursive. Holding it from here to the write keeps two threads from adding the same album
    // twice.
    if (hasFixedEmojiiForAlbum(album)) {
        KLOG("Already saved '{}'", album);
        return;
    }
    ValuePtr v = store().valueForKey(SettingsKey::EmojiiFixes);
    // The list is copied, extended and stored as a new value; a missing or non-list value starts
    // an empty one.
    Value::List list = v && v->asList() ? *v->asList() : Value::List{};
    KLOG("Setting {} for key {}", describeList(list), SettingsKey::EmojiiFixes);
    list.push_back(Value::text(album));
    store().setValue(Value::list(std::move(list)), SettingsKey::EmojiiFixes);
}

bool KDeviceSettings::dontShowErrorAgain(long code) {
    std::lock_guard m(store().monitor());
    ValuePtr v = store().valueForKey(SettingsKey::DontShowErrorAgain);
    if (!v || !v->asList()) return false;
    for (auto& e : *v->asList())
        if (e && e->intValue() == code) return true;
    return false;
}

void KDeviceSettings::addDontShowErrorAgain(long code) {
    std::lock_guard m(store().monitor());
    // Keeps each code in the list once, checked under the monitor that is held until the write.
    if (dontShowErrorAgain(code)) return;
    ValuePtr v = store().valueForKey(SettingsKey::DontShowErrorAgain);
    Value::List list = v && v->asList() ? *v->asList() : Value::List{};
    list.push_back(Value::integer(code));
    KSYSLOG("Setting {} for key {}", describeList(list), SettingsKey::DontShowErrorAgain);
    store().setValue(Value::list(std::move(list)), SettingsKey::DontShowErrorAgain);
}

double KDeviceSettings::TimeSinceLastBackgroundTime() {
    std::lock_guard m(store().monitor());
    ValuePtr v = store().valueForKey(SettingsKey::LastBackgroundTime);
    std::optional<platform::Date> stored = v ? v->asDate() : std::nullopt;
    if (!stored) return -1;
    // Stored minus now, so a time in the past is negative and floor moves it away from zero: 90
    // seconds ago is -1.5 minutes, floor gives -2 and the result is 2. Exactly 60 seconds ago
    // gives 1.
    double seconds = std::chrono::duration<double>(*stored - platform::clock().now()).count();
    return std::fabs(std::floor(seconds / 60.0));
}

void KDeviceSettings::SetLastBackgroundTimeNow() {
    std::lock_guard m(store().monitor());
    store().setValue(Value::date(platform::clock().now()), SettingsKey::LastBackgroundTime);
}

std::string KDeviceSettings::deviceInfo() {
    const char* kind = platform::Device::idiom() == platform::Idiom::Pad ? "iPad" : "iPhone";
    return fmt::format("{} - {}", kind, versionString());
}

std::string KDeviceSettings::versionString() {
    return KSettings::getPrintableVersion();
}

// Gives 0 until a provider is installed. The provider runs outside the mutex, so a slow count does
// not hold up the hooks.
std::int64_t KDeviceSettings::CurrentDeviceBytesUsage() {
    std::function<std::int64_t()> provider;
    {
        std::lock_guard lk(hooks().mu);
        provider = hooks().cacheUsage;
    }
    return provider ? provider() : 0;
}

std::int64_t KDeviceSettings::MaxDeviceBytesUsage() {
    ValuePtr v = store().valueForKey(SettingsKey::MaxLocal);
    return v ? v->intValue() : -1;
}

void KDeviceSettings::SetMaxDeviceBytesUsage(std::int64_t bytes) {
    store().setValue(Value::integer(bytes), SettingsKey::MaxLocal);
}

ValuePtr KDeviceSettings::LastChooseFolderLocation() {
    return store().valueForKey(SettingsKey::LastChooseLocation);
}

void KDeviceSettings::SetLastChoseFolderLocation(ValuePtr location) {
    store().setValue(std::move(location), SettingsKey::LastChooseLocation);
}

// Replaces both hooks together; a member left empty is simply not called.
void KDeviceSettings::installUploadStatsHooks(UploadStatsHooks h) {
    std::lock_guard lk(hooks().mu);
    hooks().stats = std::move(h);
}

void KDeviceSettings::installCacheUsageProvider(std::function<std::int64_t()> provider) {
    std::lock_guard lk(hooks().mu);
    hooks().cacheUsage = std::move(provider);
}

}  // namespace kavlo
