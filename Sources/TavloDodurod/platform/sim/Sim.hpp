#pragma once

// The simulated platform: scripted devices, content and failures, and completions a test can
// hold and release one by one. Tests configure scenario() before the code under test runs and
// call reset() between cases.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/AudioCapture.hpp"
#include "platform/AudioEngine.hpp"
#include "platform/ScreenCapture.hpp"
#include "platform/SerialQueue.hpp"

namespace tavlo::sim {

using platform::AudioFormat;
using platform::Error;

// Whether an operation completes at once or waits for the test to release it.
enum class Answer { immediately, held };

// How a started recording delivers on its own, in real time, for protocol tests: a sine on every
// channel, stamped with when it was heard, on a device clock of its own.
struct SimSource {
    double toneHz = 0;  // 0: delivers nothing by itself
    double skew = 0;    // the device's clock against the monotonic one: 0.005 runs 0.5 % fast
    double latency = 0.02;       // seconds from heard to delivered
    std::uint32_t blockFrames = 960;
    std::uint32_t lumpBlocks = 1;  // blocks handed over together, as some servers do
    double jitter = 0;             // up to this many seconds of error on each stamp
    // What the platform holds for a reader that falls behind; beyond it audio is lost.
    double backlogSeconds = 8;
};

struct Scenario {
    // Microphone.
    platform::MicAuthorization micStatus = platform::MicAuthorization::authorized;
    bool micRequestGrants = true;
    Answer micRequest = Answer::immediately;
    platform::HardwareSnapshot hardware;
    Answer devicesAnswer = Answer::immediately;
    // The default input's format, and per chosen device (by its id in hardware).
    AudioFormat defaultInputFormat{platform::SampleType::float32, 48000, 1, false};
    std::map<std::uint32_t, AudioFormat> deviceFormats;
    // Start errors of an input recording: of a chosen device (by id), of the default input.
    std::map<std::uint32_t, Error> deviceStartErrors;
    std::optional<Error> defaultStartError;
    Answer micStart = Answer::immediately;
    // A started input recording then tells, once each and in this order: its chosen device went
    // away and it records the default instead; its input is gone with this reason.
    bool micFallsBackAfterStart = false;
    std::optional<std::string> micLostAfterStart;

    // Screen capture.
    bool screenPreflight = true;
    bool screenRequestGrants = true;
    platform::ShareableContentResult content{
        platform::ShareableContent{{platform::Display{1, "Display 1"}}, {}, {}}, std::nullopt};
    Answer contentAnswer = Answer::immediately;
    // The start error of an output or application recording, by its request; none: it starts.
    std::function<std::optional<Error>(const platform::CaptureRequest&)> streamStartError;
    Answer streamStart = Answer::immediately;
    AudioFormat outputFormat{platform::SampleType::float32, 48000, 2, true};
    // A started output or application recording then ends by itself with this error, once.
    std::optional<Error> streamFailsAfterStart;

    // Conversion.
    bool refuseConverter = false;
    // When set, every conversion fails with this error (an absent error inside means none given).
    std::optional<std::optional<Error>> conversionFailure;
    // Every conversion throws, as an unforeseen fault on a delivery thread would.
    bool conversionThrows = false;
    // A content request throws on the caller's thread.
    bool contentThrows = false;

    // Protocol scenarios: how started recordings deliver by themselves.
    SimSource mic;
    SimSource system;
};

Scenario& scenario();

// A fresh scenario; forgets streams, engines, counters and held completions.
void reset();

struct Counters {
    int micRequests = 0;
    int screenPreflights = 0;
    int screenRequests = 0;
    int contentRequests = 0;
    int capturesMade = 0;
    int converterBuilds = 0;
};
Counters counters();

// Held completions, oldest first.
std::vector<std::string> heldNames();
// Releases the oldest held completion (or the oldest whose name is `name`); false if none.
bool releaseNext(const std::string& name = {});

class SimCapture;

// Recordings that were made, in order; kept alive by the sim until reset().
std::vector<std::shared_ptr<SimCapture>> captures();
// Those of one kind.
std::vector<std::shared_ptr<SimCapture>> captures(platform::CaptureRequest::Kind kind);

class SimCapture : public platform::AudioCapture, public std::enable_shared_from_this<SimCapture> {
  public:
    enum class State { created, starting, running, stopped, failed, ended };

    SimCapture(platform::CaptureRequest request, std::shared_ptr<platform::CaptureListener> listener);
    ~SimCapture() override;

    void start(platform::Completion<std::optional<Error>> done) override;
    void stop() override;

    // Each of these runs on the recording's delivery thread, as the platform would, while the
    // recording runs (and is dropped otherwise); each waits until it was handled.
    // A block heard at `heard` (seconds of the monotonic clock), or now when absent.
    void deliver(const platform::PCMBuffer& block, std::optional<double> heard = std::nullopt);
    void lose(double seconds);
    void move(platform::CaptureListener::Move how);
    // The recording ends by itself; nothing is delivered after it.
    void end(const Error& error);

    const platform::CaptureRequest& request() const { return request_; }
    AudioFormat format() const;
    State state() const;
    bool running() const { return state() == State::running; }

  private:
    void feed(const SimSource& source);
    // Runs task on the delivery thread unless the recording no longer runs; waits for it.
    void onDelivery(std::function<void(platform::CaptureListener&)> task);

    const platform::CaptureRequest request_;
    const std::shared_ptr<platform::CaptureListener> listener_;
    mutable std::mutex mutex_;
    State state_ = State::created;
    AudioFormat format_;
    platform::Completion<std::optional<Error>> startDone_;
    std::shared_ptr<SerialQueue> delivery_;
    std::shared_ptr<void> feeder_;
};

// A buffer of a sine wave of the given frequency and amplitude on every channel.
platform::PCMBuffer makeSine(const AudioFormat& format, std::uint32_t frames, double hz,
                             double amplitude = 0.5, std::uint64_t startFrame = 0);

}  // namespace tavlo::sim
