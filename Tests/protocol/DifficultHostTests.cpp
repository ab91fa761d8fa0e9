// Hosts that stop reading, hand over non-blocking or closed descriptors, or send endless lines:
// the program keeps answering, writes whole frames only, and stays small.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "LineReader.hpp"
#include "platform/sim/Sim.hpp"
#include "protocol/ChildProcess.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

const std::string kReady = R"({"detail":"idle","event":"ready"})";
const std::string kStopped = R"({"detail":"stopped","event":"ready"})";
const std::string kBoth = R"({"detail":"capturing mic=true system=true","event":"ready"})";
const std::string kNoSource =
    R"({"detail":"start failed: no audio source available","event":"fatal"})";
const std::string kNoAccess = R"({"event":"screenpermissioncheck","granted":false})";

void withTones() {
    sim::scenario().hardware = {{platform::HardwareDevice{7, 1, "mic-7", "Mic Seven"}}, 7};
    sim::scenario().mic.toneHz = 440;
    sim::scenario().system.toneHz = 1000;
}

std::size_t samplesOf(const std::vector<test::Frame>& frames, int channel) {
    std::size_t n = 0;
    for (const auto& frame : frames)
        if (frame.channel == channel) n += frame.samples.size();
    return n;
}

TEST(DifficultHost, CommandsAreAnsweredWhileTheHostDoesNotReadStdout) {
    struct Case {
        std::string name;
        std::string input;  // after the pipe filled up; empty closes input instead
        bool exits;
    };
    const Case cases[] = {
        {"stop, then other commands, then quit", "stop\n", false},
        {"quit", "quit\n", true},
        {"end of input", "", true},
    };
    for (const auto& c : cases) {
        ChildProcess child(withTones);
        child.send("start\n");
        ASSERT_TRUE(child.waitForEvent(kBoth)) << c.name;
        ASSERT_TRUE(child.waitForFrames(1, 1) && child.waitForFrames(2, 1)) << c.name;
        child.pauseStdout(true);
        ASSERT_TRUE(child.waitUntilStdoutIsFull()) << c.name;
        const std::size_t framesBefore = child.frames().size();

        const auto sent = Clock::now();
        if (c.input.empty()) {
            child.closeInput();
        } else {
            child.send(c.input);
        }
        ASSERT_TRUE(child.waitForEvent(kStopped, 5s)) << c.name;
        const auto answered = std::chrono::duration<double, std::milli>(Clock::now() - sent);
        std::printf("%s: stopped after %.1f ms\n", c.name.c_str(), answered.count());
        if (!c.exits) {
            child.send("checkscreen\nstop\nquit\n");
        }
        // Exits while stdout is still not read.
        EXPECT_EQ(child.wait(5s), 0) << c.name;

        const auto events = child.events();
        Lines expected{kReady, kBoth, kStopped};
        if (!c.exits) expected.push_back(R"({"event":"screenpermissioncheck","granted":true})");
        EXPECT_EQ(events, expected) << c.name;
        EXPECT_FALSE(child.stdoutOutOfStep()) << c.name;
        EXPECT_EQ(child.partialFrameBytes(), 0u) << c.name;
        // What the pipe held, plus the frame that was in flight: nothing queued up behind it.
        const std::size_t smallestFrame = 5 + 2 * 300;
        EXPECT_LE(child.frames().size() - framesBefore,
                  child.stdoutPipeCapacity() / smallestFrame + 2)
            << c.name;
    }
}

// A reader that takes stdout in bursts, with pauses long enough to fill the pipe.
void readInBursts(ChildProcess& child, std::chrono::milliseconds total) {
    const auto end = Clock::now() + total;
    while (Clock::now() < end) {
        child.pauseStdout(true);
        std::this_thread::sleep_for(400ms);
        child.pauseStdout(false);
        std::this_thread::sleep_for(100ms);
    }
}

TEST(DifficultHost, NonBlockingStandardStreamsLoseNothing) {
    ChildProcess child([] {
        withTones();
        for (int fd = 0; fd <= 2; ++fd) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    });
    ASSERT_TRUE(child.waitForEvent(kReady));
    // Nothing to read yet: a non-blocking stdin must not read as its end.
    std::this_thread::sleep_for(200ms);
    child.send("start\n");
    ASSERT_TRUE(child.waitForEvent(kBoth));
    const auto started = Clock::now();
    readInBursts(child, 3s);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    child.send("stop\nquit\n");
    EXPECT_EQ(child.wait(), 0);

    EXPECT_EQ(child.events(), (Lines{kReady, kBoth, kStopped}));
    EXPECT_FALSE(child.stdoutOutOfStep());
    EXPECT_EQ(child.partialFrameBytes(), 0u);
    const auto frames = child.frames();
    for (int channel : {1, 2}) {
        // The sources run on in real time from before `started` until the stop.
        EXPECT_GE(samplesOf(frames, channel), (seconds - 0.2) * 16000) << "channel " << channel;
    }
}

// Runs of at least 10 ms that are silent in a channel that otherwise carries a tone, with where
// each begins; in seconds.
std::vector<std::pair<double, double>> silentRuns(const std::vector<test::Frame>& frames,
                                                  int channel) {
    std::vector<std::pair<double, double>> runs;
    std::size_t at = 0, run = 0;
    for (const auto& frame : frames) {
        if (frame.channel != channel) continue;
        for (const auto sample : frame.samples) {
            run = std::abs(sample) < 30 ? run + 1 : 0;
            ++at;
            if (run == 160) runs.emplace_back((at - run) / 16000.0, 0);
            if (run >= 160) runs.back().second = run / 16000.0;
        }
    }
    return runs;
}

// A host that stops reading for longer than the backlog: the lost time is silence once, told
// once per channel with its length, and both channels keep to the wall clock and to each other.
TEST(DifficultHost, AStallBeyondTheBacklogLosesItsTimeOnce) {
    ChildProcess child([] {
        withTones();
        sim::scenario().mic.backlogSeconds = 0.8;
        sim::scenario().system.backlogSeconds = 0.8;
        sim::scenario().system.jitter = 0.004;
    });
    child.send("start\n");
    ASSERT_TRUE(child.waitForEvent(kBoth));
    const auto capturing = Clock::now();
    std::this_thread::sleep_for(500ms);
    child.pauseStdout(true);
    std::this_thread::sleep_for(2500ms);
    child.pauseStdout(false);
    std::this_thread::sleep_for(1000ms);
    child.send("stop\n");
    ASSERT_TRUE(child.waitForEvent(kStopped));
    const double seconds = std::chrono::duration<double>(Clock::now() - capturing).count();
    child.send("quit\n");
    EXPECT_EQ(child.wait(), 0);

    const auto events = child.events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1], kBoth);
    EXPECT_EQ(events[4], kStopped);
    const auto frames = child.frames();
    double counted[3] = {};
    for (int channel : {1, 2}) {
        SCOPED_TRACE(channel == 1 ? "microphone" : "system audio");
        const std::string source = channel == 1 ? "microphone: " : "system audio: ";
        const auto told = std::find_if(events.begin(), events.end(), [&](const std::string& e) {
            return e.find("\"detail\":\"" + source) != std::string::npos;
        });
        ASSERT_NE(told, events.end());
        const double lost = std::stod(told->substr(told->find(source) + source.size())) / 1000;
        // The pipe held a second or so before the helper stalled.
        EXPECT_GT(lost, 0.3);
        const auto runs = silentRuns(frames, channel);
        ASSERT_EQ(runs.size(), 1u) << "silent runs";
        EXPECT_NEAR(runs[0].second, lost, 0.02);
        counted[channel] = static_cast<double>(samplesOf(frames, channel)) / 16000;
        // Up to the stop, less what was still on its way: the source's latency and a block.
        EXPECT_NEAR(counted[channel], seconds - 0.02 - 0.02, 0.05);
    }
    EXPECT_NEAR(counted[1], counted[2], 0.02);
}

TEST(DifficultHost, ClosedStandardDescriptorsAtStart) {
    struct Case {
        std::string name;
        int closed;
        std::string input;
        Lines events;
        bool frames;
    };
    const Case cases[] = {
        {"stdin closed is the end of input", 0, "", {kReady}, false},
        {"stdout closed drops the frames", 1, "start\n", {kReady, kBoth, kStopped}, false},
        {"stderr closed drops the events", 2, "start\n", {}, true},
    };
    for (const auto& c : cases) {
        ChildProcess child([fd = c.closed] {
            withTones();
            ::close(fd);
        });
        if (!c.input.empty()) {
            child.send(c.input);
            if (c.frames) {
                EXPECT_TRUE(child.waitForFrames(1, 2) && child.waitForFrames(2, 2)) << c.name;
            } else {
                EXPECT_TRUE(child.waitForEvent(kBoth)) << c.name;
            }
            child.send("stop\nquit\n");
        }
        EXPECT_EQ(child.wait(), 0) << c.name;
        EXPECT_EQ(child.events(), c.events) << c.name;
        EXPECT_FALSE(child.stdoutOutOfStep()) << c.name;
    }
}

std::string errorEvent(const std::string& detail) {
    return R"({"detail":")" + detail + R"(","event":"error"})";
}

TEST(DifficultHost, LinesLongerThanTheLimitAreRefusedWithTheirWordCut) {
    const std::size_t limit = LineSplitter::kMaxLineBytes;
    std::string umlauts;  // "Ä" 200 times: 400 bytes, lower-cased to "ä"
    for (int i = 0; i < 200; ++i) umlauts += "\xC3\x84";
    std::string cutUmlauts;
    for (int i = 0; i < 127; ++i) cutUmlauts += "\xC3\xA4";
    struct Case {
        std::string name;
        std::string line;
        Lines events;
    };
    const Case cases[] = {
        {"at the limit it is carried out",
         "checkscreen" + std::string(limit - 11, ' '),
         {kNoAccess}},
        {"one byte over, even a command is refused",
         "START" + std::string(limit - 4, ' '),
         {errorEvent("unknown command: start")}},
        {"a long word is cut to 256 bytes",
         std::string(limit + 1, 'X'),
         {errorEvent("unknown command: " + std::string(kWordBytes, 'x'))}},
        {"the cut never splits a character",
         "a" + umlauts + std::string(limit, ' '),
         {errorEvent("unknown command: a" + cutUmlauts)}},
    };
    for (const auto& c : cases) {
        ChildProcess child([] { sim::scenario().screenPreflight = false; });
        child.send(c.line + "\ncheckscreen\n");
        child.closeInput();
        EXPECT_EQ(child.wait(), 0) << c.name;
        Lines expected{kReady};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        expected.push_back(kNoAccess);
        EXPECT_EQ(child.events(), expected) << c.name;
    }
}

TEST(DifficultHost, AGibibyteLineKeepsMemorySmall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own memory hides the program's; the Release build measures it";
#endif
    ChildProcess child([] { sim::scenario().screenPreflight = false; });
    std::thread writer([&] {
        const std::string chunk(1 << 20, 'a');
        for (int i = 0; i < 1024; ++i) child.send(chunk);
        child.send("\ncheckscreen\n");
        child.closeInput();
    });
    EXPECT_EQ(child.wait(120s), 0);
    writer.join();
    EXPECT_EQ(
        child.events(),
        (Lines{kReady, errorEvent("unknown command: " + std::string(kWordBytes, 'a')), kNoAccess}));
    std::printf("peak resident memory: %ld KiB\n", child.maxResidentKiB());
    EXPECT_LT(child.maxResidentKiB(), 32 * 1024);
}

TEST(DifficultHost, AnUnexpectedExceptionIsFatalAndExitsOne) {
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string input;
        std::string fatal;
    };
    const Case cases[] = {
        {"in the command loop", [] { sim::scenario().contentThrows = true; }, "audiosources\n",
         R"({"detail":"internal error: simulated content fault","event":"fatal"})"},
        {"on a delivery thread while capturing",
         [] {
             withTones();
             sim::scenario().conversionThrows = true;
         },
         "start\n", R"({"detail":"internal error: simulated conversion fault","event":"fatal"})"},
    };
    for (const auto& c : cases) {
        ChildProcess child(c.setup);
        child.send(c.input);
        // Input stays open: the failure alone ends the process.
        EXPECT_EQ(child.wait(), 1) << c.name;
        const auto events = child.events();
        EXPECT_EQ(std::count(events.begin(), events.end(), c.fatal), 1) << c.name;
        // The run ends with "fatal", not with a "stopped" that would invite the next command.
        EXPECT_EQ(std::count(events.begin(), events.end(), kStopped), 0) << c.name;
        EXPECT_FALSE(child.stdoutOutOfStep()) << c.name;
    }
}

// A server that never answers: every request gives up after its deadline, and the command is
// answered with what there is.
TEST(StuckServer, EveryCommandIsAnsweredAfterTheDeadline) {
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string input;
        Lines events;
    };
    const std::string late = "the audio server did not answer in time";
    const Case cases[] = {
        {"audiosources",
         [] { sim::scenario().contentAnswer = sim::Answer::held; },
         "audiosources\n",
         {R"({"event":"audiosources","sources":[]})"}},
        {"start: the content request",
         [] { sim::scenario().contentAnswer = sim::Answer::held; },
         "start\nstop\n",
         {errorEvent("system audio: " + late),
          R"({"detail":"capturing mic=true system=false","event":"ready"})", kStopped}},
        {"start: the stream start",
         [] { sim::scenario().streamStart = sim::Answer::held; },
         "start\nstop\n",
         {errorEvent("system audio: " + late),
          R"({"detail":"capturing mic=true system=false","event":"ready"})", kStopped}},
        // One deadline for the whole start: what the microphone used up is gone for system
        // audio, and a silent server is never taken for a missing device.
        {"start: the device listing",
         [] {
             sim::scenario().devicesAnswer = sim::Answer::held;
             sim::scenario().contentAnswer = sim::Answer::held;
         },
         "start mic=mic-7\nstop\n",
         {errorEvent("microphone: " + late), errorEvent("system audio: " + late), kNoSource}},
        {"start: both recordings",
         [] {
             sim::scenario().micStart = sim::Answer::held;
             sim::scenario().streamStart = sim::Answer::held;
         },
         "start mic=mic-7\nstop\n",
         {errorEvent("microphone: " + late), errorEvent("system audio: " + late), kNoSource}},
        {"quit while priming waits: its stream is stopped, and it never reports",
         [] { sim::scenario().streamStart = sim::Answer::held; },
         "primescreen\n",
         {}},
    };
    // One at a time: a child forked beside another's reader threads would inherit their locks.
    for (const auto& c : cases) {
        ChildProcess child([setup = c.setup] {
            sim::scenario().hardware = {{platform::HardwareDevice{7, 1, "mic-7", "Mic Seven"}}, 7};
            setup();
        });
        child.send(c.input + "quit\n");
        EXPECT_EQ(child.wait(20s), 0) << c.name;
        Lines expected{kReady};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        EXPECT_EQ(child.events(), expected) << c.name;
    }
}

}  // namespace
}  // namespace tavlo
