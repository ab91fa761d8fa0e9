#include "platform/AudioFormat.hpp"
#include "platform/soxr/SoxrConverter.hpp"

// Both channels convert with libsoxr, whose resampler state runs on across buffers.
namespace tavlo::platform {

std::unique_ptr<FormatConverter> makeFormatConverter(const AudioFormat& from,
                                                     const AudioFormat& to) {
    return makeSoxrConverter(from, to);
}

}  // namespace tavlo::platform
