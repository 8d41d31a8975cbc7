/*
 * Keeps the account's values in the shared KSettings store and builds the request headers from
 * them. Each setter writes one key through setValue and its getter reads that key back; the class
 * holds no state of its own, and no setter here calls saveSettings. The password alone is
 * transformed on the way: enciphered going in, deciphered by Password(), which BasicAuthHeader
 * calls afresh each time. The XML reading stands apart: it turns an account reply into counts with
 * parseLongLong and leaves storing them to the caller.
 */
#include "client/KAccountSettings.h"

#include <fmt/format.h>

#include <limits>

#include "client/KSettings.h"
#include "platform/Crypto.h"
#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/Xml.h"

namespace kavlo {

using platform::Value;
using platform::ValuePtr;

namespace {

KSettings& store() {
    return KSettings::instance();
}

std::optional<std::string> textFor(const char* key) {
    ValuePtr v = store().valueForKey(key);
    if (!v) return std::nullopt;
    return v->textValue();
}

std::optional<std::int64_t> numberFor(const char* key) {
    ValuePtr v = store().valueForKey(key);
    if (!v) return std::nullopt;
    return v->intValue();
}

// Counts UTF-8 characters, not bytes: continuation bytes have the form 10xxxxxx and are skipped,
// so "Åse" is 4 bytes but 3 characters.
std::size_t characterCount(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

void KAccountSettings::SetUsername(const std::optional<std::string>& name) {
    store().setValue(name ? Value::text(*name) : nullptr, SettingsKey::Username);
}

std::optional<std::string> KAccountSettings::Username() {
    return textFor(SettingsKey::Username);
}

// Three characters are the least that counts: "ab" gives false, "abc" true, and so does no stored
// name give false.
bool KAccountSettings::HasUserInfo() {
    auto name = Username();
    return name && characterCount(*name) > 2;
}

void KAccountSettings::SetPassword(const std::optional<std::string>& password) {
    if (!password || password->empty()) {
        store().setValue(Value::data({}), SettingsKey::Password);
        return;
    }
    auto cipher = KSettings::encipherPassword(*password);
    // When enciphering fails a null goes to the store, so the plain text is never written.
    store().setValue(cipher ? Value::data(std::move(*cipher)) : nullptr, SettingsKey::Password);
}

std::string KAccountSettings::Password() {
    ValuePtr v = store().valueForKey(SettingsKey::Password);
    if (!v) return {};
    const platform::Bytes* block = v->asData();
    // The empty block that SetPassword stores for a cleared password stops here and is not
    // deciphered.
    if (!block || block->empty()) return {};
    return KSettings::decipherPassword(*block).value_or(std::string());
}

// User "abc" with password "x" gives "Basic YWJjOng=". Without a stored name the text "(null)"
// stands in its place.
std::string KAccountSettings::BasicAuthHeader() {
    std::string joined = fmt::format("{}:{}", Username().value_or("(null)"), Password());
    return "Basic " + platform::crypto::base64Encode(joined);
}

std::string KAccountSettings::UserAgent() {
    return fmt::format("IOS {} - {} - {}", platform::Device::model(), platform::Device::systemVersion(),
                       KSettings::getPrintableVersion());
}

void KAccountSettings::SetAccountUsage(std::optional<std::int64_t> bytes) {
    store().setValue(bytes ? Value::integer(*bytes) : nullptr, SettingsKey::Usage);
}

// None means no count is stored, which callers can tell from a stored 0.
std::optional<std::int64_t> KAccountSettings::AccountUsage() {
    return numberFor(SettingsKey::Usage);
}

void KAccountSettings::setAccountCapacity(std::optional<std::int64_t> bytes) {
    store().setValue(bytes ? Value::integer(*bytes) : nullptr, SettingsKey::Capacity);
}

std::optional<std::int64_t> KAccountSettings::AccountCapacity() {
    return numberFor(SettingsKey::Capacity);
}

void KAccountSettings::setLoggedOut(bool loggedOut) {
    store().setValue(Value::boolean(loggedOut), SettingsKey::LoggedOut);
}

// A flag that was never set reads as false.
bool KAccountSettings::loggedOut() {
    ValuePtr v = store().valueForKey(SettingsKey::LoggedOut);
    return v && v->boolValue();
}

void KAccountSettings::setPhotosUrl(const std::optional<std::string>& url) {
    store().setValue(url ? Value::text(*url) : nullptr, SettingsKey::PhotosUrl);
}

std::optional<std::string> KAccountSettings::photosUrl() {
    return textFor(SettingsKey::PhotosUrl);
}

std::int64_t parseLongLong(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    bool negative = false;
    // Takes one sign at most: in "+-5" the minus then counts as a non-digit and the result is 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulate as a negative number so that the minimum value fits.
    std::int64_t value = 0;
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int digit = text[i] - '0';
        // Tests before multiplying, since signed overflow is undefined. With value
        // -922337203685477580, digit 8 still fits and gives exactly the minimum; digit 9 moves the
        // limit to -922337203685477579 and clamps.
        if (value < (min + digit) / 10) return negative ? min : std::numeric_limits<std::int64_t>::max();
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The minimum has no positive counterpart, so "9223372036854775808" becomes the maximum
    // instead of being negated.
    return value == min ? std::numeric_limits<std::int64_t>::max() : -value;
}

std::shared_ptr<AccountUsage> SimpleParser::ParseCapacityFromUserObjectData(const std::optional<std::string>& body) {
    if (!body || body->empty())
        return std::make_shared<AccountUsage>(platform::makeError("Kavlo", kErrorCode, "No data"));
    auto doc = platform::xml::Document::parse(*body);
    if (!doc) {
        KSYSLOG("{} Unable to parse data", __func__);
        return std::make_shared<AccountUsage>(platform::makeError("Kavlo", kErrorCode, "unable to parse data"));
    }
    auto result = std::make_shared<AccountUsage>();
    auto root = doc->root();
    // An element missing from the reply leaves its count at 0 and sets no error.
    if (auto capacity = root.firstChild("capacity")) result->capacity = parseLongLong(capacity.text());
    if (auto usage = root.firstChild("usage")) result->usage = parseLongLong(usage.text());
    return result;
}

}  // namespace kavlo
