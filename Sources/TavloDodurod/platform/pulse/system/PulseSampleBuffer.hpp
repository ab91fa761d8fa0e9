#pragma once

#include <vector>

#include "platform/ScreenCapture.hpp"

namespace tavlo::platform::pulse {

// A block of interleaved 32-bit float audio copied out of a record stream, described by the
// stream's sample format.
class PulseSampleBuffer : public SampleBuffer {
  public:
    PulseSampleBuffer(const AudioFormat& format, std::vector<float> samples,
                      std::optional<double> heard = std::nullopt);

    bool isValid() const override { return true; }
    std::int64_t numSamples() const override { return frames_; }
    std::optional<AudioFormat> audioFormat() const override { return format_; }
    // Fails for another format or for more frames than the buffer holds.
    bool copyPCMData(PCMBuffer& into) const override;
    std::optional<double> captureTime() const override { return heard_; }

  private:
    AudioFormat format_;
    std::vector<float> samples_;
    std::int64_t frames_;
    std::optional<double> heard_;
};

}  // namespace tavlo::platform::pulse
