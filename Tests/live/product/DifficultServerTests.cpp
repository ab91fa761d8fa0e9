// The product against a server that stops answering, a host that stops reading, and libpulse's
// own log output: the commands are still answered and fd 2 carries events only.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <numeric>
#include <regex>

#include "live/LiveServer.hpp"
#include "protocol/ChildProcess.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using Lines = std::vector<std::string>;

const std::string kReady = R"({"detail":"idle","event":"ready"})";
const std::string kBoth = R"({"detail":"capturing mic=true system=true","event":"ready"})";
const std::string kStopped = R"({"detail":"stopped","event":"ready"})";
const std::string kNoDevices = R"({"devices":[],"event":"devices"})";
const std::string kNoSources = R"({"event":"audiosources","sources":[]})";

// The product, started as a host starts it, after before() ran in the child.
std::unique_ptr<ChildProcess> launch(std::function<void()> before = {}) {
    return std::make_unique<ChildProcess>([before] {
        if (before) before();
        ::execl(TAVLO_PROGRAM, TAVLO_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    });
}

std::size_t samplesOf(const std::vector<test::Frame>& frames, int channel) {
    std::size_t n = 0;
    for (const auto& frame : frames)
        if (frame.channel == channel) n += frame.samples.size();
    return n;
}

bool waitForSamples(ChildProcess& child, double seconds) {
    return test::eventually(
        [&] {
            const auto frames = child.frames();
            return samplesOf(frames, 1) >= seconds * 16000 &&
                   samplesOf(frames, 2) >= seconds * 16000;
        },
        std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 10000));
}

class DifficultServer : public test::LiveServer {
  protected:
    // The server stops answering, as a stopped process or a wedged socket does.
    void freezeServer() {
        ASSERT_EQ(::kill(server().serverPid(), SIGSTOP), 0);
        frozen_ = true;
    }
    void TearDown() override {
        if (frozen_) ::kill(server().serverPid(), SIGCONT);
        LiveServer::TearDown();
    }

  private:
    bool frozen_ = false;
};

TEST_F(DifficultServer, LibpulseLogsNeverReachTheEventStream) {
    server().play("Player", "org.example.player", 1000);
    // At its most talkative, libpulse writes a line for nearly every step it takes.
    auto child = launch([] { ::setenv("PULSE_LOG", "4", 1); });
    child->send("devices\naudiosources\nstart\n");
    ASSERT_TRUE(child->waitForEvent(kBoth, 10s));
    ASSERT_TRUE(waitForSamples(*child, 0.5));
    child->send("stop\nquit\n");
    EXPECT_EQ(child->wait(10s), 0);
    const auto events = child->events();
    ASSERT_GE(events.size(), 5u);
    for (const auto& line : events) {
        EXPECT_TRUE(line.size() >= 2 && line.front() == '{' && line.back() == '}') << line;
    }
}

TEST_F(DifficultServer, AStoppedServerWhileIdleDelaysEveryAnswerByTheDeadlineAtMost) {
    auto child = launch();
    child->send("devices\n");
    ASSERT_TRUE(child->waitForEvents(2, 10s));  // connected
    freezeServer();

    child->send("devices\naudiosources\nstart\n");
    // 5 s for each listing; the start's requests share one deadline, so it too is answered
    // within 6 s.
    ASSERT_TRUE(child->waitForEvent(kNoDevices, 7s));
    ASSERT_TRUE(child->waitForEvent(kNoSources, 7s));
    ASSERT_TRUE(child->waitForEvents(7, 6500ms));
    child->send("stop\nquit\n");
    EXPECT_EQ(child->wait(7s), 0);
    const auto events = child->events();
    // ready, the first devices, then the answers given without the server.
    ASSERT_EQ(events.size(), 7u);
    // A server that does not answer is told as such, never as a missing device.
    EXPECT_EQ(
        events[4],
        R"({"detail":"microphone: the audio server did not answer in time","event":"error"})");
    EXPECT_EQ(
        events[5],
        R"({"detail":"system audio: the audio server did not answer in time","event":"error"})");
    EXPECT_EQ(events[6], R"({"detail":"start failed: no audio source available","event":"fatal"})");
}

TEST_F(DifficultServer, AServerStoppedDuringCaptureStillLetsStopAndQuitThrough) {
    server().play("Player", "org.example.player", 1000);
    auto child = launch();
    child->send("start\n");
    ASSERT_TRUE(child->waitForEvent(kBoth, 10s));
    ASSERT_TRUE(waitForSamples(*child, 0.5));
    freezeServer();

    child->send("stop\n");
    ASSERT_TRUE(child->waitForEvent(kStopped, 7s));
    child->send("devices\n");
    ASSERT_TRUE(child->waitForEvent(kNoDevices, 7s));
    child->send("quit\n");
    EXPECT_EQ(child->wait(7s), 0);
    EXPECT_FALSE(child->stdoutOutOfStep());
}

TEST_F(DifficultServer, QuitWhileTheServerHoldsAStartOrAPrimingRunEndsCleanly) {
    // The server stops before the start can be answered: quit comes while it still waits.
    for (const std::string command : {"start\n", "primescreen\n"}) {
        SCOPED_TRACE(command);
        auto child = launch();
        child->send("devices\n");
        ASSERT_TRUE(child->waitForEvents(2, 10s));
        freezeServer();
        child->send(command + "quit\n");
        // A start is answered within its deadlines, then quit ends the process.
        EXPECT_EQ(child->wait(20s), 0);
        ::kill(server().serverPid(), SIGCONT);
    }
}

TEST_F(DifficultServer, QuitDuringADeviceSwitchEndsCleanly) {
    server().play("Player", "org.example.player", 1000);
    for (const std::string source : {"fake_mic_b", "fake_mic_a", "fake_mic_b"}) {
        SCOPED_TRACE(source);
        auto child = launch();
        child->send("start\n");
        ASSERT_TRUE(child->waitForEvent(kBoth, 10s));
        ASSERT_TRUE(waitForSamples(*child, 0.3));
        // The capture follows the default input while quit tears it down.
        server().pactl("set-default-source " + source);
        child->send("quit\n");
        EXPECT_EQ(child->wait(10s), 0);
    }
}

TEST_F(DifficultServer, AHostThatStopsReadingStdoutStillGetsItsStopAnswered) {
    server().play("Player", "org.example.player", 1000);
    auto child = launch();
    child->send("start\n");
    ASSERT_TRUE(child->waitForEvent(kBoth, 10s));
    ASSERT_TRUE(waitForSamples(*child, 0.5));
    child->pauseStdout(true);
    ASSERT_TRUE(child->waitUntilStdoutIsFull());

    const auto sent = std::chrono::steady_clock::now();
    child->send("stop\n");
    ASSERT_TRUE(child->waitForEvent(kStopped, 5s));
    std::printf(
        "stop answered after %.1f ms with stdout stalled\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    child->send("devices\nquit\n");
    EXPECT_EQ(child->wait(5s), 0);
    EXPECT_FALSE(child->stdoutOutOfStep());
    EXPECT_EQ(child->partialFrameBytes(), 0u);
}

// Loss per channel, from "<channel>: <N> ms of audio lost", keyed by channel.
std::map<std::string, std::vector<long>> lostAudio(const Lines& events) {
    static const std::regex pattern(
        R"(\{"detail":"(microphone|system audio): (\d+) ms of audio lost","event":"error"\})");
    std::map<std::string, std::vector<long>> lost;
    for (const auto& line : events) {
        std::smatch match;
        if (std::regex_match(line, match, pattern)) lost[match[1]].push_back(std::stol(match[2]));
    }
    return lost;
}

// Runs of at least 20 ms of near silence in a channel that carries a tone, in seconds; where
// each begins goes to `at`.
std::vector<double> silentRuns(const std::vector<test::Frame>& frames, int channel,
                               std::vector<double>* at = nullptr) {
    std::vector<double> runs;
    std::size_t run = 0, index = 0;
    for (const auto& frame : frames) {
        if (frame.channel != channel) continue;
        for (const std::int16_t sample : frame.samples) {
            ++index;
            run = std::abs(int{sample}) < 64 ? run + 1 : 0;
            // From 100 ms on: how a channel's first audio is placed is the alignment tests'.
            if (run == 320 && index - run >= 1600) {
                runs.push_back(0);
                if (at) at->push_back(static_cast<double>(index - run) / 16000.0);
            }
            if (run >= 320 && index - run >= 1600) runs.back() = static_cast<double>(run) / 16000.0;
        }
    }
    return runs;
}

// A host that stops reading stdout: up to the server's backlog nothing is lost; beyond it, the
// lost time is one silent run per channel, told once with its length, and both channels keep
// to the wall clock from "capturing" to "stopped" and to each other.
TEST_F(DifficultServer, AHostStallLosesItsTimeOnceBeyondTheServerBuffer) {
    server().play("Player", "org.example.player", 1000);
    struct Case {
        std::string start;
        std::chrono::seconds stall;
        bool loses;
    };
    const Case cases[] = {
        {"start", 6s, false},
        {"start", 12s, true},
        {"start app=org.example.player", 12s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start + ", stall of " + std::to_string(c.stall.count()) + " s");
        auto child = launch();
        child->send(c.start + "\n");
        ASSERT_TRUE(child->waitForEvent(kBoth, 10s));
        const auto capturing = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitForSamples(*child, 1));
        child->pauseStdout(true);
        std::this_thread::sleep_for(c.stall);  // NOLINT: the host's stall is what is tested
        child->pauseStdout(false);
        const double resumed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - capturing).count();
        ASSERT_TRUE(waitForSamples(*child, resumed));
        std::this_thread::sleep_for(1s);  // NOLINT: a second of audio after the catch-up
        const double ran =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - capturing).count();
        child->send("stop\n");
        ASSERT_TRUE(child->waitForEvent(kStopped, 5s));
        child->send("quit\n");
        EXPECT_EQ(child->wait(10s), 0);

        const auto frames = child->frames();
        const double mic = samplesOf(frames, 1) / 16000.0, system = samplesOf(frames, 2) / 16000.0;
        const auto lost = lostAudio(child->events());
        std::vector<double> micAt, systemAt;
        const auto micRuns = silentRuns(frames, 1, &micAt);
        const auto systemRuns = silentRuns(frames, 2, &systemAt);
        for (std::size_t i = 0; i < micRuns.size(); ++i)
            std::printf("  microphone silent from %.3fs for %.3fs\n", micAt[i], micRuns[i]);
        for (std::size_t i = 0; i < systemRuns.size(); ++i)
            std::printf("  system audio silent from %.3fs for %.3fs\n", systemAt[i], systemRuns[i]);
        std::printf("%s, stall %llds: ran %.3fs, mic %.3fs, system %.3fs, lost mic %ld ms, "
                    "system %ld ms, silent runs mic %zu (%.3fs), system %zu (%.3fs)\n",
                    c.start.c_str(), static_cast<long long>(c.stall.count()), ran, mic, system,
                    lost.count("microphone") ? lost.at("microphone")[0] : 0L,
                    lost.count("system audio") ? lost.at("system audio")[0] : 0L, micRuns.size(),
                    micRuns.empty() ? 0.0 : micRuns[0], systemRuns.size(),
                    systemRuns.empty() ? 0.0 : systemRuns[0]);
        // Both channels end at the moment of "stop", and every moment from "capturing" to it is
        // there, as audio or as the silence of a loss.
        EXPECT_NEAR(mic, system, 0.02) << "channels out of line by sample count";
        EXPECT_NEAR(mic, ran, 0.05);
        EXPECT_NEAR(system, ran, 0.05);
        if (!c.loses) {
            EXPECT_TRUE(lost.empty());
            EXPECT_TRUE(micRuns.empty());
            EXPECT_TRUE(systemRuns.empty());
            continue;
        }
        double silent[2] = {};
        for (const auto& [channel, runs] : {std::pair{std::string("microphone"), micRuns},
                                            std::pair{std::string("system audio"), systemRuns}}) {
            ASSERT_EQ(lost.count(channel), 1u) << channel;
            ASSERT_EQ(lost.at(channel).size(), 1u) << channel;
            // One silent stretch where the audio was lost, which a few milliseconds of audio
            // kept between two drops of a full backlog may split in two. Shorter dropouts are
            // printed above and left to the mix's own tests.
            std::vector<double> long_;
            std::copy_if(runs.begin(), runs.end(), std::back_inserter(long_),
                         [](double run) { return run > 0.2; });
            ASSERT_GE(long_.size(), 1u) << channel << ": silent runs";
            ASSERT_LE(long_.size(), 2u) << channel << ": silent runs";
            const double total = std::accumulate(long_.begin(), long_.end(), 0.0);
            silent[channel == "microphone" ? 0 : 1] = total;
            EXPECT_GT(total, 1.0) << channel;
            // Told with its length; a loss split by such a scrap is told short.
            if (long_.size() == 1) {
                EXPECT_NEAR(total, lost.at(channel)[0] / 1000.0, 0.05) << channel;
            }
        }
        // Both channels lost the same stall.
        EXPECT_NEAR(silent[0], silent[1], 0.1);
    }
}

// The longest run of near-silent samples of channel, from the from-th sample on, in seconds.
double longestSilence(const std::vector<test::Frame>& frames, int channel, std::size_t from) {
    std::size_t index = 0, run = 0, longest = 0;
    for (const auto& frame : frames) {
        if (frame.channel != channel) continue;
        for (const std::int16_t sample : frame.samples) {
            if (index++ < from) continue;
            run = std::abs(int{sample}) < 64 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    }
    return static_cast<double>(longest) / 16000.0;
}

TEST_F(DifficultServer, AStallWithinTheBufferKeepsOneApplicationsAudio) {
    // One application's capture is paced by the clock and mixes its streams: what piled up in
    // the server while the host stalled is played out, not dropped as running ahead.
    server().play("Player", "org.example.player", 1000);
    auto child = launch();
    child->send("start app=org.example.player\n");
    ASSERT_TRUE(child->waitForEvent(kBoth, 10s));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitForSamples(*child, 2));
    child->pauseStdout(true);
    std::this_thread::sleep_for(5s);  // NOLINT: the host's stall is what is tested
    child->pauseStdout(false);
    const double resumed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(waitForSamples(*child, resumed + 1));
    child->send("stop\nquit\n");
    EXPECT_EQ(child->wait(10s), 0);

    const auto frames = child->frames();
    EXPECT_TRUE(lostAudio(child->events()).empty());
    // From a second in, where the player's tone surely runs, to the end.
    EXPECT_LT(longestSilence(frames, 2, 16000), 0.1) << "system audio lost during the stall";
}

}  // namespace
}  // namespace tavlo
