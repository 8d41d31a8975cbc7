/*
 * Holds the folders, bundle values, configuration, locale and translations of the process in one
 * lazily built object behind one mutex. The static methods lock it briefly and hand out copies, so
 * no caller keeps a reference into the shared maps. Files are read and folders created before the
 * lock is taken, and only the finished result is stored under it. A configuration lookup asks the
 * process environment first and the stored map second.
 */
#include "platform/Environment.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/Log.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// The mutex guards the other fields and is not recursive: a method that holds it must not call
// another one that locks.
struct EnvState {
    std::mutex mu;
    std::string root;
    std::string resourceDir;
    std::map<std::string, std::string> info;
    std::map<std::string, std::string> config;
    std::string locale = "en_US";
    std::string timeZone = "UTC";
    std::map<std::string, std::string> strings;
};

// Built on first use, which the language makes thread-safe, and never deleted, so code running
// during process exit can still call in. The two variables are read at that moment only; later
// changes come through the Locale setters.
EnvState& state() {
    static auto* s = [] {
        auto* st = new EnvState();
        if (const char* tz = std::getenv("KAVLO_TIMEZONE")) st->timeZone = tz;
        if (const char* loc = std::getenv("KAVLO_LOCALE")) st->locale = loc;
        return st;
    }();
    return *s;
}

std::optional<nlohmann::json> readJson(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    // Parsing with exceptions turned off yields a discarded value for bad text, so a missing file,
    // broken JSON and a non-object all give the same empty answer.
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

std::string defaultRoot() {
    if (const char* h = std::getenv("KAVLO_HOME")) return h;
    return (fs::temp_directory_path() / "kavlo-home").string();
}

}  // namespace

void Sandbox::setRoot(const std::string& root) {
    std::error_code ec;
    for (auto sub : {"Documents", "Library/Caches", "Library/Preferences", "tmp"})
        fs::create_directories(fs::path(root) / sub, ec);
    std::lock_guard lk(state().mu);
    state().root = root;
}

std::string Sandbox::root() {
    {
        // The inner scope drops the lock before setRoot, which takes it itself; holding it across
        // that call would deadlock. The default root is thus chosen, and its folders made, on the
        // first question when none was set.
        std::lock_guard lk(state().mu);
        if (!state().root.empty()) return state().root;
    }
    setRoot(defaultRoot());
    std::lock_guard lk(state().mu);
    return state().root;
}

std::string Sandbox::documents() {
    return root() + "/Documents";
}
std::string Sandbox::library() {
    return root() + "/Library";
}
std::string Sandbox::caches() {
    return root() + "/Library/Caches";
}
std::string Sandbox::tmp() {
    return root() + "/tmp";
}

// Replaces both tables whole. If a file is missing or unreadable its table becomes empty, and
// values given earlier through setInfo or setLocalizedTable are dropped, so call this before them.
void Bundle::setResourceDir(const std::string& dir) {
    std::map<std::string, std::string> info;
    std::map<std::string, std::string> strings;
    if (auto j = readJson(dir + "/Info.json"))
        for (auto it = j->begin(); it != j->end(); ++it)
            if (it.value().is_string()) info[it.key()] = it.value().get<std::string>();
    if (auto j = readJson(dir + "/all.strings.json"))
        for (auto it = j->begin(); it != j->end(); ++it)
            if (it.value().is_string()) strings[it.key()] = it.value().get<std::string>();
    std::lock_guard lk(state().mu);
    state().resourceDir = dir;
    state().info = std::move(info);
    state().strings = std::move(strings);
}

std::string Bundle::resourceDir() {
    std::lock_guard lk(state().mu);
    return state().resourceDir;
}

std::string Bundle::resourcePath(const std::string& name) {
    return resourceDir() + "/" + name;
}

std::optional<std::string> Bundle::info(const std::string& key) {
    std::lock_guard lk(state().mu);
    auto it = state().info.find(key);
    if (it == state().info.end()) return std::nullopt;
    return it->second;
}

void Bundle::setInfo(const std::string& key, const std::string& value) {
    std::lock_guard lk(state().mu);
    state().info[key] = value;
}

std::optional<std::string> Config::loadFile(const std::string& path) {
    // Logs the sentence and also returns it, so each failure exit reports the same words in both
    // places.
    auto fail = [&](const std::string& why) {
        auto what = fmt::format("the configuration file {} {}", path, why);
        KSYSLOG("{}", what);
        return what;
    };
    std::ifstream in(path);
    if (!in) return fail("cannot be read");
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return fail("cannot be read");
    nlohmann::json j;
    try {
        // Unlike readJson, this parse throws, because the exception's text carries the line and
        // column for the message.
        j = nlohmann::json::parse(ss.str());
    } catch (const nlohmann::json::parse_error& e) {
        // "[json.exception.parse_error.101] parse error at line 2, column 1: ...": the
        // reader's own words, without its tag.
        std::string why = e.what();
        // The tag is cut only when the text starts with it, so a "] " inside an untagged message
        // stays. The 2 skips the bracket and the space.
        if (auto at = why.find("] "); why.rfind("[json.exception", 0) == 0 && at != std::string::npos)
            why = why.substr(at + 2);
        return fail("is not valid JSON: " + why);
    }
    if (!j.is_object()) return fail("holds no JSON object (it must be one: {\"key\": \"value\", ...})");
    // Reached only after all checks passed, so a failed load leaves the map alone. The file is
    // merged in: its string values overwrite equal keys, other keys keep their value, and
    // non-string values are skipped.
    std::lock_guard lk(state().mu);
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it.value().is_string()) state().config[it.key()] = it.value().get<std::string>();
    return std::nullopt;
}

std::optional<std::string> Config::get(const std::string& key) {
    // Dots and dashes become underscores and case is kept: "api.base-url" is looked up as
    // KAVLO_api_base_url. Keys differing only in those characters share one variable. A variable
    // set to an empty text still wins over the map.
    std::string envName = "KAVLO_" + key;
    for (auto& c : envName)
        if (c == '.' || c == '-') c = '_';
    if (const char* e = std::getenv(envName.c_str())) return std::string(e);
    std::lock_guard lk(state().mu);
    auto it = state().config.find(key);
    if (it == state().config.end()) return std::nullopt;
    return it->second;
}

std::string Config::value(const std::string& key) {
    return get(key).value_or("");
}

void Config::set(const std::string& key, const std::string& value) {
    std::lock_guard lk(state().mu);
    state().config[key] = value;
}

// Empties the stored map only; environment variables go on answering in get.
void Config::clear() {
    std::lock_guard lk(state().mu);
    state().config.clear();
}

std::string Locale::identifier() {
    std::lock_guard lk(state().mu);
    return state().locale;
}

void Locale::setIdentifier(const std::string& id) {
    std::lock_guard lk(state().mu);
    state().locale = id;
}

std::string Locale::countryCode() {
    auto id = identifier();
    auto p = id.find_first_of("_-");
    // "en_US" has its separator at 2, so two characters from 3 give "US"; "en" has none and gives
    // an empty text.
    return p == std::string::npos ? std::string() : id.substr(p + 1, 2);
}

std::string Locale::languageCode() {
    auto id = identifier();
    // Without a separator the search answers npos and substr keeps the whole identifier.
    return id.substr(0, id.find_first_of("_-"));
}

std::string Locale::timeZone() {
    std::lock_guard lk(state().mu);
    return state().timeZone;
}

void Locale::setTimeZone(const std::string& tz) {
    std::lock_guard lk(state().mu);
    state().timeZone = tz;
}

std::string localized(const std::string& key) {
    std::lock_guard lk(state().mu);
    auto it = state().strings.find(key);
    return it == state().strings.end() ? key : it->second;
}

void setLocalizedTable(std::map<std::string, std::string> table) {
    std::lock_guard lk(state().mu);
    state().strings = std::move(table);
}

}  // namespace platform
