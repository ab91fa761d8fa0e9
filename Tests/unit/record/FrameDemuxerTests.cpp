/*
 * Builds byte streams of framed payloads, feeds them to a FrameDemuxer whole, cut up or broken,
 * and checks which frames come out. A frame is a channel byte, a four-byte length with the low
 * byte first, and then the payload. The small builders make the streams, and a Collector records
 * what the demuxer hands to its callback, so a test compares recorded frames with those it built.
 */
#include <gtest/gtest.h>

#include "FrameDemuxer.hpp"

namespace tavlo::record {
namespace {

using Bytes = std::vector<std::byte>;

// A length of 320 is 0x140 and gives the bytes 40 01 00 00. Nothing is checked here, so the tests
// can also build headers the demuxer must refuse.
Bytes header(std::uint8_t channel, std::uint32_t length) {
    Bytes h{std::byte{channel}};
    for (int i = 0; i < 4; ++i) h.push_back(std::byte((length >> (8 * i)) & 0xFF));
    return h;
}

Bytes frame(std::uint8_t channel, std::uint32_t length, std::uint8_t fill) {
    Bytes f = header(channel, length);
    f.insert(f.end(), length, std::byte{fill});
    return f;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Seen {
    std::uint8_t channel;
    Bytes payload;
    bool operator==(const Seen&) const = default;
};

// The callback holds this, so a Collector has to stay where it was made. It copies each payload,
// so the recorded frames do not depend on the buffer that was fed.
struct Collector {
    std::vector<Seen> frames;
    FrameDemuxer demuxer{[this](std::uint8_t channel, std::span<const std::byte> payload) {
        frames.push_back({channel, Bytes(payload.begin(), payload.end())});
    }};
};

TEST(FrameDemuxer, AnySplitOfTheStreamGivesTheSameFrames) {
    const Bytes stream =
        join({frame(1, 320, 0xA1), frame(2, 2, 0xB2), frame(2, 4096, 0xC3), frame(1, 6, 0xD4)});
    Collector whole;
    ASSERT_TRUE(whole.demuxer.feed(stream));
    ASSERT_EQ(whole.frames.size(), 4u);
    EXPECT_EQ(whole.frames[0], (Seen{1, Bytes(320, std::byte{0xA1})}));
    EXPECT_EQ(whole.frames[2], (Seen{2, Bytes(4096, std::byte{0xC3})}));
    EXPECT_EQ(whole.demuxer.pendingBytes(), 0u);
    EXPECT_EQ(whole.demuxer.framesSeen(), 4u);

    // The small sizes cut inside the five-byte headers. 319 ends six bytes short of the first
    // frame's 325, and 4101 is the third frame's full size, though its chunk starts at byte 0 and
    // so ends inside that frame.
    for (std::size_t chunk : {1, 2, 3, 5, 7, 319, 4101}) {
        Collector pieces;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            const auto n = std::min(chunk, stream.size() - at);
            ASSERT_TRUE(pieces.demuxer.feed(std::span(stream).subspan(at, n)));
        }
        EXPECT_EQ(pieces.frames, whole.frames) << "chunks of " << chunk;
        EXPECT_EQ(pieces.demuxer.pendingBytes(), 0u);
    }
}

TEST(FrameDemuxer, AnUnfinishedFrameStaysPending) {
    Collector c;
    const Bytes f = frame(2, 10, 1);
    // Five header bytes and three of the ten payload bytes. The pending count takes in the header
    // too, hence 8.
    ASSERT_TRUE(c.demuxer.feed(std::span(f).first(8)));
    EXPECT_TRUE(c.frames.empty());
    EXPECT_EQ(c.demuxer.pendingBytes(), 8u);
}

TEST(FrameDemuxer, ABadHeaderStopsTheStreamForGood) {
    struct Case {
        Bytes badHeader;
        std::string problem;
    };
    const Case cases[] = {
        {header(0, 320), "channel 0"},
        {header(3, 320), "channel 3"},
        {header(255, 320), "channel 255"},
        {header(1, 0), "an empty payload"},
        {header(2, 321), "an odd payload length 321"},
        {header(1, FrameDemuxer::maxPayload + 2), "a payload length of"},
        {header(1, 0xFFFFFFFF), "length 4294967295"},
    };
    for (const auto& c : cases) {
        Collector collector;
        // Five header bytes and four of payload, so the bad header starts at byte 9 and belongs to
        // frame 2, which is what the error must say.
        const Bytes good = frame(1, 4, 9);
        // The bad header arrives alone, without its payload: it is judged at once.
        EXPECT_FALSE(collector.demuxer.feed(join({good, c.badHeader}))) << c.problem;
        EXPECT_TRUE(collector.demuxer.outOfStep());
        EXPECT_EQ(collector.frames.size(), 1u) << "frames before the break still count";
        EXPECT_NE(collector.demuxer.error().find(c.problem), std::string::npos)
            << collector.demuxer.error();
        EXPECT_NE(collector.demuxer.error().find("at byte 9 (frame 2)"), std::string::npos)
            << collector.demuxer.error();
        // A well-formed frame is refused as well: once the position is lost, nothing later can be
        // trusted to start at a frame.
        EXPECT_FALSE(collector.demuxer.feed(frame(1, 4, 9)));
        EXPECT_EQ(collector.frames.size(), 1u);
    }
}

}  // namespace
}  // namespace tavlo::record
