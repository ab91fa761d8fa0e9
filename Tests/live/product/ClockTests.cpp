// The product against microphones whose clocks are their own: each channel keeps 16000 frames a
// second of the monotonic clock, and sample n of both channels is one moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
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
    using Signal = std::function<std::int16_t(std::uint64_t sample)>;

    PacedWriter(const std::string& fifo, double rate, Signal signal = tone)
        : signal_(std::move(signal)), thread_([this, fifo, rate] { run(fifo, rate); }) {}
    ~PacedWriter() {
        stop_ = true;
        thread_.join();
    }

    static std::int16_t tone(std::uint64_t sample) {
        return static_cast<std::int16_t>(8000 *
                                         std::sin(2 * std::numbers::pi * 440 * sample / 16000.0));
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
            for (; written < due; ++written) chunk.push_back(signal_(written));
            // The server reads at once; a full pipe (it stalled) loses the rest of this step.
            if (!chunk.empty() && ::write(fd, chunk.data(), chunk.size() * 2) < 0) {
            }
            std::this_thread::sleep_for(10ms);
        }
        ::close(fd);
    }

    const Signal signal_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// 50 ms of 2 kHz at the start of every second, silence in between.
std::int16_t burst(std::uint64_t sample) {
    if (sample % 16000 >= 800) return 0;
    return static_cast<std::int16_t>(12000 *
                                     std::sin(2 * std::numbers::pi * 2000 * sample / 16000.0));
}

// A microphone whose clock runs at `scale` times the monotonic clock, playing a 440 Hz tone or
// bursts. On PulseAudio a pipe source runs at the pace of its writer; on PipeWire a pipe source
// is read at the pace of the graph it joins, so there the microphone is a source node that drives
// a graph of its own (clocked-source), playing the same signal at 48 kHz.
class ClockedMicrophone {
  public:
    ClockedMicrophone(test::PrivateServer& server, const std::string& name, double scale,
                      bool bursts) {
        if (test::onPipeWire()) {
#ifdef TAVLO_CLOCKED_SOURCE
            server.spawn("exec " + test::shellQuote(TAVLO_CLOCKED_SOURCE) + " --name " + name +
                         " --rate-scale " + std::to_string(scale) + " --signal " +
                         (bursts ? "bursts" : "tone"));
#else
            throw std::runtime_error("built without libpipewire-0.3: no clocked-source");
#endif
        } else {
            const std::string fifo = server.dir() + "/" + name + ".fifo";
            server.pactl("load-module module-pipe-source source_name=" + name + " file=" + fifo +
                         " format=s16le rate=16000 channels=1");
            writer_.emplace(fifo, 16000 * scale, bursts ? PacedWriter::Signal(burst)
                                                        : PacedWriter::Signal(PacedWriter::tone));
        }
        if (!test::eventually([&] { return server.indexOf("sources", name) >= 0; })) {
            throw std::runtime_error(name + " did not appear");
        }
    }

  private:
    std::optional<PacedWriter> writer_;
};

double monotonicNow() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// Samples a second of a stream, from when its samples arrived: (seconds, samples so far) points
// in order of time. Audio can arrive late (a busy machine) but never before it was heard, so the
// line is fitted to the earliest arrivals only: the point of each second that stands furthest
// ahead of 16000 a second.
double rateOf(const std::vector<std::pair<double, double>>& arrivals) {
    double n = 0, st = 0, sy = 0, stt = 0, sty = 0;
    const auto add = [&](double t, double y) {
        n += 1, st += t, sy += y, stt += t * t, sty += t * y;
    };
    std::optional<std::pair<double, double>> best;
    for (const auto& [t, samples] : arrivals) {
        if (best && std::floor(t) != std::floor(best->first)) {
            add(best->first, best->second);
            best.reset();
        }
        if (!best || samples - 16000 * t > best->second - 16000 * best->first) best = {t, samples};
    }
    if (best) add(best->first, best->second);
    return (n * sty - st * sy) / (n * stt - st * st);
}

// Seconds of a reference's arrivals its least lateness is taken over: its sources run at their
// nominal rate, so a long window costs nothing and leaves only the server's best hand-over.
constexpr double kReferenceWindow = 2;

// A recording of a source at 16 kHz mono s16 by parec at 10 ms latency, read as it arrives: when
// each sample reached us, less nothing. Beside the product it cancels what the fixture adds.
class Reference {
  public:
    // A recording of device, or of one sink input alone where monitorStream is its index.
    explicit Reference(const std::string& device, long monitorStream = -1) {
        const std::string command =
            "exec parec --raw --format=s16le --rate=16000 --channels=1 --latency-msec=10 " +
            (monitorStream >= 0 ? "--monitor-stream=" + std::to_string(monitorStream)
                                : "--device=" + device);
        pipe_ = ::popen(command.c_str(), "r");
        thread_ = std::thread([this] { run(); });
    }
    ~Reference() {
        stop_ = true;
        ::pclose(pipe_);  // ends the read with the process
        thread_.join();
    }

    // Arrival times of the onsets of bursts, in seconds of the monotonic clock.
    std::vector<double> onsets() {
        std::lock_guard guard(mutex_);
        return onsets_;
    }

    // Samples a second that arrived between two moments of the monotonic clock.
    double rate(double from, double to) {
        std::lock_guard guard(mutex_);
        std::vector<std::pair<double, double>> during;
        for (const auto& [t, samples] : arrivals_) {
            if (t >= from && t <= to) during.emplace_back(t - from, samples);
        }
        return rateOf(during);
    }

  private:
    void run() {
        std::int16_t chunk[160];
        std::size_t quiet = 0;
        double total = 0;
        while (!stop_) {
            const std::size_t n = std::fread(chunk, 2, 160, pipe_);
            if (n == 0) return;
            const double now = monotonicNow();
            // Audio reaches us late by what the server held back and by our own wake-up, never
            // early: a sample was heard at its place in the recording plus the least lateness of
            // the last moments, as the product dates its own.
            const double lateness = now - (total + static_cast<double>(n)) / 16000;
            while (!lateness_.empty() && lateness_.back().second >= lateness) lateness_.pop_back();
            lateness_.emplace_back(now, lateness);
            while (lateness_.front().first < now - kReferenceWindow) lateness_.pop_front();
            std::lock_guard guard(mutex_);
            for (std::size_t i = 0; i < n; ++i) {
                if (std::abs(chunk[i]) > 3000 && quiet > 4000) {
                    onsets_.push_back((total + static_cast<double>(i)) / 16000 +
                                      lateness_.front().second);
                }
                quiet = std::abs(chunk[i]) > 3000 ? 0 : quiet + 1;
            }
            total += static_cast<double>(n);
            arrivals_.emplace_back(now, total);
        }
    }

    FILE* pipe_ = nullptr;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<double> onsets_;
    std::vector<std::pair<double, double>> arrivals_;
    std::deque<std::pair<double, double>> lateness_;  // (when, how late), the least first
    std::thread thread_;
};

// Sample indices of the onsets of bursts in a channel.
std::vector<double> onsetsIn(const std::vector<std::int16_t>& samples) {
    std::vector<double> onsets;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > 3000 && quiet > 4000) onsets.push_back(static_cast<double>(i));
        quiet = std::abs(samples[i]) > 3000 ? 0 : quiet + 1;
    }
    return onsets;
}

// Two runs of delays in milliseconds under a title, and every error event the program sent: a
// loss it told of explains a step in its channel.
std::string listing(const std::string& title, const std::vector<double>& first,
                    const std::vector<double>& second, test::ChildProcess& child) {
    std::string text = title;
    for (double d : first) text += " " + std::to_string(std::lround(d * 1000));
    text += " /";
    for (double d : second) text += " " + std::to_string(std::lround(d * 1000));
    for (const auto& event : child.events()) {
        if (event.find(R"("event":"error")") != std::string::npos) text += "; " + event;
    }
    return text;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Seconds of capture of each case: long enough to fit a rate within a few hundredths of a per cent
// and to hear ten bursts, short enough for the live suite.
constexpr auto kRun = 12s;

// How far off its nominal rate the microphone's clock runs: 0.5 % fast or slow.
class SkewedMicrophone : public test::LiveServer, public ::testing::WithParamInterface<double> {};

TEST_P(SkewedMicrophone, ChannelKeeps16000FramesASecond) {
    const double scale = GetParam();
    // Bursts at the start of every second of the source's own clock: burst k is heard k / scale
    // seconds after the first.
    ClockedMicrophone source(server(), "skewed_mic", scale, true);
    // The fixture itself: a recording beside us sees the source's rate, not 16000.
    Reference reference("skewed_mic");
    // A pipe source starts from what the pipe holds: it runs at its writer's pace alone once that
    // is read.
    std::this_thread::sleep_for(2s);

    auto child = launch();
    child->send("start mic=skewed_mic\n");
    ASSERT_TRUE(child->waitForEvent(kBoth));
    const auto start = Clock::now();
    std::this_thread::sleep_for(kRun);
    const auto end = Clock::now();
    child->send("quit\n");
    EXPECT_EQ(child->wait(), 0);

    // The rate from the second second on: where the first second places the channel is the
    // alignment test's (printed here all the same).
    std::vector<std::pair<double, double>> arrivals;
    std::vector<std::int16_t> channel1;
    double samples = 0;
    // Where channel 1 stands against 16000 frames a second, each second of the run.
    std::string ahead = "channel 1 ahead (ms):";
    double nextSecond = 0;
    for (const auto& frame : child->frames()) {
        if (frame.channel != 1) continue;
        channel1.insert(channel1.end(), frame.samples.begin(), frame.samples.end());
        samples += static_cast<double>(frame.samples.size());
        if (frame.arrived > end) continue;
        const double t = std::chrono::duration<double>(frame.arrived - start).count();
        if (t >= 2) arrivals.emplace_back(t, samples);
        if (t >= nextSecond) {
            ahead += " " + std::to_string(std::lround((samples / 16000 - t) * 1000));
            nextSecond += 1;
        }
    }
    const double arrived = rateOf(arrivals);
    const double seconds = std::chrono::duration<double>(start.time_since_epoch()).count();
    const double fixture =
        reference.rate(seconds, seconds + std::chrono::duration<double>(kRun).count());
    EXPECT_NEAR(fixture, 16000 * scale, 16000 * 0.001) << "the fixture shows no skew";

    // Samples a second of the channel by where its bursts stand, against when they were heard:
    // unlike the arrivals of frames, which move with how the server and the pipe hand them
    // over, a burst's sample index is where the channel put that moment.
    const auto onsets = onsetsIn(channel1);
    ASSERT_GE(onsets.size(), 8u);
    double n = 0, st = 0, sy = 0, stt = 0, sty = 0;
    for (double onset : onsets) {
        const double heard = std::round((onset - onsets.front()) / 16000 * scale) / scale;
        if (onset < 2 * 16000) continue;
        n += 1, st += heard, sy += onset, stt += heard * heard, sty += heard * onset;
    }
    const double channel = (n * sty - st * sy) / (n * stt - st * st);
    // The lock learns the skew within its first second and takes the few milliseconds it ran off
    // meanwhile back in over the next seconds, which this window sees: some 0.02-0.03 %.
    EXPECT_NEAR(channel, 16000, 16000 * 0.0005);
    std::printf(
        "source clock x%.3f: the fixture's source %.1f/s, channel 1 %.2f/s by its bursts "
        "(%+.4f %%), %.2f/s by its arrivals (%+.4f %%); %s\n",
        scale, fixture, channel, (channel / 16000 - 1) * 100, arrived, (arrived / 16000 - 1) * 100,
        ahead.c_str());
}

INSTANTIATE_TEST_SUITE_P(FastAndSlow, SkewedMicrophone, ::testing::Values(1.005, 0.995));

// All system audio, or the player's alone (its program name is its identifier).
class Alignment : public test::LiveServer, public ::testing::WithParamInterface<std::string> {};

// Bursts into a microphone and into the speakers: in the two channels they stand where they were
// heard, each as far behind its own reference recording as the other, within 10 ms, from the
// first second of the run on.
TEST_P(Alignment, SampleNOfBothChannelsIsTheSameMoment) {
    ClockedMicrophone mic(server(), "burst_mic", 1.0, true);
    Reference micReference("burst_mic");
    const std::string speakers =
        "exec pacat --raw --format=s16le --rate=16000 --channels=1 --latency-msec=10 "
        "--device=fixture_out --client-name=bursts";
    FILE* player = ::popen(speakers.c_str(), "w");
    std::atomic<bool> playing{true};
    std::thread feeder([&] {
        const auto start = Clock::now();
        std::uint64_t written = 0;
        std::vector<std::int16_t> chunk;
        while (playing) {
            const auto due = static_cast<std::uint64_t>(
                std::chrono::duration<double>(Clock::now() - start).count() * 16000);
            chunk.clear();
            for (; written < due; ++written) chunk.push_back(burst(written));
            if (!chunk.empty()) std::fwrite(chunk.data(), 2, chunk.size(), player);
            std::fflush(player);
            std::this_thread::sleep_for(10ms);
        }
    });
    // The system reference records the path the channel takes: the sink's monitor, or the
    // player's stream alone (on PipeWire that one hears the player a graph cycle before the
    // sink's monitor does).
    long playerStream = -1;
    ASSERT_TRUE(test::eventually([&] {
        playerStream = server().sinkInputIndexOf("bursts", "application.name");
        return playerStream >= 0;
    }));
    Reference systemReference("fixture_out.monitor", GetParam().empty() ? -1 : playerStream);
    std::this_thread::sleep_for(2s);  // both references hear bursts before the run

    auto child = launch();
    child->send("start mic=burst_mic" + GetParam() + "\n");
    ASSERT_TRUE(child->waitForEvent(kBoth));
    const double started = monotonicNow();
    std::this_thread::sleep_for(kRun);
    child->send("quit\n");
    EXPECT_EQ(child->wait(), 0);
    playing = false;
    feeder.join();
    ::pclose(player);

    std::vector<std::int16_t> channels[3];
    for (const auto& frame : child->frames()) {
        auto& samples = channels[frame.channel == 1 ? 1 : 2];
        samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
    }
    // How far each burst in a channel stands behind the same burst in its reference: the time
    // line starts at an origin the test does not know, a little before "capturing" reached it,
    // but the same one for both channels, so the difference of the two is the misalignment.
    // Each burst is set against its own reference burst, so that a player that falls behind by a
    // quantum moves both alike. Every burst counts, those of the first second too.
    const auto delays = [started](const std::vector<double>& inChannel,
                                  const std::vector<double>& heard) {
        std::vector<double> out;
        for (double n : inChannel) {
            const double at = started + n / 16000;
            const auto nearest = std::min_element(
                heard.begin(), heard.end(),
                [at](double a, double b) { return std::abs(a - at) < std::abs(b - at); });
            if (nearest != heard.end() && std::abs(*nearest - at) < 0.5) {
                out.push_back(at - *nearest);
            }
        }
        return out;
    };
    const auto micDelays = delays(onsetsIn(channels[1]), micReference.onsets());
    const auto systemDelays = delays(onsetsIn(channels[2]), systemReference.onsets());
    ASSERT_GE(micDelays.size(), 8u);
    ASSERT_GE(systemDelays.size(), 8u);
    const double difference = median(micDelays) - median(systemDelays);
    const auto listed =
        listing("microphone, system audio behind (ms):", micDelays, systemDelays, *child);
    // Each channel's own placement, counted from when "capturing" reached the test rather than
    // from the unknown origin: the two differ by the misalignment above.
    const auto placed = [](const std::vector<double>& channelDelays) {
        return median(channelDelays) * 1000;
    };
    std::printf("start mic=burst_mic%s: channel 1 behind its reference minus channel 2 behind "
                "its reference: %.1f ms (channel 1 %.1f ms, channel 2 %.1f ms from "
                "\"capturing\"); %s\n",
                GetParam().c_str(), difference * 1000, placed(micDelays), placed(systemDelays),
                listed.c_str());
    EXPECT_LT(std::abs(difference), 0.010) << listed;
    // No burst of either channel, the first ones included, stands apart from its channel's own.
    for (const auto* channel : {&micDelays, &systemDelays}) {
        const double middle = median(*channel);
        for (double d : *channel) EXPECT_LT(std::abs(d - middle), 0.010) << listed;
    }
}

INSTANTIATE_TEST_SUITE_P(AllOrOneApplication, Alignment,
                         ::testing::Values(std::string(), std::string(" app=pacat")),
                         [](const auto& info) {
                             return info.param.empty() ? std::string("AllSystemAudio")
                                                       : std::string("OneApplication");
                         });

// A run on the default input, which follows it to another microphone.
class FollowedInput : public test::LiveServer {};

// The default input moves from a microphone 0.5 % fast to one on the monotonic clock: channel 1
// is placed anew where the second one's audio was heard, each burst as far behind its own
// microphone's reference after the move as before it, within 10 ms, from the second after the
// move on.
TEST_F(FollowedInput, ChannelOneStandsWhereTheNextMicrophoneWasHeard) {
    ClockedMicrophone first(server(), "first_mic", 1.005, true);
    ClockedMicrophone second(server(), "second_mic", 1.0, true);
    Reference firstReference("first_mic");
    Reference secondReference("second_mic");
    server().pactl("set-default-source first_mic");
    std::this_thread::sleep_for(2s);  // both references hear bursts before the run

    auto child = launch();
    child->send("start\n");
    ASSERT_TRUE(child->waitForEvent(kBoth));
    const double started = monotonicNow();
    std::this_thread::sleep_for(6s);
    const double movedAt = monotonicNow();
    server().pactl("set-default-source second_mic");
    std::this_thread::sleep_for(10s);
    child->send("quit\n");
    EXPECT_EQ(child->wait(), 0);

    std::vector<std::int16_t> samples;
    for (const auto& frame : child->frames()) {
        if (frame.channel != 1) continue;
        samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
    }
    // Each burst of channel 1 against the nearest burst its microphone's reference heard: the
    // first microphone's before the move, the second's from a second after it. The server may
    // move the first reference along with the default, so only its bursts before the move count.
    const auto heardBefore = [&] {
        std::vector<double> onsets;
        for (double at : firstReference.onsets()) {
            if (at < movedAt) onsets.push_back(at);
        }
        return onsets;
    }();
    const auto heardAfter = secondReference.onsets();
    std::vector<double> before, after;
    for (double n : onsetsIn(samples)) {
        const double at = started + n / 16000;
        const bool early = at < movedAt - 0.2;
        if (!early && at < movedAt + 1) continue;
        const auto& heard = early ? heardBefore : heardAfter;
        const auto nearest = std::min_element(
            heard.begin(), heard.end(),
            [at](double a, double b) { return std::abs(a - at) < std::abs(b - at); });
        if (nearest != heard.end() && std::abs(*nearest - at) < 0.5) {
            (early ? before : after).push_back(at - *nearest);
        }
    }
    const auto listed = listing("channel 1 behind its microphone's reference (ms), before / after:",
                                before, after, *child);
    std::printf("%s\n", listed.c_str());
    ASSERT_GE(before.size(), 4u) << listed;
    ASSERT_GE(after.size(), 7u) << listed;
    const double placed = median(before);
    EXPECT_LT(std::abs(median(after) - placed), 0.010) << listed;
    for (double d : after) EXPECT_LT(std::abs(d - placed), 0.010) << listed;
}

}  // namespace
}  // namespace tavlo
