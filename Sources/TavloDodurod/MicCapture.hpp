#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "PCMPipeline.hpp"
#include "platform/AudioEngine.hpp"

namespace tavlo {

// Captures the chosen or default input device into the microphone pipeline. Main executor only.
class MicCapture {
  public:
    explicit MicCapture(FrameWriter& writer = FrameWriter::shared());

    // True when the microphone is captured afterwards (also when it already was).
    asio::awaitable<bool> start(std::optional<std::string> deviceUID);
    void stop();
    // The moment (seconds of the monotonic clock) the channel's time line starts from.
    void setOrigin(std::optional<double> origin) { pipeline_->setOrigin(origin); }

    bool running() const { return running_; }

  private:
    // The failure text, or absent on success; a failure with a chosen device carries none.
    asio::awaitable<std::optional<std::string>> startEngine(std::optional<std::uint32_t> device);
    asio::awaitable<bool> authorized();

    std::unique_ptr<platform::AudioEngine> engine_;
    std::shared_ptr<PCMPipeline> pipeline_;
    // The device the engine is asked for, named as the host named it; absent for the default.
    std::optional<std::string> chosen_;
    bool running_ = false;
};

}  // namespace tavlo
