#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ClockLock.hpp"
#include "EchoCanceller.hpp"
#include "FrameWriter.hpp"
#include "platform/AudioFormat.hpp"

namespace tavlo {

// The detail of the event for audio a source lost: "<source>: <N> ms of audio lost".
std::string lostAudio(const std::string& source, double seconds);

// Converts PCM buffers of any format to 16 kHz mono s16 and writes each result as one frame of
// its channel. Buffers that say when they were heard are locked to the monotonic clock (see
// ClockLock): a fixed conversion to 16 kHz float, then a variable-rate stage at 16 kHz mono,
// cheap beside the first. Thread-safe: one conversion at a time, under the pipeline's own lock.
class PCMPipeline {
  public:
    static constexpr double kTargetSampleRate = 16000.0;
    static platform::AudioFormat targetFormat();

    PCMPipeline(FrameWriter::Channel channel, FrameWriter& writer);

    // Converts one buffer and writes the frame; problems become "audio convert: " events or are
    // dropped. Called on a source's delivery thread, and may wait there on a slow host.
    void process(const platform::PCMBuffer& buffer);
    // The same on a thread that must not wait: false, with nothing done, unless the frame writer
    // takes the channel's frames at once and no other conversion is under way.
    bool offer(const platform::PCMBuffer& buffer);
    // Forgets the converter and opens the channel, so the next buffer starts a fresh conversion
    // and is written. The time line runs on: the next buffer lands where its time says.
    void reset();
    // Starts the channel's time line at origin (seconds of the monotonic clock): frame n of the
    // channel is the moment origin + n / 16000. Absent: the first timed buffer's moment.
    void setOrigin(std::optional<double> origin);
    // Drops every buffer until setOrigin() names the moment the time line starts from: what
    // comes before was heard before it.
    void awaitOrigin();
    // The source lost this much audio right before its next buffer: silence of that length
    // takes its place on the time line.
    void lost(double seconds);
    // The source moved to another device: its clock is learnt afresh, the time line runs on.
    void moved();
    // Ends the channel's time line at moment (seconds of the monotonic clock): what was heard
    // before it still goes out as it arrives, nothing after it does. Before an origin, or on a
    // channel without clocked audio, it ends at once.
    void endAt(double moment);
    // The channel reached its end, or has none to reach.
    bool ended() const { return ended_; }
    // Ends the channel now: what the time line lacks up to its end goes out as silence, so that
    // a run's channels end at one moment. Gives up by `by` rather than wait on a slow host.
    void finishBy(std::chrono::steady_clock::time_point by);
    // Closes the channel: a process() waiting on a slow host returns at once, and later ones
    // write nothing, until reset(). Never waits.
    void close();
    // A source that stopped by itself: closes the channel and reports "<source> stream stopped:
    // <reason>", once until reset(), however often the platform tells it. Never waits.
    void stopped(const std::string& source, const std::string& reason);

    // What the pipeline is to echo removal: the channel it cleans, or the reference it feeds,
    // writing the channel as well or not at all. Set while the origin is awaited.
    enum class EchoRole { none, microphone, reference, referenceOnly };
    void setEcho(std::shared_ptr<EchoCanceller> echo, EchoRole role);

    // Output frames to allow for a buffer of `frames` at `sampleRate`: every frame the
    // conversion can yield plus some slack; none when the rate is unusable or the count would
    // not fit 32 bits.
    static std::optional<std::uint32_t> outputCapacity(std::uint32_t frames, double sampleRate);

  private:
    void processHeld(const platform::PCMBuffer& buffer);  // lock_ held
    void processLocked(const platform::PCMBuffer& buffer);
    bool ensureConverter(const platform::AudioFormat& format, const platform::AudioFormat& to);
    bool ensureOutput(std::unique_ptr<platform::PCMBuffer>& output,
                      const platform::AudioFormat& format, std::uint32_t capacity);
    // Converts buffer into output_; false (reported or dropped) when nothing came of it.
    bool convert(const platform::PCMBuffer& buffer);
    // Runs input through the variable-rate stage at ratio and writes what comes out.
    void steer(const platform::PCMBuffer& input, double ratio);
    void steerSilence(const platform::AudioFormat& format, std::uint64_t frames, double ratio);
    void flush(FrameWriter::Deadline by = std::nullopt);
    // Puts the end asked for by endAt() on the time line.
    void takeEnd();
    void keepForOrigin(const platform::PCMBuffer& buffer);
    // Writes samples as frames of at most kMaxFrameSamples each.
    void write(std::span<const std::int16_t> samples, FrameWriter::Deadline by = std::nullopt);
    // The same, past the echo stage.
    void send(std::span<const std::int16_t> samples, FrameWriter::Deadline by = std::nullopt);

    const platform::AudioFormat targetFormat_;
    const FrameWriter::Channel channel_;
    FrameWriter& writer_;
    std::mutex lock_;
    FrameWriter::Wait wait_ = FrameWriter::Wait::untilWritten;  // for the conversion under lock_
    std::unique_ptr<platform::FormatConverter> converter_;
    std::optional<platform::AudioFormat> sourceFormat_;
    platform::AudioFormat convertsTo_;
    // Reused while the capacity stays the same, so a steady stream allocates none per buffer.
    std::unique_ptr<platform::PCMBuffer> output_;
    // Not under lock_, which a write stalled on a slow host holds.
    std::atomic<bool> stopped_{false};

    // The clocked path.
    ClockLock clock_{kTargetSampleRate};
    std::unique_ptr<platform::VariableResampler> steer_;
    std::vector<std::int16_t> steered_;
    std::size_t steeredFrames_ = 0;  // waiting in steered_ to go out as one frame
    // The most a frame carries: one second. Longer silence goes out in several frames.
    static constexpr auto kMaxFrameSamples = static_cast<std::size_t>(kTargetSampleRate);
    std::unique_ptr<platform::PCMBuffer> late_;  // the part of a buffer inside the time line
    std::unique_ptr<platform::PCMBuffer> silence_;
    double written_ = 0;   // frames written on this time line
    double ratio_ = 1;     // the variable-rate stage's last ratio
    bool locked_ = false;  // timed buffers came since the origin
    bool awaitingOrigin_ = false;
    static constexpr double kNoEnd = std::numeric_limits<double>::quiet_NaN();
    std::atomic<double> endMoment_{kNoEnd};  // asked for, not yet taken up
    std::optional<double> end_;              // output frames the time line ends at
    std::atomic<bool> ended_{false};
    std::shared_ptr<EchoCanceller> echo_;
    EchoRole echoRole_ = EchoRole::none;
    std::vector<std::int16_t> cleaned_;  // the microphone's samples back from echo_
    // The newest buffer that came while the origin was awaited.
    std::unique_ptr<platform::PCMBuffer> beforeOrigin_;
};

}  // namespace tavlo
