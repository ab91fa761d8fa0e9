#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/Error.hpp"
#include "platform/ScreenCapture.hpp"

// Server queries that always end: each reports its items, then its end exactly once, also when
// the connection dies before the answer. Everything here runs with the loop lock held; an item is
// valid only during the call that hands it over.
namespace tavlo::platform::pulse {

inline constexpr const char* kErrorDomain = "pulse";

// A failure with libpulse's text for code.
Error pulseError(int code);
// The context's last failure; a context that reports none counts as disconnected.
Error contextError(pa_context* context);

template <typename Info>
using Each = std::function<void(const Info&)>;
// Called once: no error when the server answered the whole query.
using End = std::function<void(std::optional<Error>)>;

void serverInfo(pa_context* context, Each<pa_server_info> each, End end);
void sinks(pa_context* context, Each<pa_sink_info> each, End end);
void sinkByIndex(pa_context* context, std::uint32_t index, Each<pa_sink_info> each, End end);
// name may also be "@DEFAULT_SINK@", the server's default.
void sinkByName(pa_context* context, const char* name, Each<pa_sink_info> each, End end);
void clients(pa_context* context, Each<pa_client_info> each, End end);
void clientByIndex(pa_context* context, std::uint32_t index, Each<pa_client_info> each, End end);
void sinkInputs(pa_context* context, Each<pa_sink_input_info> each, End end);
void sources(pa_context* context, Each<pa_source_info> each, End end);
void sourceByIndex(pa_context* context, std::uint32_t index, Each<pa_source_info> each, End end);
// name may also be "@DEFAULT_SOURCE@", the server's default.
void sourceByName(pa_context* context, const char* name, Each<pa_source_info> each, End end);
void sinkInputByIndex(pa_context* context, std::uint32_t index, Each<pa_sink_input_info> each,
                      End end);

// The application a client (or a stream, from its own properties) belongs to: process ID from
// application.process.id; identifier from application.id, else application.process.binary,
// else application.name; name from application.name.
RunningApplication applicationOf(const pa_proplist* properties);

}  // namespace tavlo::platform::pulse
