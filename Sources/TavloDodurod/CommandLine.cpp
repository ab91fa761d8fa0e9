/*
 * Splits a command line at its first space into a lower-cased word and an optional argument:
 * "Start Mic1" gives "start" and "Mic1".
 */
#include "CommandLine.hpp"

#include "Text.hpp"

namespace tavlo {

DecodedCommand decodeCommandLine(std::string_view line) {
    const std::string_view trimmed = trimWhitespaceAndNewlines(line);
    const std::size_t space = trimmed.find(' ');
    DecodedCommand command;
    // Without a space, npos makes substr take the whole line.
    command.word = toLowerUnicode(trimmed.substr(0, space));
    if (space != std::string_view::npos) {
        const std::string_view argument = trimSpacesAndTabs(trimmed.substr(space + 1));
        if (!argument.empty()) command.argument = std::string(argument);
    }
    return command;
}

}  // namespace tavlo
