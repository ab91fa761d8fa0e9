#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioFormat.hpp"
#include "platform/Error.hpp"

namespace tavlo::platform {

// --- Screen-recording access ---

// Whether the process may record the screen, asked without involving the person.
bool preflightScreenCaptureAccess();
// Asks for screen-recording access (may prompt); whether it is granted.
bool requestScreenCaptureAccess();

// --- Shareable content ---

struct Display {
    std::uint32_t displayID = 0;
    std::string name;
};

struct RunningApplication {
    std::string bundleIdentifier;
    std::string applicationName;
    std::int32_t processID = 0;
};

struct Window {
    std::uint32_t windowID = 0;
    bool isOnScreen = false;
    std::optional<RunningApplication> owningApplication;
};

struct ShareableContent {
    std::vector<Display> displays;  // the first is the main one
    std::vector<RunningApplication> applications;
    std::vector<Window> windows;
};

// Normally exactly one of the two is present.
struct ShareableContentResult {
    std::optional<ShareableContent> content;
    std::optional<Error> error;
};

void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                         Completion<ShareableContentResult> done);

}  // namespace tavlo::platform
