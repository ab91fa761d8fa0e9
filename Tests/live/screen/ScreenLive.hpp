#pragma once

// Helpers for live tests of the recording backend, each against a PrivateServer: recordings
// driven synchronously with deadlines, and signal analysis.

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "live/OwnClient.hpp"
#include "live/PrivateServer.hpp"
#include "platform/AudioCapture.hpp"
#include "platform/ScreenCapture.hpp"
#include "support/Tones.hpp"

namespace tavlo::test::live {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The shareable content, waited for.
platform::ShareableContentResult content(bool onScreenWindowsOnly = false);
std::optional<platform::Display> displayNamed(const platform::ShareableContent& content,
                                              const std::string& name);

// Collects what a recording tells: channel 0 of every block, when each arrived and when it says
// it was heard, every loss, move and end, in order. Counts calls that come after the stop
// returned. A test may make one block's call linger, as a host that stops reading would.
class Recorder : public platform::CaptureListener {
  public:
    void captured(const platform::PCMBuffer& block) override;
    void lost(double seconds) override;
    void moved(Move how) override;
    void stopped(const platform::Error& error) override;

    void markStopped();
    bool waitFor(const std::function<bool(const Recorder&)>& condition,
                 std::chrono::milliseconds timeout = 10s) const;
    // The first block once frames() reaches atFrames lingers for linger before it is kept.
    void stallAt(std::size_t atFrames, std::chrono::milliseconds linger);

    // Only while the lock is held, i.e. inside waitFor, or after the recording stopped.
    struct Arrival {
        Clock::time_point when;
        std::size_t framesBefore;  // frames delivered before this block
        std::size_t frames;
        double heard;  // its capture time
        double rate;
    };
    struct Told {
        enum class Kind { lost, moved } kind;
        std::size_t framesBefore;
        double seconds = 0;
        Move how = Move::followed;
    };
    std::vector<float> samples;  // channel 0
    std::vector<Arrival> arrivals;
    std::vector<Told> told;  // losses and moves, where they came
    std::vector<platform::Error> errors;
    std::optional<platform::AudioFormat> format;
    int badBuffers = 0;
    int lateCallbacks = 0;
    int afterEnd = 0;  // calls after stopped()
    std::optional<Clock::time_point> stallEnded;

    std::size_t frames() const { return samples.size(); }
    std::vector<double> losses() const;
    template <typename Fn>
    auto locked(Fn&& fn) const {
        std::lock_guard guard(mutex_);
        return fn(*this);
    }

  private:
    void called();
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopped_ = false;
    std::optional<std::size_t> stallAt_;
    std::chrono::milliseconds linger_{0};
};

// The recording reported its end once, with libpulse's reason, and nothing came after it.
void expectEndedOnce(const Recorder& recorder);

// A recording with a recorder as its listener.
class Capture {
  public:
    explicit Capture(const platform::CaptureRequest& request);
    ~Capture();
    // Starts and waits for the completion.
    std::optional<platform::Error> start();
    void stop();

    Recorder& recorder() { return *recorder_; }

  private:
    std::shared_ptr<Recorder> recorder_;
    std::unique_ptr<platform::AudioCapture> capture_;
    bool stopped_ = false;
};

double peakOf(const std::vector<float>& samples, std::size_t from = 0,
              std::size_t count = SIZE_MAX);
// The longest run of samples quieter than -80 dBFS: a gap in what should be a steady tone.
std::size_t longestGap(const std::vector<float>& samples, std::size_t from = 0,
                       std::size_t count = SIZE_MAX);
// Every block is short (tens of milliseconds, never a fixed 4096-frame tap), and each is dated
// where the one before it ended, but for a loss or a move told before it.
void expectShortConsecutiveBlocks(const Recorder& recorder, double tolerance = 0.03);
// Frames per second of wall time between the first and the last buffer of the recorder.
double deliveredRate(const Recorder& recorder);

}  // namespace tavlo::test::live
