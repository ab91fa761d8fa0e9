#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavlo {

// The values a status event can hold: texts, booleans, and arrays of flat objects.
using JsonScalar = std::variant<bool, std::string>;
using JsonFlatObject = std::map<std::string, JsonScalar>;
using JsonValue = std::variant<bool, std::string, std::vector<JsonFlatObject>>;
using JsonObject = std::map<std::string, JsonValue>;

// Compact JSON with keys in byte order, "/" escaped as "\/", control characters escaped, every
// other character as raw UTF-8. Invalid UTF-8 in a text becomes U+FFFD, so the output is always
// valid JSON on one line.
std::string encodeJson(const JsonObject& object);

// Appends text as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace tavlo
