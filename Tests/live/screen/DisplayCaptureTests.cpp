#include <algorithm>
#include <iostream>
#include <map>

#include "ScreenLive.hpp"

namespace tavlo::test::live {
namespace {

platform::CaptureRequest wholeDisplay(const std::string&) {
    return platform::CaptureRequest::output();
}

TEST(DisplayCapture, RecordsWhatTheSinkPlaysAt16kHzInItsChannelsInShortDatedBlocks) {
    PrivateServer server;
    server.play("Player A", "app.a", 1000);
    Capture capture(wholeDisplay("fixture_out"));
    ASSERT_EQ(capture.start(), std::nullopt);

    // The server resamples; the channels are the sink's.
    constexpr double rate = 16000;
    const auto wanted = static_cast<std::size_t>(3 * rate);
    ASSERT_TRUE(
        capture.recorder().waitFor([&](const Recorder& r) { return r.frames() >= wanted; }));
    capture.stop();

    const Recorder& r = capture.recorder();
    ASSERT_TRUE(r.format);
    EXPECT_EQ(*r.format, (platform::AudioFormat{platform::SampleType::float32, rate, 2, true}));
    EXPECT_EQ(r.badBuffers, 0);
    EXPECT_EQ(r.lateCallbacks, 0);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(r.told.empty());
    const auto n = static_cast<std::size_t>(rate);
    // The last second: the player's tone, nothing else.
    const std::size_t from = r.frames() - n;
    EXPECT_NEAR(tones::dominantFrequency(tones::window(r.samples, from), rate), 1000, 10);
    EXPECT_GT(tones::toneAmplitude(tones::window(r.samples, from), rate, 1000), 0.1);
    EXPECT_LT(longestGap(r.samples, from), 24u);
    EXPECT_NEAR(deliveredRate(r), rate, rate * 0.1);
    expectShortConsecutiveBlocks(r);
}

TEST(DisplayCapture, ASecondStartFails) {
    PrivateServer server;
    Capture capture(wholeDisplay("fixture_out"));
    ASSERT_EQ(capture.start(), std::nullopt);
    EXPECT_TRUE(capture.start());
    capture.stop();
    EXPECT_TRUE(capture.start());
}

TEST(DisplayCapture, AStopWithoutAStartCompletes) {
    PrivateServer server;
    Capture capture(wholeDisplay("fixture_out"));
    capture.stop();
    capture.stop();
    EXPECT_EQ(capture.recorder().lateCallbacks, 0);
}

// The stream ends by itself: the delegate hears of it once, with libpulse's reason, and the
// stream never turns into a recording of anything else.
TEST(DisplayCapture, ReportsOnceWhenTheServerDies) {
    PrivateServer server;
    server.play("Player A", "app.a", 1000);
    Capture capture(wholeDisplay("fixture_out"));
    ASSERT_EQ(capture.start(), std::nullopt);
    ASSERT_TRUE(capture.recorder().waitFor([](const Recorder& r) { return r.frames() > 4800; }));

    server.stop();
    ASSERT_TRUE(capture.recorder().waitFor([](const Recorder& r) { return !r.errors.empty(); }));
    capture.stop();
    expectEndedOnce(capture.recorder());
}

// Seconds from `since` to the first buffer in which hz plays, or absent.
std::optional<double> firstHeard(const Recorder& r, Clock::time_point since, double hz) {
    for (const auto& arrival : r.arrivals) {
        if (arrival.when < since) continue;
        const auto heard = tones::window(r.samples, arrival.framesBefore, arrival.frames);
        if (arrival.frames >= 240 && tones::toneAmplitude(heard, arrival.rate, hz) > 0.2) {
            return std::chrono::duration<double>(arrival.when - since).count();
        }
    }
    return std::nullopt;
}

// All system audio is whatever the default sink plays: the capture moves with the default,
// keeping its pace, and only a server with no sink left ends it. Each sink has a player of its
// own that the server may not move, so a tone tells which sink was recorded.
TEST(DisplayCapture, FollowsTheDefaultSinkUntilNoneIsLeft) {
    PrivateServer server;
    const std::string headphones = server.pactl(
        "load-module module-null-sink sink_name=headphones "
        "sink_properties=device.description=Headphones");
    // As the fixture does for its own sink: an idle null sink would hand a new recording its
    // first audio only at the end of its current 2-second block.
    server.spawn("exec parec --raw --latency-msec=20 --device=headphones.monitor >/dev/null");
    server.run(
        "timeout 5 parec --raw --latency-msec=10 --device=headphones.monitor "
        "| head -c 64 >/dev/null");
    OwnClient players("org.example.players");
    ASSERT_TRUE(players.connected());
    players.addPinnedStream("fixture_out", 1000);
    players.addPinnedStream("headphones", 1500);
    Capture capture(wholeDisplay("fixture_out"));
    ASSERT_EQ(capture.start(), std::nullopt);
    ASSERT_TRUE(capture.recorder().waitFor([](const Recorder& r) { return r.frames() > 48000; }));
    std::size_t moves = 0;

    struct Change {
        std::string command;  // pactl arguments
        double hz;            // the tone of the sink recorded afterwards
        double gone;          // a tone that must no longer be heard
    };
    const Change changes[] = {
        {"set-default-sink headphones", 1500, 1000},
        {"set-default-sink fixture_out", 1000, 1500},
        {"set-default-sink headphones", 1500, 1000},
        // The captured sink removed: the server makes another sink default, whichever it picks.
        {"unload-module " + headphones, 0, 1500},
    };
    // What each of the fixture's sinks plays; its microphones' feeds play their tones.
    const std::map<std::string, double> tones{
        {"fixture_out", 1000}, {"headphones", 1500}, {"mic_a_feed", 440}, {"mic_b_feed", 660}};
    for (auto change : changes) {
        SCOPED_TRACE(change.command);
        const auto at = Clock::now();
        server.pactl(change.command);
        if (change.hz == 0) {
            ASSERT_TRUE(eventually([&] {
                const auto sink = server.pactl("get-default-sink");
                return sink != "headphones" && tones.count(sink);
            }));
            change.hz = tones.at(server.pactl("get-default-sink"));
        }
        ASSERT_TRUE(capture.recorder().waitFor([&](const Recorder& r) {
            return firstHeard(r, at, change.hz) && r.arrivals.back().when - at > 1s;
        }));
        capture.recorder().locked([&](const Recorder& r) {
            std::cout << (onPipeWire() ? "PipeWire" : "PulseAudio") << ", " << change.command
                      << ": first audio of the new sink after "
                      << *firstHeard(r, at, change.hz) * 1000 << " ms\n";
            EXPECT_LT(*firstHeard(r, at, change.hz), 0.5);
            const double rate = r.format->sampleRate;
            const auto last = tones::window(r.samples, r.frames() - std::size_t(rate / 2));
            EXPECT_NEAR(tones::dominantFrequency(last, rate), change.hz, 10);
            EXPECT_LT(tones::toneAmplitude(last, rate, change.gone), 0.01)
                << "the sink left behind is still heard";
            // Each move told once, as followed, before the new sink's audio.
            std::size_t told = 0;
            for (const auto& t : r.told) {
                if (t.kind != Recorder::Told::Kind::moved) continue;
                ++told;
                EXPECT_EQ(t.how, platform::CaptureListener::Move::followed);
            }
            EXPECT_EQ(told, ++moves);
            return 0;
        });
    }
    capture.recorder().locked([&](const Recorder& r) {
        EXPECT_TRUE(r.errors.empty());
        // The time between devices is in no block: the heard times, not the frame count, keep
        // pace with the clock through the switches. From the second block: the first is read only
        // once a second hand-over of the server has come, later than its audio.
        EXPECT_GE(r.arrivals.size(), 2u);
        if (r.arrivals.size() < 2) return 0;
        const auto& first = r.arrivals[1];
        const auto& last = r.arrivals.back();
        // PipeWire's latency reports, which place each new stream's dates, wander by tens of
        // milliseconds from one stream to the next.
        const double drift = last.heard - first.heard -
                             std::chrono::duration<double>(last.when - first.when).count();
        std::cout << "dates against the clock after the switches: " << drift * 1000 << " ms\n";
        EXPECT_LT(std::abs(drift), onPipeWire() ? 0.15 : 0.05)
            << "the dates drift from the clock through switches";
        return 0;
    });

    // No sink left: the fixture's other sinks feed its microphones.
    for (const char* sink : {"fixture_out", "mic_a_feed", "mic_b_feed"})
        server.pactl("unload-module " + std::to_string(server.moduleOf(sink)));
    if (onPipeWire()) {
        // PipeWire puts a dummy sink, auto_null, in place of the last one: that is followed.
        const auto at = Clock::now();
        ASSERT_TRUE(capture.recorder().waitFor(
            [&](const Recorder& r) { return r.arrivals.back().when - at > 1s; }));
        capture.stop();
        EXPECT_TRUE(capture.recorder().errors.empty());
        return;
    }
    ASSERT_TRUE(capture.recorder().waitFor([](const Recorder& r) { return !r.errors.empty(); }));
    const std::size_t framesAtFailure =
        capture.recorder().locked([](const Recorder& r) { return r.frames(); });
    capture.stop();
    expectEndedOnce(capture.recorder());
    EXPECT_EQ(capture.recorder().frames(), framesAtFailure);
}

}  // namespace
}  // namespace tavlo::test::live
