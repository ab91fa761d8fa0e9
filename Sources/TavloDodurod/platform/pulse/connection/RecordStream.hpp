#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "platform/Error.hpp"

namespace tavlo::platform::pulse {

// One record stream of the server, from connect to unref: its buffer settings, the peek-and-drop
// read, when each byte was heard, and what was lost. The server keeps the same backlog for every
// stream, so a slow reader backs up into the server's buffer, never into the loop. The stream may
// not be moved: when its source goes away it fails instead of being carried by the server to
// another source, usually a microphone.
//
// Threads: every member, and the destructor of a stream still open, runs with the loop lock held,
// on the loop thread or on a thread that took the lock for one short call. The listener is called
// on the loop thread with the lock held; it may destroy the stream from recordFailed, never from
// the other calls.
class RecordStream {
  public:
    class Listener {
      public:
        virtual ~Listener() = default;
        // The stream is connected and records; once.
        virtual void recordReady(RecordStream& stream) = 0;
        // bytes are waiting to be read.
        virtual void recordReadable(RecordStream&, std::size_t /*bytes*/) {}
        // The stream failed or was killed, before or after it was ready; once, and it has already
        // let go of the server: nothing follows.
        virtual void recordFailed(RecordStream& stream, const Error& error) = 0;
    };

    struct Settings {
        const char* name;             // how the server lists the stream
        pa_sample_spec spec;          // what is recorded
        pa_channel_map channelMap;    // with spec.channels positions
        const char* device;           // the source to record
        std::uint32_t fragmentBytes;  // how much the server hands over at a time
        // A playback stream whose audio alone is recorded from device, the monitor of its sink.
        std::optional<std::uint32_t> monitorStream;
    };

    // What one read took: bytes of audio whose first frame was heard at heardAt (seconds of the
    // monotonic clock), and the seconds lost right before them.
    struct Read {
        std::size_t bytes = 0;
        double lostSeconds = 0;
        double heardAt = 0;
        // The next fragment is larger than the capacity: read again with this much room.
        std::size_t needBytes = 0;
    };

    // The fragments of one hand-over of the server arrive within this many seconds of each other;
    // a quantum lasts about 21 ms.
    static constexpr double kHandOver = 0.003;

    explicit RecordStream(Listener& listener) : listener_(listener) {}
    ~RecordStream() { close(); }
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // Connects; the listener hears the outcome. A failure to begin at all is returned instead,
    // with no listener call, and leaves nothing behind.
    std::optional<Error> open(pa_context* context, const Settings& settings);
    bool ready() const;
    const pa_sample_spec& spec() const { return spec_; }
    std::uint32_t fragmentBytes() const { return fragmentBytes_; }
    // The playback stream this one records, if it records one.
    std::optional<std::uint32_t> monitorStream() const { return monitorStream_; }

    // Takes audio where it lies in the server's buffer, valid for the call only.
    class Reader {
      public:
        virtual ~Reader() = default;
        // Returns false to leave these bytes, and all after them, for a later read.
        virtual bool take(const std::byte* audio, std::size_t bytes, double heardAt) = 0;
        // What take is handed next was heard after a loss.
        virtual void afterLoss() {}
    };
    // Hands reader up to capacity bytes of audio from the server's buffer: one stretch of
    // consecutive audio, stopping before a loss so that each loss is told right before the audio
    // after it. Nothing to read: bytes and lostSeconds are 0, as before the stream's second
    // hand-over of the server. A reader that leaves the first bytes is still told the loss before
    // them, and when they were heard.
    Read read(Reader& reader, std::size_t capacity);
    // The same, copied to out.
    Read read(std::byte* out, std::size_t capacity);
    // Seconds of audio the stream holds or dropped and nobody read: what a move loses.
    double unreadSeconds();
    // A loss was read, lately, or arrivals are being dropped after all that was read: it is told
    // with the audio after it, which has not come yet.
    bool holdsLoss(double now) const;

    // Disconnects and lets go of the stream; no listener call follows.
    void close();

  private:
    static void onState(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);
    std::optional<Error> connect(pa_context* context, const Settings& settings);
    double bytesToSeconds(std::uint64_t bytes) const {
        return static_cast<double>(bytes) / bytesPerSecond_;
    }
    // Where the next byte to read lies on the stream's time line: read bytes, holes and dropped
    // spans alike.
    std::uint64_t headPosition() const;
    double headHeardAt() const;
    void noteLateness(double now);
    // Drops the next fragment of the queue unread, as part of a loss; its length, 0 when none.
    std::size_t discardFragment();

    // Audio the backlog dropped while it was full, before queue offset `at`; then skip bytes of
    // the queue, scraps it kept between two drops, that are part of the same loss.
    struct Drop {
        std::uint64_t at;
        std::uint64_t bytes;
        std::uint64_t skip = 0;
    };

    Listener& listener_;
    pa_stream* stream_ = nullptr;
    pa_sample_spec spec_{};
    std::optional<std::uint32_t> monitorStream_;
    std::size_t backlogBytes_ = 0;
    std::uint32_t fragmentBytes_ = 0;
    std::size_t frameBytes_ = 1;
    double bytesPerSecond_ = 1;

    // The queue's offsets: bytes taken from it (holes included), and, at the newest arrival the
    // queue kept, its end, its time and the bytes dropped before it. A full backlog drops what
    // arrives without a mark: an arrival that does not grow the queue was dropped, and the time
    // from the last kept audio to the next kept audio's start is the span lost.
    std::uint64_t taken_ = 0;
    std::uint64_t droppedBeforeHead_ = 0;
    std::optional<double> keptAt_;
    std::optional<double> firstKeptAt_;
    std::uint64_t keptEnd_ = 0;
    std::uint64_t droppedBeforeEnd_ = 0;
    std::size_t readableAtArrival_ = 0;
    std::uint64_t takenAtArrival_ = 0;
    bool dropping_ = false;
    std::deque<Drop> drops_;
    std::uint64_t holeBytes_ = 0;  // read as holes, not yet told
    bool awaitingLoss_ = false;    // all is read, and a loss waits for the audio after it
    double holeReadAt_ = 0;        // since when
    double unreadAtEnd_ = 0;       // what a stream that ended by itself still held

    // Kept arrivals of the last moments, as (when, how late against the stream's time line), in
    // order of time, each one less late than those before it: the first is the earliest.
    std::deque<std::pair<double, double>> lateness_;
};

// Seconds of the monotonic clock, as captureTime counts them.
double monotonicSeconds();

}  // namespace tavlo::platform::pulse
