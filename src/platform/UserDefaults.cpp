/*
 * Keeps a dictionary of typed values in memory and stores it as one JSON file. The constructor
 * loads the file; setObject and removeObject change only values_, and nothing reaches the disk
 * until synchronize writes the whole dictionary out. Values are wrapped as objects with a type tag
 * "t" and content "v", which toJson writes and fromJson reads, so the two must change together.
 * mu_ guards an instance's dictionary and write count, while g_standardMu guards the shared
 * instance's pointer.
 */
#include "platform/UserDefaults.h"

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "platform/Crypto.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Utf8.h"

namespace platform {

namespace {

using nlohmann::json;

// Texts and keys that are not UTF-8 cannot be written as JSON text: the writer puts
// U+FFFD in place of each bad sequence (instead of nlohmann's type_error.316, which
// would end the program), and counts them in `replaced` so the caller can say so.
void countInvalid(std::string_view text, std::size_t& replaced) {
    if (!isValidUtf8(text)) ++replaced;
}

// The tag keeps apart types that JSON would merge: integers, reals and dates are all numbers
// there. Dates are stored in whole milliseconds since the clock's epoch, so 1.2345 s becomes 1234
// and the finer part is lost. An empty list element is written as null, which fromJson drops, so
// that list reads back shorter.
json toJson(const ValuePtr& v, std::size_t& replaced) {
    if (!v) return nullptr;
    switch (v->type()) {
        case Value::Type::Text:
            countInvalid(*v->asText(), replaced);
            return {{"t", "s"}, {"v", *v->asText()}};
        case Value::Type::Integer:
            return {{"t", "i"}, {"v", v->intValue()}};
        case Value::Type::Real:
            return {{"t", "r"}, {"v", v->doubleValue()}};
        case Value::Type::Boolean:
            return {{"t", "b"}, {"v", v->boolValue()}};
        case Value::Type::Date: {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(v->asDate()->time_since_epoch()).count();
            return {{"t", "d"}, {"v", ms}};
        }
        case Value::Type::Data: {
            const auto* b = v->asData();
            return {{"t", "x"}, {"v", crypto::base64Encode(b->data(), b->size())}};
        }
        case Value::Type::List: {
            json a = json::array();
            for (auto& e : *v->asList()) a.push_back(toJson(e, replaced));
            return {{"t", "l"}, {"v", a}};
        }
        case Value::Type::Dict: {
            json o = json::object();
            for (auto& [k, e] : *v->asDict()) {
                countInvalid(k, replaced);
                o[k] = toJson(e, replaced);
            }
            return {{"t", "o"}, {"v", o}};
        }
    }
    return nullptr;
}

// Gives nullptr for an unknown tag, content of the wrong JSON type or base64 that does not decode;
// the list or dictionary around such an entry leaves it out and keeps the rest.
ValuePtr fromJson(const json& j) {
    if (!j.is_object() || !j.contains("t") || !j.contains("v") || !j["t"].is_string()) return nullptr;
    const std::string t = j["t"];
    const json& v = j["v"];
    if (t == "s" && v.is_string()) return Value::text(v.get<std::string>());
    if (t == "i" && v.is_number()) return Value::integer(v.get<std::int64_t>());
    if (t == "r" && v.is_number()) return Value::real(v.get<double>());
    if (t == "b" && v.is_boolean()) return Value::boolean(v.get<bool>());
    if (t == "d" && v.is_number())
        return Value::date(
            Date(std::chrono::duration_cast<Date::duration>(std::chrono::milliseconds(v.get<std::int64_t>()))));
    if (t == "x" && v.is_string()) {
        auto b = crypto::base64Decode(v.get<std::string>());
        return b ? Value::data(std::move(*b)) : nullptr;
    }
    if (t == "l" && v.is_array()) {
        Value::List l;
        for (auto& e : v)
            if (auto x = fromJson(e)) l.push_back(x);
        return Value::list(std::move(l));
    }
    if (t == "o" && v.is_object()) {
        Value::Dict d;
        for (auto it = v.begin(); it != v.end(); ++it)
            if (auto x = fromJson(it.value())) d[it.key()] = x;
        return Value::dict(std::move(d));
    }
    return nullptr;
}

std::mutex g_standardMu;
std::unique_ptr<UserDefaults> g_standard;

}  // namespace

// The count is of texts and keys, not of bad sequences: a text with three of them adds one.
// *replaced is overwritten, not added to.
std::string valueDictToJson(const Value::Dict& d, std::size_t* replaced) {
    std::size_t bad = 0;
    json o = json::object();
    for (auto& [k, v] : d) {
        if (!v) continue;
        countInvalid(k, bad);
        o[k] = toJson(v, bad);
    }
    if (replaced) *replaced = bad;
    return o.dump(1, ' ', false, json::error_handler_t::replace);
}

// Parsing runs without exceptions, and out is untouched when this returns false. A single entry
// that cannot be read is left out without failing the rest.
bool valueDictFromJson(const std::string& text, Value::Dict& out) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it)
        if (auto v = fromJson(it.value())) out[it.key()] = v;
    return true;
}

// Creation and loading run under the lock, so threads racing here get the same instance.
UserDefaults& UserDefaults::standard() {
    std::lock_guard lk(g_standardMu);
    if (!g_standard) g_standard = std::make_unique<UserDefaults>(Sandbox::library() + "/Preferences/defaults.json");
    return *g_standard;
}

// Destroys the instance, so a reference taken from standard() earlier must not be used afterwards.
void UserDefaults::resetStandard() {
    std::lock_guard lk(g_standardMu);
    g_standard.reset();
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
    load();
}

// Takes no lock, so it belongs in the constructor, before another thread can reach the object. A
// file that cannot be opened leaves the dictionary empty without a log line.
void UserDefaults::load() {
    std::ifstream in(path_);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    in.close();
    if (valueDictFromJson(ss.str(), values_)) return;
    // Cut short, garbage or empty: nothing in it can be trusted, so the program starts as
    // a new install does (signed out); the file is kept for inspection, not overwritten.
    values_.clear();
    if (auto aside = files::keepAside(path_))
        KSYSLOG("User defaults at {} are unreadable; kept aside as {}; starting empty", path_, *aside);
    else
        KSYSLOG("User defaults at {} are unreadable and cannot be moved aside; starting empty", path_);
}

ValuePtr UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : it->second;
}

void UserDefaults::setObject(ValuePtr value, const std::string& key) {
    std::lock_guard lk(mu_);
    if (value)
        values_[key] = std::move(value);
    else
        values_.erase(key);
}

void UserDefaults::removeObject(const std::string& key) {
    setObject(nullptr, key);
}

std::size_t UserDefaults::writeCount() const {
    std::lock_guard lk(mu_);
    return writes_;
}

Value::Dict UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lk(mu_);
    return values_;
}

bool UserDefaults::synchronize() {
    std::string text;
    std::size_t replaced = 0;
    {
        // The text is built under the lock, but the disk write runs without it, so other threads
        // can read and set values meanwhile. writes_ counts attempts, failed ones included.
        std::lock_guard lk(mu_);
        text = valueDictToJson(values_, &replaced);
        ++writes_;
    }
    if (replaced > 0) KSYSLOG("User defaults: {} texts that are not UTF-8 written with U+FFFD", replaced);
    return files::writeAtomically(path_, text, 0600);  // a full disk keeps the previous file intact
}

}  // namespace platform
