#pragma once

#include <optional>
#include <string>

namespace tavlo {

struct StartChoice {
    std::optional<std::string> micUID;
    std::optional<std::string> appBundleID;
    // "echo=cancel": the far end is removed from the microphone channel for this run.
    bool cancelEcho = false;

    bool operator==(const StartChoice&) const = default;
};

// The argument of "start": keyed ("mic=UID app=ID echo=cancel|off", any order, values
// percent-decoded) or a bare device UID taken whole. Pure; never fails.
StartChoice parseStartArgument(const std::optional<std::string>& argument);

// The value with %XX escapes decoded as UTF-8, or absent when it is not valid percent-encoding.
std::optional<std::string> percentDecode(std::string_view value);

}  // namespace tavlo
