#pragma once

#include <pulse/pulseaudio.h>

#include <functional>

namespace tavlo::platform::pulse {

// Calls finished exactly once: with true when op has delivered all its results, with false when
// it was cancelled because the context went away (libpulse then never calls its result callback).
// Takes over the caller's reference; a null op finishes at once with false. Call with the loop
// lock held; finished runs on the loop thread, or in this call for a null op.
void whenFinished(pa_operation* op, std::function<void(bool completed)> finished);

}  // namespace tavlo::platform::pulse
