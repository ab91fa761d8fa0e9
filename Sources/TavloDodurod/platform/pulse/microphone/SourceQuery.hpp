#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/Error.hpp"

namespace tavlo::platform::pulse {

// What the server says about one input source.
struct SourceFacts {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    pa_sample_spec spec{};
    pa_channel_map channelMap{};
};

// Called once with the source, or with none and the failure that says why.
using SourceAnswer = std::function<void(std::optional<SourceFacts> source, Error failure)>;

// Asks for the source of that name, or for the server's default source. A monitor of an output
// is no input: it is answered as missing, so that output audio is never taken for a microphone.
// Call with the loop lock held; answer runs on the loop thread.
void querySource(pa_context* context, const std::optional<std::string>& name, SourceAnswer answer);

// The names of the sources of the last device listing, by index: indexes are reused (PipeWire
// reuses them at once), so a device chosen by index is opened by the name it had when listed.
void rememberSourceNames(std::map<std::uint32_t, std::string> names);
std::optional<std::string> sourceNameOf(std::uint32_t index);

}  // namespace tavlo::platform::pulse
