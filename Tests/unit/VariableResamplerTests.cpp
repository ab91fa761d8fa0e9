/*
 * Checks that a variable-ratio resampler gives the same output however its input is cut up. One
 * helper makes repeatable noise; another feeds it piece by piece through a newly made resampler
 * and gathers the 16-bit samples. The tests compare a run in one piece with runs in many, so
 * nothing may carry over between runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "platform/AudioFormat.hpp"

namespace tavlo {
namespace {

std::vector<float> noise(std::size_t frames, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> level(-0.5f, 0.5f);
    std::vector<float> samples(frames);
    for (float& sample : samples) sample = level(random);
    return samples;
}

// Feeds input in pieces of the given sizes (cycled), all of it; returns every output frame.
std::vector<std::int16_t> run(const std::vector<float>& input, double ratio,
                              const std::vector<std::size_t>& pieces) {
    auto resampler = platform::makeVariableResampler(1.05);
    resampler->setRatio(ratio, 0);
    std::vector<std::int16_t> out;
    // Sized for the whole input going in at once: 4000 frames get room for 8064. Each call
    // overwrites it, so only the first made samples count.
    std::vector<std::int16_t> chunk(input.size() * 2 + 64);
    std::size_t at = 0;
    // A zero piece moves i but not at, so each list needs at least one nonzero size or this never
    // ends.
    for (std::size_t i = 0; at < input.size(); ++i) {
        const std::size_t frames = std::min(pieces[i % pieces.size()], input.size() - at);
        const std::size_t made =
            resampler->process(input.data() + at, frames, chunk.data(), chunk.size());
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(made));
        at += frames;
    }
    return out;
}

TEST(VariableResampler, NothingInNothingOutOnAFreshState) {
    auto resampler = platform::makeVariableResampler(1.05);
    std::int16_t out[16] = {};
    // A call with no input on a fresh state once read far past the history it holds.
    EXPECT_EQ(resampler->process(nullptr, 0, out, 16), 0u);
    const float three[3] = {0.1f, 0.2f, 0.3f};
    EXPECT_EQ(resampler->process(three, 3, out, 16), 0u);
    EXPECT_EQ(resampler->process(nullptr, 0, out, 16), 0u);
}

TEST(VariableResampler, AnySplitGivesTheOneShotOutput) {
    const auto input = noise(4000, 7);
    const std::vector<std::vector<std::size_t>> splits = {
        {1}, {0, 3}, {7, 0, 0, 160}, {333}, {1, 2, 4, 8, 16, 32, 64, 128}};
    for (const double ratio : {1.0, 0.9973, 1.0049}) {
        const auto whole = run(input, ratio, {input.size()});
        // Keeps two empty or badly short outputs from passing as equal; at these ratios the length
        // changes by only about 20 frames.
        ASSERT_GT(whole.size(), 3900u);
        for (const auto& split : splits) {
            SCOPED_TRACE(testing::Message() << "ratio " << ratio << ", first piece " << split[0]);
            EXPECT_EQ(run(input, ratio, split), whole);
        }
    }
}

}  // namespace
}  // namespace tavlo
