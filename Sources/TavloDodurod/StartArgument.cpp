/*
 * Reads the argument in two passes: the first looks for a token that opens with a known key, and
 * only if there is one does the second take the tokens as pairs. Without one, the whole argument
 * is the device UID. Tokens that don't fit are skipped and a value that won't decode is kept as
 * written, so parsing always yields a choice.
 */
#include "StartArgument.hpp"

#include "Text.hpp"

namespace tavlo {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool startsWithKey(std::string_view token) {
    const std::string lower = toLowerUnicode(token);
    return lower.starts_with("mic=") || lower.starts_with("app=") || lower.starts_with("echo=");
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // Both digits must lie inside the value: "%2F" gives 2 * 16 + 15 = 47, a slash, while a
        // trailing "%4" fails the whole decode.
        const int high = i + 1 < value.size() ? hexValue(value[i + 1]) : -1;
        const int low = i + 2 < value.size() ? hexValue(value[i + 2]) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Tested only once all bytes are in, since one character may span several escapes, as in
    // "%C3%A9".
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
}

StartChoice parseStartArgument(const std::optional<std::string>& argument) {
    if (!argument || argument->empty()) return {};
    const auto tokens = splitAtWhiteSpace(*argument);
    bool keyed = false;
    for (const auto token : tokens) keyed = keyed || startsWithKey(token);
    if (!keyed) return {*argument, std::nullopt};

    StartChoice choice;
    for (const auto token : tokens) {
        // Splits at the first equals sign, so "mic=a=b" yields "a=b". A repeated key overwrites
        // the earlier value, but an empty one leaves it standing.
        const std::size_t equals = token.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string key = toLowerUnicode(token.substr(0, equals));
        const std::string_view raw = token.substr(equals + 1);
        if (raw.empty()) continue;
        std::string value = percentDecode(raw).value_or(std::string(raw));
        if (key == "mic") {
            choice.micUID = std::move(value);
        } else if (key == "app") {
            choice.appBundleID = std::move(value);
        } else if (key == "echo") {
            // Any other value leaves the microphone as it is, like "off".
            choice.cancelEcho = toLowerUnicode(value) == "cancel";
        }
    }
    return choice;
}

}  // namespace tavlo
