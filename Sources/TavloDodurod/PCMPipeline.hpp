#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FrameWriter.hpp"
#include "platform/AudioFormat.hpp"

namespace tavlo {

// The detail of the event for audio a source lost: "<source>: <N> ms of audio lost".
std::string lostAudio(const std::string& source, double seconds);

// Converts PCM buffers of any format to 16 kHz mono s16 and writes each result as one frame of
// its channel. Thread-safe: one conversion at a time, under the pipeline's own lock.
class PCMPipeline {
  public:
    static constexpr double kTargetSampleRate = 16000.0;
    static platform::AudioFormat targetFormat();

    PCMPipeline(FrameWriter::Channel channel, FrameWriter& writer);

    // Converts one buffer and writes the frame; problems become "audio convert: " events or are
    // dropped. Called on a source's delivery thread.
    void process(const platform::PCMBuffer& buffer);
    // Forgets the converter and opens the channel, so the next buffer starts a fresh conversion
    // and is written.
    void reset();
    // Closes the channel: a process() waiting on a slow host returns at once, and later ones
    // write nothing, until reset(). Never waits.
    void close();
    // A source that stopped by itself: closes the channel and reports "<source> stream stopped:
    // <reason>", once until reset(), however often the platform tells it. Never waits.
    void stopped(const std::string& source, const std::string& reason);

    // Output frames to allow for a buffer of `frames` at `sampleRate`: every frame the
    // conversion can yield plus some slack; none when the rate is unusable or the count would
    // not fit 32 bits.
    static std::optional<std::uint32_t> outputCapacity(std::uint32_t frames, double sampleRate);

  private:
    const platform::AudioFormat targetFormat_;
    const FrameWriter::Channel channel_;
    FrameWriter& writer_;
    std::mutex lock_;
    std::unique_ptr<platform::FormatConverter> converter_;
    std::optional<platform::AudioFormat> sourceFormat_;
    // Reused while the capacity stays the same, so a steady stream allocates none per buffer.
    std::unique_ptr<platform::PCMBuffer> output_;
    // Not under lock_, which a write stalled on a slow host holds.
    std::atomic<bool> stopped_{false};
};

}  // namespace tavlo
