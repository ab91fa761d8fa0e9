#include "platform/pulse/system/SinkMonitorSource.hpp"

#include <pulse/rtclock.h>

#include <algorithm>
#include <utility>

#include "platform/pulse/connection/Introspection.hpp"
#include "platform/pulse/connection/PulseConnection.hpp"

namespace tavlo::platform::pulse {

namespace {
// After the recorded sink went away, how long the server may take to name another default.
constexpr pa_usec_t kFollowGrace = 250 * PA_USEC_PER_MSEC;

bool isDefaultChange(pa_subscription_event_type_t type) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    return facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SINK;
}
}  // namespace

SinkMonitorSource::SinkMonitorSource(CaptureSource::Listener& listener, std::uint32_t sinkIndex,
                                     std::string sinkName, const pa_sample_spec& spec)
    : listener_(listener), sinkIndex_(sinkIndex), spec_(spec), sinkName_(std::move(sinkName)) {}

SinkMonitorSource::~SinkMonitorSource() = default;

void SinkMonitorSource::start(pa_context* context) {
    context_ = pa_context_ref(context);  // for the moves, also once the connection is remade
    std::weak_ptr<SinkMonitorSource> weakSelf = weak_from_this();
    subscription_ = PulseConnection::instance().subscribe(
        [weakSelf](pa_subscription_event_type_t type, std::uint32_t) {
            auto self = weakSelf.lock();
            if (self && self->started_ && !self->stopped_ && isDefaultChange(type))
                self->follow(false);
        });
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
    monitor_ = monitor;
    // This process plays nothing, so the sink's monitor holds no audio of its own to leave out.
    if (auto error = record_.open(
            context, monitorRecording("system audio", spec_, monitor_, std::nullopt))) {
        listener_.sourceStarted(std::move(*error));
    }
}

void SinkMonitorSource::follow(bool last) {
    auto name = std::make_shared<std::string>();
    auto monitor = std::make_shared<std::string>();
    std::weak_ptr<SinkMonitorSource> weak = weak_from_this();
    sinkByName(
        context_, "@DEFAULT_SINK@",
        [name, monitor](const pa_sink_info& info) {
            if (info.name) *name = info.name;
            if (info.monitor_source_name) *monitor = info.monitor_source_name;
        },
        [weak, name, monitor, last](std::optional<Error>) {
            auto self = weak.lock();
            if (!self || self->stopped_) return;
            const bool found = !name->empty() && !monitor->empty();
            // A broken recording waits for the server to name another default, up to the last
            // look; the sink it recorded may still be named until then.
            const bool usable = found && (*name != self->sinkName_ || !self->broken_ || last);
            if (!usable) {
                if (self->broken_ && last) self->failed(*self->broken_);
                return;
            }
            if (*name == self->sinkName_ && !self->broken_) return;
            self->sinkName_ = *name;
            self->monitor_ = *monitor;
            self->broken_.reset();
            if (auto error = self->record_.switchTo(
                    self->context_,
                    monitorRecording("system audio", self->spec_, self->monitor_, std::nullopt))) {
                self->failed(*error);
            }
        });
}

void SinkMonitorSource::onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                                void* raw) {
    auto* self = static_cast<SinkMonitorSource*>(raw);
    api->time_free(event);
    self->retry_ = nullptr;
    if (self->broken_ && !self->stopped_) self->follow(true);
}

void SinkMonitorSource::failed(const Error& error) {
    if (stopped_) return;
    stop();
    listener_.sourceFailed(error);
}

void SinkMonitorSource::recordReady(RecordStream&) {
    if (!started_) {
        started_ = true;
        listener_.sourceStarted(std::nullopt);
    }
}

void SinkMonitorSource::recordReadable(RecordStream&, std::size_t) {
    listener_.sourceReadable();
}

void SinkMonitorSource::recordFailed(RecordStream&, const Error& error) {
    if (!started_) {
        listener_.sourceStarted(error);
        return;
    }
    // With the server gone there is nothing left to follow.
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        failed(error);
        return;
    }
    broken_ = error;
    follow(false);
    if (!retry_) {
        retry_ = pa_context_rttime_new(context_, pa_rtclock_now() + kFollowGrace,
                                       &SinkMonitorSource::onRetry, this);
    }
}

void SinkMonitorSource::collect() {
    if (!record_.ready()) return;
    if (takenOffset_ == taken_.size()) {
        taken_.clear();
        takenOffset_ = 0;
    }
    record_.read(taken_);
}

void SinkMonitorSource::produce(std::vector<float>& out, std::size_t maxFrames) {
    const std::size_t samples = std::min(taken_.size() - takenOffset_, maxFrames * spec_.channels);
    const auto first = taken_.begin() + static_cast<std::ptrdiff_t>(takenOffset_);
    out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(samples));
    takenOffset_ += samples;
}

void SinkMonitorSource::stop() {
    stopped_ = true;
    if (subscription_) PulseConnection::instance().unsubscribe(std::exchange(subscription_, 0));
    if (retry_) {
        pa_threaded_mainloop_get_api(PulseConnection::instance().mainloop())
            ->time_free(std::exchange(retry_, nullptr));
    }
    record_.close();
    if (context_) pa_context_unref(std::exchange(context_, nullptr));
}

}  // namespace tavlo::platform::pulse
