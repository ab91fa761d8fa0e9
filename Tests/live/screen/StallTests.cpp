// A host that stops reading: the recording's listener blocks, the audio waits in the server's
// backlog, and what the backlog cannot hold is told once, by its length, with the time line
// unbroken around it.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <numeric>

#include "ScreenLive.hpp"

namespace tavlo::test::live {
namespace {

// The server's backlog for a reader that falls behind.
constexpr double kBacklog = 8;

struct StallCase {
    const char* name;
    platform::CaptureRequest request;
};

class Stall : public ::testing::TestWithParam<StallCase> {};

TEST_P(Stall, LongerThanTheBacklogLosesOnceAndKeepsTheLine) {
    PrivateServer server;
    server.play("Player A", "app.a", 1000);
    Capture capture(GetParam().request);
    ASSERT_EQ(capture.start(), std::nullopt);
    auto& recorder = capture.recorder();
    ASSERT_TRUE(recorder.waitFor([](const Recorder& r) { return r.frames() > 0; }));
    const double rate = recorder.locked([](const Recorder& r) { return r.format->sampleRate; });
    const auto stall = std::chrono::milliseconds(12000);
    recorder.stallAt(static_cast<std::size_t>(rate), stall);
    ASSERT_TRUE(recorder.waitFor([](const Recorder& r) { return r.stallEnded.has_value(); },
                                 std::chrono::seconds(30)));
    const auto resumed = recorder.locked([](const Recorder& r) { return *r.stallEnded; });
    ASSERT_TRUE(recorder.waitFor(
        [&](const Recorder& r) { return !r.arrivals.empty() && r.arrivals.back().when - resumed > 2s; },
        std::chrono::seconds(10)));
    capture.stop();

    const Recorder& r = recorder;
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.badBuffers, 0);
    const auto losses = r.losses();
    for (std::size_t i = 0; i < losses.size() && i < 8; ++i)
        std::cout << "loss " << losses[i] * 1000 << " ms at frame " << r.told[i].framesBefore << "\n";
    ASSERT_EQ(losses.size(), 1u) << "a loss told more than once, or not at all";
    const double expected = std::chrono::duration<double>(stall).count() - kBacklog;
    std::cout << (onPipeWire() ? "PipeWire" : "PulseAudio") << ", " << GetParam().name
              << ": lost " << losses[0] * 1000 << " ms of a " << expected * 1000
              << " ms overflow\n";
    // A loss is measured by arrivals while the backlog stays full: it may miss the dates after
    // it by a fragment or a few, which the clock lock then pulls in.
    EXPECT_NEAR(losses[0], expected, 0.1);
    expectShortConsecutiveBlocks(r, 0.1);

    // Audio and loss together span the wall time from half a second in to the last block. The
    // first blocks come in whatever pieces the start makes of the server's first hand-overs (an
    // application's mix may hand its first 100 ms over at once), so none of them is a place to
    // start from.
    const auto first = std::find_if(r.arrivals.begin(), r.arrivals.end(), [&](const auto& a) {
        return a.when - r.arrivals.front().when >= 500ms;
    });
    ASSERT_NE(first, r.arrivals.end());
    const auto& last = r.arrivals.back();
    const double audio = static_cast<double>(last.framesBefore - first->framesBefore) / rate;
    const double wall = std::chrono::duration<double>(last.when - first->when).count();
    const double line = last.heard - first->heard;
    std::cout << "audio and loss against the clock: " << (audio + losses[0] - wall) * 1000
              << " ms\n";
    EXPECT_NEAR(audio + losses[0], line, 0.05) << "the heard times skip";
    // An application's mix keeps its line up to 60 ms behind the clock while it waits for late
    // streams, so its blocks' arrivals may lag their place by that much more.
    const bool mixed = GetParam().request.kind == platform::CaptureRequest::Kind::application;
    EXPECT_NEAR(audio + losses[0], wall, mixed ? 0.11 : 0.05) << "ahead of or behind the clock";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, Stall,
    ::testing::Values(StallCase{"input", platform::CaptureRequest::input(std::nullopt)},
                      StallCase{"output", platform::CaptureRequest::output()},
                      StallCase{"application", platform::CaptureRequest::of(
                                                   platform::RunningApplication{"app.a", "", 0})}),
    [](const auto& info) { return std::string(info.param.name); });

// The default output changes while the host does not read: what the old sink held unread is
// lost, told before the move, and the new sink's audio is dated after the old sink's.
TEST(StallWithMove, TellsTheOldDevicesBacklogLostThenTheMove) {
    PrivateServer server;
    server.pactl("load-module module-null-sink sink_name=headphones");
    server.spawn("exec parec --raw --latency-msec=20 --device=headphones.monitor >/dev/null");
    server.play("Player A", "app.a", 1000);
    Capture capture(platform::CaptureRequest::output());
    ASSERT_EQ(capture.start(), std::nullopt);
    auto& recorder = capture.recorder();
    ASSERT_TRUE(recorder.waitFor([](const Recorder& r) { return r.frames() > 0; }));
    const double rate = recorder.locked([](const Recorder& r) { return r.format->sampleRate; });
    recorder.stallAt(static_cast<std::size_t>(rate / 2), std::chrono::milliseconds(3000));
    ASSERT_TRUE(recorder.waitFor([&](const Recorder& r) {
        return r.frames() >= static_cast<std::size_t>(rate / 2);
    }));
    // A second into the stall, so that the old sink holds a backlog nobody has read.
    std::this_thread::sleep_for(1s);  // NOLINT: the length of the stall is what is tested
    server.pactl("set-default-sink headphones");
    ASSERT_TRUE(recorder.waitFor(
        [](const Recorder& r) {
            return r.stallEnded && !r.arrivals.empty() && r.arrivals.back().when - *r.stallEnded > 1s;
        },
        std::chrono::seconds(15)));
    capture.stop();

    const Recorder& r = recorder;
    ASSERT_GE(r.told.size(), 2u);
    EXPECT_EQ(r.told[0].kind, Recorder::Told::Kind::lost);
    EXPECT_EQ(r.told[1].kind, Recorder::Told::Kind::moved);
    EXPECT_EQ(r.told.size(), 2u);
    // About the second the old sink held when it was left.
    EXPECT_GT(r.told[0].seconds, 0.8);
    EXPECT_LT(r.told[0].seconds, 3);
    expectShortConsecutiveBlocks(r);
}

}  // namespace
}  // namespace tavlo::test::live
