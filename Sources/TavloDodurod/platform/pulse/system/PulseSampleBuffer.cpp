/*
 * Holds a block of float samples with its format and time heard, and copies them out on request.
 */
#include "platform/pulse/system/PulseSampleBuffer.hpp"

#include <cstring>
#include <utility>

namespace tavlo::platform::pulse {

// Counts samples_, not the emptied parameter; this relies on samples_ being declared before
// frames_.
PulseSampleBuffer::PulseSampleBuffer(const AudioFormat& format, std::vector<float> samples,
                                     std::optional<double> heard)
    : format_(format),
      samples_(std::move(samples)),
      frames_(format.channelCount ? static_cast<std::int64_t>(samples_.size() / format.channelCount)
                                  : 0),
      heard_(heard) {}

bool PulseSampleBuffer::copyPCMData(PCMBuffer& into) const {
    // A smaller destination gets the first frames; a refused one stays untouched.
    if (!(into.format() == format_) || into.frameCapacity() > frames_) return false;
    std::memcpy(into.plane(0), samples_.data(),
                std::size_t{into.frameCapacity()} * format_.channelCount * sizeof(float));
    return true;
}

}  // namespace tavlo::platform::pulse
