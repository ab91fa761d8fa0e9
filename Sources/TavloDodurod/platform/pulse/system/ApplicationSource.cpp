#include "platform/pulse/system/ApplicationSource.hpp"

#include <pulse/rtclock.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/pulse/connection/Introspection.hpp"
#include "platform/pulse/connection/PulseConnection.hpp"

namespace tavlo::platform::pulse {

namespace {
constexpr pa_usec_t kTick = 10 * PA_USEC_PER_MSEC;
// Monitor data arrives in fragments of about 10 ms, but PipeWire hands them over up to 30 ms
// apart: five of them ride out the arrival jitter on either server, also while a stream whose
// clock runs slow is steered a little below the target.
constexpr std::size_t kJitterMs = 50;
constexpr std::size_t kMaxQueuedMs = 120;
// An application's stream runs on its sink's clock, the mix on ours: a queue 10 ms out of its
// range plays it 0.4 % faster or slower, so that a clock off by up to 0.5 % is followed within
// the jitter the queue rides out.
constexpr std::size_t kSteerMs = 2500;
// A tap that keeps failing before it is ready is not made again until the stream changes.
constexpr int kTapAttempts = 3;

std::size_t framesIn(std::size_t ms, const pa_sample_spec& spec) {
    return spec.rate * ms / 1000;
}
}  // namespace

ApplicationSource::ApplicationSource(CaptureSource::Listener& listener,
                                     RunningApplication application, const pa_sample_spec& spec)
    : listener_(listener),
      application_(std::move(application)),
      spec_(spec),
      mixer_(spec.channels, framesIn(kJitterMs, spec), framesIn(kMaxQueuedMs, spec),
             framesIn(kSteerMs, spec)) {}

ApplicationSource::~ApplicationSource() {
    release();
}

void ApplicationSource::start(pa_context*) {
    auto& connection = PulseConnection::instance();
    api_ = pa_threaded_mainloop_get_api(connection.mainloop());
    context_ = connection.newContext("TavloDodurod application capture");
    if (!context_) {
        listener_.sourceStarted(pulseError(PA_ERR_INTERNAL));
        return;
    }
    pa_context_set_state_callback(context_, &ApplicationSource::onContextState, this);
    pa_context_set_subscribe_callback(context_, &ApplicationSource::onEvent, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        fail(contextError(context_));
    }
}

void ApplicationSource::onContextState(pa_context* context, void* raw) {
    auto* self = static_cast<ApplicationSource*>(raw);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            self->connected();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->fail(contextError(context));
            break;
        default:
            break;
    }
}

void ApplicationSource::fail(const Error& error) {
    const bool started = started_;
    release();
    if (started) {
        listener_.sourceFailed(error);
    } else {
        listener_.sourceStarted(error);
    }
}

void ApplicationSource::connected() {
    // Subscribe first, then list: a stream that appears in between is seen at least once.
    if (pa_operation* operation =
            pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr)) {
        pa_operation_unref(operation);
    }
    struct Found {
        std::uint32_t sinkInput, client, sink;
        RunningApplication owner;
    };
    auto found = std::make_shared<std::vector<Found>>();
    std::weak_ptr<ApplicationSource> weak = weak_from_this();
    sinkInputs(
        context_,
        [found](const pa_sink_input_info& info) {
            found->push_back(
                Found{info.index, info.client, info.sink, applicationOf(info.proplist)});
        },
        [weak, found](std::optional<Error> error) {
            auto self = weak.lock();
            if (!self || !self->alive()) return;
            if (error) {
                self->fail(*error);
                return;
            }
            for (const Found& f : *found) self->consider(f.sinkInput, f.client, f.sink, f.owner);
            self->started_ = true;
            self->origin_ = Clock::now();
            self->tick_ = pa_context_rttime_new(self->context_, pa_rtclock_now() + kTick,
                                                &ApplicationSource::onTick, self.get());
            self->listener_.sourceStarted(std::nullopt);
        });
}

void ApplicationSource::onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                                void* raw) {
    auto* self = static_cast<ApplicationSource*>(raw);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
        self->untap(index);
        self->tapFailures_.erase(index);
    } else {
        // New, or changed: it may have moved to another sink, or changed hands.
        self->inspect(index);
    }
}

void ApplicationSource::onTick(pa_mainloop_api*, pa_time_event* event, const struct timeval*,
                               void* raw) {
    auto* self = static_cast<ApplicationSource*>(raw);
    pa_context_rttime_restart(self->context_, event, pa_rtclock_now() + kTick);
    self->listener_.sourceReadable();
}

void ApplicationSource::inspect(std::uint32_t sinkInput) {
    struct Facts {
        std::uint32_t client, sink;
        RunningApplication owner;
    };
    auto found = std::make_shared<std::optional<Facts>>();
    std::weak_ptr<ApplicationSource> weak = weak_from_this();
    sinkInputByIndex(
        context_, sinkInput,
        [found](const pa_sink_input_info& info) {
            *found = Facts{info.client, info.sink, applicationOf(info.proplist)};
        },
        [weak, found, sinkInput](std::optional<Error>) {
            auto self = weak.lock();
            if (!self || !self->alive()) return;
            if (!*found) {  // gone already
                self->untap(sinkInput);
                return;
            }
            self->consider(sinkInput, (*found)->client, (*found)->sink, (*found)->owner);
        });
}

void ApplicationSource::consider(std::uint32_t sinkInput, std::uint32_t client, std::uint32_t sink,
                                 const RunningApplication& streamOwner) {
    if (client == PA_INVALID_INDEX) {
        decide(sinkInput, sink, streamOwner);
        return;
    }
    // The client is the application, as in the listing; the stream's own properties only stand
    // in when the client is gone.
    auto owner = std::make_shared<std::optional<RunningApplication>>();
    std::weak_ptr<ApplicationSource> weak = weak_from_this();
    clientByIndex(
        context_, client,
        [owner](const pa_client_info& info) { *owner = applicationOf(info.proplist); },
        [weak, owner, sinkInput, sink, streamOwner](std::optional<Error>) {
            auto self = weak.lock();
            if (!self || !self->alive()) return;
            self->decide(sinkInput, sink, owner->value_or(streamOwner));
        });
}

bool ApplicationSource::belongs(const RunningApplication& owner) const {
    if (owner.processID == ::getpid()) return false;  // never our own audio
    if (application_.processID > 0 && owner.processID == application_.processID) return true;
    return !application_.bundleIdentifier.empty() &&
           owner.bundleIdentifier == application_.bundleIdentifier;
}

void ApplicationSource::decide(std::uint32_t sinkInput, std::uint32_t sink,
                               const RunningApplication& owner) {
    if (!belongs(owner)) {
        untap(sinkInput);
        return;
    }
    if (auto found = taps_.find(sinkInput); found != taps_.end() && found->second.sink == sink) {
        return;
    }
    auto monitor = std::make_shared<std::string>();
    std::weak_ptr<ApplicationSource> weak = weak_from_this();
    sinkByIndex(
        context_, sink,
        [monitor](const pa_sink_info& info) {
            if (info.monitor_source_name) *monitor = info.monitor_source_name;
        },
        [weak, monitor, sinkInput, sink](std::optional<Error> error) {
            auto self = weak.lock();
            if (!self || !self->alive() || error || monitor->empty()) return;
            self->tap(sinkInput, sink, *monitor);
        });
}

void ApplicationSource::tap(std::uint32_t sinkInput, std::uint32_t sink,
                            const std::string& monitor) {
    if (auto found = taps_.find(sinkInput); found != taps_.end()) {
        if (found->second.sink == sink) return;
        untap(sinkInput);
    }
    // Only that playback stream's audio, from the monitor of the sink it plays to. When the
    // application's stream ends or moves, this one fails.
    auto stream = std::make_unique<RecordStream>(static_cast<RecordStream::Listener&>(*this));
    if (stream->open(context_, monitorRecording("application audio", spec_, monitor, sinkInput))) {
        return;
    }
    taps_[sinkInput] = Tap{std::move(stream), sink};
}

void ApplicationSource::recordReady(RecordStream& stream) {
    tapFailures_.erase(stream.monitorStream().value_or(PA_INVALID_INDEX));
}

void ApplicationSource::recordFailed(RecordStream& stream, const Error&) {
    const std::uint32_t sinkInput = stream.monitorStream().value_or(PA_INVALID_INDEX);
    const auto found = taps_.find(sinkInput);
    if (found == taps_.end() || found->second.stream.get() != &stream) return;
    untap(sinkInput);
    // The application's stream ended or moved; if it moved, tap it where it went.
    if (++tapFailures_[sinkInput] <= kTapAttempts) inspect(sinkInput);
}

void ApplicationSource::untap(std::uint32_t sinkInput) {
    taps_.erase(sinkInput);
}

void ApplicationSource::collect() {
    live_.clear();
    for (const auto& [sinkInput, tap] : taps_) {
        live_.push_back(sinkInput);
        std::vector<float> chunk;
        tap.stream->read(chunk);
        // The taps record side by side: the mix lost as much as the tap that lost most.
        lostSeconds_ = std::max(lostSeconds_, tap.stream->takeLostSeconds());
        if (!chunk.empty()) taken_.emplace_back(sinkInput, std::move(chunk));
    }
}

double ApplicationSource::takeLostSeconds() {
    return std::exchange(lostSeconds_, 0.0);
}

void ApplicationSource::produce(std::vector<float>& out, std::size_t maxFrames) {
    for (const auto& [sinkInput, chunk] : taken_) {
        mixer_.push(sinkInput, chunk.data(), chunk.size() / spec_.channels);
    }
    taken_.clear();
    mixer_.retain(live_);
    // Paced by the clock, not by arrivals: the application's silence is part of the stream.
    const double elapsed = std::chrono::duration<double>(Clock::now() - origin_).count();
    const auto due = static_cast<std::uint64_t>(elapsed * spec_.rate);
    if (due <= produced_) return;
    const auto frames =
        static_cast<std::size_t>(std::min<std::uint64_t>(due - produced_, maxFrames));
    // After a stall the streams hold what is due: none of that counts as running ahead.
    mixer_.mix(frames, out, static_cast<std::size_t>(due - produced_ - frames));
    produced_ += frames;
}

void ApplicationSource::stop() {
    stopped_ = true;
    release();
}

void ApplicationSource::release() {
    if (tick_) {
        api_->time_free(tick_);
        tick_ = nullptr;
    }
    taps_.clear();
    // Queries still under way end here; their callbacks see that the source is gone.
    releaseContext(std::exchange(context_, nullptr));
}

}  // namespace tavlo::platform::pulse
