#include <algorithm>
#include <cmath>
#include <csignal>
#include <iostream>

#include "ScreenLive.hpp"

namespace tavlo::test::live {
namespace {

platform::CaptureRequest applicationFilter(const std::string& bundleIdentifier,
                                           std::int32_t processID = 0) {
    return platform::CaptureRequest::of(
        platform::RunningApplication{bundleIdentifier, "", processID});
}

// The mix is in the default sink's own rate.
double rateOf(const Recorder& r) {
    return r.format ? r.format->sampleRate : 48000;
}

// Whether the last `seconds` of the recording hold a tone of hz.
bool endsInTone(const Recorder& r, double hz, double seconds = 0.25) {
    const double kRate = rateOf(r);
    const auto span = static_cast<std::size_t>(seconds * kRate);
    if (r.frames() < span) return false;
    return tones::toneAmplitude(tones::window(r.samples, r.frames() - span, span), kRate, hz) > 0.1;
}

// The amplitude of the strongest component within 10 Hz of hz: a source locked to our clock
// plays a little off its own pitch when its server's clock differs.
template <typename Samples>
double amplitudeNear(const Samples& samples, double hz, double kRate) {
    double best = 0;
    for (double at = hz - 10; at <= hz + 10; at += 0.5)
        best = std::max(best, tones::toneAmplitude(samples, kRate, at));
    return best;
}

std::size_t framesNow(Recorder& r) {
    return r.locked([](const Recorder& r) { return r.frames(); });
}

// Waits until `seconds` more of audio than now have arrived.
bool waitForMore(Recorder& r, double seconds) {
    const double kRate = r.locked([](const Recorder& r) { return rateOf(r); });
    const std::size_t until = framesNow(r) + static_cast<std::size_t>(seconds * kRate);
    return r.waitFor([&](const Recorder& r) { return r.frames() >= until; });
}

TEST(ApplicationCapture, RecordsThatApplicationAlone) {
    PrivateServer server;
    server.play("Player A", "app.a", 1000);
    server.play("Player B", "app.b", 1500);
    struct Case {
        std::string id;
        double wanted, other;
    };
    for (const Case& c : {Case{"app.a", 1000, 1500}, Case{"app.b", 1500, 1000}}) {
        SCOPED_TRACE(c.id);
        Capture capture(applicationFilter(c.id));
        ASSERT_EQ(capture.start(), std::nullopt);
        ASSERT_TRUE(
            capture.recorder().waitFor([&](const Recorder& r) { return endsInTone(r, c.wanted); }));
        ASSERT_TRUE(waitForMore(capture.recorder(), 2));
        capture.stop();

        const Recorder& r = capture.recorder();
        EXPECT_TRUE(r.errors.empty());
        EXPECT_EQ(r.badBuffers, 0);
        EXPECT_EQ(r.lateCallbacks, 0);
        ASSERT_TRUE(r.format);
        const auto kRate = static_cast<std::size_t>(rateOf(r));
        EXPECT_EQ(*r.format,
                  (platform::AudioFormat{platform::SampleType::float32, 16000, 2, true}));
        const std::size_t from = r.frames() - kRate;
        const double wanted = amplitudeNear(tones::window(r.samples, from), c.wanted, kRate);
        const double other = amplitudeNear(tones::window(r.samples, from), c.other, kRate);
        EXPECT_GT(wanted, 0.1);
        EXPECT_GT(20 * std::log10(wanted / std::max(other, 1e-9)), 30.0);
        // Steady: no dropouts once the tone runs.
        EXPECT_LT(longestGap(r.samples, r.frames() - 2 * kRate), 24u);
        EXPECT_NEAR(deliveredRate(r), kRate, kRate * 0.1);
    }
}

TEST(ApplicationCapture, MatchesTheProcessAsWellAsTheIdentifier) {
    PrivateServer server;
    const pid_t player = server.play("Player A", "app.a", 1000);
    Capture capture(applicationFilter("something.else", player));
    ASSERT_EQ(capture.start(), std::nullopt);
    EXPECT_TRUE(capture.recorder().waitFor([](const Recorder& r) { return endsInTone(r, 1000); }));
}

// Silence before, the tone after: both for a stream that appears after the start and for a
// stream that exists at the start but plays nothing yet.
TEST(ApplicationCapture, CapturesAnApplicationFromWhenItStartsPlaying) {
    PrivateServer server;
    const std::string fifo = server.dir() + "/late.fifo";
    server.run("mkfifo " + shellQuote(fifo));
    // A connected player whose stream waits for data: a writer holds the pipe open.
    // Opening a pipe waits for its other end: only the background shell waits, not this one.
    server.spawn("exec sleep 3600 >" + shellQuote(fifo));
    server.spawn(
        "exec pacat --raw --rate=48000 --channels=2 --format=s16le --client-name=Waiting "
        "--property=application.id=app.waiting <" +
        shellQuote(fifo));
    ASSERT_TRUE(eventually([&] { return server.sinkInputIndexOf("app.waiting") >= 0; }));

    struct Case {
        std::string id;
        std::function<void()> startPlaying;
    };
    const Case cases[] = {
        {"app.late", [&] { server.play("Late Player", "app.late", 1000); }},
        {"app.waiting",
         [&] {
             server.spawn(
                 "exec sox -q -n -r 48000 -c 2 -b 16 -e signed -t raw - synth 3600 sine 1000 "
                 "vol 0.5 >" +
                 shellQuote(fifo));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Capture capture(applicationFilter(c.id));
        ASSERT_EQ(capture.start(), std::nullopt);
        ASSERT_TRUE(waitForMore(capture.recorder(), 1));
        const std::size_t silentUntil = framesNow(capture.recorder());

        c.startPlaying();
        ASSERT_TRUE(
            capture.recorder().waitFor([](const Recorder& r) { return endsInTone(r, 1000); }));
        ASSERT_TRUE(waitForMore(capture.recorder(), 1));
        capture.stop();

        const Recorder& r = capture.recorder();
        const auto kRate = static_cast<std::size_t>(rateOf(r));
        EXPECT_EQ(peakOf(r.samples, 0, silentUntil), 0.0);
        // Once it plays, it plays on: no lumps with silence between.
        const auto onset =
            std::find_if(r.samples.begin() + static_cast<std::ptrdiff_t>(silentUntil),
                         r.samples.end(), [](float x) { return std::abs(x) > 0.01f; });
        ASSERT_NE(onset, r.samples.end());
        EXPECT_LT(longestGap(r.samples, static_cast<std::size_t>(onset - r.samples.begin())), 24u);
        EXPECT_NEAR(
            tones::dominantFrequency(tones::window(r.samples, r.frames() - kRate / 2), kRate), 1000,
            10);
        EXPECT_NEAR(deliveredRate(r), kRate, kRate * 0.1);
        EXPECT_TRUE(r.errors.empty());
    }
}

TEST(ApplicationCapture, FollowsAStreamToAnotherSinkAndOutlivesIt) {
    PrivateServer server;
    server.pactl("load-module module-null-sink sink_name=extra_out");
    // As the fixture does for its own sink: an idle null sink would hand a new recording its
    // first audio only at the end of its current 2-second block.
    server.spawn("exec parec --raw --latency-msec=20 --device=extra_out.monitor >/dev/null");
    server.run(
        "timeout 5 parec --raw --latency-msec=10 --device=extra_out.monitor "
        "| head -c 64 >/dev/null");
    const pid_t player = server.play("Player A", "app.a", 1000);
    Capture capture(applicationFilter("app.a"));
    ASSERT_EQ(capture.start(), std::nullopt);
    ASSERT_TRUE(capture.recorder().waitFor([](const Recorder& r) { return endsInTone(r, 1000); }));

    const auto moved = Clock::now();
    server.pactl("move-sink-input " + std::to_string(server.sinkInputIndexOf("app.a")) +
                 " extra_out");
    ASSERT_TRUE(waitForMore(capture.recorder(), 0.5));
    ASSERT_TRUE(capture.recorder().waitFor([](const Recorder& r) { return endsInTone(r, 1000); }))
        << "the tone did not come back after the move";
    // The move shows as a silence in the tone; its end is the new sink's first audio.
    capture.recorder().locked([&](const Recorder& r) {
        bool silent = false;
        for (const auto& a : r.arrivals) {
            if (a.when < moved || a.frames < 240) continue;
            const auto heard = tones::window(r.samples, a.framesBefore, a.frames);
            if (!silent) {
                silent = peakOf(r.samples, a.framesBefore, a.frames) < 1e-4;
            } else if (tones::toneAmplitude(heard, rateOf(r), 1000) > 0.2) {
                const double after = std::chrono::duration<double>(a.when - moved).count();
                std::cout << (onPipeWire() ? "PipeWire" : "PulseAudio")
                          << ", move-sink-input: first audio from the new sink after "
                          << after * 1000 << " ms\n";
                EXPECT_LT(after, 0.5);
                break;
            }
        }
        if (!silent) std::cout << "move-sink-input: no silence at all\n";
        return 0;
    });

    // When the application's stream ends the capture goes on, silent. PipeWire would move a
    // monitor stream that is free to move onto the default source, whose tone would come in.
    ::kill(player, SIGTERM);
    ASSERT_TRUE(capture.recorder().waitFor([](const Recorder& r) {
        const auto span = static_cast<std::size_t>(rateOf(r) / 2);
        return r.frames() > span && peakOf(r.samples, r.frames() - span) == 0.0;
    }));
    ASSERT_TRUE(waitForMore(capture.recorder(), 1));
    capture.stop();
    const Recorder& r = capture.recorder();
    EXPECT_TRUE(r.errors.empty());
    EXPECT_NEAR(deliveredRate(r), rateOf(r), rateOf(r) * 0.1);
}

TEST(ApplicationCapture, NeverRecordsThisProcess) {
    PrivateServer server;
    OwnClient own("app.own");
    ASSERT_TRUE(own.connected());
    own.addStream(false, 1000);
    Capture capture(applicationFilter("app.own"));
    ASSERT_EQ(capture.start(), std::nullopt);
    // The tone does play: the whole sink has it.
    Capture whole(platform::CaptureRequest::output());
    ASSERT_EQ(whole.start(), std::nullopt);
    EXPECT_TRUE(whole.recorder().waitFor([](const Recorder& r) { return endsInTone(r, 1000); }));
    ASSERT_TRUE(waitForMore(capture.recorder(), 1));
    capture.stop();
    EXPECT_EQ(peakOf(capture.recorder().samples), 0.0);
}

TEST(ApplicationCapture, ReportsOnceWhenTheServerDies) {
    PrivateServer server;
    server.play("Player A", "app.a", 1000);
    Capture capture(applicationFilter("app.a"));
    ASSERT_EQ(capture.start(), std::nullopt);
    ASSERT_TRUE(capture.recorder().waitFor([](const Recorder& r) { return endsInTone(r, 1000); }));

    server.stop();
    ASSERT_TRUE(capture.recorder().waitFor([](const Recorder& r) { return !r.errors.empty(); }));
    capture.stop();
    expectEndedOnce(capture.recorder());
}

}  // namespace
}  // namespace tavlo::test::live
