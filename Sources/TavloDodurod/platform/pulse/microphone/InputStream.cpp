#include "platform/pulse/microphone/InputStream.hpp"

#include <pthread.h>
#include <pulse/rtclock.h>

#include <cmath>
#include <utility>

#include "platform/pulse/connection/Introspection.hpp"
#include "platform/pulse/connection/PulseConnection.hpp"

namespace tavlo::platform::pulse {
namespace {

std::optional<pa_sample_format_t> sampleFormatOf(SampleType type) {
    switch (type) {
        case SampleType::int16:
            return PA_SAMPLE_S16NE;
        case SampleType::int32:
            return PA_SAMPLE_S32NE;
        case SampleType::float32:
            return PA_SAMPLE_FLOAT32NE;
        case SampleType::float64:
            return std::nullopt;
    }
    return std::nullopt;
}

// The sample spec that records format, if the server can record it.
std::optional<pa_sample_spec> specOf(const AudioFormat& format) {
    const auto sampleFormat = sampleFormatOf(format.sampleType);
    if (!sampleFormat || !(format.sampleRate >= 1) || format.sampleRate > PA_RATE_MAX ||
        format.channelCount == 0 || format.channelCount > PA_CHANNELS_MAX) {
        return std::nullopt;
    }
    pa_sample_spec spec{*sampleFormat, static_cast<std::uint32_t>(std::lround(format.sampleRate)),
                        static_cast<std::uint8_t>(format.channelCount)};
    if (!pa_sample_spec_valid(&spec)) return std::nullopt;
    return spec;
}

// After the recorded source went away, how long the server may take to name another default.
constexpr pa_usec_t kFollowGrace = 250 * PA_USEC_PER_MSEC;

bool isInputChange(pa_subscription_event_type_t type) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    return facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SOURCE;
}

}  // namespace

InputStream::InputStream(std::optional<std::string> source, const AudioFormat& format,
                         std::uint32_t bufferFrames, AudioEngine::Tap tap,
                         AudioEngine::LossHandler lossHandler,
                         AudioEngine::InputHandler inputHandler)
    : requested_(format),
      bufferFrames_(bufferFrames > 0 ? bufferFrames : 4096),
      chosen_(std::move(source)),
      tap_(std::move(tap)),
      lossHandler_(std::move(lossHandler)),
      inputHandler_(std::move(inputHandler)) {}

InputStream::~InputStream() = default;

void InputStream::open(Completion<std::optional<Error>> done) {
    auto& connection = PulseConnection::instance();
    {
        LoopLock lock(connection);
        pendingOpen_ = std::move(done);
    }
    delivery_ = std::thread([this] { deliverLoop(); });
    connection.withContext([self = shared_from_this()](pa_context* context) {
        if (self->closed_) return;
        if (!context) {
            self->fail(pulseError(PA_ERR_CONNECTIONREFUSED));
            return;
        }
        querySource(context, self->chosen_,
                    [self, context](std::optional<SourceFacts> source, Error failure) {
                        if (self->closed_) return;
                        if (source) {
                            self->connect(context, *source);
                        } else {
                            self->fail(std::move(failure));
                        }
                    });
    });
}

void InputStream::connect(pa_context* context, const SourceFacts& source) {
    AudioFormat format = requested_;
    auto spec = specOf(format);
    if (!spec) {
        format = AudioFormat{SampleType::float32, static_cast<double>(source.spec.rate),
                             source.spec.channels, true};
        spec = specOf(format);
    }
    if (!spec) {
        fail(pulseError(PA_ERR_NOTSUPPORTED));
        return;
    }
    pa_channel_map map = source.channelMap;
    if (map.channels != spec->channels) {
        pa_channel_map_init_extend(&map, spec->channels, PA_CHANNEL_MAP_DEFAULT);
    }
    chunker_.emplace(format, bufferFrames_);
    bufferBytes_ = wakeAt_ = chunker_->bufferBytes();

    context_ = pa_context_ref(context);  // for the moves, also once the connection is remade
    current_ = source.name;
    // Every later source is recorded in this same format; the server converts.
    settings_ = RecordStream::Settings{.name = "Microphone",
                                       .spec = *spec,
                                       .channelMap = map,
                                       .device = current_.c_str(),
                                       .fragmentBytes = static_cast<std::uint32_t>(bufferBytes_),
                                       .monitorStream = std::nullopt};
    std::weak_ptr<InputStream> weak = weak_from_this();
    subscription_ = PulseConnection::instance().subscribe(
        [weak](pa_subscription_event_type_t type, std::uint32_t) {
            auto self = weak.lock();
            if (!self || self->closed_ || self->ended_ || !self->started_) return;
            // A chosen source is left only when it goes, which its recording tells.
            if (isInputChange(type) && !self->chosen_) self->follow(false);
        });
    if (auto error = record_.open(context, settings_)) fail(std::move(*error));
}

void InputStream::follow(bool last) {
    std::weak_ptr<InputStream> weak = weak_from_this();
    querySource(context_, std::nullopt, [weak, last](std::optional<SourceFacts> source, Error) {
        auto self = weak.lock();
        if (!self || self->closed_ || self->ended_) return;
        // A broken recording waits for the server to name another default, up to the
        // last look; the source it recorded may still be named until then.
        const bool usable = source && (source->name != self->current_ || !self->broken_ || last);
        if (!usable) {
            if (self->broken_ && last) self->broke(*self->broken_);
            return;
        }
        if (source->name == self->current_ && !self->broken_) return;
        self->current_ = source->name;
        self->settings_.device = self->current_.c_str();
        self->broken_.reset();
        if (auto error = self->record_.switchTo(self->context_, self->settings_)) {
            self->broke(*error);
        }
    });
}

void InputStream::onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                          void* raw) {
    auto* self = static_cast<InputStream*>(raw);
    api->time_free(event);
    self->retry_ = nullptr;
    if (self->broken_ && !self->closed_ && !self->ended_) self->follow(true);
}

void InputStream::broke(const Error& error) {
    if (ended_) return;
    ended_ = true;
    record_.close();
    tell({AudioEngine::InputChange::Kind::stopped, error.description});
}

void InputStream::tell(AudioEngine::InputChange change) {
    {
        std::lock_guard guard(wakeMutex_);
        changes_.push_back(std::move(change));
    }
    wake_.notify_one();
}

void InputStream::fail(Error error) {
    if (auto done = std::move(pendingOpen_)) {
        pendingOpen_ = nullptr;
        done(std::move(error));
    }
}

void InputStream::recordReady(RecordStream&) {
    started_ = true;
    if (auto done = std::move(pendingOpen_)) {
        pendingOpen_ = nullptr;
        done(std::nullopt);
    }
}

void InputStream::recordFailed(RecordStream&, const Error& error) {
    if (!started_ || pendingOpen_) {
        fail(error);  // ends the start
        return;
    }
    if (closed_ || ended_) return;
    // With the server gone there is nothing left to follow.
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        broke(error);
        return;
    }
    broken_ = error;
    if (chosen_) {
        chosen_.reset();
        tell({AudioEngine::InputChange::Kind::fellBackToDefault, ""});
    }
    follow(false);
    if (!retry_) {
        retry_ = pa_context_rttime_new(context_, pa_rtclock_now() + kFollowGrace,
                                       &InputStream::onRetry, this);
    }
}

void InputStream::recordReadable(RecordStream&, std::size_t readable) {
    // The server sends audio as the source renders it, often in pieces far smaller than a
    // buffer; waking the delivery thread only once a buffer can be filled saves most wake-ups.
    if (readable < wakeAt_) return;
    {
        std::lock_guard guard(wakeMutex_);
        readable_ = true;
    }
    wake_.notify_one();
}

bool InputStream::recording() {
    LoopLock lock(PulseConnection::instance());
    return !closed_ && record_.ready();
}

void InputStream::removeTap() {
    std::lock_guard guard(tapMutex_);
    tap_ = nullptr;
}

void InputStream::close() {
    Completion<std::optional<Error>> pending;
    {
        auto& connection = PulseConnection::instance();
        LoopLock lock(connection);
        closed_ = true;
        if (subscription_) connection.unsubscribe(std::exchange(subscription_, 0));
        if (retry_) {
            pa_threaded_mainloop_get_api(connection.mainloop())
                ->time_free(std::exchange(retry_, nullptr));
        }
        record_.close();
        if (context_) pa_context_unref(std::exchange(context_, nullptr));
        pending = std::move(pendingOpen_);
        pendingOpen_ = nullptr;
    }
    if (pending) pending(pulseError(PA_ERR_KILLED));
    {
        std::lock_guard guard(wakeMutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (delivery_.joinable()) delivery_.join();
}

void InputStream::deliverLoop() {
    pthread_setname_np(pthread_self(), "mic-delivery");
    std::vector<std::byte> audio;
    const FrameChunker::Emit toTap = [this](const PCMBuffer& buffer) {
        std::lock_guard guard(tapMutex_);
        if (tap_) tap_(buffer);
    };
    std::unique_lock lock(wakeMutex_);
    for (;;) {
        wake_.wait(lock, [this] { return readable_ || stopping_ || !changes_.empty(); });
        if (stopping_) return;
        readable_ = false;
        auto changes = std::exchange(changes_, {});
        lock.unlock();
        double lostSeconds = 0;
        while (copyOut(audio, chunker_->filledBytes(), lostSeconds)) {
            // Told before the silence that stands for it reaches the tap.
            if (lostSeconds > 0 && lossHandler_) lossHandler_(lostSeconds);
            chunker_->append(audio.data(), audio.size(), toTap);
        }
        if (!changes.empty()) {
            // Like the audio, nothing is told once the tap is removed: the owner is stopping.
            std::lock_guard guard(tapMutex_);
            for (const auto& change : changes) {
                if (tap_ && inputHandler_) inputHandler_(change);
            }
        }
        lock.lock();
    }
}

bool InputStream::copyOut(std::vector<std::byte>& out, std::size_t waiting, double& lostSeconds) {
    out.clear();
    LoopLock lock(PulseConnection::instance());
    record_.read(out, bufferBytes_);
    lostSeconds = record_.takeLostSeconds();
    wakeAt_ = bufferBytes_ - (waiting + out.size()) % bufferBytes_;
    return !out.empty();
}

}  // namespace tavlo::platform::pulse
