/*
 * Drives the whole program through its text commands and checks the JSON event lines and audio
 * frames it answers with. Each test forks a ChildProcess whose setup edits sim::scenario() inside
 * the child, so one case's scenario never reaches the next. Tests that only care about events go
 * through session(), which feeds all input at once and returns what followed the idle event. Tests
 * about sound or timing keep the child, wait for particular events between commands and then
 * gather the frames by channel. Events are compared as whole strings, so key order and wording are
 * part of what is checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/sim/Sim.hpp"
#include "protocol/ChildProcess.hpp"
#include "support/Tones.hpp"

namespace tavlo {
namespace {

using test::ChildProcess;
using Lines = std::vector<std::string>;

const std::string kReady = R"({"detail":"idle","event":"ready"})";
const std::string kStopped = R"({"detail":"stopped","event":"ready"})";
const std::string kBoth = R"({"detail":"capturing mic=true system=true","event":"ready"})";
const std::string kFatal =
    R"({"detail":"start failed: no audio source available","event":"fatal"})";
const std::string kMicDenied = R"({"detail":"microphone","event":"permission_denied"})";
const std::string kScreenDenied = R"({"detail":"screen_recording","event":"permission_denied"})";

// One microphone, whose id 7 is repeated as the default; the devices test relies on this to see
// "isDefault":true. It replaces the whole hardware list and must run in the child, before the
// program starts.
void withDevices() {
    sim::scenario().hardware = {{platform::HardwareDevice{7, 1, "mic-7", "Mic Seven"}}, 7};
}

// Runs the lines, closes input and waits for the exit; the events after "ready" "idle".
Lines session(const std::string& input, std::function<void()> setup = {}) {
    // The devices come first so that a case's own setup can still change them.
    ChildProcess child([setup] {
        withDevices();
        if (setup) setup();
    });
    child.send(input);
    // End of input ends the program, so a case needs no quit line. With the pipe left open, such a
    // case would run until wait() gives up after 10 s with -1.
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
    // Read only after wait(): on seeing the exit it joins the reader thread, so no late line is
    // missed.
    auto events = child.events();
    EXPECT_FALSE(events.empty());
    // EXPECT does not leave the function, so front() and erase() need their own guard against an
    // empty list.
    if (!events.empty()) {
        EXPECT_EQ(events.front(), kReady);
        events.erase(events.begin());
    }
    return events;
}

// Each row runs in a fresh child and lists every event after the idle one, in order; an extra
// event fails a row just as a missing one does.
TEST(CaptureProtocol, StateTable) {
    struct Case {
        std::string name;
        std::string input;
        std::function<void()> setup;
        Lines events;
    };
    const Case cases[] = {
        {"start then stop", "start\nstop\n", {}, {kBoth, kStopped}},
        {"stop while idle says nothing", "stop\nstop\n", {}, {}},
        {"start twice",
         "start mic=mic-7\nSTART mic=other\nstop\n",
         {},
         {kBoth, R"({"detail":"already capturing","event":"ready"})", kStopped}},
        {"microphone refused",
         "start\nstop\n",
         [] { sim::scenario().micStatus = platform::MicAuthorization::denied; },
         {kMicDenied, R"({"detail":"capturing mic=false system=true","event":"ready"})", kStopped}},
        {"screen refused",
         "start\nstop\n",
         [] {
             // Both flags are needed: with the preflight alone refused, the request could still
             // grant access.
             sim::scenario().screenPreflight = false;
             sim::scenario().screenRequestGrants = false;
         },
         {kScreenDenied, R"({"detail":"capturing mic=true system=false","event":"ready"})",
          kStopped}},
        {"neither: mic's failure first, then fatal, then a silent stop",
         "start\nstop\n",
         [] {
             // With the microphone denied and the content query failing, no source is left, which
             // makes the start fatal. The capture never began, so the stop that follows adds no
             // event.
             sim::scenario().micStatus = platform::MicAuthorization::denied;
             sim::scenario().content = {std::nullopt,
                                        platform::Error{"pulse", 6, "Connection refused"}};
         },
         {kMicDenied, R"({"detail":"system audio: Connection refused","event":"error"})", kFatal}},
        {"a fatal start can be tried again",
         "start\nstart\n",
         [] {
             // An empty display list fails the system audio and the start error fails the
             // microphone. Both stay set in the child, so the second start repeats the same three
             // events instead of answering "already capturing".
             sim::scenario().content.content->displays.clear();
             sim::scenario().defaultStartError = platform::Error{"pulse", 1, "busy"};
         },
         {R"({"detail":"microphone: busy","event":"error"})",
          R"({"detail":"system audio: no display available","event":"error"})", kFatal,
          R"({"detail":"microphone: busy","event":"error"})",
          R"({"detail":"system audio: no display available","event":"error"})", kFatal}},
        {"fallbacks",
         "start mic=nope app=org.none\nstop\n",
         {},
         {"{\"detail\":\"mic device nope unavailable \xE2\x80\x94 using system "
          "default\",\"event\":\"error\"}",
          "{\"detail\":\"audio source org.none unavailable \xE2\x80\x94 capturing all system "
          "audio\",\"event\":\"error\"}",
          kBoth, kStopped}},
        {"echo removal with all system audio says nothing more",
         "start echo=cancel\nstop\n",
         {},
         {kBoth, kStopped}},
        {"echo removal with no system audio",
         "start mic=mic-7 echo=cancel\nstop\n",
         [] {
             // Without screen access there is no system audio to serve as the echo reference. The
             // run warns about that and goes on with the microphone alone.
             sim::scenario().screenPreflight = false;
             sim::scenario().screenRequestGrants = false;
         },
         {kScreenDenied, R"({"detail":"echo: no system audio to cancel","event":"error"})",
          R"({"detail":"capturing mic=true system=false","event":"ready"})", kStopped}},
        {"echo removal beside the fallbacks",
         "start mic=nope app=org.none echo=cancel\nstop\n",
         {},
         {"{\"detail\":\"mic device nope unavailable \xE2\x80\x94 using system "
          "default\",\"event\":\"error\"}",
          "{\"detail\":\"audio source org.none unavailable \xE2\x80\x94 capturing all system "
          "audio\",\"event\":\"error\"}",
          kBoth, kStopped}},
        {"echo=off is the default", "start echo=off\nstop\n", {}, {kBoth, kStopped}},
        {"echo removal beside one application records all output as its reference",
         "start app=org.app echo=cancel\nstop\n",
         [] {
             // The application must be listed for app=org.app to be found; otherwise the fallback
             // message of the org.none rows would appear.
             sim::scenario().content.content->applications = {{"org.app", "App", 42}};
         },
         {kBoth, kStopped}},
        {"one application, and all output cannot be had as the reference",
         "start app=org.app echo=cancel\nstop\n",
         [] {
             sim::scenario().content.content->applications = {{"org.app", "App", 42}};
             // Fails only the request for all output, so the application's own stream still
             // starts. That is why the row expects the echo warning and yet system=true.
             sim::scenario().streamStartError = [](const platform::CaptureRequest& request) {
                 // The optional is spelled out because the two branches, an Error and nullopt,
                 // have no common type of their own.
                 return request.kind == platform::CaptureRequest::Kind::output
                            ? std::optional<platform::Error>(platform::Error{"pulse", 5, "busy"})
                            : std::nullopt;
             };
         },
         {R"({"detail":"echo: no system audio to cancel","event":"error"})", kBoth, kStopped}},
        {"end of input while capturing stops first", "start\n", {}, {kBoth, kStopped}},
        {"quit while capturing stops first, later lines ignored",
         "start\nquit\nstart\n",
         {},
         {kBoth, kStopped}},
        {"quit while idle says nothing", "quit\nstart\n", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(session(c.input, c.setup), c.events) << c.name;
}

TEST(CaptureProtocol, PrimeScreenDoesNotHoldUpTheNextCommand) {
    ChildProcess child([] {
        withDevices();
        sim::scenario().contentAnswer = sim::Answer::held;  // priming waits forever
    });
    child.send("primescreen\ndevices\n");
    // The idle event and the device list make two. The assertion also keeps the index below within
    // bounds.
    ASSERT_TRUE(child.waitForEvents(2));
    EXPECT_EQ(
        child.events()[1],
        R"({"devices":[{"isDefault":true,"name":"Mic Seven","uid":"mic-7"}],"event":"devices"})");
    // Quit has to work too while the priming request is still unanswered.
    child.send("quit\n");
    EXPECT_EQ(child.wait(), 0);
}

TEST(CaptureProtocol, PrimeScreenReports) {
    // A refused priming is reported as its own event with "ok":false, not as an error.
    EXPECT_EQ(session("primescreen\n", [] { sim::scenario().screenPreflight = false; }),
              Lines{R"({"detail":"no-access","event":"screenprime","ok":false})"});
}

TEST(CaptureProtocol, FramesCarryEachSourceOnItsChannel) {
    // With echo removal too: a reference unrelated to the microphone leaves its tone and level.
    for (const std::string start : {"start mic=mic-7\n", "start mic=mic-7 echo=cancel\n"}) {
        SCOPED_TRACE(start);
        ChildProcess child([] {
            withDevices();
            sim::scenario().mic.toneHz = 440;
            sim::scenario().system.toneHz = 1000;
            // The device runs at 44100 Hz while the frames are read as 16000 Hz, so this covers
            // resampling. Samples passed on unconverted would turn 440 Hz into 440 * 16000 /
            // 44100, about 160 Hz, and fail the frequency check.
            sim::scenario().deviceFormats[7] = {platform::SampleType::float32, 44100, 1, false};
        });
        child.send(start);
        ASSERT_TRUE(child.waitForEvent(kBoth));
        // Over half a second of each, in blocks of 20 ms.
        ASSERT_TRUE(child.waitForFrames(1, 30));
        ASSERT_TRUE(child.waitForFrames(2, 30));
        child.send("stop\n");
        ASSERT_TRUE(child.waitForEvent(kStopped));
        // Counted once "stopped" has arrived and compared with the count after the exit, when the
        // reader has taken everything.
        const auto atStop = child.frames().size();
        child.send("quit\n");
        EXPECT_EQ(child.wait(), 0);
        EXPECT_FALSE(child.stdoutOutOfStep());
        const auto frames = child.frames();
        EXPECT_EQ(frames.size(), atStop);  // nothing after "stopped"

        // Indexed by the channel number itself: 1 is the microphone, 2 the system audio. Slot 0
        // only keeps the numbers direct.
        std::vector<std::int16_t> channel[3];
        for (const auto& frame : frames) {
            channel[frame.channel].insert(channel[frame.channel].end(), frame.samples.begin(),
                                          frame.samples.end());
        }
        for (auto [ch, hz] : {std::pair{1, 440.0}, std::pair{2, 1000.0}}) {
            // Thirty blocks of 20 ms are 30 * 320 = 9600 samples, so 8000 is reached with room to
            // spare. It also keeps the subtraction below from wrapping around.
            ASSERT_GT(channel[ch].size(), 8000u) << ch;
            // Leaves out the first 2000 samples, 125 ms, so that nothing settling at the start
            // weighs on pitch or level.
            const std::span<const std::int16_t> tail(channel[ch].data() + 2000,
                                                     channel[ch].size() - 2000);
            EXPECT_NEAR(test::tones::dominantFrequency(tail, 16000), hz, 5) << ch;
            // A sine with a peak of 0.5 has an RMS of 0.5 / sqrt(2), about 0.354; the tolerance is
            // roughly half a decibel.
            EXPECT_NEAR(test::tones::rms(tail), 0.5 / std::sqrt(2.0), 0.02) << ch;
        }
    }
}

// What was heard before `stop` goes out before "stopped", and nothing after it: both channels end
// at the stop's moment, however late each path delivers and in whatever lumps.
TEST(CaptureProtocol, StopEndsBothChannelsAtItsMoment) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        std::string name;
        sim::SimSource mic, system;
        std::string start = "start\n";
    };
    const Case cases[] = {
        {"short paths", {.toneHz = 440, .latency = 0.01, .blockFrames = 480},
         {.toneHz = 1000, .latency = 0.01, .blockFrames = 480}},
        {"echo removal, whose microphone waits for the reference",
         {.toneHz = 440, .latency = 0.01},
         {.toneHz = 1000, .latency = 0.05, .lumpBlocks = 2},
         "start echo=cancel\n"},
        {"a late system path in lumps",
         {.toneHz = 440, .latency = 0.03},
         {.toneHz = 1000, .latency = 0.03, .lumpBlocks = 3, .jitter = 0.004}},
        {"a fast microphone and a slow one",
         {.toneHz = 440, .skew = 0.005, .latency = 0.06},
         {.toneHz = 1000, .skew = -0.005, .latency = 0.02}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child([&c] {
            withDevices();
            sim::scenario().mic = c.mic;
            sim::scenario().system = c.system;
        });
        child.send(c.start);
        ASSERT_TRUE(child.waitForEvent(kBoth));
        // Taken when the event reaches the test, not when the child sent it; the 30 ms tolerance
        // on the length below has to cover that delay.
        const auto capturing = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto stopSent = Clock::now();
        child.send("stop\n");
        ASSERT_TRUE(child.waitForEvent(kStopped));
        // The stop has to wait for audio still under way in the slower paths, but this bounds how
        // long it may take.
        EXPECT_LT(Clock::now() - stopSent, std::chrono::milliseconds(200));
        child.send("quit\n");
        EXPECT_EQ(child.wait(), 0);

        // Measured rather than assumed to be 1500 ms, since the sleep may overrun.
        const double wall = std::chrono::duration<double>(stopSent - capturing).count();
        std::vector<std::int16_t> channel[3];
        for (const auto& frame : child.frames()) {
            channel[frame.channel].insert(channel[frame.channel].end(), frame.samples.begin(),
                                          frame.samples.end());
        }
        for (int ch : {1, 2}) {
            SCOPED_TRACE(ch);
            // For a wall time of 1.5 s this expects 24000 samples, give or take 480. Audio cut off
            // at the stop, or recorded past it, shows up here.
            EXPECT_NEAR(channel[ch].size() / 16000.0, wall, 0.03);
            // The last 10 ms were heard, not filled in.
            ASSERT_GT(channel[ch].size(), 160u);
            const std::span<const std::int16_t> last(channel[ch].end() - 160, channel[ch].end());
            // A full tone measures about 0.354. Were half of these 160 samples silence, the level
            // would drop to about 0.25 and fail.
            EXPECT_GT(test::tones::rms(last), 0.3);
        }
        // 320 samples are one 20 ms block: the channels may differ by that much, whatever their
        // latencies.
        EXPECT_NEAR(static_cast<double>(channel[1].size()), static_cast<double>(channel[2].size()),
                    320);
    }
}

TEST(CaptureProtocol, SourceThatStopsByItselfIsReportedOnceAndTheRunGoesOn) {
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string stopped;
    };
    const Case cases[] = {
        {"system audio",
         [] {
             sim::scenario().streamFailsAfterStart = platform::Error{"pulse", 7, "Entity killed"};
         },
         R"({"detail":"system audio stream stopped: Entity killed","event":"error"})"},
        {"microphone", [] { sim::scenario().micLostAfterStart = "Connection terminated"; },
         R"({"detail":"microphone stream stopped: Connection terminated","event":"error"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child([&c] {
            withDevices();
            c.setup();
        });
        // The second start shows that the run outlives the lost source, as it is answered with
        // "already capturing". The stop and third start open a new capture, in which the source
        // fails again.
        child.send("start\nstart\nstop\nstart\n");
        child.closeInput();
        EXPECT_EQ(child.wait(), 0);
        auto events = child.events();
        // The report comes from the platform's thread, so it may come before or after the outcome.
        EXPECT_EQ(std::count(events.begin(), events.end(), c.stopped), 2);
        // With the reports taken out, the remaining events have a fixed order and can be compared
        // exactly.
        events.erase(std::remove(events.begin(), events.end(), c.stopped), events.end());
        EXPECT_EQ(events, (Lines{kReady, kBoth, R"({"detail":"already capturing","event":"ready"})",
                                 kStopped, kBoth, kStopped}));
    }
}

TEST(CaptureProtocol, AChosenMicrophoneThatGoesAwayFallsBackThenStops) {
    const auto events = session("start mic=mic-7\n", [] {
        // The two settings act in turn: the chosen device gives way to the default, then that one
        // is lost as well. Both reports are expected ahead of the capturing event, which still
        // says mic=true.
        sim::scenario().micFallsBackAfterStart = true;
        sim::scenario().micLostAfterStart = "No such entity";
    });
    EXPECT_EQ(events,
              (Lines{"{\"detail\":\"mic device mic-7 unavailable \xE2\x80\x94 using system "
                     "default\",\"event\":\"error\"}",
                     R"({"detail":"microphone stream stopped: No such entity","event":"error"})",
                     kBoth, kStopped}));
}

}  // namespace
}  // namespace tavlo
