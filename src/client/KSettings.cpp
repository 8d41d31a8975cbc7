/*
 * Holds the settings in a map in memory and copies them to the user defaults. The constructor
 * fills the map from the defaults and brings the stored version and password up to date; after
 * that setValue changes the map and saveSettings writes all of it out. g_instanceMu guards the
 * creation of the store and mu_ guards the map, and neither may be locked twice by one thread.
 */
#include "client/KSettings.h"

#include <fmt/format.h>

#include "platform/Crypto.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

namespace kavlo {

using platform::Value;
using platform::ValuePtr;

namespace {
std::mutex g_instanceMu;
std::unique_ptr<KSettings> g_instance;

platform::Bytes storageKey() {
    // Only the first 32 bytes take part; a shorter key is filled with zero bytes.
    std::string key = platform::Config::value("PasswordStorageKey");
    platform::Bytes k(32, 0);
    for (std::size_t i = 0; i < key.size() && i < 32; ++i) k[i] = static_cast<std::uint8_t>(key[i]);
    return k;
}
}  // namespace

KSettings& KSettings::instance() {
    std::lock_guard lk(g_instanceMu);
    // The constructor runs with g_instanceMu held, so nothing it calls may come back to
    // instance().
    if (!g_instance) g_instance.reset(new KSettings());
    return *g_instance;
}

void KSettings::resetForTesting() {
    std::lock_guard lk(g_instanceMu);
    g_instance.reset();
}

std::string KSettings::getPrintableVersion() {
    auto shortVersion = platform::Bundle::info("CFBundleShortVersionString");
    auto build = platform::Bundle::info("CFBundleVersion");
    // "2.1" and "37" give "2.1 (37)"; with both entries missing the text is "(null) ((null))".
    return fmt::format("{} ({})", shortVersion.value_or("(null)"), build.value_or("(null)"));
}

std::optional<platform::Bytes> KSettings::encipherPassword(const std::string& plain) {
    int status = 0;
    // Key, IV and mode must stay the same as in decipherPassword, or passwords already stored can
    // no longer be read.
    auto out = platform::crypto::aes256CbcEncrypt(storageKey(), platform::Bytes(16, 0),
                                                  platform::Bytes(plain.begin(), plain.end()), &status);
    if (!out) KSYSLOG("[ERROR] failed to encrypt|CCCryptoStatus: {}", status);
    return out;
}

std::optional<std::string> KSettings::decipherPassword(const platform::Bytes& cipher) {
    int status = 0;
    auto out = platform::crypto::aes256CbcDecrypt(storageKey(), platform::Bytes(16, 0), cipher, &status);
    if (!out) {
        KSYSLOG("[ERROR] failed to decrypt| CCCryptoStatus: {}", status);
        return std::nullopt;
    }
    return std::string(out->begin(), out->end());
}

KSettings::KSettings() {
    std::lock_guard lk(mu_);
    auto& defaults = platform::UserDefaults::standard();
    // The default is written before the defaults are copied into map_, so the map holds it too.
    if (!defaults.objectForKey(SettingsKey::AutoLogin))
        defaults.setObject(Value::boolean(true), SettingsKey::AutoLogin);
    map_ = defaults.dictionaryRepresentation();

    ValuePtr stored = defaults.objectForKey(SettingsKey::Version);
    std::string version = getPrintableVersion();
    bool wrote = false;
    if (stored) {
        if (stored->textValue() != version) {
            // The map keeps the version it loaded; only the defaults are restamped.
            defaults.setObject(Value::text(version), SettingsKey::Version);
            wrote = true;
        }
    } else {
        KSYSLOG("First init of settings at version {}", version);
        defaults.setObject(Value::text(version), SettingsKey::Version);
        wrote = true;
        if (ValuePtr old = defaults.objectForKey(SettingsKey::Password)) {
            // Only a clear text is migrated: a block that is already in the stored
            // form must not be enciphered a second time.
            if (const std::string* clear = old->asText()) {
                auto cipher = encipherPassword(*clear);
                if (cipher) {
                    ValuePtr v = Value::data(std::move(*cipher));
                    defaults.setObject(v, SettingsKey::Password);
                    // map_ was copied before the migration and still holds the clear text; without
                    // this line the next saveSettings() would write it back over the enciphered
                    // block.
                    map_[SettingsKey::Password] = v;
                } else {
                    // When enciphering fails the password is dropped from both places instead of
                    // staying as clear text.
                    defaults.removeObject(SettingsKey::Password);
                    map_.erase(SettingsKey::Password);
                }
            }
        }
    }
    if (wrote) defaults.synchronize();
}

ValuePtr KSettings::valueForKey(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
}

void KSettings::setValue(ValuePtr value, const std::string& key) {
    {
        std::lock_guard lk(mu_);
        auto it = map_.find(key);
        ValuePtr current = it == map_.end() ? nullptr : it->second;
        if (current == value) return;  // the very same object (or none over none)
        if (value) {
            map_[key] = std::move(value);
        } else {
            map_.erase(key);
            // A cleared key leaves the defaults too, or it would return at the next start.
            platform::UserDefaults::standard().removeObject(key);
        }
    }
    // Called after the block above has released mu_, because saveSettings() locks it again.
    saveSettings();
}

void KSettings::saveSettings() {
    std::lock_guard lk(mu_);
    auto& defaults = platform::UserDefaults::standard();
    // This only adds and overwrites: a key missing from map_ stays in the defaults, which is why
    // setValue removes a cleared key there itself.
    for (auto& [k, v] : map_) defaults.setObject(v, k);
    defaults.synchronize();
}

}  // namespace kavlo
