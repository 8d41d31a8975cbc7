#pragma once
// Query strings as the service reads them, built from a dictionary of values.
#include <string>

#include "platform/Value.h"

namespace kavlo {

// The query text without the leading "?": "key=value" pieces joined by "&". A
// dictionary value gives "key[sub]=value" per entry, a list "key[]=value" per element.
// Values are percent-escaped (only letters, digits and "-_.~" stay); keys and
// sub-keys are written as they are. Pieces follow the dictionary's order.
std::string toQueryParams(const platform::Value::Dict& params);

// YES when the key has a value.
bool contains(const platform::Value::Dict& dict, const std::string& key);

}  // namespace kavlo
