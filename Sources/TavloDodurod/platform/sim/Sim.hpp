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

#include "platform/AudioEngine.hpp"
#include "platform/ScreenCapture.hpp"
#include "platform/SerialQueue.hpp"

namespace tavlo::sim {

using platform::AudioFormat;
using platform::Error;

// Whether an operation completes at once or waits for the test to release it.
enum class Answer { immediately, held };

struct Scenario {
    // Microphone.
    platform::MicAuthorization micStatus = platform::MicAuthorization::authorized;
    bool micRequestGrants = true;
    Answer micRequest = Answer::immediately;
    platform::HardwareSnapshot hardware;
    // The engine's input format before any selection, and per selected device.
    AudioFormat defaultInputFormat{platform::SampleType::float32, 48000, 1, false};
    std::map<std::uint32_t, AudioFormat> deviceFormats;
    std::set<std::uint32_t> unselectableDevices;
    std::map<std::uint32_t, Error> deviceStartErrors;
    std::optional<Error> defaultStartError;
    // A started engine then tells, once each and in this order: its selected device went away
    // and it records the default instead; its input is gone with this reason (nothing follows).
    bool micFallsBackAfterStart = false;
    std::optional<std::string> micLostAfterStart;

    // Screen capture.
    bool screenPreflight = true;
    bool screenRequestGrants = true;
    platform::ShareableContentResult content{
        platform::ShareableContent{{platform::Display{1, "Display 1"}}, {}, {}}, std::nullopt};
    Answer contentAnswer = Answer::immediately;
    std::optional<Error> addOutputError;
    // The start error of a stream, by its filter; none means it starts.
    std::function<std::optional<Error>(const platform::ContentFilter&)> streamStartError;
    Answer streamStart = Answer::immediately;
    Answer streamStop = Answer::immediately;
    std::optional<Error> streamStopError;
    // A started stream then ends by itself with this error, once.
    std::optional<Error> streamFailsAfterStart;

    // Conversion.
    bool refuseConverter = false;
    // When set, every conversion fails with this error (an absent error inside means none given).
    std::optional<std::optional<Error>> conversionFailure;
    // Every conversion throws, as an unforeseen fault on a delivery thread would.
    bool conversionThrows = false;
    // A content request throws on the caller's thread.
    bool contentThrows = false;

    // Protocol scenarios: started engines deliver a sine of this frequency, started capture
    // streams one of systemToneHz, paced in real time. 0 delivers nothing.
    double micToneHz = 0;
    double systemToneHz = 0;
};

Scenario& scenario();

// A fresh scenario; forgets streams, engines, counters and held completions.
void reset();

struct Counters {
    int micRequests = 0;
    int screenPreflights = 0;
    int screenRequests = 0;
    int contentRequests = 0;
    int enginesMade = 0;
    int streamsMade = 0;
    int converterBuilds = 0;
};
Counters counters();

// Held completions, oldest first.
std::vector<std::string> heldNames();
// Releases the oldest held completion (or the oldest whose name is `name`); false if none.
bool releaseNext(const std::string& name = {});

class SimEngine;
class SimStream;

// Engines and streams that were made, in order; kept alive by the sim until reset().
std::vector<std::shared_ptr<SimEngine>> engines();
std::vector<std::shared_ptr<SimStream>> streams();

class SimEngine : public platform::AudioEngine {
  public:
    SimEngine();
    ~SimEngine() override;

    bool selectInputDevice(std::uint32_t deviceID) override;
    void inputFormat(platform::Completion<AudioFormat> done) override;
    void installTap(std::uint32_t bufferFrames, const AudioFormat& format, Tap tap) override;
    void removeTap() override;
    void setInputHandler(InputHandler handler) override;
    void prepare() override;
    void start(platform::Completion<std::optional<Error>> done) override;
    void stop() override;

    // Hands a buffer to the tap on the engine's delivery thread, waiting until it was handled.
    void deliver(const platform::PCMBuffer& buffer);
    // Tells the input handler of change on the delivery thread, as the platform would while the
    // engine runs; waits for that.
    void tell(const InputChange& change);
    // The default input changed while it is recorded: from now on it has this format. Silent, as
    // a real engine that follows the default is.
    void defaultChanged(const AudioFormat& format);
    // The selected device went away and the default is recorded instead; told on the delivery
    // thread, waits for that.
    void deviceGone();
    // No input is left: delivery ends and the handler hears reason; waits for that.
    void loseInput(const std::string& reason);

    std::optional<std::uint32_t> selectedDevice() const;
    bool hasTap() const;
    bool running() const;
    bool stopped() const;
    std::uint32_t tapBufferFrames() const;

  private:
    mutable std::mutex mutex_;
    std::optional<std::uint32_t> selected_;
    Tap tap_;
    InputHandler inputHandler_;
    std::uint32_t tapFrames_ = 0;
    double toneHz_ = 0;
    bool running_ = false;
    bool stopped_ = false;
    std::shared_ptr<SerialQueue> delivery_;
    std::shared_ptr<void> feeder_;
};

class SimStream : public platform::CaptureStream, public std::enable_shared_from_this<SimStream> {
  public:
    enum class State { created, starting, running, stopping, stopped, failed };

    SimStream(platform::ContentFilter filter, platform::StreamConfiguration configuration,
              std::shared_ptr<platform::StreamOutput> delegate);
    ~SimStream() override;

    std::optional<Error> addStreamOutput(std::shared_ptr<platform::StreamOutput> output,
                                         platform::StreamOutputType type,
                                         std::shared_ptr<SerialQueue> queue) override;
    void startCapture(platform::Completion<std::optional<Error>> done) override;
    void stopCapture(platform::Completion<std::optional<Error>> done) override;

    // Hands a sample buffer to the registered output on its queue and waits until it was handled.
    void deliver(const platform::SampleBuffer& buffer, platform::StreamOutputType type);
    // The stream ends by itself: the delegate hears of it on another thread; waits for that.
    void failWith(const Error& error);

    const platform::ContentFilter& filter() const { return filter_; }
    const platform::StreamConfiguration& configuration() const { return configuration_; }
    State state() const;
    bool hasOutput() const;
    const std::shared_ptr<platform::StreamOutput>& delegate() const { return delegate_; }

  private:
    void startFeeding(double hz);

    platform::ContentFilter filter_;
    platform::StreamConfiguration configuration_;
    std::shared_ptr<platform::StreamOutput> delegate_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::StreamOutput> output_;
    platform::StreamOutputType outputType_ = platform::StreamOutputType::audio;
    std::shared_ptr<SerialQueue> queue_;
    State state_ = State::created;
    std::shared_ptr<void> feeder_;
};

// A scripted sample buffer.
class SimSampleBuffer : public platform::SampleBuffer {
  public:
    // A valid buffer carrying a copy of pcm's frames in pcm's format.
    explicit SimSampleBuffer(const platform::PCMBuffer& pcm);
    SimSampleBuffer() = default;

    bool valid = true;
    std::int64_t samples = 0;
    std::optional<AudioFormat> format;
    bool copyFails = false;

    bool isValid() const override { return valid; }
    std::int64_t numSamples() const override { return samples; }
    std::optional<AudioFormat> audioFormat() const override { return format; }
    bool copyPCMData(platform::PCMBuffer& into) const override;

  private:
    std::shared_ptr<platform::PCMBuffer> pcm_;
};

// A buffer of a sine wave of the given frequency and amplitude on every channel.
platform::PCMBuffer makeSine(const AudioFormat& format, std::uint32_t frames, double hz,
                             double amplitude = 0.5, std::uint64_t startFrame = 0);

}  // namespace tavlo::sim
