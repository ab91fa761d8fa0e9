/*
 * Turns a status event's map into one line of JSON text. encodeJson() starts the string and
 * appendObject() walks the map, handing each value to the function it was given: appendValue() for
 * the outer object, appendScalar() for objects inside an array, so nesting ends there. Keys and
 * texts alike pass through appendJsonString(), which repairs and escapes them.
 */
#include "Json.hpp"

#include "Text.hpp"

namespace tavlo {
namespace {

void appendScalar(std::string& out, const JsonScalar& value) {
    if (const bool* flag = std::get_if<bool>(&value)) {
        out += *flag ? "true" : "false";
    } else {
        appendJsonString(out, std::get<std::string>(value));
    }
}

// The function passed in decides which value types an object may hold; inside this template
// appendValue means that parameter, not the function below.
template <typename Object, typename AppendValue>
void appendObject(std::string& out, const Object& object, AppendValue appendValue) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : object) {  // std::map iterates in byte order of the keys
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        appendValue(out, value);
    }
    out += '}';
}

void appendValue(std::string& out, const JsonValue& value) {
    if (const auto* array = std::get_if<std::vector<JsonFlatObject>>(&value)) {
        out += '[';
        for (std::size_t i = 0; i < array->size(); ++i) {
            if (i != 0) out += ',';
            appendObject(out, (*array)[i], appendScalar);
        }
        out += ']';
    } else if (const bool* flag = std::get_if<bool>(&value)) {
        out += *flag ? "true" : "false";
    } else {
        appendJsonString(out, std::get<std::string>(value));
    }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Repaired before the loop, so that bytes from 0x80 up can be copied unchanged and only ASCII
    // needs escaping.
    const std::string valid = repairUtf8(text);
    out += '"';
    for (const char c : valid) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

std::string encodeJson(const JsonObject& object) {
    std::string out;
    out.reserve(64);
    appendObject(out, object, appendValue);
    return out;
}

}  // namespace tavlo
