#pragma once

#include <string>
#include <string_view>

#include "Event.hpp"

namespace tavlo::record {

// The readable form of an event, one or more lines, each ending in a line feed. The lists of
// "devices" and "audiosources" become tables; with hints, a stream that stopped by itself gets a
// line on how a host gets it back.
std::string describeEvent(const Event& event, bool hints = true);

// Text safe to print on a terminal: control characters (C0, DEL, C1) become escapes, so a
// device name cannot move the cursor or break the line.
std::string printable(std::string_view text);

}  // namespace tavlo::record
