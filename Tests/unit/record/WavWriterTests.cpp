#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "WavWriter.hpp"
#include "support/RecordRun.hpp"
#include "support/WavFile.hpp"

namespace tavlo::record {
namespace {

std::vector<std::byte> samples(std::initializer_list<std::int16_t> values) {
    std::vector<std::byte> bytes(values.size() * 2);
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

TEST(WavWriter, FileIsValidAtEveryStage) {
    test::ScratchDir dir;
    const auto path = (dir.path() / "a.wav").string();
    WavWriter wav;
    ASSERT_TRUE(wav.open(path)) << wav.error();

    // Just opened: a valid file with no audio.
    auto file = test::readWav(path);
    EXPECT_EQ(file.problem, "");
    EXPECT_TRUE(file.samples.empty());

    ASSERT_TRUE(wav.append(samples({1, -2, 32767})));
    ASSERT_TRUE(wav.append(samples({-32768})));
    EXPECT_EQ(wav.dataBytes(), 8u);

    // Appended but not yet updated: still valid once the header is brought up to date, as it is
    // every second while recording, so a killed recorder loses at most that much.
    ASSERT_TRUE(wav.updateHeader());
    file = test::readWav(path);
    EXPECT_EQ(file.problem, "");
    EXPECT_EQ(file.samples, (std::vector<std::int16_t>{1, -2, 32767, -32768}));

    // Silence for a gap, longer than the writer's block of zeros, then audio again.
    ASSERT_TRUE(wav.appendSilence(5000));
    ASSERT_TRUE(wav.append(samples({7})));
    ASSERT_TRUE(wav.close());
    EXPECT_FALSE(wav.isOpen());
    file = test::readWav(path);
    EXPECT_EQ(file.problem, "");
    ASSERT_EQ(file.samples.size(), 5005u);
    EXPECT_EQ(std::count(file.samples.begin() + 4, file.samples.end() - 1, 0), 5000);
    EXPECT_EQ(file.samples.back(), 7);
    EXPECT_TRUE(wav.close()) << "closing twice is harmless";
}

TEST(WavWriter, ReopeningStartsAnEmptyFile) {
    test::ScratchDir dir;
    const auto path = (dir.path() / "a.wav").string();
    {
        WavWriter wav;
        ASSERT_TRUE(wav.open(path));
        wav.append(samples({1, 2, 3}));
    }  // the destructor finalises
    EXPECT_EQ(test::readWav(path).samples.size(), 3u);
    WavWriter wav;
    ASSERT_TRUE(wav.open(path));
    EXPECT_EQ(wav.dataBytes(), 0u);
    EXPECT_EQ(test::readWav(path).samples.size(), 0u);
}

TEST(WavWriter, ReportsWhatCannotBeCreated) {
    WavWriter wav;
    EXPECT_FALSE(wav.open("/nonexistent-dir/a.wav"));
    EXPECT_NE(wav.error().find("/nonexistent-dir/a.wav"), std::string::npos) << wav.error();
    EXPECT_FALSE(wav.append(samples({1})));
}

}  // namespace
}  // namespace tavlo::record
