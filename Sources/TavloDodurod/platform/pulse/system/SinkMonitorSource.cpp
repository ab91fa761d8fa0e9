#include "platform/pulse/system/SinkMonitorSource.hpp"

#include <algorithm>
#include <utility>

#include "platform/pulse/connection/Introspection.hpp"

namespace tavlo::platform::pulse {

SinkMonitorSource::SinkMonitorSource(Listener& listener, std::uint32_t sinkIndex,
                                     std::string sinkName, const pa_sample_spec& spec)
    : listener_(listener), sinkIndex_(sinkIndex), sinkName_(std::move(sinkName)), spec_(spec) {}

SinkMonitorSource::~SinkMonitorSource() {
    release();
}

void SinkMonitorSource::start(pa_context* context) {
    auto monitor = std::make_shared<std::string>();
    auto found = std::make_shared<bool>(false);
    std::weak_ptr<SinkMonitorSource> weak = weak_from_this();
    sinkByIndex(
        context, sinkIndex_,
        [name = sinkName_, monitor, found](const pa_sink_info& info) {
            // Indices can be reused by some servers: the name must match too.
            if (!name.empty() && name != (info.name ? info.name : "")) return;
            *found = true;
            if (info.monitor_source_name) *monitor = info.monitor_source_name;
        },
        [weak, context, monitor, found](std::optional<Error> error) {
            auto self = weak.lock();
            if (!self || self->stopped_) return;
            if (!error && (!*found || monitor->empty())) error = pulseError(PA_ERR_NOENTITY);
            if (error) {
                self->listener_.sourceStarted(std::move(error));
                return;
            }
            self->connect(context, *monitor);
        });
}

void SinkMonitorSource::connect(pa_context* context, const std::string& monitor) {
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(context, "system audio", &spec_, &map);
    if (!stream_) {
        listener_.sourceStarted(contextError(context));
        return;
    }
    pa_stream_set_state_callback(stream_, &SinkMonitorSource::onState, this);
    pa_stream_set_read_callback(stream_, &SinkMonitorSource::onRead, this);
    const pa_buffer_attr attributes = recordBufferAttributes(spec_);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    // This process plays nothing, so the sink's monitor holds no audio of its own to leave out.
    if (pa_stream_connect_record(stream_, monitor.c_str(), &attributes, flags) < 0) {
        Error error = contextError(context);
        release();
        listener_.sourceStarted(std::move(error));
    }
}

void SinkMonitorSource::onState(pa_stream* stream, void* raw) {
    auto* self = static_cast<SinkMonitorSource*>(raw);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            if (!self->started_) {
                self->started_ = true;
                self->listener_.sourceStarted(std::nullopt);
            }
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED: {
            Error error = contextError(pa_stream_get_context(stream));
            const bool started = self->started_;
            self->release();
            if (started) {
                self->listener_.sourceFailed(error);
            } else {
                self->listener_.sourceStarted(error);
            }
            break;
        }
        default:
            break;
    }
}

void SinkMonitorSource::onRead(pa_stream*, std::size_t, void* raw) {
    static_cast<SinkMonitorSource*>(raw)->listener_.sourceReadable();
}

void SinkMonitorSource::collect() {
    if (!stream_) return;
    if (takenOffset_ == taken_.size()) {
        taken_.clear();
        takenOffset_ = 0;
    }
    readAvailable(stream_, taken_);
}

void SinkMonitorSource::produce(std::vector<float>& out, std::size_t maxFrames) {
    const std::size_t samples = std::min(taken_.size() - takenOffset_, maxFrames * spec_.channels);
    const auto first = taken_.begin() + static_cast<std::ptrdiff_t>(takenOffset_);
    out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(samples));
    takenOffset_ += samples;
}

void SinkMonitorSource::stop() {
    stopped_ = true;
    release();
}

void SinkMonitorSource::release() {
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY ||
        pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
        pa_stream_disconnect(stream_);
    }
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

}  // namespace tavlo::platform::pulse
