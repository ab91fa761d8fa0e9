#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavlo::record {

// What the user asked for on the command line.
struct Options {
    std::optional<std::string> mic;  // device UID; absent: the default microphone
    std::optional<std::string> app;  // application ID; absent: all system audio
    std::optional<double> seconds;   // absent: until Ctrl-C
    std::string out = ".";
    std::optional<std::string> helper;  // absent: look beside tavlo-record
    bool recover = true;                // restart by itself after a stream stopped
    bool cancelEcho = false;            // remove what the speakers play from the microphone
    bool list = false;
    bool json = false;
    bool help = false;
};

// A command line that cannot be used; the text says why.
struct OptionError {
    std::string message;
};

// Parses the arguments after the program name.
std::variant<Options, OptionError> parseOptions(const std::vector<std::string>& args);

// The --help text.
std::string usageText();

// Escapes a start value so that it stays one token with its bytes intact: "%", "=", space,
// control characters and every non-ASCII byte become %XX.
std::string percentEncode(const std::string& value);

// The "start" command line (without line feed) for the chosen microphone and application, and
// echo removal when asked for.
std::string startCommand(const Options& options);

}  // namespace tavlo::record
