#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.hpp"
#include "platform/pulse/connection/RecordStream.hpp"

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
    // When the first frame that produce hands out next was heard (seconds of the monotonic
    // clock); absent when the source cannot tell.
    virtual std::optional<double> nextHeard() const { return std::nullopt; }
    // Seconds of audio that collect found lost since the last call (the backlog was full) and
    // put silence in place of.
    virtual double takeLostSeconds() { return 0; }
    // Lets go of the server; no listener call follows.
    virtual void stop() = 0;
};

// A recording of a sink's monitor (of one playback stream's audio alone, when monitorStream is
// given), handed over in fragments of 10 ms for low latency. device must outlive the open.
RecordStream::Settings monitorRecording(const char* name, const pa_sample_spec& spec,
                                        const std::string& device,
                                        std::optional<std::uint32_t> monitorStream);

}  // namespace tavlo::platform::pulse
