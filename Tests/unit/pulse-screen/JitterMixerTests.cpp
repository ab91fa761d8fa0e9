#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "platform/pulse/system/JitterMixer.hpp"

namespace tavlo::platform::pulse {
namespace {

constexpr std::uint32_t kChannels = 2;
constexpr std::size_t kTarget = 4;
constexpr std::size_t kMax = 10;

// Frames whose samples count up from first in exact steps that stay below full scale: frame i
// holds (first + i) / 4096 on both channels.
std::vector<float> ramp(float first, std::size_t frames) {
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i) {
        out.insert(out.end(), kChannels, (first + float(i)) / 4096.0f);
    }
    return out;
}

std::vector<float> mixed(JitterMixer& mixer, std::size_t frames) {
    std::vector<float> out;
    mixer.mix(frames, out);
    return out;
}

void push(JitterMixer& mixer, std::uint32_t stream, const std::vector<float>& samples) {
    mixer.push(stream, samples.data(), samples.size() / kChannels);
}

TEST(JitterMixer, GivesExactlyTheFramesAskedForAndSilenceWithoutStreams) {
    JitterMixer mixer(kChannels, kTarget, kMax);
    for (std::size_t frames : {0u, 1u, 7u, 480u}) {
        const auto out = mixed(mixer, frames);
        EXPECT_EQ(out.size(), frames * kChannels);
        EXPECT_EQ(out, std::vector<float>(frames * kChannels, 0.0f));
    }
    // Appends to what is there already.
    std::vector<float> out{9, 9};
    mixer.mix(3, out);
    EXPECT_EQ(out.size(), 2 + 3 * kChannels);
    EXPECT_EQ(out[0], 9);
}

TEST(JitterMixer, HoldsAStreamBackUntilItHasGatheredTheTarget) {
    JitterMixer mixer(kChannels, kTarget, kMax);
    push(mixer, 1, ramp(1, kTarget - 1));
    EXPECT_EQ(mixed(mixer, 2), std::vector<float>(2 * kChannels, 0.0f));
    EXPECT_EQ(mixer.queued(1), kTarget - 1);

    push(mixer, 1, ramp(kTarget, 1));
    EXPECT_EQ(mixed(mixer, 2), ramp(1, 2));
    EXPECT_EQ(mixer.queued(1), kTarget - 2);
}

TEST(JitterMixer, AStreamThatRunsDryIsSilentUntilItHasGatheredAgain) {
    JitterMixer mixer(kChannels, kTarget, kMax);
    push(mixer, 1, ramp(1, kTarget));
    auto expected = ramp(1, kTarget);
    expected.resize((kTarget + 2) * kChannels, 0.0f);
    EXPECT_EQ(mixed(mixer, kTarget + 2), expected);

    push(mixer, 1, ramp(50, kTarget - 1));
    EXPECT_EQ(mixed(mixer, 1), std::vector<float>(kChannels, 0.0f));
    push(mixer, 1, ramp(50 + kTarget - 1, 1));
    EXPECT_EQ(mixed(mixer, 1), ramp(50, 1));
}

TEST(JitterMixer, KeepsEveryFrameInOrderWhateverTheChunking) {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> chunk(1, 6);
    JitterMixer mixer(kChannels, kTarget, 1000);
    const std::size_t total = 500;
    const auto source = ramp(1, total);
    std::vector<float> out;
    std::size_t pushed = 0;
    // Push ahead of the mix, as a stream a little ahead of the clock does.
    while (pushed < total) {
        const std::size_t n = std::min(chunk(random), total - pushed);
        mixer.push(1, source.data() + pushed * kChannels, n);
        pushed += n;
        if (mixer.queued(1) >= kTarget + 3) mixer.mix(std::min(chunk(random), std::size_t{3}), out);
    }
    mixer.retain({});
    mixer.mix(total, out);
    // Leading silence while it gathered, then the whole ramp unbroken.
    const auto first = std::find_if(out.begin(), out.end(), [](float s) { return s != 0; });
    ASSERT_NE(first, out.end());
    const std::vector<float> played(first, first + static_cast<std::ptrdiff_t>(source.size()));
    EXPECT_EQ(played, source);
}

TEST(JitterMixer, AddsStreamsAndClampsTheSum) {
    JitterMixer mixer(kChannels, 1, kMax);
    push(mixer, 1, {0.25f, -0.5f, 0.75f, -0.75f});
    push(mixer, 2, {0.5f, -0.25f, 0.5f, -0.5f});
    EXPECT_EQ(mixed(mixer, 2), (std::vector<float>{0.75f, -0.75f, 1.0f, -1.0f}));
}

TEST(JitterMixer, AnEndedStreamPlaysOutWithoutWaitingAndIsForgotten) {
    JitterMixer mixer(kChannels, kTarget, kMax);
    push(mixer, 1, ramp(1, 2));
    push(mixer, 2, ramp(1, 2));
    mixer.retain({2});
    auto expected = ramp(1, 2);
    expected.resize(3 * kChannels, 0.0f);
    EXPECT_EQ(mixed(mixer, 3), expected);  // stream 2 still gathers
    EXPECT_EQ(mixer.streamCount(), 1u);
    EXPECT_EQ(mixer.queued(2), 2u);

    // A stream that comes back before it is forgotten goes on where it was.
    mixer.retain({});
    push(mixer, 2, ramp(3, 1));
    EXPECT_EQ(mixer.streamCount(), 1u);
    EXPECT_EQ(mixer.queued(2), 3u);
}

TEST(JitterMixer, DropsTheOldestFramesOfAStreamThatRunsTooFarAhead) {
    JitterMixer mixer(kChannels, kTarget, kMax);
    push(mixer, 1, ramp(1, kMax + 5));
    EXPECT_EQ(mixed(mixer, 1), ramp(1, 1));
    EXPECT_EQ(mixer.queued(1), kTarget);
    EXPECT_EQ(mixed(mixer, 1), ramp(float(kMax + 5 - kTarget + 1), 1));
}

TEST(JitterMixer, KeepsWhatIsDueWhenTheCallerCatchesUpAfterAStall) {
    // Three times the limit piled up while the caller stalled; it now asks for all of it in
    // pieces, saying each time how much is still due. Nothing is dropped.
    constexpr std::size_t kPiled = 3 * kMax;
    JitterMixer mixer(kChannels, kTarget, kMax);
    push(mixer, 1, ramp(1, kPiled));
    std::vector<float> out;
    constexpr std::size_t kPiece = 5;
    for (std::size_t done = 0; done < kPiled; done += kPiece) {
        mixer.mix(kPiece, out, kPiled - done - kPiece);
    }
    EXPECT_EQ(out, ramp(1, kPiled));
}

// A stream on a clock of its own, against the mix's: minutes of it neither run the queue dry nor
// past the limit, so nothing is trimmed or inserted.
TEST(JitterMixer, SteersAStreamWhoseClockDiffersInsteadOfTrimmingIt) {
    constexpr std::size_t kRate = 48000, kTick = 480;  // 10 ms
    constexpr std::size_t kJitter = 50 * kRate / 1000, kLimit = 120 * kRate / 1000;
    for (const double skew : {0.995, 0.998, 1.0, 1.002, 1.005}) {
        SCOPED_TRACE(skew);
        JitterMixer mixer(kChannels, kJitter, kLimit, 5 * kRate / 2);
        std::mt19937 random(3);
        std::bernoulli_distribution late(0.3);
        const std::vector<float> level(2 * kTick * kChannels * 2, 0.25f);
        double owed = 0;
        std::size_t held = 0, worstQueue = 0, gaps = 0;
        std::vector<float> out;
        for (std::size_t tick = 0; tick < 60000; ++tick) {  // ten minutes
            owed += kTick * skew;
            // Fragments come in bursts: some ticks hand over nothing, the next two ticks' worth.
            held += static_cast<std::size_t>(owed);
            owed -= static_cast<double>(static_cast<std::size_t>(owed));
            if (!late(random) || held > 2 * kTick) {
                mixer.push(1, level.data(), held);
                held = 0;
            }
            if (tick > 100) worstQueue = std::max(worstQueue, mixer.queued(1));
            out.clear();
            mixer.mix(kTick, out);
            if (tick > 100) {
                gaps += static_cast<std::size_t>(
                    std::count_if(out.begin(), out.end(), [](float v) { return v != 0.25f; }));
            }
        }
        EXPECT_EQ(gaps, 0u);
        EXPECT_LT(worstQueue, kLimit);
    }
}

}  // namespace
}  // namespace tavlo::platform::pulse
