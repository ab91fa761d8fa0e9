/*
 * Runs the microphone capture and the device listing against a simulated audio system, and checks
 * the JSON events, the recordings made and the frames written. A test first scripts the scenario,
 * then runs a start to its end on the main context, and then reads the simulation's captures and
 * counters. The scenario, captures and counters are shared global state, so they are reset around
 * each test, and again for table cases that need a clean count. Later tests play the audio
 * system's part on a running capture: they deliver buffers, move it to another device or end it.
 */
#include <gtest/gtest.h>

#include "DeviceList.hpp"
#include "MicCapture.hpp"
#include "platform/sim/Sim.hpp"
#include "support/FrameCapture.hpp"
#include "support/TestSupport.hpp"

namespace tavlo {
namespace {

using platform::HardwareDevice;
using platform::MicAuthorization;

using Move = platform::CaptureListener::Move;

// Carries the message of the first error a test ends the capture with, so a report of a later
// error would not match.
const std::string kLost =
    R"({"detail":"microphone stream stopped: Connection terminated","event":"error"})";

// The escaped bytes are the UTF-8 form of an em dash. The UID is pasted in without JSON escaping,
// so this helper suits plain UIDs; the odd one below is built with appendJsonString instead.
std::string fallbackEvent(const std::string& uid) {
    return "{\"detail\":\"mic device " + uid +
           " unavailable \xE2\x80\x94 using system default\",\"event\":\"error\"}";
}

class Microphone : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        // Each device stands for one rule of the listing. Device 10 has a zero where the inputs
        // have a positive number and is left out, 12 has no name and is listed under its UID, 13
        // has no UID and is left out, and 14 repeats the UID of 12. The trailing 11 makes "Mic A"
        // the default input.
        sim::scenario().hardware = {{
                                        HardwareDevice{10, 0, "speakers", "Speakers"},
                                        HardwareDevice{11, 2, "A", "Mic A"},
                                        HardwareDevice{12, 1, "B", std::nullopt},
                                        HardwareDevice{13, 1, std::nullopt, "No UID"},
                                        HardwareDevice{14, 1, "B", "Second B"},
                                    },
                                    11};
    }
    void TearDown() override { sim::reset(); }

    // The last two fields describe the newest recording, which after a fallback is the default's
    // and not the chosen device's.
    struct Outcome {
        bool started;
        std::vector<std::string> events;
        bool lastRunning;
        std::optional<std::string> lastDevice;
    };
    // One start on a fresh scenario changed by script, with the events it wrote.
    Outcome startWith(const std::function<void(sim::Scenario&)>& script,
                      std::optional<std::string> uid) {
        // Table cases share one fixture object, so the scenario and the counters are set back
        // here; otherwise the errors and recordings of one case would show up in the next.
        SetUp();
        script(sim::scenario());
        test::EventCapture local;
        MicCapture mic;
        const bool started = test::runToEnd(mic.start(std::move(uid)));
        EXPECT_EQ(mic.running(), started);
        const auto capture = sim::captures().back();
        // The result is built while mic is still alive, so the running flag is read before its
        // destructor can touch the recording.
        return {started, local.lines(), capture->running(), capture->request().deviceUID};
    }

    test::EventCapture events;
};

TEST_F(Microphone, ListsInputDevicesWithTheirDefault) {
    test::runToEnd(DeviceList::emitDevices());
    EXPECT_EQ(events.text(),
              R"({"devices":[{"isDefault":true,"name":"Mic A","uid":"A"},)"
              R"({"isDefault":false,"name":"B","uid":"B"},)"
              R"({"isDefault":false,"name":"Second B","uid":"B"}],"event":"devices"})"
              "\n");
}

// The event is still written when there is nothing to list, so a host waiting for it gets an
// answer.
TEST_F(Microphone, EmptyOrFailedListingGivesAnEmptyArray) {
    sim::scenario().hardware = {};
    test::runToEnd(DeviceList::emitDevices());
    EXPECT_EQ(events.text(), "{\"devices\":[],\"event\":\"devices\"}\n");
}

TEST_F(Microphone, NoDefaultMeansNoEntryIsDefault) {
    sim::scenario().hardware.defaultInput.reset();
    for (const auto& device : test::runToEnd(DeviceList::inputDevices()))
        EXPECT_FALSE(device.isDefault);
}

// Matching is case-sensitive and trims nothing. "B" belongs to devices 12 and 14 and gives 12, the
// earlier one, while "speakers" exists but does not resolve because it is not an input.
TEST_F(Microphone, ResolveIsExactAndFirstWins) {
    struct Case {
        std::string uid;
        std::optional<std::uint32_t> id;
    };
    const Case cases[] = {{"A", 11},
                          {"B", 12},
                          {"a", std::nullopt},
                          {" A", std::nullopt},
                          {"speakers", std::nullopt},
                          {"", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(test::runToEnd(DeviceList::resolve(c.uid)), c.id) << c.uid;
}

TEST_F(Microphone, StartsTheDefaultDeviceQuietly) {
    MicCapture mic;
    EXPECT_TRUE(test::runToEnd(mic.start(std::nullopt)));
    EXPECT_EQ(events.text(), "");
    auto capture = sim::captures().back();
    EXPECT_TRUE(capture->running());
    EXPECT_EQ(capture->request().kind, platform::CaptureRequest::Kind::input);
    // An absent UID in the request is how the default input is asked for.
    EXPECT_FALSE(capture->request().deviceUID);
}

TEST_F(Microphone, StartsTheChosenDevice) {
    MicCapture mic;
    EXPECT_TRUE(test::runToEnd(mic.start("A")));
    EXPECT_EQ(events.text(), "");
    EXPECT_EQ(sim::captures().back()->request().deviceUID, "A");
}

TEST_F(Microphone, StartWhileRunningChangesNothing) {
    MicCapture mic;
    ASSERT_TRUE(test::runToEnd(mic.start("A")));
    const auto made = sim::counters().capturesMade;
    // Permission is withdrawn between the two starts: had the second start looked at it again, it
    // would have returned false and written a denial event.
    sim::scenario().micStatus = MicAuthorization::denied;
    EXPECT_TRUE(test::runToEnd(mic.start("B")));
    EXPECT_EQ(sim::counters().capturesMade, made);
    EXPECT_EQ(events.text(), "");
}

TEST_F(Microphone, RefusedPermission) {
    for (auto status : {MicAuthorization::denied, MicAuthorization::restricted}) {
        sim::scenario().micStatus = status;
        MicCapture mic;
        EXPECT_FALSE(test::runToEnd(mic.start("A")));
    }
    // A status that is already settled is neither prompted for nor followed by a recording; the
    // denial event is written once per start, hence twice below.
    EXPECT_EQ(sim::counters().micRequests, 0);
    EXPECT_EQ(sim::counters().capturesMade, 0);
    const std::string denied = "{\"detail\":\"microphone\",\"event\":\"permission_denied\"}\n";
    EXPECT_EQ(events.text(), denied + denied);
}

TEST_F(Microphone, PromptWaitsForTheAnswer) {
    for (bool grants : {false, true}) {
        sim::scenario().micStatus = MicAuthorization::notDetermined;
        // Holding the answer keeps the coroutine suspended, so this test spawns it and runs the
        // context until idle; running the start to its end would need the answer first.
        sim::scenario().micRequest = sim::Answer::held;
        sim::scenario().micRequestGrants = grants;
        MicCapture mic;
        // Empty until the coroutine completes, which tells a start that is still waiting from one
        // that returned false.
        std::optional<bool> started;
        asio::co_spawn(mainContext(), mic.start(std::nullopt),
                       [&](std::exception_ptr, bool ok) { started = ok; });
        test::runUntilIdle();
        EXPECT_FALSE(started);  // suspended on the prompt
        EXPECT_EQ(sim::heldNames(), std::vector<std::string>{"micRequest"});
        ASSERT_TRUE(sim::releaseNext("micRequest"));
        test::runUntilIdle();
        EXPECT_EQ(started, grants);
    }
    // Two rounds ran but one line is expected: the granted round writes nothing.
    EXPECT_EQ(events.text(), "{\"detail\":\"microphone\",\"event\":\"permission_denied\"}\n");
}

TEST_F(Microphone, ChosenDeviceFallsBackToTheDefault) {
    struct Case {
        std::string name;
        std::string uid;
        std::function<void(sim::Scenario&)> script;
        // A UID that does not resolve costs no recording of its own, so the count is 1; a device
        // that resolves but fails to start has already used one, and the default makes it 2.
        int recordings;  // the chosen device's, if it was tried, and the default's
    };
    const Case cases[] = {
        {"unknown UID", "nope", [](sim::Scenario&) {}, 1},
        {"output-only device", "speakers", [](sim::Scenario&) {}, 1},
        {"device start refused", "A",
         [](sim::Scenario& s) {
             // The errors are keyed by device id, and 11 is the id of "A"; the default start is
             // left to succeed.
             s.deviceStartErrors[11] = {"pulse", 1, "gone"};
         },
         2},
        {"device has no input", "A",
         [](sim::Scenario& s) {
             // The same error on the default input ends the start with "no input device
             // available"; on a chosen device it leads to the fallback.
             s.deviceStartErrors[11] = {platform::kCaptureErrorDomain, platform::kNoDevice, ""};
         },
         2},
        {"odd UID text", std::string("\"\n\xE2\x80\x94/\\") + std::string(5000, 'x'),
         [](sim::Scenario&) {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [started, lines, lastRunning, lastDevice] = startWith(c.script, c.uid);
        EXPECT_TRUE(started);
        ASSERT_EQ(lines.size(), 1u);
        std::string expected;
        // The quote, newline and backslash in the odd UID need escaping, so the expected text goes
        // through the JSON writer. Its 5000 trailing letters must come out uncut.
        appendJsonString(expected,
                         "mic device " + c.uid + " unavailable \xE2\x80\x94 using system default");
        EXPECT_EQ(lines[0], "{\"detail\":" + expected + ",\"event\":\"error\"}");
        // The default runs on a recording of its own, never on the one of the chosen device.
        EXPECT_TRUE(lastRunning);
        EXPECT_FALSE(lastDevice);
        EXPECT_EQ(sim::counters().capturesMade, c.recordings);
    }
}

// When the default fails there is nothing further to try, so the start returns false. After a
// fallback both events appear, in the order they happened.
TEST_F(Microphone, DefaultFailures) {
    struct Case {
        std::string name;
        std::optional<std::string> uid;
        std::function<void(sim::Scenario&)> script;
        std::vector<std::string> events;
    };
    const platform::Error none{platform::kCaptureErrorDomain, platform::kNoDevice, "none"};
    const std::string noDevice =
        R"({"detail":"microphone: no input device available","event":"error"})";
    const Case cases[] = {
        {"no default input",
         std::nullopt,
         [=](sim::Scenario& s) { s.defaultStartError = none; },
         {noDevice}},
        {"fallback then no default input",
         "zzz",
         [=](sim::Scenario& s) { s.defaultStartError = none; },
         {fallbackEvent("zzz"), noDevice}},
        {"recording error",
         std::nullopt,
         [](sim::Scenario& s) {
             // An error other than the missing device passes its own message into the detail; the
             // domain and code do not appear there.
             s.defaultStartError = platform::Error{"pulse", 2, "Connection refused"};
         },
         {R"({"detail":"microphone: Connection refused","event":"error"})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [started, lines, lastRunning, lastDevice] = startWith(c.script, c.uid);
        EXPECT_FALSE(started);
        EXPECT_FALSE(lastRunning);
        EXPECT_EQ(lines, c.events);
    }
}

TEST_F(Microphone, AServerThatDoesNotAnswerIsToldAsSuchNeverAsAMissingDevice) {
    struct Case {
        std::string name;
        std::optional<std::string> uid;
        std::function<void(sim::Scenario&)> script;
    };
    const Case cases[] = {
        {"the listing", "A", [](sim::Scenario& s) { s.devicesAnswer = sim::Answer::held; }},
        {"the chosen device's start", "A",
         [](sim::Scenario& s) { s.micStart = sim::Answer::held; }},
        {"the default's start", std::nullopt,
         [](sim::Scenario& s) { s.micStart = sim::Answer::held; }},
    };
    const std::string late =
        R"({"detail":"microphone: the audio server did not answer in time","event":"error"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.script(sim::scenario());
        test::EventCapture local;
        MicCapture mic;
        // Declared outside the block, as is mic, because the spawned coroutine writes to the one
        // and uses the other; the block ends once it has completed.
        std::optional<bool> started;
        {
            // The start's deadline, as the coordinator sets it, short enough for a test.
            AnswerBy answerBy(std::chrono::milliseconds(50));
            asio::co_spawn(mainContext(), mic.start(c.uid),
                           [&](std::exception_ptr, bool ok) { started = ok; });
            // Runs the context until the start returns, which happens through the 50 ms deadline
            // since the held answer is never released.
            ASSERT_TRUE(test::runUntil(mainContext(), [&] { return started.has_value(); }));
        }
        EXPECT_EQ(started, false);
        EXPECT_FALSE(mic.running());
        // Neither a fallback event nor a second wait for the default.
        EXPECT_EQ(local.lines(), std::vector<std::string>{late});
        // Falling back to the default after the chosen device's start went unanswered would have
        // made a second recording.
        EXPECT_LE(sim::counters().capturesMade, 1);
    }
}

TEST_F(Microphone, StopThenStartUsesAFreshRecording) {
    MicCapture mic;
    // Stopping must be harmless before the first start, and it creates no recording.
    mic.stop();  // idle: nothing happens
    EXPECT_EQ(sim::counters().capturesMade, 0);
    ASSERT_TRUE(test::runToEnd(mic.start("A")));
    auto first = sim::captures().back();
    mic.stop();
    EXPECT_FALSE(mic.running());
    EXPECT_EQ(first->state(), sim::SimCapture::State::stopped);
    ASSERT_TRUE(test::runToEnd(mic.start(std::nullopt)));
    auto second = sim::captures().back();
    EXPECT_NE(first, second);
    EXPECT_TRUE(second->running());
    EXPECT_FALSE(second->request().deviceUID);
    EXPECT_EQ(events.text(), "");
}

// A second of the default input's format, in one buffer.
platform::PCMBuffer aSecond() {
    // 48000 frames at a rate of 48000 make the one second.
    return sim::makeSine({platform::SampleType::float32, 48000, 1, false}, 48000, 440);
}

TEST_F(Microphone, AnInputLostMidRunIsReportedOnceAndEndsTheChannel) {
    test::FrameCapture frames;
    MicCapture mic(frames.writer());
    ASSERT_TRUE(test::runToEnd(mic.start(std::nullopt)));
    auto capture = sim::captures().back();
    capture->deliver(aSecond(), 100);
    EXPECT_FALSE(frames.frames().empty());
    // The count is taken after the first delivery, so the late buffer below must leave it
    // unchanged and the one after the restart must raise it.
    const auto before = frames.frames().size();

    capture->end({"pulse", 1, "Connection terminated"});
    // A second end with another message must add no line: the run has reported its loss already.
    capture->end({"pulse", 2, "Bad state"});
    capture->deliver(aSecond(), 101);  // nothing is delivered after the end
    EXPECT_EQ(frames.frames().size(), before);
    EXPECT_EQ(events.lines(), std::vector<std::string>{kLost});

    // The run goes on as it was, as the system audio's does after its stream stopped.
    EXPECT_TRUE(mic.running());
    // A lost input still counts as a running start, so this returns true without opening "B". A
    // stop has to come first before a new recording is made.
    EXPECT_TRUE(test::runToEnd(mic.start("B")));
    EXPECT_EQ(sim::counters().capturesMade, 1);

    mic.stop();
    ASSERT_TRUE(test::runToEnd(mic.start(std::nullopt)));
    sim::captures().back()->deliver(aSecond(), 101);
    EXPECT_GT(frames.frames().size(), before);
    // The restart delivers frames again and adds no event, so the loss remains the one line
    // written.
    EXPECT_EQ(events.lines(), std::vector<std::string>{kLost});
}

// The fallback event is due once per run, and just when a chosen device was really in use. "nope"
// had already fallen back at its start, so a later move adds no second line; with no UID there is
// no choice to lose, and a followed move is silent.
TEST_F(Microphone, AChosenDeviceThatGoesAwayFallsBackWithTheStartEvent) {
    struct Case {
        std::string name;
        std::optional<std::string> uid;
        std::vector<std::optional<Move>> told;  // absent: the input is gone
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"chosen device gone", "A", {Move::fellBack}, {fallbackEvent("A")}},
        {"told twice", "A", {Move::fellBack, Move::fellBack}, {fallbackEvent("A")}},
        {"then nothing left", "A", {Move::fellBack, std::nullopt}, {fallbackEvent("A"), kLost}},
        {"following the default is no fallback", "A", {Move::followed}, {}},
        {"the default has nothing to fall back from", std::nullopt, {Move::fellBack}, {}},
        {"after the start-time fallback", "nope", {Move::fellBack}, {fallbackEvent("nope")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        test::EventCapture local;
        MicCapture mic;
        ASSERT_TRUE(test::runToEnd(mic.start(c.uid)));
        for (const auto& move : c.told) {
            if (move) {
                // The move is told to the recording already running, which stays the newest one,
                // so the next step of the case reaches the same recording.
                sim::captures().back()->move(*move);
            } else {
                sim::captures().back()->end({"pulse", 1, "Connection terminated"});
            }
        }
        EXPECT_EQ(local.lines(), c.events);
        // Holds for the case that ends the input as well: losing it does not stop the run, which
        // is left to the explicit stop.
        EXPECT_TRUE(mic.running());
        mic.stop();
    }
}

}  // namespace
}  // namespace tavlo
