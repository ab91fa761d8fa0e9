#pragma once

// Helpers for live tests of the screen-capture backend, each against a PrivateServer: capture
// streams driven synchronously with deadlines, and signal analysis.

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

#include "SerialQueue.hpp"
#include "live/PrivateServer.hpp"
#include "platform/ScreenCapture.hpp"

namespace tavlo::test::live {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client inside this process, playing on streams of its own; only a client can cork its own
// stream.
class OwnClient {
  public:
    explicit OwnClient(const std::string& applicationID);
    ~OwnClient();
    OwnClient(const OwnClient&) = delete;
    OwnClient& operator=(const OwnClient&) = delete;

    bool connected();
    // A playback stream on the default sink playing a sine of hz (0: silence); its server index.
    std::uint32_t addStream(bool corked, double hz = 0);
    void cork(std::size_t which, bool corked);

  private:
    struct Player;
    pa_threaded_mainloop* loop_;
    pa_context* context_;
    std::vector<std::unique_ptr<Player>> players_;
};

// The shareable content, waited for.
platform::ShareableContentResult content(bool onScreenWindowsOnly = false);
std::optional<platform::Display> displayNamed(const platform::ShareableContent& content,
                                              const std::string& name);

// Collects what a capture stream delivers: channel 0 of every buffer, when each arrived, and
// every stop report. Counts deliveries that arrive after the stop completed.
class Recorder : public platform::StreamOutput {
  public:
    void didOutputSampleBuffer(const platform::SampleBuffer& buffer,
                               platform::StreamOutputType type) override;
    void didStopWithError(const platform::Error& error) override;

    void markStopped();
    bool waitFor(const std::function<bool(const Recorder&)>& condition,
                 std::chrono::milliseconds timeout = 10s) const;

    // Only while the lock is held, i.e. inside waitFor, or after the stream stopped.
    struct Arrival {
        Clock::time_point when;
        std::size_t framesBefore;  // frames delivered before this buffer
        std::size_t frames;
    };
    std::vector<float> samples;  // channel 0
    std::vector<Arrival> arrivals;
    std::vector<platform::Error> errors;
    std::optional<platform::AudioFormat> format;
    int badBuffers = 0;
    int lateCallbacks = 0;

    std::size_t frames() const { return samples.size(); }
    template <typename Fn>
    auto locked(Fn&& fn) const {
        std::lock_guard guard(mutex_);
        return fn(*this);
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopped_ = false;
};

// The stream reported its end once, with libpulse's reason, and nothing came after the stop.
void expectEndedOnce(const Recorder& recorder);

// A capture stream with a recorder as output and delegate, on its own serial queue.
class Capture {
  public:
    explicit Capture(const platform::ContentFilter& filter, int sampleRate = 48000,
                     int channels = 2);
    ~Capture();
    // Starts and waits for the completion.
    std::optional<platform::Error> start();
    // Stops and waits for the completion.
    void stop();

    Recorder& recorder() { return *recorder_; }
    platform::CaptureStream& stream() { return *stream_; }
    int sampleRate() const { return sampleRate_; }

  private:
    int sampleRate_;
    std::shared_ptr<Recorder> recorder_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<platform::CaptureStream> stream_;
    bool stopped_ = false;
};

// Amplitude of the hz component of samples (a sine of amplitude a gives about a).
double toneAmplitude(const std::vector<float>& samples, double sampleRate, double hz,
                     std::size_t from = 0, std::size_t count = SIZE_MAX);
// Frequency from rising zero crossings; 0 for silence.
double frequencyOf(const std::vector<float>& samples, double sampleRate, std::size_t from = 0,
                   std::size_t count = SIZE_MAX);
double peakOf(const std::vector<float>& samples, std::size_t from = 0,
              std::size_t count = SIZE_MAX);
// The longest run of samples quieter than -80 dBFS: a gap in what should be a steady tone.
std::size_t longestGap(const std::vector<float>& samples, std::size_t from = 0,
                       std::size_t count = SIZE_MAX);
// Frames per second of wall time between the first and the last buffer of the recorder.
double deliveredRate(const Recorder& recorder);

}  // namespace tavlo::test::live
