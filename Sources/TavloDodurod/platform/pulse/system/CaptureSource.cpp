/*
 * Builds the settings for recording a sink's monitor, deriving channel map and fragment size from
 * the sample spec.
 */
#include "platform/pulse/system/CaptureSource.hpp"

namespace tavlo::platform::pulse {

RecordStream::Settings monitorRecording(const char* name, const pa_sample_spec& spec,
                                        const std::string& device,
                                        std::optional<std::uint32_t> monitorStream) {
    pa_channel_map map;
    // Channel counts without a default layout are filled up with AUX channels.
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    // For 48 kHz stereo float, 10 ms is 480 frames of 8 bytes: 3840.
    return {.name = name,
            .spec = spec,
            .channelMap = map,
            .device = device.c_str(),
            .fragmentBytes =
                static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec)),
            .monitorStream = monitorStream};
}

}  // namespace tavlo::platform::pulse
