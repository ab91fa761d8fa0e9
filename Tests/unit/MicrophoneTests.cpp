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

using Change = platform::AudioEngine::InputChange;

const std::string kLost =
    R"({"detail":"microphone stream stopped: Connection terminated","event":"error"})";

std::string fallbackEvent(const std::string& uid) {
    return "{\"detail\":\"mic device " + uid +
           " unavailable \xE2\x80\x94 using system default\",\"event\":\"error\"}";
}

class Microphone : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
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

    struct Outcome {
        bool started;
        std::vector<std::string> events;
        bool lastEngineRunning;
        std::optional<std::uint32_t> lastEngineDevice;
    };
    // One start on a fresh scenario changed by script, with the events it wrote.
    Outcome startWith(const std::function<void(sim::Scenario&)>& script,
                      std::optional<std::string> uid) {
        SetUp();
        script(sim::scenario());
        test::EventCapture local;
        MicCapture mic;
        const bool started = test::runToEnd(mic.start(std::move(uid)));
        EXPECT_EQ(mic.running(), started);
        const auto engine = sim::engines().back();
        return {started, local.lines(), engine->running(), engine->selectedDevice()};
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
    auto engine = sim::engines().back();
    EXPECT_TRUE(engine->running());
    EXPECT_FALSE(engine->selectedDevice());
    EXPECT_EQ(engine->tapBufferFrames(), 4096u);
}

TEST_F(Microphone, StartsTheChosenDevice) {
    MicCapture mic;
    EXPECT_TRUE(test::runToEnd(mic.start("A")));
    EXPECT_EQ(events.text(), "");
    EXPECT_EQ(sim::engines().back()->selectedDevice(), 11u);
}

TEST_F(Microphone, StartWhileRunningChangesNothing) {
    MicCapture mic;
    ASSERT_TRUE(test::runToEnd(mic.start("A")));
    const auto made = sim::counters().enginesMade;
    sim::scenario().micStatus = MicAuthorization::denied;
    EXPECT_TRUE(test::runToEnd(mic.start("B")));
    EXPECT_EQ(sim::counters().enginesMade, made);
    EXPECT_EQ(events.text(), "");
}

TEST_F(Microphone, RefusedPermission) {
    for (auto status : {MicAuthorization::denied, MicAuthorization::restricted}) {
        sim::scenario().micStatus = status;
        MicCapture mic;
        EXPECT_FALSE(test::runToEnd(mic.start("A")));
    }
    EXPECT_EQ(sim::counters().micRequests, 0);
    const std::string denied = "{\"detail\":\"microphone\",\"event\":\"permission_denied\"}\n";
    EXPECT_EQ(events.text(), denied + denied);
}

TEST_F(Microphone, PromptWaitsForTheAnswer) {
    for (bool grants : {false, true}) {
        sim::scenario().micStatus = MicAuthorization::notDetermined;
        sim::scenario().micRequest = sim::Answer::held;
        sim::scenario().micRequestGrants = grants;
        MicCapture mic;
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
    EXPECT_EQ(events.text(), "{\"detail\":\"microphone\",\"event\":\"permission_denied\"}\n");
}

TEST_F(Microphone, ChosenDeviceFallsBackToTheDefault) {
    struct Case {
        std::string name;
        std::string uid;
        std::function<void(sim::Scenario&)> script;
    };
    const platform::AudioFormat unusable{platform::SampleType::float32, 0, 1, false};
    const Case cases[] = {
        {"unknown UID", "nope", [](sim::Scenario&) {}},
        {"output-only device", "speakers", [](sim::Scenario&) {}},
        {"selection refused", "A", [](sim::Scenario& s) { s.unselectableDevices.insert(11); }},
        {"no usable format", "A", [=](sim::Scenario& s) { s.deviceFormats[11] = unusable; }},
        {"engine start refused", "A",
         [](sim::Scenario& s) {
             s.deviceStartErrors[11] = {"pulse", 1, "gone"};
         }},
        {"odd UID text", std::string("\"\n\xE2\x80\x94/\\") + std::string(5000, 'x'),
         [](sim::Scenario&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [started, lines, engineRunning, engineDevice] = startWith(c.script, c.uid);
        EXPECT_TRUE(started);
        ASSERT_EQ(lines.size(), 1u);
        std::string expected;
        appendJsonString(expected,
                         "mic device " + c.uid + " unavailable \xE2\x80\x94 using system default");
        EXPECT_EQ(lines[0], "{\"detail\":" + expected + ",\"event\":\"error\"}");
        // The default runs on a fresh engine, never on the one that held the chosen device.
        EXPECT_TRUE(engineRunning);
        EXPECT_FALSE(engineDevice);
    }
}

TEST_F(Microphone, DefaultFailures) {
    struct Case {
        std::string name;
        std::optional<std::string> uid;
        std::function<void(sim::Scenario&)> script;
        std::vector<std::string> events;
    };
    const platform::AudioFormat noChannels{platform::SampleType::float32, 48000, 0, false};
    const std::string noDevice =
        R"({"detail":"microphone: no input device available","event":"error"})";
    const Case cases[] = {
        {"no usable default",
         std::nullopt,
         [=](sim::Scenario& s) { s.defaultInputFormat = noChannels; },
         {noDevice}},
        {"fallback then no usable default",
         "zzz",
         [=](sim::Scenario& s) { s.defaultInputFormat = noChannels; },
         {fallbackEvent("zzz"), noDevice}},
        {"engine error",
         std::nullopt,
         [](sim::Scenario& s) {
             s.defaultStartError = platform::Error{"pulse", 2, "Connection refused"};
         },
         {R"({"detail":"microphone: Connection refused","event":"error"})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [started, lines, engineRunning, engineDevice] = startWith(c.script, c.uid);
        EXPECT_FALSE(started);
        EXPECT_EQ(lines, c.events);
    }
}

TEST_F(Microphone, FailedDefaultStartKeepsItsEngineWithoutTap) {
    sim::scenario().defaultStartError = platform::Error{"pulse", 2, "busy"};
    MicCapture mic;
    EXPECT_FALSE(test::runToEnd(mic.start(std::nullopt)));
    const auto made = sim::counters().enginesMade;
    EXPECT_FALSE(sim::engines().back()->hasTap());
    sim::scenario().defaultStartError.reset();
    EXPECT_TRUE(test::runToEnd(mic.start(std::nullopt)));
    EXPECT_EQ(sim::counters().enginesMade, made);
}

TEST_F(Microphone, StopThenStartUsesAFreshEngine) {
    MicCapture mic;
    mic.stop();  // idle: nothing happens
    EXPECT_EQ(sim::counters().enginesMade, 1);
    ASSERT_TRUE(test::runToEnd(mic.start("A")));
    auto first = sim::engines().back();
    mic.stop();
    EXPECT_FALSE(mic.running());
    EXPECT_TRUE(first->stopped());
    EXPECT_FALSE(first->hasTap());
    ASSERT_TRUE(test::runToEnd(mic.start(std::nullopt)));
    auto second = sim::engines().back();
    EXPECT_NE(first, second);
    EXPECT_TRUE(second->hasTap());
    EXPECT_FALSE(second->selectedDevice());
    EXPECT_EQ(events.text(), "");
}

// A second of the engine's default format, in one buffer.
platform::PCMBuffer aSecond() {
    return sim::makeSine({platform::SampleType::float32, 48000, 1, false}, 48000, 440);
}

TEST_F(Microphone, AnInputLostMidRunIsReportedOnceAndEndsTheChannel) {
    test::FrameCapture frames;
    MicCapture mic(frames.writer());
    ASSERT_TRUE(test::runToEnd(mic.start(std::nullopt)));
    auto engine = sim::engines().back();
    engine->deliver(aSecond());
    EXPECT_EQ(frames.frames().size(), 1u);

    engine->tell({Change::Kind::stopped, "Connection terminated"});
    engine->tell({Change::Kind::stopped, "Bad state"});
    engine->deliver(aSecond());  // a buffer still under way when the input went
    EXPECT_EQ(frames.frames().size(), 1u);
    EXPECT_EQ(events.lines(), std::vector<std::string>{kLost});

    // The run goes on as it was, as the system audio's does after its stream stopped.
    EXPECT_TRUE(mic.running());
    EXPECT_TRUE(test::runToEnd(mic.start("B")));
    EXPECT_EQ(sim::counters().enginesMade, 1);

    mic.stop();
    ASSERT_TRUE(test::runToEnd(mic.start(std::nullopt)));
    sim::engines().back()->deliver(aSecond());
    EXPECT_EQ(frames.frames().size(), 2u);
    EXPECT_EQ(events.lines(), std::vector<std::string>{kLost});
}

TEST_F(Microphone, AChosenDeviceThatGoesAwayFallsBackWithTheStartEvent) {
    struct Case {
        std::string name;
        std::optional<std::string> uid;
        std::vector<Change::Kind> told;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"chosen device gone", "A", {Change::Kind::fellBackToDefault}, {fallbackEvent("A")}},
        {"told twice",
         "A",
         {Change::Kind::fellBackToDefault, Change::Kind::fellBackToDefault},
         {fallbackEvent("A")}},
        {"then nothing left",
         "A",
         {Change::Kind::fellBackToDefault, Change::Kind::stopped},
         {fallbackEvent("A"), kLost}},
        {"the default has nothing to fall back from",
         std::nullopt,
         {Change::Kind::fellBackToDefault},
         {}},
        {"after the start-time fallback",
         "nope",
         {Change::Kind::fellBackToDefault},
         {fallbackEvent("nope")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        test::EventCapture local;
        MicCapture mic;
        ASSERT_TRUE(test::runToEnd(mic.start(c.uid)));
        for (const auto kind : c.told) sim::engines().back()->tell({kind, "Connection terminated"});
        EXPECT_EQ(local.lines(), c.events);
        EXPECT_TRUE(mic.running());
        mic.stop();
    }
}

}  // namespace
}  // namespace tavlo
