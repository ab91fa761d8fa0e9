#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "FrameWriter.hpp"
#include "PCMPipeline.hpp"
#include "platform/AudioCapture.hpp"
#include "platform/ScreenCapture.hpp"

namespace tavlo {

// What a capture stream tells, on its delivery thread (a block offered, on the backend's loop):
// each block to the pipeline, a loss and a stream that ends by itself as events. It holds the
// pipeline, never the capture.
class SystemAudioStreamOutput : public platform::CaptureListener {
  public:
    explicit SystemAudioStreamOutput(std::shared_ptr<PCMPipeline> pipeline)
        : pipeline_(std::move(pipeline)) {}

    void captured(const platform::PCMBuffer& block) override;
    bool offered(const platform::PCMBuffer& block) override;
    void lost(double seconds) override;
    void moved(Move how) override;
    void stopped(const platform::Error& error) override;

  private:
    std::shared_ptr<PCMPipeline> pipeline_;
};

// What the speakers play, recorded only as echo removal's reference: its losses, moves and end
// are the reference pipeline's business alone, and the host hears of none of them.
class EchoReferenceOutput : public platform::CaptureListener {
  public:
    explicit EchoReferenceOutput(std::shared_ptr<PCMPipeline> pipeline)
        : pipeline_(std::move(pipeline)) {}

    void captured(const platform::PCMBuffer& block) override;
    bool offered(const platform::PCMBuffer& block) override;
    void lost(double seconds) override { pipeline_->lost(seconds); }
    void moved(Move) override { pipeline_->moved(); }
    void stopped(const platform::Error&) override {}

  private:
    std::shared_ptr<PCMPipeline> pipeline_;
};

// The output of a priming stream: it takes nothing and reports nothing.
class PrimeStreamOutput : public platform::CaptureListener {
  public:
    void captured(const platform::PCMBuffer&) override {}
    bool offered(const platform::PCMBuffer&) override { return true; }
    void lost(double) override {}
    void moved(Move) override {}
    void stopped(const platform::Error&) override {}
};

// Captures the machine's audio output, all of it or one application's, into the system channel;
// and tests the capture path on request ("priming"). Every operation runs on the main executor;
// the fields are touched nowhere else.
class SystemAudioCapture {
  public:
    explicit SystemAudioCapture(FrameWriter& writer = FrameWriter::shared());

    ~SystemAudioCapture();
    SystemAudioCapture(const SystemAudioCapture&) = delete;
    SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

    // Whether a capture stream is stored afterwards. Reports its own failures as events. With
    // echo, what the speakers play feeds it as the reference: the channel itself when it holds
    // all system audio, else a recording of its own (see hasEchoReference()).
    asio::awaitable<bool> start(std::optional<std::string> appBundleID,
                                std::shared_ptr<EchoCanceller> echo = nullptr);
    // Whether the run started with echo feeds it a reference.
    bool hasEchoReference() const { return echoReference_; }
    // Stops and forgets the capture stream, if any. Silent.
    asio::awaitable<void> stop();
    // The moment (seconds of the monotonic clock) the channel's time line starts from.
    void setOrigin(std::optional<double> origin) {
        pipeline_->setOrigin(origin);
        referencePipeline_->setOrigin(origin);
    }
    // Audio is dropped until setOrigin() names the moment.
    void awaitOrigin() {
        pipeline_->awaitOrigin();
        referencePipeline_->awaitOrigin();
    }
    // The channel ends at moment once what was heard before it is out, or at finishBy().
    void endAt(double moment) {
        if (stream_) pipeline_->endAt(moment);
    }
    bool ended() const { return !stream_ || pipeline_->ended(); }
    void finishBy(std::chrono::steady_clock::time_point by) {
        if (stream_) pipeline_->finishBy(by);
    }
    // Starts and stops a priming stream and reports "screenprime". Steps aside for a capture.
    asio::awaitable<void> prime();
    // Stops a priming stream still under way, for the end of the process; its run then never
    // reports.
    asio::awaitable<void> stopPriming();

    // What is held right now, for tests.
    struct Fields {
        bool stream = false;
        bool output = false;
        bool primeStream = false;
        bool priming = false;
        bool starting = false;
    };
    Fields fields() const;

  private:
    // The failure text of a run; empty for success.
    asio::awaitable<std::string> runPrime();
    // Builds, starts and stores one capture stream; the failure, or nothing.
    asio::awaitable<std::optional<platform::Error>> startStream(platform::CaptureRequest request);
    // Records all output into the reference pipeline alone; whether it runs.
    asio::awaitable<bool> startEchoReference(std::shared_ptr<EchoCanceller> echo);
    static std::optional<platform::RunningApplication> resolveApplication(
        const std::string& bundleID, const platform::ShareableContent& content);

    std::shared_ptr<PCMPipeline> pipeline_;
    std::shared_ptr<platform::AudioCapture> stream_;
    std::shared_ptr<SystemAudioStreamOutput> output_;
    std::shared_ptr<platform::AudioCapture> primeStream_;
    // Echo removal's reference while one application is captured.
    std::shared_ptr<PCMPipeline> referencePipeline_;
    std::shared_ptr<platform::AudioCapture> referenceStream_;
    bool echoReference_ = false;
    bool priming_ = false;
    bool starting_ = false;
};

}  // namespace tavlo
