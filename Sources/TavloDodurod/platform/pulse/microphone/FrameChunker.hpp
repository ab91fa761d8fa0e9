#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/AudioFormat.hpp"

namespace tavlo::platform::pulse {

// Cuts a stream of interleaved frames, arriving in pieces of any size, into buffers of exactly
// framesPerBuffer frames in the given format (de-interleaved when it is planar). What does not
// fill a buffer yet waits for the next piece. Used by one thread at a time.
class FrameChunker {
  public:
    // Receives each full buffer; the buffer is reused once emit returns.
    using Emit = std::function<void(const PCMBuffer&)>;

    FrameChunker(const AudioFormat& format, std::uint32_t framesPerBuffer);

    // heard: when the piece's first frame was heard (seconds of the monotonic clock); each buffer
    // carries the moment of its own first frame.
    void append(const std::byte* data, std::size_t bytes, const Emit& emit,
                std::optional<double> heard = std::nullopt);

    std::size_t bufferBytes() const { return bufferBytes_; }
    // Bytes that wait for the rest of their buffer.
    std::size_t filledBytes() const { return filled_; }

  private:
    void emitFull(const Emit& emit);

    PCMBuffer buffer_;
    std::size_t sampleBytes_;
    std::size_t frameBytes_;
    std::size_t bufferBytes_;
    std::vector<std::byte> staging_;  // interleaved frames of a planar buffer
    std::byte* fill_;                 // where the interleaved frames gather
    std::size_t filled_ = 0;
    std::optional<double> bufferHeard_;  // when the buffer being filled began
};

}  // namespace tavlo::platform::pulse
