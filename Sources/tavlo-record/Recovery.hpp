#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::record {

// What a recording does when one of the helper's streams stops by itself (the audio server
// restarted, the device went away): "stop", then "start" with the same arguments, again every
// 2 s while the start fails; and silence in each file for the time its channel was missing, so
// that each file's sample n stays the moment n / 16000 s after the recording's start.
//
// It only decides: the caller passes in what the helper said and the time, sends what it is told
// to send, writes the silence and prints the messages. So every interleaving can be driven step
// by step without a helper or a clock.
class Recovery {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    enum Channel { mic = 0, system = 1 };
    // idle: before the recording's first "capturing"; running: a run is active; stopping:
    // "stop" sent, "stopped" not yet seen; starting: "start" sent, no answer yet; waiting: no run,
    // the next "start" is due at nextTick().
    enum class Phase { idle, running, stopping, starting, waiting };
    enum class Send { nothing, stop, start };

    // Never two starts closer than this: a server that is away, or a stream that stops again at
    // once, is not hammered.
    static constexpr std::chrono::seconds retryPeriod{2};
    // A restart that brings back fewer channels than before is tried this many more times, then
    // the recording goes on with what it has: every try interrupts the channel that runs.
    static constexpr int partialRetries = 3;
    static constexpr std::uint32_t sampleRate = 16000;

    explicit Recovery(bool enabled) : enabled_(enabled) {}

    // The channel that a "... stream stopped: ..." detail reports lost, if it is such a detail.
    static std::optional<Channel> stoppedChannel(std::string_view detail);

    // Each of these is what the helper just said; the answer is what to send it now.
    Send begin(TimePoint now, bool mic, bool system);  // the recording's first "capturing"
    Send capturing(TimePoint now, bool mic, bool system);
    Send streamStopped(TimePoint now, Channel channel);
    Send stopped(TimePoint now);
    Send startFailed(TimePoint now);  // "fatal"
    // Time passed; call it at nextTick() at the latest.
    Send tick(TimePoint now);
    std::optional<TimePoint> nextTick() const;

    // A frame of `samples` samples of channel arrived: the samples of silence that go before it.
    std::uint64_t frame(TimePoint now, Channel channel, std::uint64_t samples);
    // The recording ends: the silence that a channel still missing owes up to now.
    std::uint64_t finish(TimePoint now, Channel channel);

    Phase phase() const { return phase_; }
    TimePoint phaseSince() const { return phaseSince_; }
    // Samples of silence that stood in for channel's gaps so far.
    std::uint64_t silence(Channel channel) const { return tracks_[channel].silence; }
    // Lines for the user about what happened, oldest first; each call takes them.
    std::vector<std::string> takeMessages();

  private:
    struct Track {
        bool wanted = false;  // it captured at some point of the recording
        bool gap = false;     // missing since its last frame; the next new frame owes silence
        std::uint64_t written = 0;  // samples in its file, silence included
        std::uint64_t silence = 0;
    };

    void enter(Phase phase, TimePoint now);
    Send lose(TimePoint now, bool mic, bool system);
    Send tryStart(TimePoint now);
    // The silence that fills t's file up to the moment until.
    std::uint64_t owed(Track& t, TimePoint until);
    void say(std::string text);
    static std::uint64_t samplesIn(Clock::duration d);

    bool enabled_;
    Phase phase_ = Phase::idle;
    TimePoint phaseSince_{};
    Track tracks_[2];
    bool pendingLoss_[2] = {false, false};  // lost while a start was under way
    TimePoint lastStart_{};
    TimePoint recordingStart_{};  // where both files begin
    // When the run that answered last began, which is when its channels' first sample was
    // heard; unknown from a start until its answer.
    std::optional<TimePoint> runStart_;
    TimePoint lostAt_{};
    bool episode_ = false;  // from a loss until the capture is back, or given up on
    int attempts_ = 0;      // starts sent since the loss
    int partialTries_ = 0;
    std::optional<TimePoint> dueAt_;  // running: "stop" to try again; waiting: "start"
    std::vector<std::string> messages_;
};

}  // namespace tavlo::record
