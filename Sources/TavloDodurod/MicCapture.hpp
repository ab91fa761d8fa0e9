#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "PCMPipeline.hpp"
#include "platform/AudioCapture.hpp"

namespace tavlo {

// Captures the chosen or default input device into the microphone pipeline. Main executor only.
class MicCapture {
  public:
    explicit MicCapture(FrameWriter& writer = FrameWriter::shared());
    ~MicCapture();

    MicCapture(const MicCapture&) = delete;
    MicCapture& operator=(const MicCapture&) = delete;

    // True when the microphone is captured afterwards (also when it already was).
    asio::awaitable<bool> start(std::optional<std::string> deviceUID);
    void stop();
    // The moment (seconds of the monotonic clock) the channel's time line starts from.
    void setOrigin(std::optional<double> origin) { pipeline_->setOrigin(origin); }
    // Audio is dropped until setOrigin() names the moment.
    void awaitOrigin() { pipeline_->awaitOrigin(); }
    // The channel ends at moment once what was heard before it is out, or at finishBy().
    void endAt(double moment) {
        if (running_) pipeline_->endAt(moment);
    }
    bool ended() const { return !running_ || pipeline_->ended(); }
    void finishBy(std::chrono::steady_clock::time_point by) {
        if (running_) pipeline_->finishBy(by);
    }
    // The channel goes through echo removal from the origin on; null: as it comes.
    void setEcho(std::shared_ptr<EchoCanceller> echo) {
        pipeline_->setEcho(std::move(echo), PCMPipeline::EchoRole::microphone);
    }

    bool running() const { return running_; }

  private:
    // Starts recording the device (absent: the default input); the failure, or nothing.
    asio::awaitable<std::optional<platform::Error>> startCapture(
        std::optional<std::string> deviceUID);
    asio::awaitable<bool> authorized();

    std::unique_ptr<platform::AudioCapture> capture_;
    std::shared_ptr<PCMPipeline> pipeline_;
    bool running_ = false;
};

}  // namespace tavlo
