/*
 * Flattens a dictionary of values into query text one level deep and tells whether a key holds a
 * value.
 */
#include "client/QueryParams.h"

#include "platform/Url.h"

namespace kavlo {

namespace {

std::string escapedValue(const platform::ValuePtr& v) {
    // A number is written as its decimal text; an absent value as the empty text.
    return platform::percentEscape(v ? v->textValue() : std::string(), platform::EscapeSet::QueryValue);
}

}  // namespace

std::string toQueryParams(const platform::Value::Dict& params) {
    std::string out;
    auto piece = [&out](const std::string& text) {
        if (!out.empty()) out += '&';
        out += text;
    };
    for (const auto& [key, value] : params) {
        // A null value still gives "key=", but an empty dictionary or list gives no piece at all.
        // A list of 3 and 5 under "id" becomes "id[]=3&id[]=5".
        if (value && value->asDict()) {
            for (const auto& [sub, subValue] : *value->asDict()) piece(key + "[" + sub + "]=" + escapedValue(subValue));
        } else if (value && value->asList()) {
            for (const auto& element : *value->asList()) piece(key + "[]=" + escapedValue(element));
        } else {
            piece(key + "=" + escapedValue(value));
        }
    }
    return out;
}

// A key stored with a null value counts as absent.
bool contains(const platform::Value::Dict& dict, const std::string& key) {
    auto it = dict.find(key);
    return it != dict.end() && it->second != nullptr;
}

}  // namespace kavlo
