#include "platform/pulse/system/SinkMonitorSource.hpp"

#include <algorithm>
#include <utility>

#include "platform/pulse/connection/Introspection.hpp"

namespace tavlo::platform::pulse {
namespace {

// All of a sink's audio, in fragments longer than an application's: each costs a wake-up here
// and in the server. Not as long as the microphone's: timed by their arrival, 60 ms fragments
// placed this channel tens of milliseconds off the microphone on a busy machine.
constexpr pa_usec_t kFragment = 30 * PA_USEC_PER_MSEC;

RecordStream::Settings sinkRecording(const pa_sample_spec& spec, const std::string& monitor) {
    auto settings = monitorRecording("system audio", spec, monitor, std::nullopt);
    settings.fragmentBytes = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec));
    return settings;
}

}  // namespace

SinkMonitorSource::SinkMonitorSource(CaptureSource::Listener& listener, std::uint32_t sinkIndex,
                                     std::string sinkName, const pa_sample_spec& spec)
    : listener_(listener), sinkIndex_(sinkIndex), sinkName_(std::move(sinkName)), spec_(spec) {}

SinkMonitorSource::~SinkMonitorSource() = default;

void SinkMonitorSource::start(pa_context* context) {
    context_ = context;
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
    if (auto error = record_.open(context, sinkRecording(spec_, monitor_))) {
        listener_.sourceStarted(std::move(*error));
    }
}

void SinkMonitorSource::moveTo(const DefaultFollower::Device& sink) {
    monitor_ = sink.recordFrom;
    if (auto error = record_.switchTo(context_, sinkRecording(spec_, monitor_))) {
        failed(*error);
    }
}

void SinkMonitorSource::failed(const Error& error) {
    if (stopped_) return;
    stop();
    listener_.sourceFailed(error);
}

void SinkMonitorSource::recordReady(RecordStream&) {
    if (started_) return;
    started_ = true;
    std::weak_ptr<SinkMonitorSource> weak = weak_from_this();
    follower_ = std::make_shared<DefaultFollower>(DefaultFollower::Owner{
        .findDefault =
            [](pa_context* context, DefaultFollower::Found found) {
                auto sink = std::make_shared<DefaultFollower::Device>();
                sinkByName(
                    context, "@DEFAULT_SINK@",
                    [sink](const pa_sink_info& info) {
                        if (info.name) sink->name = info.name;
                        if (info.monitor_source_name) sink->recordFrom = info.monitor_source_name;
                    },
                    [sink, found](std::optional<Error>) {
                        const bool usable = !sink->name.empty() && !sink->recordFrom.empty();
                        found(usable ? std::optional(*sink) : std::nullopt);
                    });
            },
        .facility = PA_SUBSCRIPTION_EVENT_SINK,
        .moveTo =
            [weak](const DefaultFollower::Device& sink) {
                if (auto self = weak.lock()) self->moveTo(sink);
            },
        .ended =
            [weak](const Error& error) {
                if (auto self = weak.lock()) self->failed(error);
            },
    });
    follower_->start(context_, sinkName_, true);
    listener_.sourceStarted(std::nullopt);
}

void SinkMonitorSource::recordReadable(RecordStream&, std::size_t readable) {
    // The server may hand a fragment over in smaller pieces (as often as another recording of
    // the same source asks for): the delivery queue is woken once a fragment is there.
    if (readable >= pa_usec_to_bytes(kFragment, &spec_)) listener_.sourceReadable();
}

void SinkMonitorSource::recordFailed(RecordStream&, const Error& error) {
    if (follower_) {
        follower_->broken(error);
    } else {
        listener_.sourceStarted(error);
    }
}

void SinkMonitorSource::collect() {
    if (!record_.ready()) return;
    if (takenOffset_ == taken_.size()) {
        taken_.clear();
        takenOffset_ = 0;
        takenHeard_.reset();
    }
    const std::size_t before = taken_.size();
    if (record_.read(taken_) > 0 && !takenHeard_ && record_.heardAt()) {
        takenHeard_ = *record_.heardAt() - framesToSeconds(before);
    }
}

double SinkMonitorSource::framesToSeconds(std::size_t samples) const {
    return static_cast<double>(samples / spec_.channels) / spec_.rate;
}

std::optional<double> SinkMonitorSource::nextHeard() const {
    if (!takenHeard_) return std::nullopt;
    return *takenHeard_ + framesToSeconds(takenOffset_);
}

void SinkMonitorSource::produce(std::vector<float>& out, std::size_t maxFrames) {
    const std::size_t samples = std::min(taken_.size() - takenOffset_, maxFrames * spec_.channels);
    const auto first = taken_.begin() + static_cast<std::ptrdiff_t>(takenOffset_);
    out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(samples));
    takenOffset_ += samples;
}

void SinkMonitorSource::stop() {
    stopped_ = true;
    if (follower_) follower_->stop();
    record_.close();
}

}  // namespace tavlo::platform::pulse
