/*
 * Records one source and delivers it to a tap in buffers of a fixed size. open() starts the
 * delivery thread, looks up the source and connects; the outcome comes back through recordReady()
 * or fail(). From then on the loop side only raises flags and queues changes under wakeMutex_,
 * while deliverLoop() pulls the audio with copyOut(), cuts it with the chunker and calls the
 * handlers. close() shuts the loop side first and then joins the thread.
 */
#include "platform/pulse/microphone/InputStream.hpp"

#include <pthread.h>

#include <cmath>
#include <utility>

#include "platform/pulse/connection/Introspection.hpp"
#include "platform/pulse/connection/PulseConnection.hpp"

namespace tavlo::platform::pulse {
namespace {

// 64-bit float has no libpulse sample format; the empty answer makes connect() fall back to the
// source's own rate and channels.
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
    // The negated comparison also turns away a NaN rate. The limits come before the casts below,
    // where 256 channels would wrap to 0 in eight bits.
    if (!sampleFormat || !(format.sampleRate >= 1) || format.sampleRate > PA_RATE_MAX ||
        format.channelCount == 0 || format.channelCount > PA_CHANNELS_MAX) {
        return std::nullopt;
    }
    pa_sample_spec spec{*sampleFormat, static_cast<std::uint32_t>(std::lround(format.sampleRate)),
                        static_cast<std::uint8_t>(format.channelCount)};
    if (!pa_sample_spec_valid(&spec)) return std::nullopt;
    return spec;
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

// Destroying a std::thread that is still joinable ends the program, so close(), which joins
// delivery_, has to come first.
InputStream::~InputStream() = default;

void InputStream::open(Completion<std::optional<Error>> done) {
    auto& connection = PulseConnection::instance();
    {
        LoopLock lock(connection);
        pendingOpen_ = std::move(done);
    }
    delivery_ = std::thread([this] { deliverLoop(); });
    // The captured self keeps the stream alive until the callbacks have run. close() may come in
    // between, hence the closed_ check in each.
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
    // The source's map fits only when the channel counts agree. A stereo source recorded as mono,
    // for example, needs a new map with one position.
    if (map.channels != spec->channels) {
        pa_channel_map_init_extend(&map, spec->channels, PA_CHANNEL_MAP_DEFAULT);
    }
    chunker_.emplace(format, bufferFrames_);
    // The chunker is still empty, so the first wake-up needs a whole buffer: 480 frames of stereo
    // 32-bit float are 3840 bytes.
    bufferBytes_ = wakeAt_ = chunker_->bufferBytes();

    context_ = context;
    current_ = source.name;
    // Every later source is recorded in this same format; the server converts.
    settings_ = RecordStream::Settings{.name = "Microphone",
                                       .spec = *spec,
                                       .channelMap = map,
                                       .device = current_.c_str(),
                                       .fragmentBytes = static_cast<std::uint32_t>(bufferBytes_),
                                       .monitorStream = std::nullopt};
    // An error returned here comes without a listener call, so the pending completion has to be
    // answered at this point.
    if (auto error = record_.open(context, settings_)) fail(std::move(*error));
}

void InputStream::moveTo(const DefaultFollower::Device& source) {
    current_ = source.recordFrom;
    // device points into current_, and the assignment may have moved its characters, so the
    // pointer is taken anew.
    settings_.device = current_.c_str();
    if (auto error = record_.switchTo(context_, settings_)) ended(*error);
}

void InputStream::ended(const Error& error) {
    // Several paths can end the recording; the flag keeps "stopped" from being told twice.
    if (ended_) return;
    ended_ = true;
    if (follower_) follower_->stop();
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
    // The completion is taken out and the member cleared before the call, so it runs once. With
    // nothing pending, the error is dropped here.
    if (auto done = std::move(pendingOpen_)) {
        pendingOpen_ = nullptr;
        done(std::move(error));
    }
}

void InputStream::recordReady(RecordStream&) {
    if (!follower_) {
        // The stream owns the follower, whose callbacks refer back to the stream. A strong
        // reference there would be a cycle that keeps both alive.
        std::weak_ptr<InputStream> weak = weak_from_this();
        follower_ = std::make_shared<DefaultFollower>(DefaultFollower::Owner{
            .findDefault =
                [](pa_context* context, DefaultFollower::Found found) {
                    querySource(context, std::nullopt,
                                [found](std::optional<SourceFacts> source, const Error&) {
                                    if (!source) return found(std::nullopt);
                                    found(DefaultFollower::Device{source->name, source->name});
                                });
                },
            .facility = PA_SUBSCRIPTION_EVENT_SOURCE,
            .moveTo =
                [weak](const DefaultFollower::Device& source) {
                    if (auto self = weak.lock()) self->moveTo(source);
                },
            .ended =
                [weak](const Error& error) {
                    if (auto self = weak.lock()) self->ended(error);
                },
        });
        // A chosen source is left only when it goes, which its recording tells.
        follower_->start(context_, current_, !chosen_);
    }
    if (auto done = std::move(pendingOpen_)) {
        pendingOpen_ = nullptr;
        done(std::nullopt);
    }
}

void InputStream::recordFailed(RecordStream&, const Error& error) {
    // No follower means the stream was never ready, so this failure answers open() and no change
    // is told.
    if (!follower_ || pendingOpen_) {
        fail(error);  // ends the start
        return;
    }
    if (closed_ || ended_) return;
    // With the connection still up, the failure is put down to the chosen source. Forgetting it
    // lets the default take over, and the fallback is queued before anything broken() may lead to.
    // With the connection down, no fallback is told.
    if (chosen_ && pa_context_get_state(context_) == PA_CONTEXT_READY) {
        chosen_.reset();
        tell({AudioEngine::InputChange::Kind::fellBackToDefault, ""});
    }
    follower_->broken(error);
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
    // The tap runs with this mutex held, so the call waits for one in progress; made from inside
    // the tap, it would block on itself.
    std::lock_guard guard(tapMutex_);
    tap_ = nullptr;
}

void InputStream::close() {
    Completion<std::optional<Error>> pending;
    {
        auto& connection = PulseConnection::instance();
        LoopLock lock(connection);
        closed_ = true;
        if (follower_) follower_->stop();
        record_.close();
        // Taken out under the lock but called after it is released, so the owner's callback does
        // not run with the loop held.
        pending = std::move(pendingOpen_);
        pendingOpen_ = nullptr;
    }
    if (pending) pending(pulseError(PA_ERR_KILLED));
    {
        std::lock_guard guard(wakeMutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // Joined with no lock held, because the delivery thread may still need the loop lock or
    // wakeMutex_ to get to its exit. A second close() finds nothing to join.
    if (delivery_.joinable()) delivery_.join();
}

void InputStream::deliverLoop() {
    pthread_setname_np(pthread_self(), "mic-delivery");
    std::vector<std::byte> audio;
    // The mutex is taken per buffer, not per batch, so removeTap() can get in between two buffers.
    const FrameChunker::Emit toTap = [this](const PCMBuffer& buffer) {
        std::lock_guard guard(tapMutex_);
        if (tap_) tap_(buffer);
    };
    std::unique_lock lock(wakeMutex_);
    for (;;) {
        wake_.wait(lock, [this] { return readable_ || stopping_ || !changes_.empty(); });
        // Checked first: audio and changes still waiting at a stop are not delivered. Past this
        // line chunker_ exists, since readable audio and changes both come only after connect()
        // made it.
        if (stopping_) return;
        readable_ = false;
        auto changes = std::exchange(changes_, {});
        // Released before copyOut() takes the loop lock. The loop thread takes wakeMutex_ while
        // holding the loop lock, so holding both here in the opposite order could deadlock.
        lock.unlock();
        double lostSeconds = 0;
        std::optional<double> heard;
        // Reads until nothing is left, since one wake-up may stand for several arrivals. The
        // changes were taken out before this, so audio that preceded them reaches the tap first.
        while (copyOut(audio, chunker_->filledBytes(), lostSeconds, heard)) {
            // Told before the silence that stands for it reaches the tap.
            if (lostSeconds > 0 && lossHandler_) lossHandler_(lostSeconds);
            chunker_->append(audio.data(), audio.size(), toTap, heard);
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

bool InputStream::copyOut(std::vector<std::byte>& out, std::size_t waiting, double& lostSeconds,
                          std::optional<double>& heard) {
    out.clear();
    LoopLock lock(PulseConnection::instance());
    record_.read(out, bufferBytes_);
    lostSeconds = record_.takeLostSeconds();
    heard = record_.heardAt();
    // Counts ahead to what the chunker will hold after the append. With 3840-byte buffers, 1000
    // waiting and 3000 read leave 160, so 3680 more are needed. An exact fit gives a full buffer,
    // never 0.
    wakeAt_ = bufferBytes_ - (waiting + out.size()) % bufferBytes_;
    return !out.empty();
}

}  // namespace tavlo::platform::pulse
