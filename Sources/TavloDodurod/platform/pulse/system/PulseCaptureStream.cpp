/*
 * Carries one capture from a libpulse source to the registered output, in buffers of at most half
 * a second. The source reports back as to a listener: started, readable or failed. A readable
 * report queues a drain on the output's serial queue, which pulls from the source until it has
 * caught up. State, source and the pending start completion are shared under the loop lock; the
 * output and its queue have a mutex of their own. The state never returns to created, so a stream
 * starts at most once.
 */
#include "platform/pulse/system/PulseCaptureStream.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/SerialQueue.hpp"
#include "platform/pulse/connection/Introspection.hpp"
#include "platform/pulse/connection/PulseConnection.hpp"
#include "platform/pulse/system/ApplicationSource.hpp"
#include "platform/pulse/system/PulseSampleBuffer.hpp"
#include "platform/pulse/system/SinkMonitorSource.hpp"

namespace tavlo::platform {

// The stream must be owned by a shared_ptr: starting it and queueing its callbacks go through
// shared_from_this and weak_from_this.
std::shared_ptr<CaptureStream> makeCaptureStream(const ContentFilter& filter,
                                                 const StreamConfiguration& configuration,
                                                 std::shared_ptr<StreamOutput> delegate) {
    return std::make_shared<pulse::PulseCaptureStream>(filter, configuration, std::move(delegate));
}

}  // namespace tavlo::platform

namespace tavlo::platform::pulse {

PulseCaptureStream::PulseCaptureStream(ContentFilter filter, StreamConfiguration configuration,
                                       std::shared_ptr<StreamOutput> delegate)
    : filter_(std::move(filter)),
      configuration_(configuration),
      delegate_(std::move(delegate)),
      format_{SampleType::float32, static_cast<double>(configuration.sampleRate),
              static_cast<std::uint32_t>(configuration.channelCount), true} {}

// The source holds a plain reference to this object as its listener, so it is stopped under the
// loop lock before the members go. A start still pending is answered with PA_ERR_KILLED.
PulseCaptureStream::~PulseCaptureStream() {
    Completion<std::optional<Error>> startDone;
    withLoopLock([&] {
        if (source_) source_->stop();
        source_.reset();
        startDone = std::move(startDone_);
    });
    if (startDone) startDone(pulseError(PA_ERR_KILLED));
}

// On the loop thread the lock is already held, and libpulse forbids taking it there, so fn runs
// directly.
template <typename Fn>
void PulseCaptureStream::withLoopLock(Fn&& fn) {
    auto& connection = PulseConnection::instance();
    if (connection.inLoopThread()) {
        fn();
        return;
    }
    LoopLock lock(connection);  // recursive: callers may already hold it
    fn();
}

// Output and queue are set together and never cleared, so a non-null queue() means there is an
// output too.
std::optional<Error> PulseCaptureStream::addStreamOutput(std::shared_ptr<StreamOutput> output,
                                                         StreamOutputType type,
                                                         std::shared_ptr<SerialQueue> queue) {
    if (!output || !queue) return pulseError(PA_ERR_INVALID);
    std::lock_guard guard(outputMutex_);
    if (output_) return pulseError(PA_ERR_EXIST);
    output_ = std::move(output);
    outputType_ = type;
    queue_ = std::move(queue);
    return std::nullopt;
}

std::shared_ptr<SerialQueue> PulseCaptureStream::queue() const {
    std::lock_guard guard(outputMutex_);
    return queue_;
}

// The strong reference keeps the stream alive until the context arrives or is refused.
void PulseCaptureStream::startCapture(Completion<std::optional<Error>> done) {
    PulseConnection::instance().withContext(
        [self = shared_from_this(), done = std::move(done)](pa_context* context) mutable {
            self->begin(context, std::move(done));
        });
}

void PulseCaptureStream::begin(pa_context* context, Completion<std::optional<Error>> done) {
    // Refuses a second start, and also a start whose stopCapture came before the context did.
    if (state_ != State::created) {
        done(pulseError(PA_ERR_BADSTATE));
        return;
    }
    // Clamped so that the narrowing cannot turn a bad value into a good one: 258 channels would
    // wrap to 2 in eight bits, but becomes PA_CHANNELS_MAX + 1 and is rejected below. A negative
    // rate becomes 0, rejected likewise.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE,
                              static_cast<std::uint32_t>(std::max(configuration_.sampleRate, 0)),
                              static_cast<std::uint8_t>(std::clamp(configuration_.channelCount, 0,
                                                                   int{PA_CHANNELS_MAX} + 1))};
    std::optional<Error> refusal;
    if (!context) {
        refusal = contextError(nullptr);
    } else if (!pa_sample_spec_valid(&spec)) {
        refusal = pulseError(PA_ERR_INVALID);
    }
    if (refusal) {
        state_ = State::failed;
        done(std::move(refusal));
        return;
    }
    // Listener is a private base: the conversion is possible here, but not inside make_shared.
    CaptureSource::Listener& listener = *this;
    if (filter_.includedApplication) {
        source_ = std::make_shared<ApplicationSource>(listener, *filter_.includedApplication, spec);
    } else {
        source_ = std::make_shared<SinkMonitorSource>(listener, filter_.display.displayID,
                                                      filter_.display.name, spec);
    }
    // State and completion are in place before start: sourceStarted ignores a report in any other
    // state, so one made from within start would be lost.
    state_ = State::starting;
    startDone_ = std::move(done);
    source_->start(context);
}

// Only the first report counts; one that comes after a stop finds another state and is dropped.
void PulseCaptureStream::sourceStarted(std::optional<Error> error) {
    if (state_ != State::starting) return;
    auto done = std::move(startDone_);
    // A moved-from completion need not be empty, and stopCapture and the destructor test it to see
    // whether a start is still owed an answer.
    startDone_ = nullptr;
    if (error) {
        state_ = State::failed;
        source_->stop();
    } else {
        state_ = State::running;
    }
    done(std::move(error));
}

void PulseCaptureStream::sourceReadable() {
    // One drain takes everything due, so reports that come while one is waiting add nothing to the
    // queue.
    if (state_ != State::running || drainPending_) return;
    auto queue = this->queue();
    if (!queue) return;  // nobody listens; the server drops what overflows
    drainPending_ = true;
    queue->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drain();
    });
}

void PulseCaptureStream::drain() {
    std::shared_ptr<StreamOutput> output;
    StreamOutputType type;
    {
        // Copied so that the output is called without the mutex held.
        std::lock_guard guard(outputMutex_);
        output = output_;
        type = outputType_;
    }
    // Bounded buffers, also when a stalled queue lets seconds pile up.
    const std::size_t maxFrames = static_cast<std::size_t>(configuration_.sampleRate) / 2;
    // At 48000 Hz in stereo: 24000 frames, 48000 samples.
    const std::size_t maxSamples = maxFrames * static_cast<std::size_t>(format_.channelCount);
    for (;;) {
        std::shared_ptr<CaptureSource> source;
        double lostSeconds = 0;
        // Collects again before every full buffer: after a stall the server holds what is due,
        // and a source paced by the clock would otherwise hand out silence in its place.
        withLoopLock([&] {
            // Cleared under the same lock as the collect: audio arriving after it queues a new
            // drain instead of being taken for covered.
            drainPending_ = false;
            // Leaves only the lambda; source stays null, which ends the drain below.
            if (state_ != State::running) return;
            source = source_;
            source->collect();
            lostSeconds = source->takeLostSeconds();
        });
        if (!source) return;
        // Told before the silence that stands for it goes out.
        if (lostSeconds > 0 && output) output->didLoseAudio(lostSeconds);
        std::vector<float> samples;
        // Asked before produce, which moves the source past the frames this time belongs to.
        const auto heard = source->nextHeard();
        source->produce(samples, maxFrames);
        // Less than a full buffer: the source has handed out all it took, or all that is due.
        const bool caughtUp = samples.size() < maxSamples;
        if (!samples.empty() && output && type == StreamOutputType::audio) {
            output->didOutputSampleBuffer(PulseSampleBuffer(format_, std::move(samples), heard),
                                          type);
        }
        // With 60000 frames waiting at 48000 Hz, the passes hand out 24000, 24000 and 12000, and
        // the short third one ends the loop.
        if (caughtUp) return;
    }
}

// Failures after the start only; earlier ones go through sourceStarted. A drain still queued finds
// the state failed and delivers nothing more.
void PulseCaptureStream::sourceFailed(const Error& error) {
    if (state_ != State::running) return;
    state_ = State::failed;
    source_->stop();
    auto queue = this->queue();
    if (!queue) {
        if (delegate_) delegate_->didStopWithError(error);
        return;
    }
    // Queued behind buffers being delivered, so the delegate hears of the failure after them. The
    // weak reference lets the stream go away meanwhile.
    queue->async([weak = weak_from_this(), error] {
        auto self = weak.lock();
        if (self && self->delegate_) self->delegate_->didStopWithError(error);
    });
}

void PulseCaptureStream::stopCapture(Completion<std::optional<Error>> done) {
    Completion<std::optional<Error>> startDone;
    withLoopLock([&] {
        if (source_) source_->stop();
        startDone = std::move(startDone_);
        startDone_ = nullptr;
        // Set even when nothing was started, which makes a begin still to come refuse.
        state_ = State::stopped;
    });
    // Answered outside the lock taken above, and before the stop completion.
    if (startDone) startDone(pulseError(PA_ERR_KILLED));
    // Behind every buffer and report already queued: nothing reaches the output after done.
    if (auto queue = this->queue()) {
        queue->async([done = std::move(done)] { done(std::nullopt); });
    } else {
        done(std::nullopt);
    }
}

}  // namespace tavlo::platform::pulse
