// The application mix: each stream's audio lands on the line where it was heard.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/pulse/system/TimedMix.hpp"

namespace tavlo::platform::pulse {
namespace {

constexpr double kRate = 1000;
constexpr double kOrigin = 100;

// A ramp, so that every frame says where it came from.
std::vector<float> ramp(std::size_t frames, float from) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) samples[i] = from + static_cast<float>(i) * 1e-4f;
    return samples;
}

// Copies the line up to until, at most maxFrames of it, as a reader of the ring in place would
// see it, across the ring's end.
std::size_t take(TimedMix& mix, std::uint64_t until, float* out, std::size_t maxFrames) {
    std::size_t taken = 0;
    while (taken < maxFrames) {
        const auto ready = mix.ready(until, maxFrames - taken);
        if (ready.frames == 0) break;
        std::copy_n(ready.samples, ready.frames * mix.channels(), out + taken * mix.channels());
        mix.advance(ready.frames);
        taken += ready.frames;
    }
    return taken;
}

std::vector<float> takeAll(TimedMix& mix, std::uint64_t until) {
    std::vector<float> out(static_cast<std::size_t>(until - mix.next()));
    out.resize(take(mix, until, out.data(), out.size()));
    return out;
}

struct JitterCase {
    const char* name;
    std::vector<double> jitter;  // seconds each piece's heard time is off
    std::size_t pieceFrames;
};

class TimedMixJitter : public ::testing::TestWithParam<JitterCase> {};

TEST_P(TimedMixJitter, AStreamRunsOnFromItsFirstPieceWhateverTheJitter) {
    const auto& param = GetParam();
    TimedMix mix(1, kRate, kOrigin, 4000);
    const auto audio = ramp(param.jitter.size() * param.pieceFrames, 0.1f);
    const double start = kOrigin + 0.5;
    for (std::size_t i = 0; i < param.jitter.size(); ++i) {
        const double heard =
            start + static_cast<double>(i * param.pieceFrames) / kRate + param.jitter[i];
        if (i == 0) {
            EXPECT_EQ(mix.placing(7, heard, param.pieceFrames), 500u);
        }
        mix.place(7, heard, audio.data() + i * param.pieceFrames, param.pieceFrames);
    }
    EXPECT_EQ(mix.complete(), 500u + audio.size());
    const auto out = takeAll(mix, mix.complete());
    ASSERT_EQ(out.size(), 500u + audio.size());
    for (std::size_t i = 0; i < 500; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    for (std::size_t i = 0; i < audio.size(); ++i) ASSERT_EQ(out[500 + i], audio[i]) << i;
    EXPECT_DOUBLE_EQ(mix.heardAt(500), start);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimedMixJitter,
    ::testing::Values(JitterCase{"steady", std::vector<double>(20, 0.0), 10},
                      JitterCase{"lumps", {0, 0.02, -0.01, 0.03, 0.0, -0.02, 0.025, 0.01}, 30},
                      JitterCase{"oneLatePiece", {0, 0, 0, 0.035, 0, 0, 0}, 10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimedMix, AStreamThatIsOffForLongIsPlacedWhereItWasHeard) {
    TimedMix mix(1, kRate, kOrigin, 4000);
    const auto audio = ramp(10, 0.5f);
    double heard = kOrigin + 1;
    mix.place(1, heard, audio.data(), 10);
    // Its pieces jump: each says it belongs 100 ms further on. Drawn back a frame now and then
    // at first, it is placed anew once their mean is tens of milliseconds off.
    std::uint64_t placed = 0, end = 1010;
    for (int i = 0; i < 200 && placed == 0; ++i) {
        heard += 0.01;
        const std::uint64_t at = mix.placing(1, heard + 0.1, 10);
        if (at > end + 20) {
            placed = at;
        } else {
            EXPECT_LE(at, end + 1) << "drawn by more than a frame in 500";
        }
        mix.place(1, heard + 0.1, audio.data(), 10);
        end = at + 10;
    }
    EXPECT_NE(placed, 0u) << "never placed anew";
    EXPECT_NEAR(static_cast<double>(placed), (heard + 0.1 - kOrigin) * kRate, 1);
}

// A stream whose first piece came 20 ms early, or whose clock runs 0.1 % slow, is drawn to where
// its pieces say it belongs (within the couple of milliseconds the mean of a drifting clock lags
// by), a frame in 500 at most, with no gap or overlap. One whose first piece came 9 ms late, as
// PipeWire's first resampled piece does, is drawn all the way (to the millisecond that the mean,
// still learning, lags by when the drawing stops), not to the edge of the 5 ms within which it
// would have been left alone.
TEST(TimedMix, AStreamSomeMillisecondsOffIsDrawnBackGently) {
    struct Case {
        const char* name;
        double firstOff;  // seconds the first piece's heard time is off
        double skew;      // the stream's clock against the line's
        double within;    // seconds off it may be after 10 s
    };
    for (const Case c :
         {Case{"early first piece", -0.02, 0, 0.008}, Case{"late first piece", 0.02, 0, 0.008},
          Case{"a first piece 9 ms late", 0.009, 0, 0.0015},
          Case{"a slow clock", 0, -0.001, 0.008}}) {
        SCOPED_TRACE(c.name);
        constexpr double kFast = 48000;
        TimedMix mix(1, kFast, kOrigin, 48000);
        const std::vector<float> piece(480, 0.5f);
        double offAtEnd = 0;
        std::vector<float> out(48000);
        for (int i = 0; i < 1000; ++i) {  // 10 s
            const double heard = kOrigin + 1 + i * 0.01 * (1 + c.skew) + (i == 0 ? c.firstOff : 0);
            const double trueHeard = kOrigin + 1 + i * 0.01 * (1 + c.skew);
            const std::uint64_t at = mix.placing(1, heard, piece.size());
            offAtEnd = static_cast<double>(at) - (trueHeard - kOrigin) * kFast;
            mix.place(1, heard, piece.data(), piece.size());
            const std::size_t n = take(mix, mix.complete(), out.data(), out.size());
            for (std::size_t k = 0; k < n; ++k) {
                if (mix.next() - n + k < 48000 + 2000) continue;  // before the stream began
                ASSERT_EQ(out[k], 0.5f) << "a gap or an overlap at piece " << i;
            }
        }
        EXPECT_NEAR(offAtEnd / kFast, 0, c.within) << "not drawn to where it was heard";
    }
}

TEST(TimedMix, StreamsAddUpAndAudioForTakenTimeIsDropped) {
    TimedMix mix(2, kRate, kOrigin, 4000);
    const std::vector<float> a(20 * 2, 0.25f);
    const std::vector<float> b(20 * 2, 0.5f);
    mix.place(1, kOrigin + 0.010, a.data(), 20);
    mix.place(2, kOrigin + 0.020, b.data(), 20);
    EXPECT_EQ(mix.complete(), 30u) << "the line is complete up to the stream that ends first";
    auto out = std::vector<float>(40 * 2);
    ASSERT_EQ(take(mix, mix.complete(), out.data(), 40), 30u);
    EXPECT_EQ(out[9 * 2], 0.0f);
    EXPECT_EQ(out[10 * 2], 0.25f);
    EXPECT_EQ(out[25 * 2 + 1], 0.75f);
    // Late: a third stream's frames 20..30 come after the line passed them, 30..40 in time.
    const std::vector<float> late(20 * 2, 0.125f);
    mix.place(3, kOrigin + 0.020, late.data(), 20);
    ASSERT_EQ(take(mix, 50, out.data(), 40), 20u);
    EXPECT_EQ(out[0], 0.5f + 0.125f);  // frame 30: stream 2 and the late one's part still due
    EXPECT_EQ(out[10 * 2], 0.0f);      // frame 40: all ended
}

TEST(TimedMix, AStreamBehindTheLineHoldsNothingUpAndALossSkipsAhead) {
    TimedMix mix(1, kRate, kOrigin, 1000);
    const std::vector<float> audio(50, 0.5f);
    mix.place(1, kOrigin, audio.data(), 50);
    mix.place(2, kOrigin, audio.data(), 10);
    EXPECT_EQ(mix.complete(), 10u);
    std::vector<float> out(100);
    take(mix, 20, out.data(), 100);
    EXPECT_EQ(mix.complete(), 50u) << "stream 2 stopped delivering";
    mix.skipTo(700);
    EXPECT_EQ(mix.next(), 700u);
    EXPECT_EQ(mix.complete(), 700u);
    ASSERT_EQ(take(mix, 800, out.data(), 100), 100u);
    for (float sample : out) EXPECT_EQ(sample, 0.0f) << "a skipped span left audio behind";
}

TEST(TimedMix, TakingInAnySplitGivesTheSameLine) {
    const auto audio = ramp(300, 0.0f);
    std::vector<float> whole;
    for (std::size_t split : {1u, 7u, 64u, 300u}) {
        TimedMix mix(1, kRate, kOrigin, 512);
        mix.place(1, kOrigin + 0.1, audio.data(), 300);
        std::vector<float> out;
        std::vector<float> piece(split);
        while (mix.next() < 400) {
            const std::size_t n = take(mix, 400, piece.data(), split);
            out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        }
        if (whole.empty()) whole = out;
        EXPECT_EQ(out, whole) << split;
    }
}

// A ring that starts short grows as pieces land further ahead: the line is the same as with the
// whole span's ring, across wraps, a late piece drawn onto earlier audio, a skip and a stream far
// ahead of the one it waits for.
TEST(TimedMix, AShortRingGivesTheSameLineAsTheWholeSpan) {
    auto run = [](std::size_t ring) {
        TimedMix mix(2, kRate, kOrigin, 1000, ring);
        std::vector<float> out;
        auto drain = [&](std::uint64_t until) {
            std::vector<float> piece(2 * 1000);
            const std::size_t n = take(mix, until, piece.data(), 1000);
            out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(2 * n));
        };
        const auto a = ramp(2 * 700, 0.1f);
        const auto b = ramp(2 * 700, 0.3f);
        for (std::size_t i = 0; i < 10; ++i) {
            const double at = kOrigin + static_cast<double>(i) * 0.030;
            mix.place(1, at, a.data() + 2 * 30 * i, 30);
            mix.place(2, at + 0.007, b.data() + 2 * 30 * i, 30);
            drain(mix.complete());
        }
        mix.place(1, kOrigin + 0.300, a.data(), 700);  // far ahead of stream 2
        drain(mix.positionOf(kOrigin + 0.35));
        mix.place(2, kOrigin + 0.310, b.data(), 600);
        drain(mix.complete());
        mix.skipTo(mix.next() + 1500);
        mix.place(1, mix.heardAt(mix.next() + 40), a.data(), 200);
        drain(mix.next() + 400);
        return std::make_pair(out, mix.next());
    };
    const auto whole = run(1000);
    for (std::size_t ring : {1u, 16u, 100u, 999u}) {
        const auto [out, next] = run(ring);
        EXPECT_EQ(next, whole.second) << ring;
        EXPECT_EQ(out, whole.first) << ring;
    }
}

}  // namespace
}  // namespace tavlo::platform::pulse
