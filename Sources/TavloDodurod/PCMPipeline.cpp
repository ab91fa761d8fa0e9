/*
 * Turns captured PCM buffers of one channel into 16-bit samples at the target rate and sends them
 * to the frame writer. A buffer with no capture time on a run that has seen none is converted once
 * and written. From the first capture time until the next setOrigin(), buffers take two stages, a
 * fixed conversion and then a resampler steered by clock_, which also decides what silence to add
 * or frames to skip. An optional echo canceller sits just before the writer. lock_ guards the
 * state and stays held while a frame is written, so endAt() and finishBy() only try it, and
 * close() and stopped() leave it alone.
 */
#include "PCMPipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <thread>

namespace tavlo {

// Whole milliseconds: "microphone" and 0.25 s give "microphone: 250 ms of audio lost".
std::string lostAudio(const std::string& source, double seconds) {
    return source + ": " + std::to_string(std::llround(seconds * 1000)) + " ms of audio lost";
}

platform::AudioFormat PCMPipeline::targetFormat() {
    return {platform::SampleType::int16, kTargetSampleRate, 1, true};
}

PCMPipeline::PCMPipeline(FrameWriter::Channel channel, FrameWriter& writer)
    : targetFormat_(targetFormat()), channel_(channel), writer_(writer) {}

// Frames scaled to the target rate, rounded up, plus 64 to spare: 960 frames at twice the target
// rate give 480 + 64 = 544. Callers also use an empty result to turn away a sample rate that
// cannot be converted.
std::optional<std::uint32_t> PCMPipeline::outputCapacity(std::uint32_t frames, double sampleRate) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::nullopt;
    const double capacity = std::ceil(frames * (kTargetSampleRate / sampleRate)) + 64;
    // Negated so that NaN fails as well; a tiny sample rate makes the quotient infinite, and the
    // cast below needs a value in range.
    if (!(capacity <= std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
    return static_cast<std::uint32_t>(capacity);
}

namespace {

// What the fixed stage hands to the variable-rate one.
const platform::AudioFormat kSteeredFormat{platform::SampleType::float32,
                                           PCMPipeline::kTargetSampleRate, 1, true};
// The variable-rate stage's range: far beyond any crystal, yet it bounds a wild estimate.
constexpr double kMaxRatio = 1.05;

// The frames of buffer from `first` on, with its format; null when they cannot be had.
std::unique_ptr<platform::PCMBuffer> framesFrom(const platform::PCMBuffer& buffer,
                                                std::uint32_t first) {
    const auto& format = buffer.format();
    // first must not exceed frameLength(), or the unsigned difference wraps.
    const std::uint32_t frames = buffer.frameLength() - first;
    auto tail = std::make_unique<platform::PCMBuffer>(format, frames);
    // The step from one frame to the next within a plane: interleaved 16-bit stereo takes 4 bytes
    // in its single plane, planar 16-bit takes 2 in each plane.
    const std::size_t frameBytes = platform::bytesPerSample(format.sampleType) *
                                   (format.interleaved ? format.channelCount : 1);
    for (std::size_t plane = 0; plane < buffer.planeCount(); ++plane) {
        std::memcpy(tail->plane(plane), buffer.plane(plane) + std::size_t{first} * frameBytes,
                    std::size_t{frames} * frameBytes);
    }
    tail->setFrameLength(frames);
    return tail;
}

}  // namespace

// The plain route converts to targetFormat_ and the locked one to kSteeredFormat, so the target is
// compared too: changing route rebuilds the converter even when the source stays the same.
bool PCMPipeline::ensureConverter(const platform::AudioFormat& format,
                                  const platform::AudioFormat& to) {
    if (!converter_ || !sourceFormat_ || !(*sourceFormat_ == format) || !(convertsTo_ == to)) {
        converter_.reset();  // its pending samples belong to the old format
        converter_ = platform::makeFormatConverter(format, to);
        sourceFormat_ = format;
        convertsTo_ = to;
    }
    return converter_ != nullptr;  // stays absent, so the next buffer tries again
}

bool PCMPipeline::ensureOutput(std::unique_ptr<platform::PCMBuffer>& output,
                               const platform::AudioFormat& format, std::uint32_t capacity) {
    // Reused only at exactly this capacity, so buffers of a steady size cost no allocation.
    if (output && output->frameCapacity() == capacity && output->format() == format) return true;
    try {
        output = std::make_unique<platform::PCMBuffer>(format, capacity);
    } catch (const std::bad_alloc&) {
        output.reset();
        return false;
    }
    return true;
}

// Fills output_, which the next call overwrites. False also means that the converter gave no
// frames for this input, which is no error and is not reported.
bool PCMPipeline::convert(const platform::PCMBuffer& buffer) {
    const auto capacity = outputCapacity(buffer.frameLength(), buffer.format().sampleRate);
    if (!capacity || !ensureOutput(output_, convertsTo_, *capacity)) return false;
    std::optional<platform::Error> error;
    const auto status = converter_->convert(buffer, *output_, error);
    if (status == platform::FormatConverter::OutputStatus::error) {
        const bool described = error && !error->description.empty();
        Status::emitObject({{"event", "error"},
                            {"detail", "audio convert: " + (described ? error->description
                                                                      : std::string("unknown"))}});
        return false;
    }
    return output_->frameLength() > 0;
}

void PCMPipeline::process(const platform::PCMBuffer& buffer) {
    if (buffer.frameLength() == 0) return;
    std::lock_guard guard(lock_);
    processHeld(buffer);
}

// False means nothing of the buffer was taken, so the caller may still deliver it through
// process(). The writer is asked first and the lock only tried, as either could hold the caller
// up.
bool PCMPipeline::offer(const platform::PCMBuffer& buffer) {
    if (!writer_.takesAtOnce(channel_)) return false;
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard) return false;
    if (buffer.frameLength() == 0) return true;
    // Restores wait_ on every way out, an exception included. Declared after guard, it is
    // destroyed first, so wait_ changes only under the lock.
    struct NoWait {
        FrameWriter::Wait& wait;
        explicit NoWait(FrameWriter::Wait& wait) : wait(wait) { wait = FrameWriter::Wait::never; }
        ~NoWait() { wait = FrameWriter::Wait::untilWritten; }
    } noWait(wait_);
    processHeld(buffer);
    return true;
}

// Needs lock_ held. takeEnd() comes first, so that an end left by endAt() while another delivery
// held the lock applies before more audio goes out.
void PCMPipeline::processHeld(const platform::PCMBuffer& buffer) {
    const std::uint32_t frames = buffer.frameLength();
    takeEnd();
    if (ended_) return;
    if (awaitingOrigin_) {
        // The newest buffer may reach past the origin: it goes first once the origin is known.
        keepForOrigin(buffer);
        return;
    }
    if (beforeOrigin_) {
        // The move empties beforeOrigin_, so the kept buffer is played once, ahead of the current
        // one.
        const auto kept = std::move(beforeOrigin_);
        if (kept->captureTime()) locked_ = true;
        if (locked_) processLocked(*kept);
    }
    // Stays set until setOrigin(): a later buffer without a capture time still takes the locked
    // route and keeps its place in the count.
    if (buffer.captureTime()) locked_ = true;
    if (locked_) {
        processLocked(buffer);
        return;
    }
    if (!ensureConverter(buffer.format(), targetFormat_)) return;
    if (!outputCapacity(frames, buffer.format().sampleRate)) return;
    if (!convert(buffer)) return;
    const std::int16_t* samples = output_->int16ChannelData();
    if (samples == nullptr) return;
    write(std::span(samples, output_->frameLength()));
}

// The canceller sees samples in the order they would be sent. For the microphone role, samples
// then points into cleaned_, which stays valid until the next clear.
void PCMPipeline::write(std::span<const std::int16_t> samples, FrameWriter::Deadline by) {
    switch (echoRole_) {
        case EchoRole::none:
            break;
        case EchoRole::microphone:
            cleaned_.clear();
            echo_->microphone(samples, cleaned_);
            samples = cleaned_;
            break;
        case EchoRole::reference:
            echo_->reference(samples);
            break;
        case EchoRole::referenceOnly:
            echo_->reference(samples);
            return;
    }
    send(samples, by);
}

void PCMPipeline::send(std::span<const std::int16_t> samples, FrameWriter::Deadline by) {
    while (!samples.empty()) {
        const auto piece = samples.first(std::min(samples.size(), kMaxFrameSamples));
        writer_.write(channel_, std::as_bytes(piece), by, wait_);
        samples = samples.subspan(piece.size());
    }
}

void PCMPipeline::processLocked(const platform::PCMBuffer& buffer) {
    const platform::AudioFormat& format = buffer.format();
    // An unusable rate is turned away before a converter is built for it or clock_ counts the
    // buffer.
    if (!outputCapacity(buffer.frameLength(), format.sampleRate)) return;
    if (!ensureConverter(format, kSteeredFormat)) return;
    if (!steer_) steer_ = platform::makeVariableResampler(kMaxRatio);
    if (!steer_) return;

    // Where this buffer's first frame lands if nothing changes: what went out, and what the two
    // stages owe for the input they have taken.
    const double position = written_ + converter_->delay() / ratio_ + steer_->delay();
    const auto step =
        clock_.next(buffer.captureTime(), buffer.frameLength(), format.sampleRate, position);
    if (step.silence > 0) {
        // Silence fed in the source's own format follows what the stages still hold, so that
        // audio from before a gap stays before it.
        const double frames =
            static_cast<double>(step.silence) * step.ratio * format.sampleRate / kTargetSampleRate;
        steerSilence(format, static_cast<std::uint64_t>(std::llround(frames)), step.ratio);
    }

    const platform::PCMBuffer* input = &buffer;
    if (step.skip > 0) {
        // The whole buffer is late. Silence steered above stays in steered_ for a later flush.
        if (step.skip >= buffer.frameLength()) return;
        try {
            late_ = framesFrom(buffer, step.skip);
        } catch (const std::bad_alloc&) {
            return;
        }
        input = late_.get();
    }
    // The silence may already have reached the end; steer() has flushed it then.
    if (ended_) return;
    steer(*input, step.ratio);
    flush();
}

void PCMPipeline::flush(FrameWriter::Deadline by) {
    if (steeredFrames_ == 0) return;
    write(std::span(steered_.data(), steeredFrames_), by);
    steeredFrames_ = 0;
}

// Appends to steered_ behind what is pending and counts it in written_ at once, so written_ runs
// ahead of what the writer has had until flush().
void PCMPipeline::steer(const platform::PCMBuffer& input, double ratio) {
    if (!convert(input)) return;
    const std::size_t frames = output_->frameLength();
    // Room for the pending frames plus the most this input can yield: 1000 frames need 1050 + 64
    // more. resize() keeps the pending ones.
    const std::size_t capacity =
        steeredFrames_ + static_cast<std::size_t>(std::ceil(frames * kMaxRatio)) + 64;
    if (steered_.size() < capacity) steered_.resize(capacity);
    // Kept for the position that processLocked() works out for the next buffer.
    ratio_ = ratio;
    steer_->setRatio(ratio, frames);
    std::size_t produced =
        steer_->process(reinterpret_cast<const float*>(output_->plane(0)), frames,
                        steered_.data() + steeredFrames_, steered_.size() - steeredFrames_);
    if (end_) {
        // What lies past the end was heard after the run ended.
        produced = static_cast<std::size_t>(
            std::clamp(*end_ - written_, 0.0, static_cast<double>(produced)));
        if (written_ + static_cast<double>(produced) >= *end_) ended_ = true;
    }
    written_ += static_cast<double>(produced);
    // Silence goes out with the audio that follows it, as one frame: a host that places a frame
    // by its arrival places the silence before it too. A long gap goes out in pieces.
    steeredFrames_ += produced;
    if (steeredFrames_ >= kMaxFrameSamples || ended_) flush();
}

void PCMPipeline::steerSilence(const platform::AudioFormat& format, std::uint64_t frames,
                               double ratio) {
    constexpr std::uint32_t kChunk = 4096;
    // A buffer of its own, since convert() reads it while filling output_.
    if (!ensureOutput(silence_, format, kChunk)) return;
    std::memset(silence_->plane(0), 0, silence_->planeCapacityBytes());
    for (std::size_t plane = 1; plane < silence_->planeCount(); ++plane)
        std::memset(silence_->plane(plane), 0, silence_->planeCapacityBytes());
    while (frames > 0 && !ended_) {
        // 10000 frames go in as 4096, 4096 and 1808.
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, kChunk));
        silence_->setFrameLength(count);
        steer(*silence_, ratio);
        frames -= count;
    }
}

// Readies the pipeline for a new recording and reopens the channel that close() or stopped() shut.
// The origin, written_ and locked_ stay, so a restarted recording carries on along the same time
// line.
void PCMPipeline::reset() {
    std::lock_guard guard(lock_);
    endMoment_ = kNoEnd;
    end_.reset();
    ended_ = false;
    converter_.reset();
    sourceFormat_.reset();
    stopped_ = false;
    steer_.reset();
    steeredFrames_ = 0;
    ratio_ = 1;
    clock_.restart();
    writer_.open(channel_);
}

// Starts the count anew from the origin. beforeOrigin_ is left alone on purpose: processHeld()
// plays it first with the next buffer.
void PCMPipeline::setOrigin(std::optional<double> origin) {
    std::lock_guard guard(lock_);
    converter_.reset();
    sourceFormat_.reset();
    steer_.reset();
    steeredFrames_ = 0;
    ratio_ = 1;
    locked_ = false;
    written_ = 0;
    awaitingOrigin_ = false;
    endMoment_ = kNoEnd;
    end_.reset();
    ended_ = false;
    clock_.setOrigin(origin);
}

void PCMPipeline::endAt(double moment) {
    // Stored before the lock is tried, so that whoever holds it, or finishBy(), can still find it.
    endMoment_ = moment;
    // A delivery stalled on a slow host holds the lock: it takes the end up when it goes on.
    std::unique_lock guard(lock_, std::try_to_lock);
    if (guard.owns_lock()) takeEnd();
}

// Needs lock_ held. The exchange hands each moment out once; NaN means none is pending.
void PCMPipeline::takeEnd() {
    const double moment = endMoment_.exchange(kNoEnd);
    if (std::isnan(moment)) return;
    const auto origin = clock_.origin();
    awaitingOrigin_ = false;
    beforeOrigin_.reset();
    // With no origin the moment has no place in the count, and a stopped channel takes no more
    // frames. end_ stays empty, which tells finishBy() to add nothing.
    if (!origin || stopped_) {
        ended_ = true;
        return;
    }
    // In samples from the origin: an end half a second after it gives half of kTargetSampleRate.
    // An end before the origin becomes 0 and ends the run at once.
    end_ = std::max(0.0, std::round((moment - *origin) * kTargetSampleRate));
    if (written_ >= *end_) ended_ = true;
}

void PCMPipeline::finishBy(std::chrono::steady_clock::time_point by) {
    // A delivery stalled on a slow host holds the lock: ending the run never waits long on it.
    std::unique_lock guard(lock_, std::try_to_lock);
    while (!guard.owns_lock()) {
        if (std::chrono::steady_clock::now() >= by) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        guard.try_lock();
    }
    takeEnd();
    // Set before anything is written, so that a delivery waiting for the lock drops its buffer
    // afterwards.
    ended_ = true;
    if (!end_ || stopped_) return;
    flush(by);
    if (echoRole_ == EchoRole::microphone) {
        // What still waits for the reference goes out as it came.
        cleaned_.clear();
        echo_->drain(cleaned_);
        send(cleaned_, by);
    }
    // What the converters still hold was heard before the end too; it stays in them, and
    // silence of its length keeps the count.
    const double missing = std::clamp(*end_ - written_, 0.0, kTargetSampleRate);
    std::vector<std::int16_t> silence(static_cast<std::size_t>(missing));
    while (written_ < *end_ && !silence.empty() && std::chrono::steady_clock::now() < by) {
        const auto count = static_cast<std::size_t>(
            std::min(*end_ - written_, static_cast<double>(silence.size())));
        send(std::span(silence.data(), count), by);
        written_ += static_cast<double>(count);
    }
}

void PCMPipeline::setEcho(std::shared_ptr<EchoCanceller> echo, EchoRole role) {
    std::lock_guard guard(lock_);
    echo_ = std::move(echo);
    // Without a canceller the role is forced to none, so write() never reaches through a null
    // echo_.
    echoRole_ = echo_ ? role : EchoRole::none;
}

void PCMPipeline::awaitOrigin() {
    std::lock_guard guard(lock_);
    awaitingOrigin_ = true;
    beforeOrigin_.reset();
}

// Only a buffer with a capture time can be placed against the origin; any other is dropped and the
// one kept before remains. It must be a copy, as the caller lends the buffer for the call only.
void PCMPipeline::keepForOrigin(const platform::PCMBuffer& buffer) {
    if (!buffer.captureTime()) return;
    try {
        beforeOrigin_ = framesFrom(buffer, 0);
    } catch (const std::bad_alloc&) {
        beforeOrigin_.reset();
        return;
    }
    // framesFrom() does not carry the capture time over, and processHeld() needs it to place the
    // buffer.
    beforeOrigin_->setCaptureTime(buffer.captureTime());
}

// Writes nothing itself; silence is fed only by processLocked(), with a later buffer.
void PCMPipeline::lost(double seconds) {
    std::lock_guard guard(lock_);
    clock_.lost(seconds);
}

void PCMPipeline::moved() {
    std::lock_guard guard(lock_);
    clock_.restart();
}

// Takes no lock: a delivery waiting in the writer holds lock_, and closing the channel is what
// releases it.
void PCMPipeline::close() {
    writer_.close(channel_);
}

void PCMPipeline::stopped(const std::string& source, const std::string& reason) {
    // Tells the stop once until reset() clears the flag; takeEnd() and finishBy() read it to leave
    // the closed channel alone.
    if (stopped_.exchange(true)) return;
    writer_.close(channel_);
    Status::emitEvent("error", source + " stream stopped: " + reason);
}

}  // namespace tavlo
