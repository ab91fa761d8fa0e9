#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Error.hpp"

namespace tavlo::platform::pulse {

// One record stream of the server, from connect to unref: its buffer settings, the peek-and-drop
// read, and its end. The server keeps the same backlog for every stream, so a slow reader backs
// up into the server's buffer, never into the loop. The stream may not be moved: when its source
// goes away it fails instead of being carried by the server to another source, usually a
// microphone.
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
        // The reader fell behind by more than the backlog and the server dropped audio.
        virtual void recordOverflow(RecordStream&) {}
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

    explicit RecordStream(Listener& listener) : listener_(listener) {}
    ~RecordStream() { close(); }
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // Connects; the listener hears the outcome. A failure to begin at all is returned instead,
    // with no listener call, and leaves nothing behind.
    std::optional<Error> open(pa_context* context, const Settings& settings);
    // Records another device in place of the current one (same spec), as one recording that
    // keeps its pace: what the old device had handed over and was not read, and the time from
    // its last audio to the new device's first (by the monotonic clock), are read as silence of
    // their length. The listener hears recordReady again, or recordFailed. Fails as open() does.
    std::optional<Error> switchTo(pa_context* context, const Settings& settings);
    bool ready() const;
    // The playback stream this one records, if it records one.
    std::optional<std::uint32_t> monitorStream() const { return monitorStream_; }
    // Times the server dropped audio because it was not read in time.
    std::uint64_t overflows() const { return overflows_; }
    // Seconds of audio lost since the last call because the backlog was full: read() has put
    // silence of that length where they were.
    double takeLostSeconds() {
        const auto bytes = std::exchange(lostBytes_, 0);
        return bytesPerSecond_ > 0 ? static_cast<double>(bytes) / bytesPerSecond_ : 0;
    }

    // Appends what the server has handed over to out, piece by piece until at least limitBytes
    // were added or nothing is left; a hole in the recording becomes silence of its length.
    // Returns the bytes added; heardAt() then tells when the first of them was heard.
    template <typename Sample>
    std::size_t read(std::vector<Sample>& out,
                     std::size_t limitBytes = std::numeric_limits<std::size_t>::max()) {
        return readPieces(limitBytes, [&out](const void* data, std::size_t bytes) {
            const std::size_t samples = bytes / sizeof(Sample);
            if (data) {
                const auto* first = static_cast<const Sample*>(data);
                out.insert(out.end(), first, first + samples);
            } else {
                out.resize(out.size() + samples);
            }
        });
    }

    // When the first byte of the last read was heard, in seconds of the monotonic clock: the
    // moment of the read less the stream's latency at that point (how long the byte waited in
    // the source, the server and our queue). Absent until the server has told its timing.
    std::optional<double> heardAt() const { return heardAt_; }

    // Disconnects and lets go of the stream; no listener call follows.
    void close();

  private:
    using Piece = std::function<void(const void* data, std::size_t bytes)>;

    static void onState(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);
    static void onOverflow(pa_stream* stream, void* self);
    std::size_t readPieces(std::size_t limitBytes, const Piece& piece);
    // When the next byte to read was heard, on the monotonic clock.
    std::optional<double> headHeardAt();
    std::optional<Error> connect(pa_context* context, const Settings& settings);

    // Audio dropped while the backlog was full, or missed while switching devices, to be read as
    // silence at offset.
    struct Gap {
        std::uint64_t offset;
        std::uint64_t bytes;
        bool lost;  // counted as lost audio
    };

    Listener& listener_;
    pa_stream* stream_ = nullptr;
    std::optional<std::uint32_t> monitorStream_;
    std::uint64_t overflows_ = 0;
    // Loss accounting. The backlog drops what arrives while it is full without a mark, so the
    // loss is measured as the time it stayed full.
    std::size_t backlogBytes_ = 0;
    std::size_t fragmentBytes_ = 0;
    std::size_t frameBytes_ = 1;
    double bytesPerSecond_ = 0;
    std::uint64_t consumed_ = 0;  // stream bytes read so far, silence included
    std::optional<std::chrono::steady_clock::time_point> fullSince_;
    std::uint64_t fullAt_ = 0;
    std::deque<Gap> gaps_;
    std::uint64_t lostBytes_ = 0;
    // Pace across a switch: when audio last arrived, and, until the new device's first audio,
    // since when and how much the old device left unread.
    std::optional<std::chrono::steady_clock::time_point> lastArrival_;
    struct Switch {
        std::chrono::steady_clock::time_point since;
        std::uint64_t unreadBytes;
    };
    std::optional<Switch> switching_;
    std::optional<double> heardAt_;
    // How long before its arrival audio was heard, averaged over the server's reports.
    double serverLatency_ = 0;
    std::uint64_t latencySamples_ = 0;
    double latencySince_ = 0;
    // Audio read, and how much was readable at the last arrival, to know what an ended stream
    // still held.
    std::uint64_t dataRead_ = 0;
    std::uint64_t dataReadAtArrival_ = 0;
    std::uint64_t readableAtArrival_ = 0;
};

}  // namespace tavlo::platform::pulse
