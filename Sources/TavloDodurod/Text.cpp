/*
 * Text helpers that read UTF-8 through ICU. Trimming and splitting walk byte offsets and return
 * views into the caller's text, which must outlive them; repair and lowercasing return strings of
 * their own. Offsets are 32-bit, so a text must stay below 2^31 bytes. Ill-formed bytes are never
 * taken for white space.
 */
#include "Text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace tavlo {
namespace {

using Predicate = bool (*)(UChar32);

bool isWhitespaceOrNewline(UChar32 c) {
    // These are control characters to Unicode, not separators, so the category test below would
    // miss them.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const auto category = u_charType(c);
    return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR ||
           category == U_PARAGRAPH_SEPARATOR;
}

bool isSpaceOrTab(UChar32 c) {
    return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR;
}

bool isWhiteSpaceProperty(UChar32 c) {
    return u_isUWhiteSpace(c);
}

// Decodes the code point at i and advances i; ill-formed bytes decode as a negative value.
UChar32 next(std::string_view text, std::int32_t& i) {
    UChar32 c;
    // Needs i below the length. It moves i on by at least one byte even over ill-formed input, so
    // the loops that call it come to an end.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i,
            static_cast<std::int32_t>(text.size()), c);
    return c;
}

std::string_view trim(std::string_view text, Predicate strip) {
    std::int32_t begin = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (begin < length) {
        std::int32_t i = begin;
        const UChar32 c = next(text, i);
        if (c < 0 || !strip(c)) break;
        begin = i;
    }
    std::int32_t end = length;
    // Stepping back stops at begin, so text that is all strippable, where begin already equals
    // length, skips this loop and gives an empty view. For "  a " begin is 2 and end drops from 4
    // to 3, leaving "a".
    while (end > begin) {
        std::int32_t i = end;
        UChar32 c;
        U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), begin, i, c);
        if (c < 0 || !strip(c)) break;
        end = i;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        if (next(text, i) < 0) return false;
    }
    return true;
}

std::string repairUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    std::string out;
    // The trip through UTF-16 puts U+FFFD in place of ill-formed sequences.
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toUTF8String(out);
    return out;
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    return trim(text, isWhitespaceOrNewline);
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    return trim(text, isSpaceOrTab);
}

std::vector<std::string_view> splitAtWhiteSpace(std::string_view text) {
    std::vector<std::string_view> tokens;
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t tokenStart = -1;
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t at = i;
        const UChar32 c = next(text, i);
        // A run of separators yields no empty tokens, because a token is cut only while tokenStart
        // is set: " a  b" gives "a" from offset 1 and "b" from offset 4, the latter pushed after
        // the loop as no separator follows it.
        const bool separator = c >= 0 && isWhiteSpaceProperty(c);
        if (separator && tokenStart >= 0) {
            tokens.push_back(text.substr(tokenStart, at - tokenStart));
            tokenStart = -1;
        } else if (!separator && tokenStart < 0) {
            tokenStart = at;
        }
    }
    if (tokenStart >= 0) tokens.push_back(text.substr(tokenStart));
    return tokens;
}

std::string toLowerUnicode(std::string_view text) {
    std::string out;
    // The root locale keeps the result the same on every machine; under Turkish rules "MIC" would
    // get a dotless i and no longer match "mic".
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    const auto ua = icu::UnicodeString::fromUTF8(
        icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())));
    const auto ub = icu::UnicodeString::fromUTF8(
        icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())));
    // Folding goes further than lowercasing each side: "ß" equals "SS" here.
    return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

}  // namespace tavlo
