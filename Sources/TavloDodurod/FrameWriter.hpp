#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "Json.hpp"

namespace tavlo {

// Writes whole audio frames to standard output: channel byte, payload length (u32 LE), payload.
//
// Threads: a source's delivery thread calls write() and waits there until its frame is out, so
// a slow host holds the source back (into the server's buffer, not our memory). A frame the
// descriptor takes at once is written by the caller itself, without a copy. Whatever would block
// is written on the writer's own thread, so that closing a channel (on the main thread) releases
// every waiting caller at once: a frame not yet started is dropped, the one in flight is finished
// by the writer thread alone. Only lock_ is taken, never across a write. A caller that must not
// wait leaves its frame queued instead (Wait::never).
class FrameWriter {
  public:
    enum class Channel : std::uint8_t { mic = 1, system = 2 };

    using WriteFunction = ssize_t (*)(int, const void*, std::size_t);

    explicit FrameWriter(int fd = 1) : fd_(fd) {}
    // Writes what is queued, then ends the writer thread.
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // The process's one writer, on descriptor 1.
    static FrameWriter& shared();

    // One whole frame; returns once it is written, or at once when its channel is or becomes
    // closed before the frame was started, or when `by` passes first (the frame is then dropped
    // if it has not started, or finished by the writer thread). An empty payload, or one too
    // long for the length field, writes nothing.
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    // never: for a caller that must not wait (a platform thread that serves other sources); what
    // the descriptor does not take at once is queued for the writer thread, and the caller goes
    // on. Such a caller first asks takesAtOnce(), so that a host that stops reading queues at
    // most a frame or two this way before the sources wait again.
    enum class Wait { untilWritten, never };
    void write(Channel channel, std::span<const std::byte> payload, Deadline by = std::nullopt,
               Wait wait = Wait::untilWritten);
    // The channel is open, and the descriptor takes a frame now unless it is full: nothing is
    // being written or waits to be.
    bool takesAtOnce(Channel channel);
    // A closed channel takes no frames; channels start open.
    void open(Channel channel);
    void close(Channel channel);
    // Closes both channels and gives the frame in flight, if any, until the deadline to be
    // finished: the way out for a process that ends.
    void finish(std::chrono::milliseconds within);
    // How long the oldest frame that the descriptor would not take has waited: the host is not
    // reading. Zero when none waits.
    std::chrono::steady_clock::duration blockedFor();

    // Writes all of data: continues partial writes, repeats on EINTR, waits for the descriptor
    // on EAGAIN, and drops the rest on any other failure or a write of nothing.
    static void writeFully(int fd, std::span<const std::byte> data,
                           WriteFunction writeCall = ::write);

  private:
    struct Job {
        Channel channel;
        std::vector<std::byte> bytes;
        bool started = false;
        bool done = false;
        bool finishEvenIfClosed = false;  // the rest of a frame already partly written
        std::chrono::steady_clock::time_point queued;
    };

    // How the caller may write without ever blocking for long, if at all.
    enum class Direct { unknown, none, plain, noWait, socket };

    static std::size_t indexOf(Channel channel) { return channel == Channel::mic ? 0 : 1; }
    void run();
    void chooseDirect();
    struct Outcome {
        std::size_t written;  // all of it when the frame was dropped
        bool unsupported;     // this descriptor cannot be written without waiting
    };
    // Writes what the descriptor takes now.
    Outcome writeNow(Direct how, std::span<const std::byte> header,
                     std::span<const std::byte> payload) const;

    int fd_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::array<bool, 2> open_{true, true};
    bool ending_ = false;
    bool writing_ = false;
    Direct direct_ = Direct::unknown;
    // When the frame the writer thread is writing was handed to it.
    std::optional<std::chrono::steady_clock::time_point> inFlightSince_;
    std::thread thread_;  // started with the first frame that would block
};

// Status events: one JSON object per line on standard error, each line written whole.
namespace Status {

void emitObject(const JsonObject& object);
// The common two-field event: {"detail":…,"event":…}.
void emitEvent(std::string event, std::string detail);

// Where events go; standard error unless a test points them elsewhere.
void setDescriptor(int fd);

}  // namespace Status

}  // namespace tavlo
