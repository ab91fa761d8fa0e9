#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "PCMPipeline.hpp"
#include "platform/sim/Sim.hpp"
#include "support/FrameSink.hpp"
#include "support/TestSupport.hpp"

namespace tavlo {
namespace {

using platform::AudioFormat;
using platform::PCMBuffer;
using platform::SampleType;

constexpr double kOut = PCMPipeline::kTargetSampleRate;
constexpr double kTone = 1000;
constexpr double kOrigin = 1000;  // seconds of the monotonic clock where the time line starts

// A source on a clock of its own: it believes it records at its nominal rate, but its frames
// come `skew` times as fast in monotonic time. It hears a 1 kHz tone of monotonic time, and says
// when each buffer was heard with a little timing jitter, as a server's timing reports do.
class SkewedSource {
  public:
    SkewedSource(double skew, double start, double jitter = 0.001, std::uint32_t frames = 4096,
                 double rate = 48000)
        : format_{SampleType::float32, rate, 2, true},
          skew_(skew),
          start_(start),
          buffer_(format_, frames),
          jitter_(-jitter, jitter) {}

    // Buffers handed over, and so timed, together.
    void lumps(std::uint32_t buffers) { lump_ = std::max<std::uint32_t>(buffers, 1); }
    // Every stamp from the next buffer on says this much later than before.
    void stepStamps(double seconds) { step_ += seconds; }

    // Real time of source frame k.
    double timeOf(double k) const { return start_ + k / (format_.sampleRate * skew_); }
    double now() const { return timeOf(static_cast<double>(next_)); }

    // The next buffer; `silentFor` seconds of the source's time pass unrecorded before it.
    const PCMBuffer& next(double silentFor = 0) {
        start_ += silentFor;
        const std::uint32_t frames = buffer_.frameCapacity();
        auto* out = reinterpret_cast<float*>(buffer_.plane(0));
        for (std::uint32_t i = 0; i < frames; ++i) {
            const double t = timeOf(static_cast<double>(next_ + i));
            const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * kTone * t));
            out[2 * i] = out[2 * i + 1] = v;
        }
        buffer_.setFrameLength(frames);
        // A lump: buffers handed over together share the error of one arrival.
        if (next_ / frames % lump_ == 0) error_ = jitter_(random_);
        buffer_.setCaptureTime(timeOf(static_cast<double>(next_)) + error_ + step_);
        next_ += frames;
        return buffer_;
    }

  private:
    const AudioFormat format_;
    const double skew_;
    double start_;
    PCMBuffer buffer_;
    std::uint64_t next_ = 0;
    std::mt19937 random_{7};
    std::uniform_real_distribution<double> jitter_;
    std::uint32_t lump_ = 1;
    double error_ = 0;
    double step_ = 0;
};

// A sine fitted by least squares at the frequency that leaves the least over.
struct SineFit {
    double hz = 0;
    double phase = 0;  // radians at the first sample
    double snrDb = 0;
};

double residualOf(const std::vector<double>& x, double hz, double* phase, double* amplitude) {
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * std::numbers::pi * hz * static_cast<double>(i) / kOut;
        const double c = std::cos(w), s = std::sin(w);
        cc += c * c, ss += s * s, cs += c * s, xc += x[i] * c, xs += x[i] * s;
    }
    const double det = cc * ss - cs * cs;
    const double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
    double residual = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * std::numbers::pi * hz * static_cast<double>(i) / kOut;
        const double r = x[i] - a * std::cos(w) - b * std::sin(w);
        residual += r * r;
    }
    if (phase) *phase = std::atan2(a, b);  // x = A sin(w + phase)
    if (amplitude) *amplitude = std::hypot(a, b);
    return residual / static_cast<double>(x.size());
}

SineFit fitSine(const std::vector<double>& x) {
    double lo = kTone - 3, hi = kTone + 3;
    const double golden = (std::sqrt(5.0) - 1) / 2;
    for (int i = 0; i < 40; ++i) {
        const double m1 = hi - golden * (hi - lo), m2 = lo + golden * (hi - lo);
        if (residualOf(x, m1, nullptr, nullptr) < residualOf(x, m2, nullptr, nullptr)) {
            hi = m2;
        } else {
            lo = m1;
        }
    }
    SineFit fit;
    fit.hz = (lo + hi) / 2;
    double amplitude = 0;
    const double residual = residualOf(x, fit.hz, &fit.phase, &amplitude);
    fit.snrDb = 10 * std::log10(amplitude * amplitude / 2 / std::max(residual, 1e-30));
    return fit;
}

class ClockLockTest : public ::testing::Test {
  protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override { sim::reset(); }

    // Every sample of the channel so far, scaled to ±1.
    const std::vector<double>& drain() {
        for (const auto& frame : sink.take()) {
            for (auto sample : frame.samples) out.push_back(sample / 32768.0);
        }
        return out;
    }

    test::FrameSink sink;
    test::EventCapture events;
    PCMPipeline pipeline{FrameWriter::Channel::mic, sink.writer()};
    std::vector<double> out;
};

class SkewTest : public ClockLockTest, public ::testing::WithParamInterface<double> {};

// Minutes of a skewed source: the channel runs at 16000 frames a second of monotonic time, the
// tone keeps its pitch, purity and its place on the time line, with no step anywhere.
TEST_P(SkewTest, ChannelRunsOnTheMonotonicClock) {
    const double skew = GetParam();
    pipeline.setOrigin(kOrigin);
    SkewedSource source(skew, kOrigin + 0.2);
    constexpr double kSeconds = 150;

    struct Mark {
        double time;
        double written;
    };
    std::vector<Mark> marks;
    while (source.now() < kOrigin + kSeconds) {
        pipeline.process(source.next());
        marks.push_back({source.now(), static_cast<double>(drain().size())});
    }

    // Rate fitted over every 30 s window that starts once settled (5 s): output comes in blocks
    // of the converters, so single marks scatter by milliseconds.
    for (double from = 5; from + 30 <= kSeconds - 1; from += 5) {
        double n = 0, st = 0, sw = 0, stt = 0, stw = 0;
        for (const Mark& m : marks) {
            if (m.time < kOrigin + from || m.time > kOrigin + from + 30) continue;
            const double t = m.time - kOrigin;
            n += 1, st += t, sw += m.written, stt += t * t, stw += t * m.written;
        }
        const double rate = (n * stw - st * sw) / (n * stt - st * st);
        EXPECT_NEAR(rate / kOut, 1, 0.0005) << "window from " << from << " s";
    }

    // Blocks of 50 ms from the tone's start on: pitch and purity once settled, and where the
    // tone stands against where it belongs, followed block by block so the phase unwraps.
    const std::size_t block = 800;
    std::optional<double> lastOffset, lastDrift;
    double worstSnr = 1e9, worstStep = 0, worstOffset = 0, worstLateOffset = 0;
    for (std::size_t at = static_cast<std::size_t>(0.25 * kOut); at + block <= out.size();
         at += block) {
        const std::vector<double> part(out.begin() + static_cast<std::ptrdiff_t>(at),
                                       out.begin() + static_cast<std::ptrdiff_t>(at + block));
        const SineFit fit = fitSine(part);
        const double seconds = static_cast<double>(at) / kOut;
        if (seconds >= 5) {
            worstSnr = std::min(worstSnr, fit.snrDb);
            EXPECT_NEAR(fit.hz, kTone, kTone * 0.0005) << "at " << seconds << " s";
        }
        // The tone at output frame n was heard at kOrigin + n / 16000: its phase says how far
        // off that the frame actually lies, modulo one period.
        const double expected = 2 * std::numbers::pi * kTone * (kOrigin + seconds);
        double offset = std::remainder(fit.phase - expected, 2 * std::numbers::pi) /
                        (2 * std::numbers::pi * kTone);
        if (lastOffset) {
            offset += std::round((*lastOffset - offset) * kTone) / kTone;
            // A step is a change of the drift from one block to the next.
            const double drift = offset - *lastOffset;
            if (lastDrift) worstStep = std::max(worstStep, std::abs(drift - *lastDrift));
            lastDrift = drift;
        }
        worstOffset = std::max(worstOffset, std::abs(offset));
        if (seconds > 60) worstLateOffset = std::max(worstLateOffset, std::abs(offset));
        lastOffset = offset;
    }
    EXPECT_GE(worstSnr, 60);
    EXPECT_LT(worstStep * kOut, 1.0) << "samples";
    // The milliseconds lost while the rate is being learnt come back gradually.
    EXPECT_LT(worstOffset, 0.006) << "seconds off the time line";
    EXPECT_LT(worstLateOffset, 0.0015) << "seconds off the time line after a minute";
}

INSTANTIATE_TEST_SUITE_P(Skews, SkewTest, ::testing::Values(0.995, 1.0, 1.005));

TEST_F(ClockLockTest, TimeLineStartsAtTheOriginWithLeadingSilence) {
    pipeline.setOrigin(kOrigin);
    SkewedSource source(1.0, kOrigin + 0.25, 0);
    for (int i = 0; i < 20; ++i) pipeline.process(source.next());
    drain();
    // Nothing before 0.25 s, the tone from there on, within a millisecond.
    const auto firstSound =
        std::find_if(out.begin(), out.end(), [](double v) { return std::abs(v) > 0.01; });
    ASSERT_NE(firstSound, out.end());
    EXPECT_NEAR(static_cast<double>(firstSound - out.begin()) / kOut, 0.25, 0.001);
}

// Seconds of audio heard before the origin, and the frames of the source's buffers: the part
// across the origin, or whole buffers before it (a mix hands its line over tens of milliseconds
// behind the clock, so buffers from before the origin still come after it is named).
class BeforeTheOrigin : public ClockLockTest,
                        public ::testing::WithParamInterface<std::pair<double, std::uint32_t>> {};

TEST_P(BeforeTheOrigin, AudioHeardBeforeTheOriginIsLeftOut) {
    const auto [lead, frames] = GetParam();
    pipeline.setOrigin(kOrigin);
    SkewedSource source(1.0, kOrigin - lead, 0, frames);
    while (source.now() < kOrigin + 1) pipeline.process(source.next());
    drain();
    ASSERT_GT(out.size(), 9600u);
    // From its first tenth of a second on, the tone stands where it was heard.
    for (const std::size_t at : {1600, 8000}) {
        const std::vector<double> part(out.begin() + at, out.begin() + at + 1600);
        const SineFit fit = fitSine(part);
        const double expected = 2 * std::numbers::pi * kTone * (kOrigin + at / kOut);
        // Within 0.2 ms: the variable-rate stage's own lag is a sample or two.
        EXPECT_NEAR(std::remainder(fit.phase - expected, 2 * std::numbers::pi), 0, 1.25)
            << "at sample " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(AcrossOrWholeBuffers, BeforeTheOrigin,
                         ::testing::Values(std::pair{0.05, 4096u}, std::pair{0.3, 480u}));

// A run's sources start before its origin is named: the buffer that reaches past the origin is
// kept, so the channel begins with audio, not with a buffer's worth of silence.
TEST_F(ClockLockTest, TheBufferAcrossTheOriginIsKeptWhileTheOriginIsAwaited) {
    pipeline.awaitOrigin();
    SkewedSource source(1.0, kOrigin - 0.2, 0);
    for (int i = 0; i < 3; ++i) pipeline.process(source.next());  // up to 0.056 s past it
    pipeline.setOrigin(kOrigin);
    for (int i = 0; i < 20; ++i) pipeline.process(source.next());
    drain();
    const auto firstSound =
        std::find_if(out.begin(), out.end(), [](double v) { return std::abs(v) > 0.01; });
    ASSERT_NE(firstSound, out.end());
    EXPECT_LT(static_cast<double>(firstSound - out.begin()) / kOut, 0.001);
}

// A source that stalls: the missing time is silence of its length, and the tone comes back in
// its place on the time line.
TEST_F(ClockLockTest, GapInTheSourceBecomesSilenceOfItsLength) {
    pipeline.setOrigin(kOrigin);
    SkewedSource source(1.0, kOrigin, 0);
    while (source.now() < kOrigin + 10) pipeline.process(source.next());
    const double gapAt = source.now();
    pipeline.process(source.next(0.5));
    while (source.now() < kOrigin + 14) pipeline.process(source.next());
    drain();

    // The longest quiet run lies where the gap began.
    std::size_t run = 0, longest = 0, longestEnd = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        run = std::abs(out[i]) < 0.001 ? run + 1 : 0;
        if (run > longest) longest = run, longestEnd = i + 1;
    }
    // Within the filters' ringing at either edge.
    EXPECT_NEAR(static_cast<double>(longest) / kOut, 0.5, 0.005);
    EXPECT_NEAR(static_cast<double>(longestEnd - longest) / kOut, gapAt - kOrigin, 0.005);
    const auto at = static_cast<std::size_t>(13 * kOut);
    const SineFit fit = fitSine({out.begin() + static_cast<std::ptrdiff_t>(at),
                                 out.begin() + static_cast<std::ptrdiff_t>(at + 1600)});
    const double expected = 2 * std::numbers::pi * kTone * (kOrigin + 13);
    EXPECT_NEAR(std::remainder(fit.phase - expected, 2 * std::numbers::pi), 0, 1.25);
}

// A source whose stamps step and stay (a PulseAudio sink that a low-latency stream joins hands
// its monitor over in smaller pieces, and later), twice in a second as when a recording and then
// a player join: the channel moves to the new line smoothly and no further, where a fit that read
// a step as a change of rate ran 40 % past it. A step in a run's first half second (a recording
// that joins right after ours) is not also taken for a misplaced first buffer, and one whose first
// buffers climb to it (stamped a quarter and half of the way, as PipeWire's dates by the earliest
// arrival of a quarter second climbed) is still a step.
TEST_F(ClockLockTest, AStepInTheTimingMovesTheLineByTheStepAlone) {
    struct Case {
        double at, first;
        bool straddled;
    };
    for (const Case c :
         {Case{3.0, 0.008, false}, Case{3.0, -0.008, false}, Case{0.3, 0.008, false},
          Case{0.3, -0.008, false}, Case{3.0, 0.008, true}, Case{3.0, -0.008, true},
          Case{0.3, 0.008, true}, Case{0.3, -0.008, true}}) {
        const auto [at, first, straddled] = c;
        SCOPED_TRACE(testing::Message()
                     << first << " s at " << at << " s" << (straddled ? ", straddled" : ""));
        sink.take();
        out.clear();
        PCMPipeline channel{FrameWriter::Channel::mic, sink.writer()};
        channel.setOrigin(kOrigin);
        SkewedSource source(1.0, kOrigin, 0.0002, 480);
        while (source.now() < kOrigin + at) channel.process(source.next());
        if (straddled) {
            for (const double part : {0.25, 0.5}) {
                source.stepStamps(first * part);
                channel.process(source.next());
                source.stepStamps(-first * part);
            }
        }
        source.stepStamps(first);
        while (source.now() < kOrigin + at + 1) channel.process(source.next());
        source.stepStamps(first / 2);
        const double step = 1.5 * first;
        while (source.now() < kOrigin + 30) channel.process(source.next());
        drain();

        // Where the tone stands against the time line, every fiftieth of a second: a period is a
        // millisecond, and the channel moves far less than half of one between two looks.
        constexpr double kLook = 0.02;
        std::vector<double> moved;
        double last = 0, unwrapped = 0;
        const double from = std::max(at - 0.5, 0.1);
        for (double t = from; t < 29; t += kLook) {
            const auto at = static_cast<std::ptrdiff_t>(t * kOut);
            const SineFit fit = fitSine({out.begin() + at, out.begin() + at + 1600});
            const double expected = 2 * std::numbers::pi * kTone * (kOrigin + t);
            const double offset = std::remainder(fit.phase - expected, 2 * std::numbers::pi) /
                                  (2 * std::numbers::pi) / kTone;
            unwrapped += std::remainder(offset - last, 1 / kTone);
            last = offset;
            moved.push_back(unwrapped);
        }
        // Later stamps put the tone later on the time line: the offset falls by the step.
        double furthest = 0;
        for (const double m : moved) furthest = std::max(furthest, (moved.front() - m) / step);
        EXPECT_LT(furthest, 1.1) << "of the step, at most";
        EXPECT_NEAR((moved.front() - moved.back()) / step, 1, 0.1) << "of the step, at the end";
        // Taken up within a couple of seconds, not over the pull's many.
        const double soon = moved[static_cast<std::size_t>(std::lround((at + 4 - from) / kLook))];
        EXPECT_NEAR((moved.front() - soon) / step, 1, 0.1) << "of the steps, 3 s after the last";
    }
}

// A stream whose first hand-over alone comes milliseconds late or early (PipeWire's first, when
// it resamples): the channel is placed by that one buffer, and once the line shows where it
// belongs it gets there within two seconds, where the pull took ten.
TEST_F(ClockLockTest, AFirstBufferDatedOffIsTakenUpLikeAStep) {
    // Frames out once the source has run to a moment: against a first buffer dated right, the
    // difference is what is left of the misplacement.
    const auto written = [&](double off, double until) {
        sink.take();
        out.clear();
        PCMPipeline channel{FrameWriter::Channel::mic, sink.writer()};
        channel.setOrigin(kOrigin);
        // At the channel's rate, so that no converter's blocks make the count step.
        SkewedSource source(1.0, kOrigin + 0.1, 0.0002, 320, kOut);
        source.stepStamps(off);
        channel.process(source.next());
        source.stepStamps(-off);
        while (source.now() < kOrigin + until) channel.process(source.next());
        return static_cast<double>(drain().size());
    };
    for (const double until : {2.5, 6.0}) {
        const double right = written(0, until);
        for (const double off : {0.008, -0.008}) {
            EXPECT_LT(std::abs(written(off, until) - right) / kOut, 0.001)
                << "seconds off at " << until << " s, the first buffer dated " << off << " s off";
        }
    }
}

// What a source may do to the time line in a run, scripted: whatever its clock, timing and
// losses, the channel holds as many frames as time has passed, each loss or move leaves one quiet
// run of the time that was missed, and the tone comes back where it belongs.
TEST_F(ClockLockTest, ScriptedTimingsKeepTheChannelOnTheClock) {
    struct Case {
        std::string name;
        double skew;
        double jitter;          // seconds of error on each stamp
        std::uint32_t lumps;    // buffers timed together
        double missing;         // seconds the source missed at 10 s
        bool reported;          // told as lost before the next buffer
        bool moved;             // the source moved to another device there
    };
    const Case cases[] = {
        {"steady", 1.0, 0.0005, 1, 0, false, false},
        {"0.5 % fast, jittery stamps", 1.005, 0.008, 1, 0, false, false},
        {"0.5 % slow, lumps of 60 ms", 0.995, 0.002, 6, 0, false, false},
        {"a short loss, under the gap threshold", 1.0, 0.0005, 1, 0.04, true, false},
        {"a stall beyond the backlog", 1.003, 0.004, 3, 4.2, true, false},
        {"an unreported gap", 1.0, 0.001, 1, 0.7, false, false},
        {"a move", 1.0, 0.001, 1, 0.3, false, true},
        {"a move during a stall, its backlog lost", 0.997, 0.004, 1, 2.5, true, true},
    };
    std::optional<double> steadyShort;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.take();
        out.clear();
        PCMPipeline channel{FrameWriter::Channel::mic, sink.writer()};
        channel.setOrigin(kOrigin);
        SkewedSource source(c.skew, kOrigin, c.jitter, 480);
        source.lumps(c.lumps);
        while (source.now() < kOrigin + 10) channel.process(source.next());
        const double eventAt = source.now();
        if (c.reported) channel.lost(c.missing);
        if (c.moved) channel.moved();
        channel.process(source.next(c.missing));
        while (source.now() < kOrigin + 20) channel.process(source.next());
        const double end = source.now();
        drain();

        // As many frames as time has passed, less what the filters still hold: as much as
        // on a steady source, give or take a few milliseconds.
        const double short_ = end - kOrigin - static_cast<double>(out.size()) / kOut;
        if (!steadyShort) steadyShort = short_;
        EXPECT_NEAR(short_, *steadyShort, 0.01) << "seconds less than time has passed";
        EXPECT_LT(*steadyShort, 0.04);
        std::size_t run = 0, longest = 0, longestEnd = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            run = std::abs(out[i]) < 0.001 ? run + 1 : 0;
            if (run > longest) longest = run, longestEnd = i + 1;
        }
        if (c.missing > 0) {
            const double tolerance = 0.005 + 3 * c.jitter;
            EXPECT_NEAR(static_cast<double>(longest) / kOut, c.missing, tolerance);
            EXPECT_NEAR(static_cast<double>(longestEnd - longest) / kOut, eventAt - kOrigin,
                        tolerance);
        } else {
            EXPECT_LT(longest, 16u) << "a quiet run where nothing was missed";
        }
        // The tone in its place a few seconds later.
        const auto at = static_cast<std::size_t>(18 * kOut);
        const SineFit fit = fitSine({out.begin() + static_cast<std::ptrdiff_t>(at),
                                     out.begin() + static_cast<std::ptrdiff_t>(at + 1600)});
        const double expected = 2 * std::numbers::pi * kTone * (kOrigin + 18);
        const double offset =
            std::remainder(fit.phase - expected, 2 * std::numbers::pi) / (2 * std::numbers::pi) /
            kTone;
        EXPECT_LT(std::abs(offset), 0.0004 + c.jitter / 2) << "seconds off the time line";
        EXPECT_GT(fit.snrDb, 50);
    }
}

}  // namespace
}  // namespace tavlo
