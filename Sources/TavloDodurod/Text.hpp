#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavlo {

// Text helpers on UTF-8 strings, backed by ICU.

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);

// Removes leading and trailing white space and line breaks: the space, line and paragraph
// separators, tab, U+000A to U+000D and U+0085.
std::string_view trimWhitespaceAndNewlines(std::string_view text);
// Removes leading and trailing space separators and tabs.
std::string_view trimSpacesAndTabs(std::string_view text);
// Splits at runs of characters with the Unicode White_Space property; no empty token.
std::vector<std::string_view> splitAtWhiteSpace(std::string_view text);

// The Unicode lower-case mapping, independent of the locale.
std::string toLowerUnicode(std::string_view text);
// Equal when compared case-insensitively by Unicode case folding.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace tavlo
