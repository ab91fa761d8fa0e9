#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/AudioEngine.hpp"

namespace tavlo::platform::pulse {

class InputStream;

// The audio engine on libpulse: its input is one source (the server's default unless one was
// selected), recorded through an InputStream while started. Not for use on the loop thread or
// from inside the tap.
class PulseAudioEngine final : public AudioEngine {
  public:
    PulseAudioEngine();
    ~PulseAudioEngine() override;

    bool selectInputDevice(std::uint32_t deviceID) override;
    void inputFormat(Completion<AudioFormat> done) override;
    void installTap(std::uint32_t bufferFrames, const AudioFormat& format, Tap tap) override;
    void removeTap() override;
    void setLossHandler(LossHandler handler) override { lossHandler_ = std::move(handler); }
    void setInputHandler(InputHandler handler) override { inputHandler_ = std::move(handler); }
    void prepare() override;
    void start(Completion<std::optional<Error>> done) override;
    void stop() override;

  private:
    std::optional<std::string> source_;  // the selected source's name
    std::uint32_t tapFrames_ = 0;
    AudioFormat tapFormat_;
    Tap tap_;
    LossHandler lossHandler_;
    InputHandler inputHandler_;
    std::shared_ptr<InputStream> stream_;
};

}  // namespace tavlo::platform::pulse
