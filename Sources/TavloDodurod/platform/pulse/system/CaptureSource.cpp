#include "platform/pulse/system/CaptureSource.hpp"

namespace tavlo::platform::pulse {

namespace {
constexpr pa_usec_t kFragment = 10 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kServerBacklog = 4 * PA_USEC_PER_SEC;
}  // namespace

pa_buffer_attr recordBufferAttributes(const pa_sample_spec& spec) {
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kServerBacklog, &spec));
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec));
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    return attributes;
}

void readAvailable(pa_stream* stream, std::vector<float>& out) {
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return;
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0) return;
        if (bytes == 0) return;  // nothing after all (the queue is empty)
        const std::size_t samples = bytes / sizeof(float);
        if (data) {
            const auto* first = static_cast<const float*>(data);
            out.insert(out.end(), first, first + samples);
        } else {
            out.resize(out.size() + samples, 0.0f);
        }
        pa_stream_drop(stream);
    }
}

}  // namespace tavlo::platform::pulse
