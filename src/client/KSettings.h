#pragma once
// The process-wide key-value store of the application's settings. Every change is
// written through to the user defaults, which keep the settings between runs; at
// start the store loads everything the user defaults hold, stamps the version it
// runs under and, on its first start, enciphers a clear-text password left by an
// earlier version. Only KAccountSettings and KDeviceSettings read and write keys.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace kavlo {

namespace SettingsKey {
inline constexpr const char* Username = "username";
inline constexpr const char* Password = "password";
inline constexpr const char* Usage = "usage";
inline constexpr const char* Capacity = "capacity";
inline constexpr const char* LoggedOut = "loggedout";
inline constexpr const char* PhotosUrl = "photosUrl";
inline constexpr const char* Version = "version";
inline constexpr const char* AutoLogin = "autologin";
inline constexpr const char* AutoUpload = "autoupload";
inline constexpr const char* WifiAndCellular = "WifiAndCellular";
inline constexpr const char* AutoUploadDeviceName = "audevicename";
inline constexpr const char* AutoUploadCompletedOnce = "audcompletedonce";
inline constexpr const char* AutoUploadViewShownOnce = "aushownonce";
inline constexpr const char* EmojiiFixes = "emojiiFixes";
inline constexpr const char* DontShowErrorAgain = "dontshowerroragain";
inline constexpr const char* LastBackgroundTime = "lastbackgroundtime";
inline constexpr const char* MaxLocal = "maxLocal";
inline constexpr const char* LastChooseLocation = "lastChooseLocation";
}  // namespace SettingsKey

class KSettings {
public:
    // The store, created on first use (exactly once, also under concurrent calls).
    static KSettings& instance();
    // "<CFBundleShortVersionString> (<CFBundleVersion>)", read from the bundle on every call.
    static std::string getPrintableVersion();
    // Drops the store so that the next instance() builds it again from the user
    // defaults, as a new start of the program would. Tests only.
    static void resetForTesting();

    platform::ValuePtr valueForKey(const std::string& key);
    // Stores and saves; the very value object already stored writes nothing; no
    // value removes the key (from the user defaults too, so it stays gone).
    void setValue(platform::ValuePtr value, const std::string& key);
    // Writes every entry to the user defaults and synchronises them.
    void saveSettings();

    // The store object's monitor: taken around the camera-upload settings as a unit,
    // always before (outside) the store's own lock.
    std::recursive_mutex& monitor() { return monitor_; }

    // The stored-password form: AES-256-CBC, PKCS#7, zero IV, keyed by the first 32
    // bytes of the configured password-storage key. No data on failure (logged).
    static std::optional<platform::Bytes> encipherPassword(const std::string& plain);
    static std::optional<std::string> decipherPassword(const platform::Bytes& cipher);

private:
    KSettings();
    std::mutex mu_;
    std::recursive_mutex monitor_;
    platform::Value::Dict map_;
};

}  // namespace kavlo
