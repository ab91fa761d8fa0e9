#include "platform/pulse/connection/RecordStream.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/pulse/connection/Introspection.hpp"

namespace tavlo::platform::pulse {

namespace {
// The server holds this much audio for a reader that falls behind before it drops any.
constexpr pa_usec_t kBacklog = 8 * PA_USEC_PER_SEC;
// Arrivals are dated by the earliest of this many seconds of them: longer than the cycle in which
// a server's hand-over of whole fragments from whole quanta repeats (about 160 ms for 10 ms
// fragments of 1024-frame quanta at 48 kHz), short, since a clock running 0.5 % slow is dated
// early by that half a per cent of it. The server's latency reports are not used: on PipeWire
// they swing by tens of milliseconds in a stream's first seconds, and dates that moved with them
// bent the pace the clock lock learns.
constexpr double kLatenessWindow = 0.25;
// The audio after a hole comes within a fragment or two; a stream silent after its hole (corked
// right then) holds nothing up for longer.
constexpr double kHoleWait = 0.5;
}  // namespace

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::optional<Error> RecordStream::open(pa_context* context, const Settings& settings) {
    close();
    taken_ = droppedBeforeHead_ = keptEnd_ = droppedBeforeEnd_ = takenAtArrival_ = 0;
    readableAtArrival_ = 0;
    keptAt_.reset();
    firstKeptAt_.reset();
    dropping_ = false;
    drops_.clear();
    holeBytes_ = 0;
    awaitingLoss_ = false;
    unreadAtEnd_ = 0;
    lateness_.clear();
    return connect(context, settings);
}

std::optional<Error> RecordStream::connect(pa_context* context, const Settings& settings) {
    stream_ = pa_stream_new(context, settings.name, &settings.spec, &settings.channelMap);
    if (!stream_) return contextError(context);
    pa_stream_set_state_callback(stream_, &RecordStream::onState, this);
    pa_stream_set_read_callback(stream_, &RecordStream::onRead, this);

    spec_ = settings.spec;
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBacklog, &settings.spec));
    backlogBytes_ = attributes.maxlength;
    fragmentBytes_ = settings.fragmentBytes;
    frameBytes_ = pa_frame_size(&settings.spec);
    bytesPerSecond_ = static_cast<double>(pa_bytes_per_second(&settings.spec));
    attributes.fragsize = settings.fragmentBytes;
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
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
            self->unreadAtEnd_ = self->unreadSeconds();
            self->close();
            self->listener_.recordFailed(*self, error);
            break;
        }
        default:
            break;
    }
}

void RecordStream::onRead(pa_stream*, std::size_t readable, void* raw) {
    auto* self = static_cast<RecordStream*>(raw);
    const double now = monotonicSeconds();
    const std::uint64_t takenSince = self->taken_ - self->takenAtArrival_;
    const std::uint64_t expected =
        self->readableAtArrival_ > takenSince ? self->readableAtArrival_ - takenSince : 0;
    if (readable > expected) {
        const std::uint64_t grown = readable - expected;
        if (self->dropping_ && self->keptAt_) {
            // This audio starts where the dropped span ended; the span began with the last audio
            // kept.
            const double lost = now - self->bytesToSeconds(grown) - *self->keptAt_;
            const auto bytes = static_cast<std::uint64_t>(std::max(0.0, lost) *
                                                          self->bytesPerSecond_) /
                               self->frameBytes_ * self->frameBytes_;
            if (bytes > 0) {
                // A full backlog may keep a scrap between drops: one loss, scrap included.
                Drop* last = self->drops_.empty() ? nullptr : &self->drops_.back();
                const std::uint64_t between =
                    last ? self->keptEnd_ - (last->at + last->skip) : 0;
                if (last && last->at >= self->taken_ && between < 2 * self->fragmentBytes_) {
                    last->bytes += bytes;
                    last->skip += between;
                } else {
                    self->drops_.push_back({self->keptEnd_, bytes});
                }
                self->droppedBeforeEnd_ += bytes;
            }
        }
        self->dropping_ = false;
        self->keptAt_ = now;
        if (!self->firstKeptAt_) self->firstKeptAt_ = now;
        self->keptEnd_ = self->taken_ + readable;
        self->noteLateness(now);
    } else if (readable > 0) {
        self->dropping_ = true;
    }
    self->readableAtArrival_ = readable;
    self->takenAtArrival_ = self->taken_;
    self->listener_.recordReadable(*self, readable);
}

std::uint64_t RecordStream::headPosition() const {
    return taken_ + droppedBeforeHead_;
}

void RecordStream::noteLateness(double now) {
    const double lateness = now - bytesToSeconds(keptEnd_ + droppedBeforeEnd_);
    while (!lateness_.empty() && lateness_.back().second >= lateness) lateness_.pop_back();
    lateness_.emplace_back(now, lateness);
    while (lateness_.front().first < now - kLatenessWindow) lateness_.pop_front();
}

double RecordStream::headHeardAt() const {
    if (lateness_.empty()) return monotonicSeconds();
    // Arrivals keep the pace: the server hands audio over as it is heard, so the head was heard
    // as long before its arrival as the audio up to the newest kept arrival lasts, dropped spans
    // included. Of the arrivals lately, the earliest against the stream's own time line is
    // taken: a server that holds back part of a quantum, or a loop thread woken late, only ever
    // delays them.
    return bytesToSeconds(headPosition()) + lateness_.front().second;
}

std::size_t RecordStream::discardFragment() {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) return 0;
    pa_stream_drop(stream_);
    taken_ += bytes;
    return bytes;
}

RecordStream::Read RecordStream::read(std::byte* out, std::size_t capacity) {
    struct Copy final : Reader {
        std::byte* out;
        bool take(const std::byte* audio, std::size_t bytes, double) override {
            out = std::copy_n(audio, bytes, out);
            return true;
        }
    } copy;
    copy.out = out;
    return read(copy, capacity);
}

RecordStream::Read RecordStream::read(Reader& reader, std::size_t capacity) {
    Read result;
    if (!ready()) return result;
    // A stream's first audio dates its time line for good. The server may hold back the first
    // quanta and hand them over in one burst whose head arrives as late as its tail: until a
    // later hand-over has come, the arrivals cannot tell how long ago that audio was heard.
    if (taken_ == 0 && (!keptAt_ || *keptAt_ - *firstKeptAt_ < kHandOver)) return result;
    std::uint64_t lostBytes = std::exchange(holeBytes_, 0);
    while (!drops_.empty() && drops_.front().at <= taken_) {
        const Drop drop = drops_.front();
        drops_.pop_front();
        lostBytes += drop.bytes;
        droppedBeforeHead_ += drop.bytes;
        for (std::uint64_t skipped = 0; skipped < drop.skip;) {
            const std::size_t bytes = discardFragment();
            if (bytes == 0) break;
            skipped += bytes;
            lostBytes += bytes;
        }
    }
    if (lostBytes > 0 && dropping_) {
        // Arrivals are still being dropped: what the queue kept after this loss, short of a
        // couple of fragments, is a scrap between two drops of the same loss, lost with them.
        while (keptEnd_ > taken_ && keptEnd_ - taken_ < 2 * std::uint64_t{fragmentBytes_}) {
            const std::size_t bytes = discardFragment();
            if (bytes == 0) break;
            lostBytes += bytes;
        }
    }
    bool dated = false;
    bool left = false;
    std::size_t needBytes = 0;
    while (result.bytes < capacity) {
        // A loss further on is told before the audio after it, in a read of its own.
        if (result.bytes > 0 && !drops_.empty() && drops_.front().at <= taken_) break;
        const void* data = nullptr;
        std::size_t bytes = 0;
        // No bytes: the queue is empty (a hole has a length).
        if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
        if (!data) {
            if (result.bytes > 0) break;
            lostBytes += bytes;
            taken_ += bytes;
            pa_stream_drop(stream_);
            continue;
        }
        // A fragment is dropped whole: one that does not fit waits for the next read.
        if (bytes > capacity - result.bytes) {
            if (result.bytes == 0) needBytes = bytes;
            break;
        }
        if (!dated) {
            result.heardAt = headHeardAt();
            dated = true;
            if (lostBytes > 0) reader.afterLoss();
        }
        if (!reader.take(static_cast<const std::byte*>(data), bytes,
                         result.heardAt + bytesToSeconds(result.bytes))) {
            left = true;
            break;
        }
        pa_stream_drop(stream_);
        taken_ += bytes;
        result.bytes += bytes;
    }
    if (result.bytes == 0 && !left) {
        // Told with the audio after it; a hole at the end, or a loss still going on (arrivals
        // dropped after all that was kept), waits for that audio.
        const bool awaiting = lostBytes > 0 || dropping_;
        if (awaiting && !awaitingLoss_) holeReadAt_ = monotonicSeconds();
        awaitingLoss_ = awaiting;
        holeBytes_ = lostBytes;
        return Read{.needBytes = needBytes};
    }
    awaitingLoss_ = false;
    result.lostSeconds = bytesToSeconds(lostBytes);
    return result;
}

bool RecordStream::holdsLoss(double now) const {
    return awaitingLoss_ && now - holeReadAt_ < kHoleWait;
}

double RecordStream::unreadSeconds() {
    if (!stream_) return unreadAtEnd_;
    std::uint64_t bytes = holeBytes_;
    for (const Drop& drop : drops_) bytes += drop.bytes;  // the scraps are readable
    if (ready()) {
        const std::size_t readable = pa_stream_readable_size(stream_);
        if (readable != static_cast<std::size_t>(-1)) bytes += readable;
    }
    double seconds = bytesToSeconds(bytes);
    if (dropping_ && keptAt_) seconds += std::max(0.0, monotonicSeconds() - *keptAt_);
    return seconds;
}

}  // namespace tavlo::platform::pulse
