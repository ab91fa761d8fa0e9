#include "platform/pulse/system/CaptureSource.hpp"

namespace tavlo::platform::pulse {

std::uint32_t fragmentBytes(const pa_sample_spec& spec) {
    return static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
}

}  // namespace tavlo::platform::pulse
