// The product against a microphone whose clock runs fast or slow: each channel keeps 16000 frames
// a second of the monotonic clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "live/LiveServer.hpp"
#include "protocol/ChildProcess.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kReady = R"({"detail":"idle","event":"ready"})";
const std::string kBoth = R"({"detail":"capturing mic=true system=true","event":"ready"})";

std::unique_ptr<test::ChildProcess> launch() {
    return std::make_unique<test::ChildProcess>([] {
        ::execl(TAVLO_PROGRAM, TAVLO_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    });
}

// Writes a 16 kHz mono s16 tone into a FIFO at `rate` samples a second of the monotonic clock,
// in steps of 10 ms: on PulseAudio a pipe source delivers at the pace of its writer, so the
// source it feeds runs on a clock of this rate.
class PacedWriter {
  public:
    PacedWriter(const std::string& fifo, double rate)
        : thread_([this, fifo, rate] { run(fifo, rate); }) {}
    ~PacedWriter() {
        stop_ = true;
        thread_.join();
    }

  private:
    void run(const std::string& fifo, double rate) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return;
        const auto start = Clock::now();
        std::uint64_t written = 0;
        std::vector<std::int16_t> chunk;
        while (!stop_) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            const auto due = static_cast<std::uint64_t>(elapsed * rate);
            chunk.clear();
            for (; written < due; ++written) {
                const double phase = 2 * std::numbers::pi * 440 * written / 16000.0;
                chunk.push_back(static_cast<std::int16_t>(8000 * std::sin(phase)));
            }
            // The server reads at once; a full pipe (it stalled) loses the rest of this step.
            if (!chunk.empty() && ::write(fd, chunk.data(), chunk.size() * 2) < 0) {
            }
            std::this_thread::sleep_for(10ms);
        }
        ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Samples a second, fitted over (arrival time, samples so far) points from `from` seconds on.
struct RateFit {
    double n = 0, st = 0, sy = 0, stt = 0, sty = 0;
    void add(double t, double y) { n += 1, st += t, sy += y, stt += t * t, sty += t * y; }
    double rate() const { return (n * sty - st * sy) / (n * stt - st * st); }
};

class SkewedMicrophone : public test::LiveServer, public ::testing::WithParamInterface<double> {};

TEST_P(SkewedMicrophone, ChannelKeeps16000FramesASecond) {
    if (test::onPipeWire()) {
        GTEST_SKIP()
            << "PipeWire reads a pipe source at its graph's pace whatever the writer does; "
               "a skewed microphone there needs a source node driving its own graph";
    }
    const double writerRate = GetParam();
    const std::string fifo = server().dir() + "/skewed.fifo";
    server().pactl("load-module module-pipe-source source_name=skewed_mic file=" + fifo +
                   " format=s16le rate=16000 channels=1");
    PacedWriter writer(fifo, writerRate);

    // The fixture itself: a recording beside us sees the writer's rate, not 16000.
    const std::string reference = server().dir() + "/reference.raw";
    server().spawn(
        "exec parec --raw --format=s16le --rate=16000 --channels=1 --latency-msec=10 "
        "--device=skewed_mic > " +
        test::shellQuote(reference));

    // A pipe source starts from what the pipe holds: a few seconds pass before it runs at its
    // writer's pace alone.
    std::this_thread::sleep_for(5s);

    auto child = launch();
    child->send("start mic=skewed_mic\n");
    ASSERT_TRUE(child->waitForEvent(kBoth));
    const auto start = Clock::now();
    RateFit fixture;
    while (Clock::now() - start < 40s) {
        std::this_thread::sleep_for(500ms);
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        struct stat info {};
        if (t >= 10 && ::stat(reference.c_str(), &info) == 0) fixture.add(t, info.st_size / 2.0);
    }
    child->send("quit\n");
    EXPECT_EQ(child->wait(), 0);

    RateFit mic;
    double samples = 0;
    for (const auto& frame : child->frames()) {
        if (frame.channel != 1) continue;
        samples += static_cast<double>(frame.samples.size());
        const double t = std::chrono::duration<double>(frame.arrived - start).count();
        if (t >= 10 && t <= 40) mic.add(t, samples);
    }
    EXPECT_NEAR(fixture.rate(), writerRate, writerRate * 0.001) << "the fixture shows no skew";
    EXPECT_NEAR(mic.rate(), 16000, 16000 * 0.0005);
    std::printf("writer %.0f/s: the fixture's source %.1f/s, channel 1 %.2f/s (%+.4f %%)\n",
                writerRate, fixture.rate(), mic.rate(), (mic.rate() / 16000 - 1) * 100);
}

INSTANTIATE_TEST_SUITE_P(FastAndSlow, SkewedMicrophone, ::testing::Values(16080.0, 15920.0));

}  // namespace
}  // namespace tavlo
