#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <thread>

#include "FrameWriter.hpp"
#include "support/Frames.hpp"

namespace tavlo {
namespace {

struct Pipe {
    // A pipe, or a socket pair as some hosts hand over instead: the writer takes each its own way.
    explicit Pipe(bool socket = false) {
        if (socket) {
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        } else {
            EXPECT_EQ(::pipe(fds), 0);
            ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
        }
    }
    ~Pipe() {
        closeRead();
        if (fds[1] >= 0) ::close(fds[1]);
    }
    void closeRead() {
        if (fds[0] >= 0) ::close(fds[0]);
        fds[0] = -1;
    }
    void closeWrite() {
        ::close(fds[1]);
        fds[1] = -1;
    }
    std::vector<unsigned char> readAll() {
        std::vector<unsigned char> out;
        unsigned char buffer[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            out.insert(out.end(), buffer, buffer + n);
        return out;
    }
    int fds[2]{-1, -1};
};

std::vector<std::byte> payloadOf(std::size_t size, unsigned char seed) {
    std::vector<std::byte> payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::byte>(seed + i * 7);
    return payload;
}

TEST(FrameWriter, FrameLayoutAndEmptyPayload) {
    Pipe pipe;
    FrameWriter writer(pipe.fds[1]);
    const auto payload = payloadOf(320, 9);
    writer.write(FrameWriter::Channel::system, {});
    writer.write(FrameWriter::Channel::system, payload);
    writer.write(FrameWriter::Channel::mic, {});
    writer.write(FrameWriter::Channel::mic, payload);
    pipe.closeWrite();
    const auto bytes = pipe.readAll();
    ASSERT_EQ(bytes.size(), 2 * (5 + 320u));
    const unsigned char header[] = {0x02, 0x40, 0x01, 0x00, 0x00};
    EXPECT_TRUE(std::equal(header, header + 5, bytes.begin()));
    EXPECT_TRUE(
        std::equal(payload.begin(), payload.end(), reinterpret_cast<const std::byte*>(&bytes[5])));
    EXPECT_EQ(bytes[325], 0x01);
}

// A write that takes at most 3 bytes at a time and is interrupted before every second call.
std::vector<unsigned char> stingyOutput;
int stingyCalls = 0;
ssize_t stingyWrite(int, const void* data, std::size_t count) {
    if (++stingyCalls % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    const std::size_t n = std::min<std::size_t>(count, 3);
    auto* bytes = static_cast<const unsigned char*>(data);
    stingyOutput.insert(stingyOutput.end(), bytes, bytes + n);
    return static_cast<ssize_t>(n);
}

ssize_t failingWrite(int, const void*, std::size_t) {
    ++stingyCalls;
    errno = EPIPE;
    return -1;
}

ssize_t zeroWrite(int, const void*, std::size_t) {
    ++stingyCalls;
    return 0;
}

TEST(FrameWriter, WriteLoopContinuesPartialWritesAndRepeatsEintr) {
    stingyOutput.clear();
    stingyCalls = 0;
    const auto data = payloadOf(100, 1);
    FrameWriter::writeFully(5, data, stingyWrite);
    ASSERT_EQ(stingyOutput.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(),
                           reinterpret_cast<const std::byte*>(stingyOutput.data())));
}

TEST(FrameWriter, WriteLoopGivesUpOnOtherFailures) {
    const auto data = payloadOf(10, 1);
    for (auto call : {failingWrite, zeroWrite}) {
        stingyCalls = 0;
        FrameWriter::writeFully(5, data, call);
        EXPECT_EQ(stingyCalls, 1);
    }
}

TEST(FrameWriter, ClosedReaderDropsTheFrameAndTheNextOneStillGoesOut) {
    std::signal(SIGPIPE, SIG_IGN);
    Pipe closed;
    closed.closeRead();
    FrameWriter::writeFully(closed.fds[1], payloadOf(4096, 3));  // EPIPE: dropped, no retry loop
    Pipe open;
    FrameWriter writer(open.fds[1]);
    writer.write(FrameWriter::Channel::mic, payloadOf(2, 1));
    open.closeWrite();
    EXPECT_EQ(open.readAll().size(), 7u);
}

TEST(FrameWriter, ConcurrentWritersProduceWholeFrames) {
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket pair" : "pipe");
        Pipe pipe(socket);
        FrameWriter writer(pipe.fds[1]);
        std::vector<unsigned char> bytes;
        std::thread reader([&] { bytes = pipe.readAll(); });
        constexpr int kEach = 300;
        // Of many sizes, all even: payloads are s16 samples.
        const auto lengthOf = [](int i) { return std::size_t{100} + (i * 26) % 5000; };
        auto produce = [&](FrameWriter::Channel channel, unsigned char seed) {
            for (int i = 0; i < kEach; ++i) writer.write(channel, payloadOf(lengthOf(i), seed));
        };
        std::thread a(produce, FrameWriter::Channel::mic, 1),
            b(produce, FrameWriter::Channel::system, 2);
        a.join();
        b.join();
        pipe.closeWrite();
        reader.join();

        test::FrameDecoder decoder;
        ASSERT_TRUE(decoder.feed(bytes.data(), bytes.size())) << decoder.error();
        EXPECT_EQ(decoder.pendingBytes(), 0u) << "a frame was cut short";
        int counts[3] = {};
        for (const auto& frame : decoder.frames()) {
            ASSERT_TRUE(frame.channel == 1 || frame.channel == 2);
            const int index = counts[frame.channel]++;
            const auto expected = payloadOf(lengthOf(index), frame.channel);
            ASSERT_EQ(frame.samples.size() * 2, expected.size());
            ASSERT_EQ(std::memcmp(frame.samples.data(), expected.data(), expected.size()), 0);
        }
        EXPECT_EQ(counts[1], kEach);
        EXPECT_EQ(counts[2], kEach);
    }
}

// Refuses the first calls as a full non-blocking descriptor does, then takes everything.
int busyCalls = 0;
ssize_t busyThenWrite(int fd, const void* data, std::size_t count) {
    if (++busyCalls <= 3) {
        errno = EAGAIN;
        return -1;
    }
    return ::write(fd, data, count);
}

TEST(FrameWriter, WriteLoopWaitsOnEagainAndGoesOn) {
    Pipe pipe;
    busyCalls = 0;
    const auto data = payloadOf(100, 4);
    FrameWriter::writeFully(pipe.fds[1], data, busyThenWrite);
    pipe.closeWrite();
    EXPECT_EQ(busyCalls, 4);
    EXPECT_EQ(pipe.readAll().size(), data.size());
}

// Starts a frame larger than the pipe on the microphone channel: it is in flight, stuck, once the
// pipe is full.
std::future<void> stuckFrame(FrameWriter& writer, Pipe& pipe) {
    auto inFlight = std::async(std::launch::async,
                               [&] { writer.write(FrameWriter::Channel::mic, payloadOf(6000, 1)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int unread = 0;
    while (unread < 4096 && std::chrono::steady_clock::now() < deadline) {
        ::ioctl(pipe.fds[0], FIONREAD, &unread);
        std::this_thread::yield();
    }
    EXPECT_EQ(unread, 4096);
    return inFlight;
}

// The channel and length of each whole frame; false when the bytes end inside a frame.
bool framesOf(const std::vector<unsigned char>& bytes,
              std::vector<std::pair<int, std::uint32_t>>& frames) {
    std::size_t at = 0;
    while (at + 5 <= bytes.size()) {
        const std::uint32_t length = bytes[at + 1] | bytes[at + 2] << 8 | bytes[at + 3] << 16 |
                                     static_cast<std::uint32_t>(bytes[at + 4]) << 24;
        frames.emplace_back(bytes[at], length);
        at += 5 + length;
    }
    return at == bytes.size();
}

// Once the host reads again, the stuck frame is finished, and a frame of the other channel
// written after it follows it whole: nothing else came between.
void expectInFlightThenOneMore(FrameWriter& writer, Pipe& pipe, std::future<void>& inFlight) {
    std::vector<unsigned char> bytes;
    std::thread reader([&] { bytes = pipe.readAll(); });
    inFlight.wait();
    writer.write(FrameWriter::Channel::system, payloadOf(50, 4));
    writer.finish(std::chrono::seconds(5));
    pipe.closeWrite();
    reader.join();
    std::vector<std::pair<int, std::uint32_t>> frames;
    EXPECT_TRUE(framesOf(bytes, frames)) << "a frame was cut short";
    EXPECT_EQ(frames, (std::vector<std::pair<int, std::uint32_t>>{{1, 6000}, {2, 50}}));
}

TEST(FrameWriter, ClosingAChannelReleasesItsWritersAtOnceAndCutsNoFrame) {
    Pipe pipe;
    ::fcntl(pipe.fds[1], F_SETPIPE_SZ, 4096);
    FrameWriter writer(pipe.fds[1]);
    using Mic = std::integral_constant<FrameWriter::Channel, FrameWriter::Channel::mic>;
    auto inFlight = stuckFrame(writer, pipe);
    auto queued =
        std::async(std::launch::async, [&] { writer.write(Mic::value, payloadOf(100, 2)); });

    writer.close(Mic::value);
    EXPECT_EQ(inFlight.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(queued.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    writer.write(Mic::value, payloadOf(100, 3));  // closed: returns without writing

    // The other channel goes on; the frame in flight is finished once the host reads.
    expectInFlightThenOneMore(writer, pipe, inFlight);
}

// A write with a deadline on a host that reads nothing returns by it: the frame that had not
// started is dropped whole, and the one in flight is finished once the host reads.
TEST(FrameWriter, AWriteGivesUpAtItsDeadlineAndCutsNoFrame) {
    Pipe pipe;
    ::fcntl(pipe.fds[1], F_SETPIPE_SZ, 4096);
    FrameWriter writer(pipe.fds[1]);
    auto inFlight = stuckFrame(writer, pipe);
    auto late = std::async(std::launch::async, [&] {
        writer.write(FrameWriter::Channel::system, payloadOf(100, 2),
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    });
    EXPECT_EQ(late.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(inFlight.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    expectInFlightThenOneMore(writer, pipe, inFlight);
}

// A caller that must not wait goes on at once on a host that reads nothing: what the descriptor
// does not take is queued, the writer no longer says it takes frames at once, and once the host
// reads, every frame goes out whole and in order, byte for byte.
TEST(FrameWriter, AWriteThatMustNotWaitQueuesWhatTheHostDoesNotTake) {
    Pipe pipe;
    ::fcntl(pipe.fds[1], F_SETPIPE_SZ, 4096);
    FrameWriter writer(pipe.fds[1]);
    using Channel = FrameWriter::Channel;
    EXPECT_TRUE(writer.takesAtOnce(Channel::mic));
    const auto first = payloadOf(6000, 1), second = payloadOf(100, 2), third = payloadOf(50, 3);
    auto quick = std::async(std::launch::async, [&] {
        writer.write(Channel::mic, first, std::nullopt, FrameWriter::Wait::never);
        writer.write(Channel::system, second, std::nullopt, FrameWriter::Wait::never);
    });
    ASSERT_EQ(quick.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(writer.takesAtOnce(Channel::mic));
    EXPECT_FALSE(writer.takesAtOnce(Channel::system));

    std::vector<unsigned char> bytes;
    std::thread reader([&] { bytes = pipe.readAll(); });
    writer.write(Channel::mic, third);
    writer.finish(std::chrono::seconds(5));
    pipe.closeWrite();
    reader.join();
    std::vector<unsigned char> expected;
    for (const auto& [channel, payload] :
         {std::pair{1, &first}, std::pair{2, &second}, std::pair{1, &third}}) {
        const auto length = static_cast<std::uint32_t>(payload->size());
        expected.push_back(static_cast<unsigned char>(channel));
        for (int i = 0; i < 4; ++i) expected.push_back((length >> (8 * i)) & 0xFF);
        for (std::byte b : *payload) expected.push_back(static_cast<unsigned char>(b));
    }
    EXPECT_EQ(bytes, expected);
}

}  // namespace
}  // namespace tavlo
