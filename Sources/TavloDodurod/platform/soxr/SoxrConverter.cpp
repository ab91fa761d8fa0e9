#include "platform/soxr/SoxrConverter.hpp"

namespace tavlo::platform {

std::unique_ptr<FormatConverter> makeSoxrConverter(const AudioFormat&, const AudioFormat&) {
    return nullptr;  // not built yet
}

}  // namespace tavlo::platform
