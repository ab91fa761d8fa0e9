#pragma once

#include <string>
#include <string_view>

#include "Event.hpp"

namespace tavlo::record {

// The readable form of an event, one or more lines, each ending in a line feed. The lists of
// "devices" and "audiosources" become tables; with hints, a stream that stopped by itself gets a
// line on how a host gets it back.
std::string describeEvent(const Event& event, bool hints = true);

// The table of a "devices" or "audiosources" event; an empty list is one line "(none)", or
// "(none: <whyEmpty>)" when whyEmpty is given.
std::string describeList(const Event& event, std::string_view whyEmpty);

// Whether event is a "devices" or "audiosources" event with nothing in its list.
bool isEmptyList(const Event& event);

// What may be missing when the list of that event is empty, judged from the helper's answer to
// "primescreen" (prime; null when there is none): the listings answer an empty list both when
// the audio server has nothing to offer and when it cannot be asked, and priming tells the two
// apart. "" when nothing can be said.
std::string whyEmpty(const Event& list, const Event* prime);

// Text safe to print on a terminal: control characters (C0, DEL, C1) become escapes, so a
// device name cannot move the cursor or break the line.
std::string printable(std::string_view text);

}  // namespace tavlo::record
