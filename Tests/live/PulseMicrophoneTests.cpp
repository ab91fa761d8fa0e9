// The microphone side of the libpulse backend against a private server: the input device
// listing and the audio engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live/LiveServer.hpp"
#include "live/LiveWaits.hpp"
#include "platform/AudioEngine.hpp"
#include "platform/pulse/connection/PulseConnection.hpp"
#include "support/Tones.hpp"

namespace tavlo::test {
namespace {

using namespace std::chrono_literals;
using platform::AudioEngine;
using platform::AudioFormat;
using platform::Error;
using platform::HardwareSnapshot;
using platform::PCMBuffer;
using platform::SampleType;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTapFrames = 4096;

std::optional<HardwareSnapshot> listDevices() {
    return awaitAnswer<HardwareSnapshot>(
        [](auto done) { platform::listAudioDevices(std::move(done)); });
}

std::optional<AudioFormat> inputFormatOf(AudioEngine& engine) {
    return awaitAnswer<AudioFormat>([&](auto done) { engine.inputFormat(std::move(done)); });
}

std::optional<std::optional<Error>> startEngine(AudioEngine& engine) {
    return awaitAnswer<std::optional<Error>>([&](auto done) { engine.start(std::move(done)); });
}

const platform::HardwareDevice* findDevice(const HardwareSnapshot& snapshot,
                                           const std::string& uid) {
    for (const auto& device : snapshot.devices) {
        if (device.uid == uid) return &device;
    }
    return nullptr;
}

// The frequency of a steady tone, from the spacing of its rising zero crossings.
// Records what reaches a tap. The tap runs on the engine's delivery thread; the test reads the
// record from its own thread.
class TapRecorder {
  public:
    struct Record {
        std::size_t buffers = 0;
        std::size_t wrongLength = 0;
        std::size_t wrongFormat = 0;
        std::size_t onLoopThread = 0;
        std::size_t afterStop = 0;
        std::vector<Clock::time_point> arrivals;
        std::vector<std::vector<float>> channels;  // up to kKeptFrames of each
    };

    explicit TapRecorder(AudioFormat format) : state_(std::make_shared<State>(format)) {}

    AudioEngine::Tap tap() const {
        return [state = state_](const PCMBuffer& buffer) { state->take(buffer); };
    }

    Record record() const {
        std::lock_guard guard(state_->mutex);
        return state_->record;
    }
    std::size_t buffers() const { return record().buffers; }
    bool inTap() const { return state_->inTap; }
    // From now on any tap call is a fault.
    void markStopped() { state_->stopped = true; }
    // The tap call with this number (0 for the first) lingers for `linger`, as a slow host would
    // make it; entered() turns true once it runs.
    void slowDown(std::size_t call, std::chrono::milliseconds linger) {
        state_->lingerMs = linger.count();
        state_->slowCall = call;
    }
    bool entered() const { return state_->entered; }

  private:
    static constexpr std::size_t kKeptFrames = 10 * 48000;

    struct State {
        explicit State(AudioFormat format) : format(format) {}

        void take(const PCMBuffer& buffer) {
            inTap = true;
            std::size_t call;
            {
                std::lock_guard guard(mutex);
                call = record.buffers++;
                record.arrivals.push_back(Clock::now());
                if (stopped) ++record.afterStop;
                if (buffer.frameLength() != kTapFrames) ++record.wrongLength;
                if (!(buffer.format() == format)) ++record.wrongFormat;
                if (platform::pulse::PulseConnection::instance().inLoopThread()) {
                    ++record.onLoopThread;
                }
                keep(buffer);
            }
            if (call == slowCall) {
                entered = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs.load()));
            }
            inTap = false;
        }

        void keep(const PCMBuffer& buffer) {
            const auto& f = buffer.format();
            if (f.sampleType != SampleType::float32 || !f.interleaved) return;
            record.channels.resize(f.channelCount);
            const auto* samples = reinterpret_cast<const float*>(buffer.plane(0));
            for (std::uint32_t c = 0; c < f.channelCount; ++c) {
                auto& kept = record.channels[c];
                for (std::uint32_t i = 0; i < buffer.frameLength() && kept.size() < kKeptFrames;
                     ++i) {
                    kept.push_back(samples[i * f.channelCount + c]);
                }
            }
        }

        const AudioFormat format;
        std::mutex mutex;
        Record record;
        std::atomic<bool> inTap{false};
        std::atomic<bool> stopped{false};
        std::atomic<bool> entered{false};
        std::atomic<std::size_t> slowCall{SIZE_MAX};
        std::atomic<std::chrono::milliseconds::rep> lingerMs{0};
    };

    std::shared_ptr<State> state_;
};

// What an engine told of its input, as it told it (on its delivery thread).
class InputChanges {
  public:
    using Kind = AudioEngine::InputChange::Kind;

    AudioEngine::InputHandler handler() {
        return [state = state_](const AudioEngine::InputChange& change) {
            std::lock_guard guard(state->mutex);
            state->told.push_back(change);
        };
    }
    std::vector<Kind> kinds() const {
        std::lock_guard guard(state_->mutex);
        std::vector<Kind> kinds;
        for (const auto& change : state_->told) kinds.push_back(change.kind);
        return kinds;
    }
    std::string lastReason() const {
        std::lock_guard guard(state_->mutex);
        return state_->told.empty() ? "" : state_->told.back().reason;
    }

  private:
    struct State {
        std::mutex mutex;
        std::vector<AudioEngine::InputChange> told;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An engine capturing one fake microphone into a recorder.
struct Capture {
    std::unique_ptr<AudioEngine> engine = platform::makeAudioEngine();
    AudioFormat format;
    std::unique_ptr<TapRecorder> recorder;
    InputChanges changes;
};

class PulseMicrophoneTest : public LiveServer {
  protected:
    void SetUp() override {
        LiveServer::SetUp();
        if (HasFatalFailure()) return;
        // The process's one connection may still hold a context of an earlier test's server
        // until it notices that server is gone; wait until the listing reaches this one.
        ASSERT_TRUE(eventually([&] {
            const auto snapshot = listDevices();
            if (snapshot && findDevice(*snapshot, "fake_mic_b")) snapshot_ = *snapshot;
            return snapshot && findDevice(*snapshot, "fake_mic_b");
        })) << "the backend never saw the private server";
    }

    std::uint32_t idOf(const std::string& uid) const {
        const auto* device = findDevice(snapshot_, uid);
        EXPECT_NE(device, nullptr) << uid;
        return device ? device->id : 0;
    }

    // The source's own sample rate as pactl reports it.
    double serverRateOf(const std::string& source) {
        std::istringstream lines(server().pactl("list short sources"));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\t" + source + "\t") == std::string::npos) continue;
            const auto hz = line.rfind("Hz");
            const auto space = line.rfind(' ', hz);
            return std::stod(line.substr(space + 1, hz - space - 1));
        }
        ADD_FAILURE() << source << " is not listed";
        return 0;
    }

    // Starts capturing uid (the default input when absent) and waits until buffers flow.
    std::unique_ptr<Capture> capture(const std::optional<std::string>& uid) {
        auto capture = std::make_unique<Capture>();
        if (uid) {
            EXPECT_TRUE(capture->engine->selectInputDevice(idOf(*uid)));
        }
        const auto format = inputFormatOf(*capture->engine);
        EXPECT_TRUE(format) << "no input format came";
        if (!format) return capture;
        capture->format = *format;
        capture->recorder = std::make_unique<TapRecorder>(*format);
        capture->engine->installTap(kTapFrames, *format, capture->recorder->tap());
        capture->engine->setInputHandler(capture->changes.handler());
        capture->engine->prepare();
        const auto started = startEngine(*capture->engine);
        EXPECT_TRUE(started) << "start never completed";
        if (started && *started) ADD_FAILURE() << "start failed: " << (*started)->description;
        EXPECT_TRUE(eventually([&] { return capture->recorder->buffers() >= 3; }))
            << "no audio reached the tap";
        return capture;
    }

    HardwareSnapshot snapshot_;
};

TEST_F(PulseMicrophoneTest, ListsEachMicrophoneWithItsNameAndTheDefaultButNoMonitor) {
    ASSERT_EQ(snapshot_.devices.size(), 2u) << "monitors or feeds were listed as microphones";
    struct Expected {
        const char* uid;
        const char* name;
    };
    for (const Expected& expected :
         {Expected{"fake_mic_a", "Fake Mic A"}, Expected{"fake_mic_b", "Fake Mic B"}}) {
        const auto* device = findDevice(snapshot_, expected.uid);
        ASSERT_NE(device, nullptr) << expected.uid;
        EXPECT_EQ(device->name, expected.name);
        EXPECT_EQ(device->inputChannels, 2u);
    }
    EXPECT_EQ(snapshot_.defaultInput, idOf("fake_mic_a"));

    // Every call asks afresh: a new default shows without a restart, and a monitor as the server's
    // default source is no default microphone.
    struct DefaultCase {
        const char* source;
        std::optional<const char*> defaultUid;
    };
    for (const DefaultCase& change : {DefaultCase{"fake_mic_b", "fake_mic_b"},
                                      DefaultCase{"fixture_out.monitor", std::nullopt}}) {
        SCOPED_TRACE(change.source);
        server().pactl(std::string("set-default-source ") + change.source);
        const std::uint32_t expected = change.defaultUid ? idOf(*change.defaultUid) : 0;
        // PipeWire shows a new default to a client already connected a few milliseconds after
        // pactl returns, PulseAudio at once.
        std::optional<HardwareSnapshot> snapshot;
        EXPECT_TRUE(eventually([&] {
            snapshot = listDevices();
            return snapshot && (change.defaultUid ? snapshot->defaultInput == expected
                                                  : !snapshot->defaultInput);
        })) << "the default input never became "
            << change.defaultUid.value_or("none");
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->devices.size(), 2u);
    }
}

TEST_F(PulseMicrophoneTest, AMonitorAsDefaultSourceIsNoUsableInput) {
    auto engine = platform::makeAudioEngine();
    // PipeWire shows a new default to a client already connected a few milliseconds after pactl
    // returns, PulseAudio at once. PipeWire's session manager, while it settles after start-up,
    // may also put a real source back as the default: the test asks again until the monitor is.
    std::optional<AudioFormat> format;
    EXPECT_TRUE(eventually([&] {
        server().pactl("set-default-source fixture_out.monitor");
        format = inputFormatOf(*engine);
        return format && format->sampleRate == 0;
    }));
    ASSERT_TRUE(format);
    EXPECT_EQ(format->sampleRate, 0);
    EXPECT_EQ(format->channelCount, 0u);
}

struct ToneCase {
    std::optional<std::string> uid;  // absent: the default input
    std::string source;
    double hz;
};

class PulseCaptureTest : public PulseMicrophoneTest,
                         public ::testing::WithParamInterface<ToneCase> {};

TEST_P(PulseCaptureTest, DeliversTheSourcesToneInSteadyBuffersAtRealTime) {
    const auto& param = GetParam();
    auto capture = this->capture(param.uid);
    ASSERT_TRUE(capture->recorder);
    EXPECT_EQ(capture->format,
              (AudioFormat{SampleType::float32, serverRateOf(param.source), 2, true}));

    ASSERT_TRUE(eventually([&] { return capture->recorder->buffers() >= 40; }, 20s));
    capture->engine->stop();
    const auto record = capture->recorder->record();

    EXPECT_EQ(record.wrongLength, 0u);
    EXPECT_EQ(record.wrongFormat, 0u);
    EXPECT_EQ(record.onLoopThread, 0u) << "the tap ran on the libpulse loop thread";
    const double rate = capture->format.sampleRate;
    ASSERT_EQ(record.channels.size(), 2u);
    for (const auto& channel : record.channels) {
        EXPECT_NEAR(test::tones::dominantFrequency(channel, rate), param.hz, param.hz * 0.01);
    }

    // Audio time against wall time, leaving out the start-up.
    const std::size_t from = 2;
    const std::size_t to = record.arrivals.size() - 1;
    const double audioSeconds = static_cast<double>((to - from) * kTapFrames) / rate;
    const double wallSeconds =
        std::chrono::duration<double>(record.arrivals[to] - record.arrivals[from]).count();
    const double pace = audioSeconds / wallSeconds;
    std::cout << "delivered " << audioSeconds << " s of audio in " << wallSeconds
              << " s of wall time (" << pace << " x real time)\n";
    EXPECT_GT(pace, 0.8);
    EXPECT_LT(pace, 1.25);
}

INSTANTIATE_TEST_SUITE_P(Microphones, PulseCaptureTest,
                         ::testing::Values(ToneCase{"fake_mic_b", "fake_mic_b", 660},
                                           ToneCase{std::nullopt, "fake_mic_a", 440}),
                         [](const auto& info) {
                             return info.param.uid ? "Chosen" : std::string("Default");
                         });

enum class Ending { stop, destroy };

class PulseStopTest : public PulseMicrophoneTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(PulseStopTest, NoTapCallRunsOnceTheEngineHasStopped) {
    auto capture = this->capture("fake_mic_b");
    ASSERT_TRUE(capture->recorder);
    // Stop while a tap call is in progress, as with a host that reads slowly.
    const auto next = capture->recorder->buffers() + 1;
    capture->recorder->slowDown(next, 300ms);
    ASSERT_TRUE(eventually([&] { return capture->recorder->entered(); }));
    if (GetParam() == Ending::stop) {
        capture->engine->stop();
    } else {
        capture->engine.reset();
    }
    EXPECT_FALSE(capture->recorder->inTap()) << "stop returned while the tap still ran";
    capture->recorder->markStopped();

    // Give a late call every chance: another engine runs until it got a second of buffers.
    auto witness = this->capture("fake_mic_a");
    ASSERT_TRUE(witness->recorder);
    const auto seen = witness->recorder->buffers();
    ASSERT_TRUE(eventually([&] { return witness->recorder->buffers() >= seen + 11; }));
    EXPECT_EQ(capture->recorder->record().afterStop, 0u);
}

INSTANTIATE_TEST_SUITE_P(Endings, PulseStopTest, ::testing::Values(Ending::stop, Ending::destroy),
                         [](const auto& info) {
                             return info.param == Ending::stop ? "Stop" : "Destroy";
                         });

TEST_F(PulseMicrophoneTest, AServerThatDiesDuringCaptureEndsDeliveryWithoutHarm) {
    auto capture = this->capture(std::nullopt);
    ASSERT_TRUE(capture->recorder);
    server().kill();
    ASSERT_TRUE(eventually([&] { return !capture->changes.kinds().empty(); }))
        << "the engine never told that its input was gone";
    // Once the listing comes back empty, the connection has seen the server go.
    ASSERT_TRUE(eventually([] {
        const auto snapshot = listDevices();
        return snapshot && snapshot->devices.empty();
    }));
    EXPECT_EQ(capture->changes.kinds(), std::vector{InputChanges::Kind::stopped});
    EXPECT_FALSE(capture->changes.lastReason().empty());
    mustReturn([&] { capture->engine->stop(); }, "stop after the server died");

    // Without a server, a new engine has no input and does not start.
    auto engine = platform::makeAudioEngine();
    const auto format = inputFormatOf(*engine);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->sampleRate, 0);
    const auto started = startEngine(*engine);
    ASSERT_TRUE(started) << "start never completed";
    ASSERT_TRUE(*started) << "start succeeded without a server";
    EXPECT_EQ((*started)->domain, "pulse");
    EXPECT_FALSE((*started)->description.empty());
}

// The tone of the last second an engine delivered.
double lastSecondHz(const Capture& capture) {
    const auto record = capture.recorder->record();
    if (record.channels.empty()) return 0;
    const auto& channel = record.channels[0];
    const auto rate = static_cast<std::size_t>(capture.format.sampleRate);
    if (channel.size() < rate) return 0;
    const std::span<const float> last(channel.data() + channel.size() - rate, rate);
    return test::tones::dominantFrequency(last, capture.format.sampleRate);
}

// Seconds from since to the first buffer in which hz plays, or absent.
std::optional<double> firstHeard(const Capture& capture, Clock::time_point since, double hz) {
    const auto record = capture.recorder->record();
    if (record.channels.empty()) return std::nullopt;
    for (std::size_t i = 0; i < record.arrivals.size(); ++i) {
        if (record.arrivals[i] < since) continue;
        const auto heard = test::tones::window(record.channels[0], i * kTapFrames, kTapFrames);
        if (heard.size() == kTapFrames &&
            test::tones::toneAmplitude(heard, capture.format.sampleRate, hz) > 0.2) {
            return std::chrono::duration<double>(record.arrivals[i] - since).count();
        }
    }
    return std::nullopt;
}

void reportSwitch(const std::string& change, std::optional<double> seconds) {
    ASSERT_TRUE(seconds);
    std::cout << (onPipeWire() ? "PipeWire" : "PulseAudio") << ", " << change
              << ": first buffer of the new source after " << *seconds * 1000 << " ms\n";
    EXPECT_LT(*seconds, 0.5);
}

TEST_F(PulseMicrophoneTest, AChosenMicrophoneThatGoesFallsBackToTheDefaultThenStopsWithNoneLeft) {
    auto chosen = this->capture("fake_mic_b");
    ASSERT_TRUE(chosen->recorder);
    ASSERT_TRUE(eventually([&] { return chosen->recorder->buffers() >= 12; }));
    EXPECT_NEAR(lastSecondHz(*chosen), 660, 7);

    const auto removed = Clock::now();
    server().pactl("unload-module " + std::to_string(server().moduleOf("fake_mic_b")));
    ASSERT_TRUE(eventually([&] { return !chosen->changes.kinds().empty(); }));
    const auto atFallback = chosen->recorder->buffers();
    ASSERT_TRUE(eventually([&] { return chosen->recorder->buffers() >= atFallback + 15; }))
        << "the default input never took over";
    reportSwitch("chosen source unloaded", firstHeard(*chosen, removed, 440));
    EXPECT_NEAR(lastSecondHz(*chosen), 440, 7) << "not the default input after the fallback";
    EXPECT_EQ(chosen->changes.kinds(), std::vector{InputChanges::Kind::fellBackToDefault});

    // The removed microphone can no longer be selected: its name is not listed any more.
    ASSERT_TRUE(eventually([] {
        const auto snapshot = listDevices();
        return snapshot && !findDevice(*snapshot, "fake_mic_b");
    }));
    EXPECT_FALSE(platform::makeAudioEngine()->selectInputDevice(idOf("fake_mic_b")));

    // No input left, only a monitor: never recorded in a microphone's place.
    server().pactl("unload-module " + std::to_string(server().moduleOf("fake_mic_a")));
    ASSERT_TRUE(eventually([&] { return chosen->changes.kinds().size() == 2; }));
    EXPECT_EQ(chosen->changes.kinds(),
              (std::vector{InputChanges::Kind::fellBackToDefault, InputChanges::Kind::stopped}));
    const auto atEnd = chosen->recorder->buffers();
    ASSERT_TRUE(eventually([] {
        const auto snapshot = listDevices();
        return snapshot && snapshot->devices.empty();
    }));
    EXPECT_LE(chosen->recorder->buffers(), atEnd + 1);
    EXPECT_EQ(chosen->changes.kinds().size(), 2u) << "a loss was told twice";
    mustReturn([&] { chosen->engine->stop(); }, "stop after every microphone was removed");
}

TEST_F(PulseMicrophoneTest, TheDefaultInputIsFollowedButNeverOntoAMonitor) {
    auto capture = this->capture(std::nullopt);
    ASSERT_TRUE(capture->recorder);
    ASSERT_TRUE(eventually([&] { return capture->recorder->buffers() >= 12; }));
    EXPECT_NEAR(lastSecondHz(*capture), 440, 7);

    const auto at = Clock::now();
    server().pactl("set-default-source fake_mic_b");
    const auto switched = capture->recorder->buffers();
    ASSERT_TRUE(eventually([&] { return capture->recorder->buffers() >= switched + 15; }));
    EXPECT_NEAR(lastSecondHz(*capture), 660, 7) << "the new default input was not followed";
    reportSwitch("set-default-source", firstHeard(*capture, at, 660));

    server().pactl("set-default-source fixture_out.monitor");
    const auto monitored = capture->recorder->buffers();
    ASSERT_TRUE(eventually([&] { return capture->recorder->buffers() >= monitored + 15; }));
    EXPECT_NEAR(lastSecondHz(*capture), 660, 7) << "followed onto a monitor";
    EXPECT_TRUE(capture->changes.kinds().empty()) << "following the default is silent";
}

// No server at the address: every answer comes, and at once, rather than never.
TEST(PulseWithoutServer, ListingIsEmptyAndTheEngineHasNoInput) {
    char pattern[] = "/tmp/tavlo-live-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ScopedEnvironment environment;
    environment.isolatePulse(dir);
    environment.set("PULSE_SERVER", "unix:" + dir + "/no-server-here");

    const auto snapshot = listDevices();
    ASSERT_TRUE(snapshot) << "the listing never answered";
    EXPECT_TRUE(snapshot->devices.empty());
    EXPECT_FALSE(snapshot->defaultInput);

    auto engine = platform::makeAudioEngine();
    const auto format = inputFormatOf(*engine);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->sampleRate, 0);
    EXPECT_EQ(format->channelCount, 0u);
    engine->installTap(kTapFrames, AudioFormat{SampleType::float32, 48000, 2, true},
                       [](const PCMBuffer&) {});
    const auto started = startEngine(*engine);
    ASSERT_TRUE(started) << "start never completed";
    ASSERT_TRUE(*started) << "start succeeded without a server";
    EXPECT_EQ((*started)->domain, "pulse");
    EXPECT_EQ((*started)->description, pa_strerror(PA_ERR_CONNECTIONREFUSED));

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace tavlo::test
