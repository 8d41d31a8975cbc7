#pragma once
// Where the program runs: the app sandbox, bundle information, configuration,
// locale, time zone and the localisation table.
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

// The app sandbox: Documents, Library, Library/Caches and tmp under one root.
class Sandbox {
public:
    static void setRoot(const std::string& root);  // creates the folders
    static std::string root();
    static std::string documents();
    static std::string library();
    static std::string caches();
    static std::string tmp();
};

// Bundle information ("CFBundleName", "CFBundleShortVersionString", "CFBundleVersion"),
// read from Info.json in the resources folder; settable for tests.
class Bundle {
public:
    static void setResourceDir(const std::string& dir);  // reloads Info.json
    static std::string resourceDir();
    static std::string resourcePath(const std::string& name);
    static std::optional<std::string> info(const std::string& key);
    static void setInfo(const std::string& key, const std::string& value);
};

// Configuration: service addresses, API keys, the password-storage key and similar.
// Read from a JSON object file (KAVLO_CONFIG or setFile) and overridden by
// environment variables KAVLO_<key>. Nothing secret is compiled in.
class Config {
public:
    // Reads the file's string values; answers what is wrong (the file and, where the
    // reader tells, the line) when it is missing, unreadable, not JSON or not an object,
    // and then keeps what was configured before.
    static std::optional<std::string> loadFile(const std::string& path);
    static std::optional<std::string> get(const std::string& key);
    static std::string value(const std::string& key);  // "" when absent
    static void set(const std::string& key, const std::string& value);
    static void clear();
};

// The user's locale and time zone. Only the C locales exist on these machines,
// so texts that follow the locale go through ICU with this identifier.
class Locale {
public:
    static std::string identifier();  // "en_US"
    static void setIdentifier(const std::string& id);
    static std::string countryCode();
    static std::string languageCode();
    static std::string timeZone();  // IANA name, "UTC" by default
    static void setTimeZone(const std::string& tz);
};

// The localisation table "all": English text as key. A key without a translation
// answers itself.
std::string localized(const std::string& key);
void setLocalizedTable(std::map<std::string, std::string> table);

}  // namespace platform
