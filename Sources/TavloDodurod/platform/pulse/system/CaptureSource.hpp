#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/Error.hpp"

namespace tavlo::platform::pulse {

// What a capture stream records: interleaved float frames in the stream's sample format. start,
// collect and stop run with the loop lock held, and so do the listener's calls; produce runs on
// the delivery queue right after collect, without the lock.
class CaptureSource {
  public:
    class Listener {
      public:
        virtual ~Listener() = default;
        // Ends the start, once.
        virtual void sourceStarted(std::optional<Error> error) = 0;
        // There is audio to collect.
        virtual void sourceReadable() = 0;
        // A started source broke down by itself; once, and nothing follows.
        virtual void sourceFailed(const Error& error) = 0;
    };

    virtual ~CaptureSource() = default;

    virtual void start(pa_context* context) = 0;
    // Takes what the server has handed over so far.
    virtual void collect() = 0;
    // Appends up to maxFrames frames of what collect took (or what is due) to out.
    virtual void produce(std::vector<float>& out, std::size_t maxFrames) = 0;
    // Lets go of the server; no listener call follows.
    virtual void stop() = 0;
};

// Record-stream settings shared by every source: short fragments for low latency, and room for
// seconds of audio so that a slow consumer backs up into the server, not into the loop.
pa_buffer_attr recordBufferAttributes(const pa_sample_spec& spec);

// Moves everything readable from a record stream to the end of out; holes become silence.
void readAvailable(pa_stream* stream, std::vector<float>& out);

}  // namespace tavlo::platform::pulse
