/*
 * Feeds 16-bit samples as raw bytes to a LevelMeter and compares its RMS reading in dB with values
 * worked out by hand, then checks the text field that shows such a reading. add() gathers audio,
 * and take() gives the level of what was gathered and starts afresh.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "LevelMeter.hpp"

namespace tavlo::record {
namespace {

std::vector<std::byte> bytesOf(const std::vector<std::int16_t>& samples) {
    std::vector<std::byte> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// 440 Hz at 16000 samples a second, so the default count holds 440 whole cycles and the RMS is the
// amplitude divided by the square root of 2. For 0.5 that is 0.354, or -9.03 dB.
std::vector<std::int16_t> sine(double amplitude, int count = 16000) {
    std::vector<std::int16_t> s(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        s[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
            std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * 440 * i / 16000.0)));
    }
    return s;
}

TEST(LevelMeter, ReadsRmsInDbfs) {
    struct Case {
        std::vector<std::int16_t> samples;
        double db;
    };
    const Case cases[] = {
        {std::vector<std::int16_t>(1000, -32768), 0.0},  // full-scale square
        {sine(1.0), -3.01},
        {sine(0.5), -9.03},
        {sine(0.01), -43.01},
        {std::vector<std::int16_t>(1000, 0), LevelMeter::floorDb},
        {{1}, LevelMeter::floorDb},  // -90.3 dB, held at the floor
    };
    for (const auto& c : cases) {
        LevelMeter meter;
        meter.add(bytesOf(c.samples));
        const auto db = meter.take();
        ASSERT_TRUE(db);
        EXPECT_NEAR(*db, c.db, 0.02);
    }
}

TEST(LevelMeter, EachReadingCoversTheAudioSinceTheLast) {
    LevelMeter meter;
    EXPECT_FALSE(meter.take()) << "no audio, no reading";
    meter.add(bytesOf(std::vector<std::int16_t>(100, 0)));
    meter.add(bytesOf(std::vector<std::int16_t>(100, -32768)));
    // Half the samples are zero, so the mean square is 0.5, and 10 * log10(0.5) is -3.01.
    // Averaging the two levels in dB would give something far lower.
    EXPECT_NEAR(*meter.take(), -3.01, 0.01);  // half silent, half full scale
    EXPECT_FALSE(meter.take());
}

// The bar spans 60 dB, so -30 fills 5 of 10 cells. Below -60 the bar is empty but the number is
// still shown.
TEST(LevelMeter, FieldShowsABarFromMinus60To0) {
    EXPECT_EQ(meterField("mic", 0.0, 10), "mic [##########]    0.0 dB");
    EXPECT_EQ(meterField("mic", -30.0, 10), "mic [#####-----]  -30.0 dB");
    EXPECT_EQ(meterField("system", -75.5, 10), "system [----------]  -75.5 dB");
    EXPECT_EQ(meterField("mic", std::nullopt, 10), "mic [          ]     -- dB");
    // A missing reading takes the same width, so a line redrawn in place leaves no remains.
    EXPECT_EQ(meterField("mic", -12.0).size(), meterField("mic", std::nullopt).size());
}

}  // namespace
}  // namespace tavlo::record
