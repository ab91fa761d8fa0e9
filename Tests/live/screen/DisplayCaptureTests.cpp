#include "ScreenLive.hpp"

namespace tavlo::test::live {
namespace {

platform::ContentFilter wholeDisplay(const std::string& sink) {
    const auto result = content();
    if (!result.content) throw std::runtime_error("no content");
    const auto display = displayNamed(*result.content, sink);
    if (!display) throw std::runtime_error("no display " + sink);
    return platform::ContentFilter{*display, std::nullopt};
}

TEST(DisplayCapture, RecordsWhatTheSinkPlaysAtTheSampleRate) {
    PrivateServer server;
    server.play("Player A", "app.a", 1000);
    Capture capture(wholeDisplay("fixture_out"));
    ASSERT_EQ(capture.start(), std::nullopt);

    const std::size_t wanted = 3 * 48000;
    ASSERT_TRUE(
        capture.recorder().waitFor([&](const Recorder& r) { return r.frames() >= wanted; }));
    capture.stop();

    const Recorder& r = capture.recorder();
    ASSERT_TRUE(r.format);
    EXPECT_EQ(*r.format, (platform::AudioFormat{platform::SampleType::float32, 48000, 2, true}));
    EXPECT_EQ(r.badBuffers, 0);
    EXPECT_EQ(r.lateCallbacks, 0);
    EXPECT_TRUE(r.errors.empty());
    // The last second: the player's tone, nothing else.
    const std::size_t from = r.frames() - 48000;
    EXPECT_NEAR(frequencyOf(r.samples, 48000, from), 1000, 10);
    EXPECT_GT(toneAmplitude(r.samples, 48000, 1000, from), 0.1);
    EXPECT_LT(longestGap(r.samples, from), 24u);
    EXPECT_NEAR(deliveredRate(r), 48000, 48000 * 0.1);
}

TEST(DisplayCapture, FollowsTheRequestedFormat) {
    PrivateServer server;
    server.play("Player A", "app.a", 1000);
    for (const auto& [rate, channels] : {std::pair{16000, 1}, std::pair{44100, 2}}) {
        SCOPED_TRACE(rate);
        Capture capture(wholeDisplay("fixture_out"), rate, channels);
        ASSERT_EQ(capture.start(), std::nullopt);
        ASSERT_TRUE(capture.recorder().waitFor(
            [&](const Recorder& r) { return r.frames() >= std::size_t(rate); }));
        capture.stop();
        const Recorder& r = capture.recorder();
        ASSERT_TRUE(r.format);
        EXPECT_EQ(r.format->sampleRate, rate);
        EXPECT_EQ(r.format->channelCount, std::uint32_t(channels));
        EXPECT_NEAR(frequencyOf(r.samples, rate, r.frames() / 2), 1000, 10);
    }
}

TEST(DisplayCapture, StartFailsForASinkThatIsNotThere) {
    PrivateServer server;
    const auto real = wholeDisplay("fixture_out").display;
    const platform::Display cases[] = {
        {987654, "fixture_out"},    // no such index
        {real.displayID, "other"},  // the index now names another sink
    };
    for (const auto& display : cases) {
        SCOPED_TRACE(display.name);
        Capture capture(platform::ContentFilter{display, std::nullopt});
        const auto error = capture.start();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "pulse");
        EXPECT_FALSE(error->description.empty());
    }
}

TEST(DisplayCapture, RefusesAnUnusableConfigurationAndASecondStart) {
    PrivateServer server;
    const auto filter = wholeDisplay("fixture_out");
    for (const auto& [rate, channels] :
         {std::pair{0, 2}, std::pair{48000, 0}, std::pair{48000, 99}}) {
        Capture capture(filter, rate, channels);
        EXPECT_TRUE(capture.start()) << rate << " " << channels;
    }
    Capture capture(filter);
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

TEST(DisplayCapture, ReportsOnceWhenTheSinkGoesAway) {
    PrivateServer server;
    const std::string module = server.pactl(
        "load-module module-null-sink sink_name=extra_out "
        "sink_properties=device.description=Extra");
    server.play("Player A", "app.a", 1000, "extra_out");
    Capture capture(wholeDisplay("extra_out"));
    ASSERT_EQ(capture.start(), std::nullopt);
    // An idle null sink renders in 2-second blocks; wait for the tone to come through.
    ASSERT_TRUE(capture.recorder().waitFor([](const Recorder& r) { return r.frames() > 4800; }));

    server.pactl("unload-module " + module);
    ASSERT_TRUE(capture.recorder().waitFor([](const Recorder& r) { return !r.errors.empty(); }));
    const std::size_t framesAtFailure =
        capture.recorder().locked([](const Recorder& r) { return r.frames(); });
    // The player moves to the default sink; the stream must not follow it there.
    ASSERT_TRUE(eventually([&] { return server.sinkInputIndexOf("app.a") >= 0; }));
    capture.stop();
    expectEndedOnce(capture.recorder());
    EXPECT_EQ(capture.recorder().frames(), framesAtFailure);
}

}  // namespace
}  // namespace tavlo::test::live
