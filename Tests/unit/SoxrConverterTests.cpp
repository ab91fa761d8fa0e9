/*
 * Runs the converter made by makeSoxrConverter on generated sines and noise and measures what
 * comes out. convert() does most of the driving: it cuts a signal into chunks, passes them in
 * order through one converter and gathers the samples as doubles, which are then fitted to a tone,
 * measured as RMS or compared exactly. The later tests call the converter directly, to control the
 * buffers it reads and writes. A converter carries state from call to call, so each run makes a
 * new one and feeds its input in order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/AudioFormat.hpp"
#include "platform/sim/Sim.hpp"
#include "platform/soxr/SoxrConverter.hpp"
#include "support/Signal.hpp"
#include "support/Tones.hpp"

namespace tavlo {
namespace {

using platform::AudioFormat;
using platform::FormatConverter;
using platform::PCMBuffer;
using platform::SampleType;
using test::tones::decibels;
using test::tones::fitTone;
using test::tones::window;

const AudioFormat kTarget{SampleType::int16, 16000, 1, true};
// With this source and kTarget, three input frames make one output frame, so 4096 frames in are
// worth about 1365 out.
const AudioFormat kStereo48k{SampleType::float32, 48000, 2, true};
constexpr double kFullScale = 32768;  // an s16 sample of 1.0

std::string describe(const AudioFormat& f) {
    // Indexed by the enum's numeric value, so the names must stay in the order in which SampleType
    // declares them.
    const char* types[] = {"int16", "int32", "float32", "float64"};
    return std::string(types[static_cast<int>(f.sampleType)]) + " " +
           std::to_string(static_cast<int>(f.sampleRate)) + " Hz " +
           std::to_string(f.channelCount) + (f.interleaved ? " ch interleaved" : " ch planar");
}

// Returns the raw stored value, so int16 samples come back in units of 1/32768 and float samples
// near ±1. Formats other than int16 are read as float32, so pass only those two.
double sampleAt(const PCMBuffer& buffer, std::size_t frame, std::uint32_t channel) {
    const auto& f = buffer.format();
    const std::size_t plane = f.interleaved ? 0 : channel;
    // Interleaved stereo, frame 3, channel 1 is index 3 * 2 + 1 = 7 of plane 0; planar, it is
    // index 3 of plane 1.
    const std::size_t index = f.interleaved ? frame * f.channelCount + channel : frame;
    if (f.sampleType == SampleType::int16)
        return reinterpret_cast<const std::int16_t*>(buffer.plane(plane))[index];
    return reinterpret_cast<const float*>(buffer.plane(plane))[index];
}

// Converts signal in chunks of `chunk` frames, each with room for all it can yield, and returns
// every channel of the output in order.
std::vector<std::vector<double>> convert(const PCMBuffer& signal, const AudioFormat& to,
                                         std::uint32_t chunk) {
    auto converter = platform::makeSoxrConverter(signal.format(), to);
    EXPECT_TRUE(converter);
    std::vector<std::vector<double>> out(to.channelCount);
    // Still one (empty) vector per channel, so a caller may take front() and then fail on its own
    // size check instead of crashing.
    if (!converter) return out;
    const double ratio = to.sampleRate / signal.format().sampleRate;
    for (std::uint32_t start = 0; start < signal.frameLength(); start += chunk) {
        const auto part = test::slice(signal, start, std::min(chunk, signal.frameLength() - start));
        // For 4096 frames from 48 kHz to 16 kHz this is ceil(1365.33) + 64 = 1430 frames. The
        // spare 64 leave room for frames held over from earlier chunks.
        PCMBuffer output(to,
                         static_cast<std::uint32_t>(std::ceil(part.frameLength() * ratio)) + 64);
        std::optional<platform::Error> error;
        EXPECT_NE(converter->convert(part, output, error), FormatConverter::OutputStatus::error);
        for (std::uint32_t c = 0; c < to.channelCount; ++c)
            for (std::uint32_t i = 0; i < output.frameLength(); ++i)
                out[c].push_back(sampleAt(output, i, c));
    }
    // Nothing flushes the converter at the end, so the last frames it still holds are missing
    // here. Tests that compare two runs rely on both ending this way.
    return out;
}

std::vector<double> convertToTarget(const PCMBuffer& signal, std::uint32_t chunk = 4096) {
    return convert(signal, kTarget, chunk).front();
}

// Measurements skip the first quarter second, where the abrupt start of the signal still rings.
constexpr std::size_t kSettle = 4000;
// One second at the target rate, in which a tone of a whole number of hertz completes whole
// cycles. With kSettle it needs 20000 output frames, hence signals of 1.5 s, which give up to
// 24000.
constexpr std::size_t kSecond = 16000;

TEST(SoxrConverter, RefusesPairsItCannotConvert) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        AudioFormat from;
        AudioFormat to;
    };
    // The first five break the source format: a rate that is zero, negative or not finite, or no
    // channels. The rest break the target, the last two by asking for more channels than the
    // source has (2 to 3, 1 to 2).
    const Case cases[] = {
        {{SampleType::float32, 0, 2, true}, kTarget},
        {{SampleType::float32, -48000, 2, true}, kTarget},
        {{SampleType::float32, nan, 2, true}, kTarget},
        {{SampleType::float32, inf, 2, true}, kTarget},
        {{SampleType::float32, 48000, 0, true}, kTarget},
        {kStereo48k, {SampleType::int16, 0, 1, true}},
        {kStereo48k, {SampleType::int16, 16000, 0, true}},
        {kStereo48k, {SampleType::int16, 16000, 3, true}},
        {{SampleType::float32, 48000, 1, true}, {SampleType::int16, 16000, 2, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.from) + " -> " + describe(c.to));
        EXPECT_FALSE(platform::makeSoxrConverter(c.from, c.to));
    }
}

TEST(SoxrConverter, SineKeepsFrequencyLevelAndClarityFromAnyInput) {
    // Covers the four sample types, both layouts, rates below, at and above the target's, and one,
    // two and six channels. The same limits apply to them all.
    const AudioFormat inputs[] = {
        kStereo48k,
        {SampleType::float32, 48000, 2, false},
        {SampleType::int16, 48000, 2, true},
        {SampleType::int32, 48000, 2, false},
        {SampleType::float64, 48000, 2, true},
        {SampleType::float32, 44100, 2, true},
        {SampleType::int32, 44100, 1, true},
        {SampleType::float64, 16000, 1, false},
        {SampleType::int16, 16000, 1, true},
        {SampleType::float32, 8000, 1, true},
        {SampleType::float32, 96000, 6, false},
    };
    for (const auto& format : inputs) {
        SCOPED_TRACE(describe(format));
        const auto frames = static_cast<std::uint32_t>(1.5 * format.sampleRate);
        const auto out = convertToTarget(sim::makeSine(format, frames, 1000, 0.5));
        // All but what the resampler still holds back (a few of its blocks) has come out.
        EXPECT_LE(out.size(), 24000u);
        // Up to 2400 frames, 0.15 s at 16 kHz, may still be inside the resampler when the input
        // ends.
        EXPECT_GE(out.size(), 24000u - 2400);
        ASSERT_GE(out.size(), kSettle + kSecond);
        const auto tone = fitTone(window(out, kSettle, kSecond), 16000, 1000);
        // 0 dB means an amplitude of 0.5 * 32768 = 16384. Mixing several channels down must not
        // change it, because they carry the same sine.
        EXPECT_NEAR(decibels(tone.amplitude / (0.5 * kFullScale)), 0, 0.05);
        EXPECT_GE(tone.snrDb, 80);
    }
}

TEST(SoxrConverter, PassbandIsFlatTo7kHz) {
    // The top tone sits 1 kHz below 8 kHz, half the target rate, so the filter has to stay flat
    // close to its cutoff. 72000 frames at 48 kHz are 1.5 s.
    for (const double hz : {50.0, 300.0, 1000.0, 2500.0, 4000.0, 5500.0, 6500.0, 7000.0}) {
        SCOPED_TRACE(hz);
        const auto out = convertToTarget(sim::makeSine(kStereo48k, 72000, hz, 0.5));
        ASSERT_GE(out.size(), kSettle + kSecond);
        const auto tone = fitTone(window(out, kSettle, kSecond), 16000, hz);
        EXPECT_NEAR(decibels(tone.amplitude / (0.5 * kFullScale)), 0, 0.5);
    }
}

TEST(SoxrConverter, EverythingAbove8kHzIsGone) {
    struct Case {
        double rate;
        double hz;
    };
    // Without filtering, these tones would fold back into the output band: 9000 Hz would appear at
    // 16000 - 9000 = 7000 Hz, and 15000 Hz at 1000 Hz.
    for (const Case c : {Case{48000, 9000}, Case{48000, 12000}, Case{48000, 20000},
                         Case{44100, 15000}, Case{96000, 30000}}) {
        SCOPED_TRACE(std::to_string(c.hz) + " Hz at " + std::to_string(c.rate));
        const AudioFormat format{SampleType::float32, c.rate, 2, true};
        const auto signal =
            sim::makeSine(format, static_cast<std::uint32_t>(1.5 * c.rate), c.hz, 0.9);
        // The RMS of a sine is its amplitude over the square root of two, here about 0.636. The
        // whole output's RMS is compared with it, not a fitted tone, so a leak counts at whatever
        // frequency it lands.
        const double inputRms = 0.9 / std::sqrt(2.0);
        const auto out = convertToTarget(signal);
        ASSERT_GE(out.size(), kSettle + kSecond);
        EXPECT_LE(decibels(test::tones::rms(window(out, kSettle, kSecond)) / (inputRms * kFullScale)), -80);
        // In float, where rounding to 16 bits cannot hide what leaks through.
        const auto exact = convert(signal, {SampleType::float32, 16000, 1, true}, 4096).front();
        ASSERT_GE(exact.size(), kSettle + kSecond);
        // No kFullScale here, since float output is already on the input's scale.
        EXPECT_LE(decibels(test::tones::rms(window(exact, kSettle, kSecond)) / inputRms), -100);
    }
}

TEST(SoxrConverter, EveryChannelCountsInTheMix) {
    struct Case {
        std::uint32_t channels;
        std::uint32_t active;
        bool interleaved;
    };
    for (const Case c : {Case{2, 1, true}, Case{2, 0, true}, Case{2, 1, false}, Case{6, 5, true},
                         Case{6, 3, false}}) {
        const AudioFormat format{SampleType::float32, 48000, c.channels, c.interleaved};
        SCOPED_TRACE(describe(format) + ", only channel " + std::to_string(c.active));
        // The sine on one channel, silence on the others.
        const auto sine = sim::makeSine(format, 72000, 1000, 0.5);
        PCMBuffer signal(format, 72000);
        // convert() loops up to frameLength(), so the buffer has to claim all its frames although
        // only one channel is written below.
        signal.setFrameLength(72000);
        for (std::uint32_t i = 0; i < 72000; ++i) {
            // In six interleaved channels with channel 5 active, frame 2 is at 2 * 6 + 5 = 17.
            // Planar data uses the frame number itself, within the active channel's plane.
            const std::size_t at = c.interleaved ? std::size_t{i} * c.channels + c.active : i;
            const std::size_t plane = c.interleaved ? 0 : c.active;
            reinterpret_cast<float*>(signal.plane(plane))[at] =
                reinterpret_cast<const float*>(sine.plane(plane))[at];
        }
        const auto out = convertToTarget(signal);
        ASSERT_GE(out.size(), kSettle + kSecond);
        const auto tone = fitTone(window(out, kSettle, kSecond), 16000, 1000);
        // The mix is an average, so one active channel of six arrives at a sixth of its level:
        // 16384 / 6, about 2731. A dropped channel would give silence, a plain sum six times too
        // much.
        EXPECT_NEAR(decibels(tone.amplitude / (0.5 * kFullScale / c.channels)), 0, 0.1);
    }
}

TEST(SoxrConverter, KeepsChannelsApartWhenTheTargetHasAsMany) {
    const AudioFormat planar{SampleType::float32, 48000, 2, false};
    auto signal = sim::makeSine(planar, 72000, 1000, 0.5);
    const auto right = sim::makeSine(planar, 72000, 3000, 0.25);
    // Puts the 3 kHz sine in the second plane. Both buffers have the same format and length, so
    // the plane sizes match.
    std::memcpy(signal.plane(1), right.plane(1), signal.planeCapacityBytes());
    const AudioFormat to{SampleType::float32, 16000, 2, true};
    const auto out = convert(signal, to, 4096);
    ASSERT_GE(out[1].size(), kSettle + kSecond);
    EXPECT_NEAR(fitTone(window(out[0], kSettle, kSecond), 16000, 1000).amplitude, 0.5, 0.01);
    EXPECT_NEAR(fitTone(window(out[1], kSettle, kSecond), 16000, 3000).amplitude, 0.25, 0.01);
    // Each output channel is searched for the other one's tone, which would show up if the
    // channels were mixed or swapped.
    EXPECT_LT(fitTone(window(out[0], kSettle, kSecond), 16000, 3000).amplitude, 1e-4);
    EXPECT_LT(fitTone(window(out[1], kSettle, kSecond), 16000, 1000).amplitude, 1e-4);
}

// The resampler's state runs on across buffers: cutting the input anywhere changes nothing.
TEST(SoxrConverter, ChunkedConversionEqualsOneBuffer) {
    const auto signal = test::makeNoise(kStereo48k, 3 * 48000, 11);
    const auto whole = convertToTarget(signal, signal.frameLength());
    // 997 is not a multiple of three, so its chunks end between output frames and the converter
    // must carry the fraction over.
    for (const std::uint32_t chunk : {4096u, 480u, 1u << 15, 997u}) {
        SCOPED_TRACE(chunk);
        const auto chunked = convertToTarget(signal, chunk);
        ASSERT_EQ(chunked.size(), whole.size());
        // Exact equality is fair because int16 values are represented exactly in a double.
        EXPECT_EQ(chunked, whole);
    }
}

// A mix hands the converter frames where they lie in its ring, borrowed: the same output.
TEST(SoxrConverter, BorrowedFramesConvertAsTheirCopy) {
    auto signal = test::makeNoise(kStereo48k, 48000, 7);
    const auto whole = convertToTarget(signal, signal.frameLength());
    auto converter = platform::makeSoxrConverter(kStereo48k, kTarget);
    ASSERT_TRUE(converter);
    std::vector<double> borrowed;
    const std::size_t frameBytes = 2 * sizeof(float);
    for (std::uint32_t start = 0; start < signal.frameLength(); start += 480) {
        const auto frames = std::min(480u, signal.frameLength() - start);
        // A frame is 8 bytes, so the second piece starts at byte 480 * 8 = 3840. The piece points
        // into signal, which must outlive it.
        const auto part =
            PCMBuffer::borrowing(kStereo48k, signal.plane(0) + start * frameBytes, frames);
        // 480 frames in are worth 160 out, so 256 leaves nothing waiting for lack of room.
        PCMBuffer output(kTarget, 256);
        std::optional<platform::Error> error;
        ASSERT_NE(converter->convert(part, output, error), FormatConverter::OutputStatus::error);
        for (std::uint32_t i = 0; i < output.frameLength(); ++i)
            borrowed.push_back(sampleAt(output, i, 0));
    }
    EXPECT_EQ(borrowed, whole);
}

// Output that does not fit stays inside the converter and comes out on later calls.
TEST(SoxrConverter, OutputThatDoesNotFitIsKeptForLaterCalls) {
    const auto signal = test::makeNoise(kStereo48k, 48000, 5);
    const auto whole = convertToTarget(signal, signal.frameLength());

    auto converter = platform::makeSoxrConverter(kStereo48k, kTarget);
    ASSERT_TRUE(converter);
    std::vector<double> out;
    std::optional<platform::Error> error;
    PCMBuffer small(kTarget, 100);
    // Makes one call and appends what it wrote. small is reused, so its frameLength() must
    // describe the latest call alone; the returned count tells the loop below when to stop.
    auto drain = [&](const PCMBuffer& input) {
        const auto status = converter->convert(input, small, error);
        EXPECT_NE(status, FormatConverter::OutputStatus::error);
        for (std::uint32_t i = 0; i < small.frameLength(); ++i)
            out.push_back(sampleAt(small, i, 0));
        return small.frameLength();
    };
    for (std::uint32_t start = 0; start < signal.frameLength(); start += 4096)
        drain(test::slice(signal, start, std::min(4096u, signal.frameLength() - start)));
    // Twelve calls of at most 100 frames give no more than 1200 of roughly 16000, so a large
    // backlog must remain.
    EXPECT_LT(out.size(), whole.size());
    const PCMBuffer empty(kStereo48k, 0);
    // Input of zero frames asks only for the backlog. The first call that yields nothing ends the
    // loop.
    while (drain(empty) > 0) {
    }
    EXPECT_EQ(out, whole);
}

TEST(SoxrConverter, BufferOfAnotherFormatIsAnError) {
    auto converter = platform::makeSoxrConverter(kStereo48k, kTarget);
    ASSERT_TRUE(converter);
    std::optional<platform::Error> error;
    // Room for a full 4096-frame input, so a failure here comes from the format and not from lack
    // of space.
    PCMBuffer output(kTarget, 1430);
    const auto mono = sim::makeSine({SampleType::float32, 48000, 1, true}, 4096, 1000);
    EXPECT_EQ(converter->convert(mono, output, error), FormatConverter::OutputStatus::error);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->description.empty());
    EXPECT_EQ(output.frameLength(), 0u);

    // Cleared so that the check below sees an error set by the second call, not one left from the
    // first.
    error.reset();
    PCMBuffer floatOutput({SampleType::float32, 16000, 1, true}, 1430);
    const auto stereo = sim::makeSine(kStereo48k, 4096, 1000);
    EXPECT_EQ(converter->convert(stereo, floatOutput, error), FormatConverter::OutputStatus::error);
    EXPECT_TRUE(error);
    // The converter is still good for buffers that fit.
    error.reset();
    EXPECT_NE(converter->convert(stereo, output, error), FormatConverter::OutputStatus::error);
    // Output must actually arrive: a converter stuck after the two refusals could report no error
    // and still give nothing.
    EXPECT_GT(output.frameLength(), 0u);
}

}  // namespace
}  // namespace tavlo
