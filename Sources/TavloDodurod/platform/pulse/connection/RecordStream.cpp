#include "platform/pulse/connection/RecordStream.hpp"

#include <algorithm>

#include "platform/pulse/connection/Introspection.hpp"

namespace tavlo::platform::pulse {

namespace {
// The server holds this much audio for a reader that falls behind before it drops any.
constexpr pa_usec_t kBacklog = 8 * PA_USEC_PER_SEC;
}  // namespace

std::optional<Error> RecordStream::open(pa_context* context, const Settings& settings) {
    close();
    consumed_ = lostBytes_ = 0;
    dataRead_ = dataReadAtArrival_ = readableAtArrival_ = 0;
    latencySamples_ = 0;
    serverLatency_ = 0;
    gaps_.clear();
    lastArrival_.reset();
    switching_.reset();
    return connect(context, settings);
}

std::optional<Error> RecordStream::switchTo(pa_context* context, const Settings& settings) {
    // A stream the server has already ended can no longer be read: what it had handed over
    // still counts as time, as silence.
    std::uint64_t unread = dataRead_ - dataReadAtArrival_ < readableAtArrival_
                               ? readableAtArrival_ - (dataRead_ - dataReadAtArrival_)
                               : 0;
    if (ready()) {
        const std::size_t readable = pa_stream_readable_size(stream_);
        if (readable != static_cast<std::size_t>(-1)) unread = readable;
    }
    // Silence still due belongs before the new device's audio, wherever the old one had it.
    for (const Gap& gap : gaps_) unread += gap.bytes;
    gaps_.clear();
    const auto now = std::chrono::steady_clock::now();
    // A device that never delivered leaves nothing to keep pace with.
    if (lastArrival_) switching_ = Switch{std::min(*lastArrival_, now), unread};
    close();
    return connect(context, settings);
}

std::optional<Error> RecordStream::connect(pa_context* context, const Settings& settings) {
    stream_ = pa_stream_new(context, settings.name, &settings.spec, &settings.channelMap);
    if (!stream_) return contextError(context);
    pa_stream_set_state_callback(stream_, &RecordStream::onState, this);
    pa_stream_set_read_callback(stream_, &RecordStream::onRead, this);
    pa_stream_set_overflow_callback(stream_, &RecordStream::onOverflow, this);

    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBacklog, &settings.spec));
    backlogBytes_ = attributes.maxlength;
    fragmentBytes_ = settings.fragmentBytes;
    frameBytes_ = pa_frame_size(&settings.spec);
    bytesPerSecond_ = static_cast<double>(pa_bytes_per_second(&settings.spec));
    fullSince_.reset();
    attributes.fragsize = settings.fragmentBytes;
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    // Timing kept current and interpolated between updates, so that every read can tell when
    // its audio was heard.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                       PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    monitorStream_ = settings.monitorStream;
    if ((settings.monitorStream &&
         pa_stream_set_monitor_stream(stream_, *settings.monitorStream) < 0) ||
        pa_stream_connect_record(stream_, settings.device, &attributes, flags) < 0) {
        Error error = contextError(context);
        close();
        return error;
    }
    return std::nullopt;
}

bool RecordStream::ready() const {
    return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

void RecordStream::close() {
    pa_stream* stream = stream_;
    if (!stream) return;
    stream_ = nullptr;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream, nullptr, nullptr);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

void RecordStream::onState(pa_stream* stream, void* raw) {
    auto* self = static_cast<RecordStream*>(raw);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            self->listener_.recordReady(*self);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED: {
            // After the start too: a stream that stops by itself says so rather than run dry.
            const Error error = contextError(pa_stream_get_context(stream));
            self->close();
            self->listener_.recordFailed(*self, error);
            break;
        }
        default:
            break;
    }
}

void RecordStream::onRead(pa_stream*, std::size_t bytes, void* raw) {
    auto* self = static_cast<RecordStream*>(raw);
    const auto now = std::chrono::steady_clock::now();
    if (self->switching_ && bytes > 0) {
        // The new device's first audio, bytes long, ends about now.
        const double away = std::chrono::duration<double>(now - self->switching_->since).count();
        const double missing = std::max(0.0, away * self->bytesPerSecond_ - double(bytes));
        const auto silence = (self->switching_->unreadBytes + static_cast<std::uint64_t>(missing)) /
                             self->frameBytes_ * self->frameBytes_;
        if (silence > 0) self->gaps_.push_back({self->consumed_, silence, false});
        self->switching_.reset();
    }
    self->lastArrival_ = now;
    self->readableAtArrival_ = bytes;
    self->dataReadAtArrival_ = self->dataRead_;
    // Without room for another fragment, what arrives next is dropped, unmarked, until a read.
    if (!self->fullSince_ && bytes + self->fragmentBytes_ > self->backlogBytes_) {
        self->fullSince_ = std::chrono::steady_clock::now();
        self->fullAt_ = self->consumed_ + bytes;
    }
    self->listener_.recordReadable(*self, bytes);
}

void RecordStream::onOverflow(pa_stream*, void* raw) {
    auto* self = static_cast<RecordStream*>(raw);
    ++self->overflows_;
    self->listener_.recordOverflow(*self);
}

std::optional<double> RecordStream::headHeardAt() {
    if (!lastArrival_) return std::nullopt;
    // Arrivals keep the pace: the server hands audio over as it is heard. Its latency reports only
    // place that line, averaged over the stream's first seconds and then kept: on some servers
    // they wander by tens of milliseconds, and a moving offset would bend the pace.
    const auto seconds = [](std::chrono::steady_clock::time_point at) {
        return std::chrono::duration<double>(at.time_since_epoch()).count();
    };
    const std::uint64_t newest = dataReadAtArrival_ + readableAtArrival_;
    const double queued =
        newest > dataRead_ ? static_cast<double>(newest - dataRead_) / bytesPerSecond_ : 0.0;
    const double arrived = seconds(*lastArrival_) - queued;
    pa_usec_t latency = 0;
    int negative = 0;
    constexpr double kLearning = 2;
    const double now = seconds(std::chrono::steady_clock::now());
    if (latencySamples_ == 0) latencySince_ = now;
    if (now - latencySince_ < kLearning &&
        pa_stream_get_latency(stream_, &latency, &negative) == 0) {
        // The latency is the age of the next byte in our queue.
        const double reported =
            now - (negative ? -1.0 : 1.0) * static_cast<double>(latency) / PA_USEC_PER_SEC;
        ++latencySamples_;
        serverLatency_ +=
            (arrived - reported - serverLatency_) / static_cast<double>(latencySamples_);
    }
    if (latencySamples_ == 0) return std::nullopt;
    return arrived - serverLatency_;
}

std::size_t RecordStream::readPieces(std::size_t limitBytes, const Piece& piece) {
    if (!ready()) return 0;
    if (fullSince_) {
        // This read makes room: the loss ends here. Less than two fragments is the backlog
        // running close to full, not a loss.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - *fullSince_).count();
        const auto bytes =
            static_cast<std::uint64_t>(seconds * bytesPerSecond_) / frameBytes_ * frameBytes_;
        if (bytes >= 2 * std::uint64_t{fragmentBytes_}) gaps_.push_back({fullAt_, bytes, true});
        fullSince_.reset();
    }
    heardAt_ = headHeardAt();
    std::size_t taken = 0;
    while (taken < limitBytes) {
        if (!gaps_.empty() && consumed_ >= gaps_.front().offset) {
            const Gap gap = gaps_.front();
            gaps_.pop_front();
            if (heardAt_ && taken == 0)
                *heardAt_ -= static_cast<double>(gap.bytes) / bytesPerSecond_;
            piece(nullptr, gap.bytes);
            consumed_ += gap.bytes;
            if (gap.lost) lostBytes_ += gap.bytes;
            taken += gap.bytes;
            continue;
        }
        const void* data = nullptr;
        std::size_t bytes = 0;
        // No bytes: the queue is empty (a hole has a length).
        if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
        piece(data, bytes);
        pa_stream_drop(stream_);
        consumed_ += bytes;
        dataRead_ += bytes;
        taken += bytes;
    }
    return taken;
}

}  // namespace tavlo::platform::pulse
