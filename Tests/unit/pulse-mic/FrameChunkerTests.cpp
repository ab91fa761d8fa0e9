// Cutting the recorded byte stream into the tap's buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "platform/pulse/microphone/FrameChunker.hpp"

namespace tavlo::platform::pulse {
namespace {

struct ChunkCase {
    const char* name;
    bool interleaved;
    std::vector<std::size_t> pieces;  // bytes per append, repeated until the input is used up
};

class FrameChunkerTest : public ::testing::TestWithParam<ChunkCase> {};

// Whatever the pieces, the buffers are whole, in the tap's layout, and together they are the
// input up to the last whole buffer.
TEST_P(FrameChunkerTest, EveryBufferIsWholeAndTheStreamRunsOnWithoutASeam) {
    const auto& param = GetParam();
    constexpr std::uint32_t kFrames = 5;
    constexpr std::uint32_t kChannels = 3;
    const AudioFormat format{SampleType::int16, 48000, kChannels, param.interleaved};
    std::vector<std::int16_t> input(kChannels * 37);  // 7 whole buffers and 2 frames over
    // Counts 1 to 111, so a lost, repeated or swapped sample shows up in the comparison.
    std::iota(input.begin(), input.end(), 1);

    FrameChunker chunker(format, kFrames);
    std::vector<std::int16_t> output;  // interleaved again
    std::size_t wrongLength = 0;
    const auto* bytes = reinterpret_cast<const std::byte*>(input.data());
    const std::size_t total = input.size() * sizeof(std::int16_t);
    // With pieces of 1, 7 and 4 bytes the first append ends inside a sample and the second inside
    // a frame, which is 6 bytes. The last piece is cut to what remains of the 222 bytes.
    for (std::size_t at = 0, piece = 0; at < total; ++piece) {
        const std::size_t size = std::min(param.pieces[piece % param.pieces.size()], total - at);
        // One append may complete no buffer or several: 100 bytes hold three buffers of 30 and
        // leave 10 for the next call.
        chunker.append(bytes + at, size, [&](const PCMBuffer& buffer) {
            if (buffer.frameLength() != kFrames || !(buffer.format() == format)) ++wrongLength;
            for (std::uint32_t frame = 0; frame < kFrames; ++frame) {
                for (std::uint32_t channel = 0; channel < kChannels; ++channel) {
                    std::int16_t sample;
                    // Frame 2, channel 1 is sample 7 of plane 0 when interleaved, but sample 2 of
                    // plane 1 when planar.
                    const std::size_t index =
                        param.interleaved ? frame * kChannels + channel : frame;
                    // Copying the bytes avoids assuming that the plane is aligned for 16-bit
                    // reads.
                    std::memcpy(
                        &sample,
                        buffer.plane(param.interleaved ? 0 : channel) + index * sizeof(sample),
                        sizeof(sample));
                    output.push_back(sample);
                }
            }
        });
        at += size;
    }
    EXPECT_EQ(wrongLength, 0u);
    // That is 105 of the 111 samples; the 6 in the unfinished buffer must not come out. This has
    // to stop the test on failure, because the comparison below walks the output's length and
    // would read past the input if it were longer.
    ASSERT_EQ(output.size(), kChannels * kFrames * 7);
    EXPECT_TRUE(std::equal(output.begin(), output.end(), input.begin()));
}

// A whole buffer is 5 frames of 3 channels at 2 bytes, hence the 30.
INSTANTIATE_TEST_SUITE_P(Pieces, FrameChunkerTest,
                         ::testing::Values(ChunkCase{"WholeBuffers", true, {30}},
                                           ChunkCase{"SplitFrames", true, {1, 7, 4}},
                                           ChunkCase{"BigPieces", true, {100}},
                                           ChunkCase{"PlanarSplitFrames", false, {1, 7, 4}},
                                           ChunkCase{"PlanarBigPieces", false, {100}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavlo::platform::pulse
