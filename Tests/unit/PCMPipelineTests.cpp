/*
 * Checks how the pipeline turns buffers of differing formats into 16 kHz mono int16 frames on one
 * channel. Tests push generated sines through process(), read the frames back from a FrameSink and
 * watch two further signs: the sim's count of converter builds and the captured event lines. The
 * pipeline holds one converter between buffers, so the build count tells whether a buffer reused
 * it, replaced it or followed a reset. The sim's state is global, hence the resets around tests
 * and inside tables that count from zero. The last test runs reset() and process() on different
 * threads.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "PCMPipeline.hpp"
#include "platform/sim/Sim.hpp"
#include "support/FrameSink.hpp"
#include "support/Frames.hpp"
#include "support/Signal.hpp"
#include "support/TestSupport.hpp"
#include "support/Tones.hpp"

namespace tavlo {
namespace {

using platform::AudioFormat;
using platform::PCMBuffer;
using platform::SampleType;
using test::FrameSink;

const AudioFormat kStereo48k{SampleType::float32, 48000, 2, true};

// The pipeline is built from the sink's writer, so the sink must be declared first; destruction
// runs in reverse and takes the pipeline down before the sink.
class PCMPipelineTest : public ::testing::Test {
  protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override { sim::reset(); }

    // Counts attempts, refused ones included: the refused-converter test reads 2 after two buffers
    // that got no converter.
    int builds() const { return sim::counters().converterBuilds; }

    FrameSink sink;
    test::EventCapture events;
    PCMPipeline pipeline{FrameWriter::Channel::system, sink.writer()};
};

// The expected capacity is frames * 16000 / rate, rounded up, plus 64 spare frames: 4096 at 48000
// gives 1365.33, so 1366 + 64 = 1430. There is no capacity for a rate that is zero, negative, NaN
// or infinite, nor for a sum beyond 32 bits: 4294967231 + 64 is exactly 2^32 - 1, and one frame
// more overflows.
TEST(PCMPipelineCapacity, RoomForEveryFrameAConversionCanYield) {
    struct Case {
        std::uint32_t frames;
        double rate;
        std::optional<std::uint32_t> capacity;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {4096, 48000, 1430},
        {480, 48000, 224},
        {4096, 16000, 4160},
        {4096, 44100, 1551},  // 1486.08 rounds up
        {1, 96000, 65},
        {4096, 8000, 8256},
        {4294967231u, 16000, 4294967295u},  // the largest that fits
        {4294967232u, 16000, std::nullopt},
        {1000, 0.001, std::nullopt},
        {4096, 0, std::nullopt},
        {4096, -48000, std::nullopt},
        {4096, nan, std::nullopt},
        {4096, std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames at " + std::to_string(c.rate));
        EXPECT_EQ(PCMPipeline::outputCapacity(c.frames, c.rate), c.capacity);
    }
}

TEST_F(PCMPipelineTest, TargetFormatIs16kMonoInt16) {
    EXPECT_EQ(PCMPipeline::targetFormat(), (AudioFormat{SampleType::int16, 16000, 1, true}));
}

TEST_F(PCMPipelineTest, EachBufferLeavesAsOneFrameOnThePipelinesChannel) {
    for (const auto channel : {FrameWriter::Channel::mic, FrameWriter::Channel::system}) {
        SCOPED_TRACE(static_cast<int>(channel));
        PCMPipeline ownPipeline(channel, sink.writer());
        std::vector<double> samples;
        for (std::uint32_t i = 0; i < 24; ++i) {  // about two seconds
            // The last argument is the frame at which the tone starts. A buffer of 4096 frames
            // holds 85.33 cycles of 1000 Hz, so starting each one at phase zero would put a jump
            // at every seam and spoil the signal-to-noise check below.
            ownPipeline.process(sim::makeSine(kStereo48k, 4096, 1000, 0.5, i * 4096ull));
            const auto frames = sink.take();
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].channel, static_cast<std::uint8_t>(channel));
            EXPECT_GT(frames[0].samples.size(), 0u);
            // The bound is outputCapacity(4096, 48000).
            EXPECT_LE(frames[0].samples.size(), 1430u);
            samples.insert(samples.end(), frames[0].samples.begin(), frames[0].samples.end());
        }
        // The frames join into one continuous tone.
        ASSERT_GE(samples.size(), 24000u);
        // Skips half a second and fits the second after it, which takes the 24000 samples asserted
        // above. The 24 buffers hold 98304 input frames, so up to 32768 samples can have come out.
        const auto tone =
            test::tones::fitTone(test::tones::window(samples, 8000, 16000), 16000, 1000);
        // Half of the int16 full scale of 32768 is 16384, so an unchanged level reads 0 dB.
        EXPECT_NEAR(test::tones::decibels(tone.amplitude / 16384), 0, 0.05);
        EXPECT_GE(tone.snrDb, 80);
    }
    EXPECT_TRUE(events.text().empty());
}

TEST_F(PCMPipelineTest, EmptyBufferDoesNothing) {
    // Has room for 4096 frames but a frame length of zero, as none was set.
    PCMBuffer empty(kStereo48k, 4096);
    pipeline.process(empty);
    EXPECT_EQ(builds(), 0);

    // Nor does it disturb a running conversion, even in another format.
    pipeline.process(sim::makeSine(kStereo48k, 4096, 1000));
    // The other format is the point: if the pipeline compared formats before it looked at the
    // length, this buffer would replace the converter and the next one would replace it again,
    // giving three builds and not one.
    PCMBuffer emptyMono({SampleType::int16, 8000, 1, true}, 16);
    pipeline.process(emptyMono);
    pipeline.process(sim::makeSine(kStereo48k, 4096, 1000, 0.5, 4096));
    EXPECT_EQ(builds(), 1);
    EXPECT_EQ(sink.take().size(), 2u);
    EXPECT_TRUE(events.text().empty());
}

// A converter is kept for as long as successive buffers share a format, and a difference in rate,
// channel count, sample type or layout alone is enough to replace it. Earlier converters are not
// remembered, which is why the alternating case builds four times for two formats.
TEST_F(PCMPipelineTest, ConverterFollowsTheInputFormat) {
    const AudioFormat a = kStereo48k;
    const AudioFormat planar{SampleType::float32, 48000, 2, false};
    const AudioFormat int16{SampleType::int16, 48000, 2, true};
    const AudioFormat rate{SampleType::float32, 44100, 2, true};
    const AudioFormat mono{SampleType::float32, 48000, 1, true};
    struct Case {
        const char* name;
        std::vector<AudioFormat> formats;
        int builds;
    };
    // In the layout case the first buffer builds, planar builds, the second planar reuses, and the
    // return to interleaved builds again: 3.
    const Case cases[] = {
        {"one format", {a, a, a, a}, 1},
        {"alternating", {a, rate, a, rate}, 4},
        {"layout only", {a, planar, planar, a}, 3},
        {"sample type only", {a, int16, a}, 3},
        {"channels only", {a, mono, mono, mono}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroes the build counter, so each case compares against its own count and not a running
        // total.
        sim::reset();
        PCMPipeline fresh(FrameWriter::Channel::mic, sink.writer());
        std::uint64_t start = 0;
        for (const auto& format : c.formats) {
            fresh.process(sim::makeSine(format, 4096, 440, 0.5, start));
            start += 4096;
        }
        EXPECT_EQ(builds(), c.builds);
        // A switch of format costs no frame: the first buffer through each new converter already
        // yields output.
        EXPECT_EQ(sink.take().size(), c.formats.size());
    }
}

TEST_F(PCMPipelineTest, ResetStartsAFreshConversion) {
    pipeline.process(sim::makeSine(kStereo48k, 4096, 1000));
    // Both buffers have the same format, so a second build can come from the reset alone.
    pipeline.reset();
    pipeline.process(sim::makeSine(kStereo48k, 4096, 1000, 0.5, 4096));
    EXPECT_EQ(builds(), 2);
    const auto frames = sink.take();
    ASSERT_EQ(frames.size(), 2u);
    // A fresh converter starts the same way the first one did: nothing carried over.
    EXPECT_EQ(frames[1].samples.size(), frames[0].samples.size());
}

// A refusal is not remembered. Every buffer that finds no converter asks for one again, so the
// pipeline recovers by itself once the platform agrees, at the price of the buffers that came
// before.
TEST_F(PCMPipelineTest, RefusedConverterDropsTheBufferAndTheNextOneTriesAgain) {
    sim::scenario().refuseConverter = true;
    pipeline.process(sim::makeSine(kStereo48k, 4096, 1000));
    pipeline.process(sim::makeSine(kStereo48k, 4096, 1000));
    EXPECT_EQ(builds(), 2);
    EXPECT_EQ(sink.pendingBytes(), 0u);
    EXPECT_TRUE(events.text().empty());

    sim::scenario().refuseConverter = false;
    pipeline.process(sim::makeSine(kStereo48k, 4096, 1000));
    EXPECT_EQ(builds(), 3);
    EXPECT_EQ(sink.take().size(), 1u);
    pipeline.process(sim::makeSine(kStereo48k, 4096, 1000, 0.5, 4096));
    // Once a converter has been granted, the same format asks no more.
    EXPECT_EQ(builds(), 3);
}

TEST_F(PCMPipelineTest, FormatsNoConverterTakesAreDroppedQuietly) {
    const AudioFormat formats[] = {
        {SampleType::float32, 0, 2, true},
        {SampleType::float32, -1, 2, true},
        {SampleType::float32, 48000, 0, true},
    };
    for (const auto& format : formats) {
        PCMBuffer buffer(format, 64);
        // Without a length the buffer would be skipped as empty and the test would prove nothing
        // about its format.
        buffer.setFrameLength(64);
        pipeline.process(buffer);
    }
    EXPECT_EQ(sink.pendingBytes(), 0u);
    EXPECT_TRUE(events.text().empty());
}

// A converter that exists but whose output size cannot be worked out converts nothing.
TEST_F(PCMPipelineTest, UnusableRateIsDroppedBeforeConverting) {
    // Arms a conversion failure that carries no error. Were either buffer to reach the conversion,
    // an "audio convert: unknown" line would show up in the events, so their silence proves the
    // early drop.
    sim::scenario().conversionFailure = std::optional<platform::Error>{};
    // A rate of zero gives no output size, and 1e-9 gives one far beyond 32 bits. The two formats
    // differ, so each buffer asks for its own converter.
    for (const double rate : {0.0, 1e-9}) {
        PCMBuffer buffer({SampleType::float32, rate, 1, true}, 4096);
        buffer.setFrameLength(4096);
        pipeline.process(buffer);
    }
    EXPECT_EQ(builds(), 2);
    EXPECT_TRUE(events.text().empty());
    EXPECT_EQ(sink.pendingBytes(), 0u);
}

TEST_F(PCMPipelineTest, ConversionErrorIsReportedForEveryBuffer) {
    struct Case {
        std::optional<platform::Error> error;
        const char* line;
    };
    // The detail carries the error's description; a missing error and an empty description both
    // become "unknown".
    const Case cases[] = {
        {platform::Error{"soxr", 3, "input rate too high"},
         R"({"detail":"audio convert: input rate too high","event":"error"})"},
        {std::nullopt, R"({"detail":"audio convert: unknown","event":"error"})"},
        {platform::Error{"soxr", 3, ""}, R"({"detail":"audio convert: unknown","event":"error"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        sim::reset();
        sim::scenario().conversionFailure = c.error;
        // A capture per case keeps the lines of one case out of the next one's comparison.
        test::EventCapture own;
        PCMPipeline fresh(FrameWriter::Channel::mic, sink.writer());
        fresh.process(sim::makeSine(kStereo48k, 4096, 1000));
        fresh.process(sim::makeSine(kStereo48k, 4096, 1000, 0.5, 4096));
        EXPECT_EQ(own.lines(), (std::vector<std::string>{c.line, c.line}));
        EXPECT_EQ(builds(), 1);  // a failure keeps the converter
        EXPECT_EQ(sink.pendingBytes(), 0u);
    }
}

TEST_F(PCMPipelineTest, TargetFormatStillPassesThroughAConverter) {
    const AudioFormat target = PCMPipeline::targetFormat();
    std::size_t out = 0;
    for (std::uint32_t i = 0; i < 8; ++i) {
        pipeline.process(sim::makeSine(target, 4096, 1000, 0.5, i * 4096ull));
        for (const auto& frame : sink.take()) out += frame.samples.size();
    }
    EXPECT_EQ(builds(), 1);
    // Rate in equals rate out, so no more than the 32768 input samples can appear. The lower bound
    // leaves the resampler one buffer of 4096 to hold back.
    EXPECT_LE(out, 8 * 4096u);
    EXPECT_GE(out, 7 * 4096u);
}

TEST_F(PCMPipelineTest, ConversionThatYieldsNothingWritesNoFrame) {
    pipeline.process(sim::makeSine(kStereo48k, 2, 1000));  // less than the resampler needs
    EXPECT_EQ(builds(), 1);
    // Zero bytes rules out a frame without samples too, not just lost audio.
    EXPECT_EQ(sink.pendingBytes(), 0u);
}

// Meant for ThreadSanitizer too: resets on one thread while a source delivers on another.
TEST_F(PCMPipelineTest, ResetWhileBuffersArriveOnAnotherThread) {
    sink.dropWhenFull();  // a reset must never wait on a writer stuck on a full pipe
    std::atomic<bool> stop{false};
    std::thread source([&] {
        for (std::uint64_t i = 0; !stop.load(); ++i)
            pipeline.process(sim::makeSine(kStereo48k, 480, 1000, 0.5, i * 480));
    });
    // Bounds the whole test, so a stalled source ends in a failed count and not in a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int resets = 0;
    std::size_t frames = 0;
    while (resets < 50 && std::chrono::steady_clock::now() < deadline) {
        // Must be read before the reset. Read afterwards, it could already include the fresh
        // build, and the loop below would wait for another that does not come.
        const int before = builds();
        pipeline.reset();
        // Wait for the source's next buffer to start a fresh conversion and for frames to come.
        std::size_t seen = 0;
        while ((builds() == before || seen == 0) && std::chrono::steady_clock::now() < deadline) {
            for (const auto& frame : sink.take()) {
                EXPECT_EQ(frame.channel, 2);
                ++seen;
            }
            std::this_thread::yield();
        }
        // A round cut short by the deadline is not counted, which makes the check for 50 fail.
        if (builds() > before && seen > 0) ++resets;
        frames += seen;
    }
    stop = true;
    // The source has to be finished before the last take(), or frames could still arrive after it
    // and leave bytes pending.
    source.join();
    EXPECT_EQ(resets, 50);
    frames += sink.take().size();
    EXPECT_GT(frames, 0u);
    EXPECT_EQ(sink.pendingBytes(), 0u);  // every frame whole
    EXPECT_TRUE(events.text().empty());
}

}  // namespace
}  // namespace tavlo
