// An input source recorded through makeAudioCapture: a chosen one or the default, followed,
// falling back, and never a monitor.

#include <iostream>

#include "ScreenLive.hpp"

namespace tavlo::test::live {
namespace {

// The tone of the last half second.
double lastHz(const Recorder& r) {
    // Both the missing format and a recording shorter than half a second give 0, which is far from
    // the tones expected here, so the caller's check fails. The length check also keeps the
    // unsigned subtraction below from wrapping. At 16000 Hz it asks for 8000 frames.
    if (!r.format || r.frames() < r.format->sampleRate / 2) return 0;
    const auto n = static_cast<std::size_t>(r.format->sampleRate / 2);
    return tones::dominantFrequency(tones::window(r.samples, r.frames() - n, n),
                                    r.format->sampleRate);
}

// Waits for audio beyond what is there at the call, so after an event it asks for new frames, not
// ones already recorded. With 1 second the half second that lastHz reads lies wholly after the
// call. False means the recorder's default timeout of 10 s ran out.
bool waitForSeconds(Recorder& recorder, double seconds) {
    const auto from = recorder.locked([](const Recorder& r) { return r.frames(); });
    return recorder.waitFor([&](const Recorder& r) {
        // The format is tested first because it is absent until the recording supplies one.
        return r.format && r.frames() >= from + std::size_t(seconds * r.format->sampleRate);
    });
}

struct ToneCase {
    std::optional<std::string> uid;  // absent: the default input
    std::string source;
    double hz;
};

// The two microphones play different tones, so the measured frequency tells which source was
// recorded.
class InputTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(InputTone, RecordsTheSourcesToneAt16kHzInItsChannelsInShortDatedBlocks) {
    PrivateServer server;
    Capture capture(platform::CaptureRequest::input(GetParam().uid));
    ASSERT_EQ(capture.start(), std::nullopt);
    ASSERT_TRUE(waitForSeconds(capture.recorder(), 2));
    // Stopping first lets the checks below read the recorder's fields without its lock.
    capture.stop();
    const Recorder& r = capture.recorder();
    ASSERT_TRUE(r.format);
    EXPECT_EQ(*r.format, (platform::AudioFormat{platform::SampleType::float32, 16000, 2, true}));
    // One percent is 6.6 Hz at 660 and 4.4 Hz at 440, far less than the distance between the two
    // tones.
    EXPECT_NEAR(lastHz(r), GetParam().hz, GetParam().hz * 0.01);
    EXPECT_NEAR(deliveredRate(r), r.format->sampleRate, r.format->sampleRate * 0.1);
    EXPECT_TRUE(r.told.empty());
    EXPECT_TRUE(r.errors.empty());
    expectShortConsecutiveBlocks(r);
}

INSTANTIATE_TEST_SUITE_P(Microphones, InputTone,
                         ::testing::Values(ToneCase{"fake_mic_b", "fake_mic_b", 660},
                                           ToneCase{std::nullopt, "fake_mic_a", 440}),
                         [](const auto& info) {
                             return info.param.uid ? "Chosen" : std::string("Default");
                         });

TEST(InputCapture, AChosenSourceThatGoesFallsBackToTheDefaultThenStopsWithNoneLeft) {
    PrivateServer server;
    Capture capture(platform::CaptureRequest::input("fake_mic_b"));
    ASSERT_EQ(capture.start(), std::nullopt);
    ASSERT_TRUE(waitForSeconds(capture.recorder(), 1));
    server.pactl("unload-module " + std::to_string(server.moduleOf("fake_mic_b")));
    // Waiting for the notice first makes the next second count from after the change of source.
    ASSERT_TRUE(capture.recorder().waitFor([](const Recorder& r) { return !r.told.empty(); }));
    ASSERT_TRUE(waitForSeconds(capture.recorder(), 1));
    // The lock is held because the recording is still running. lastHz takes no lock itself, so it
    // can be called in here.
    capture.recorder().locked([](const Recorder& r) {
        EXPECT_NEAR(lastHz(r), 440, 7) << "not the default input after the fallback";
        return 0;
    });
    server.pactl("unload-module " + std::to_string(server.moduleOf("fake_mic_a")));
    ASSERT_TRUE(capture.recorder().waitFor([](const Recorder& r) { return !r.errors.empty(); }));
    capture.stop();
    const Recorder& r = capture.recorder();
    ASSERT_FALSE(r.told.empty());
    // A loss may be told as well, so only the last entry has to be the fallback. The loop then
    // compares addresses to reject a move anywhere else in the list.
    const auto& move = r.told.back();
    EXPECT_EQ(move.kind, Recorder::Told::Kind::moved);
    EXPECT_EQ(move.how, platform::CaptureListener::Move::fellBack);
    for (const auto& t : r.told) {
        if (t.kind == Recorder::Told::Kind::moved) {
            EXPECT_EQ(&t, &move) << "a move told twice";
        }
    }
    expectEndedOnce(r);
}

TEST(InputCapture, TheDefaultIsFollowedButNeverOntoAMonitor) {
    PrivateServer server;
    Capture capture(platform::CaptureRequest::input(std::nullopt));
    ASSERT_EQ(capture.start(), std::nullopt);
    ASSERT_TRUE(waitForSeconds(capture.recorder(), 1));
    server.pactl("set-default-source fake_mic_b");
    ASSERT_TRUE(capture.recorder().waitFor([](const Recorder& r) { return !r.told.empty(); }));
    ASSERT_TRUE(waitForSeconds(capture.recorder(), 1));
    server.pactl("set-default-source fixture_out.monitor");
    // A second of further audio gives a wrong move time to show, both in the tone and in the list
    // of moves.
    ASSERT_TRUE(waitForSeconds(capture.recorder(), 1));
    capture.stop();
    const Recorder& r = capture.recorder();
    EXPECT_NEAR(lastHz(r), 660, 7) << "followed onto a monitor";
    // Exactly one entry: the move to fake_mic_b. A second move, or a loss, fails here.
    ASSERT_EQ(r.told.size(), 1u);
    EXPECT_EQ(r.told[0].kind, Recorder::Told::Kind::moved);
    EXPECT_EQ(r.told[0].how, platform::CaptureListener::Move::followed);
    expectShortConsecutiveBlocks(r);
}

TEST(InputCapture, NoDefaultInputIsNoDevice) {
    PrivateServer server;
    // The outer optional is empty until an attempt was made; the inner one is what start returned,
    // absent on success.
    std::optional<std::optional<platform::Error>> started;
    // PipeWire's session manager may put a real source back as the default while it settles.
    ASSERT_TRUE(eventually([&] {
        server.pactl("set-default-source fixture_out.monitor");
        // Each attempt gets a new Capture, since one that was already started cannot be started
        // again.
        Capture capture(platform::CaptureRequest::input(std::nullopt));
        started = capture.start();
        return *started && platform::isNoDevice(**started);
    }));
}

TEST(InputCapture, ReportsOnceWhenTheServerDies) {
    PrivateServer server;
    Capture capture(platform::CaptureRequest::input(std::nullopt));
    ASSERT_EQ(capture.start(), std::nullopt);
    ASSERT_TRUE(waitForSeconds(capture.recorder(), 0.5));
    server.kill();
    // The error has to arrive before stop is called, so the end is one the recording reported by
    // itself.
    ASSERT_TRUE(capture.recorder().waitFor([](const Recorder& r) { return !r.errors.empty(); }));
    capture.stop();
    expectEndedOnce(capture.recorder());
}

}  // namespace
}  // namespace tavlo::test::live
