#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// One command line, decoded.
struct DecodedCommand {
    std::string word;                     // lower-cased; empty for a blank line
    std::optional<std::string> argument;  // case kept; absent when nothing follows the word
};

// Only a space (U+0020) ends the command word; a tab does not.
DecodedCommand decodeCommandLine(std::string_view line);

}  // namespace tavlo
