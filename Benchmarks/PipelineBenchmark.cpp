// 48 kHz stereo float through PCMPipeline::process into frames on /dev/null, untimed and locked
// to the clock, beside libsoxr alone doing the same averaging and 16-bit output on the same data.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <soxr.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "FrameWriter.hpp"
#include "PCMPipeline.hpp"
#include "platform/AudioFormat.hpp"
#include "platform/soxr/SoxrConverter.hpp"

namespace {

using tavlo::platform::AudioFormat;
using tavlo::platform::PCMBuffer;
using tavlo::platform::SampleType;

// Held as a double because it divides frame counts into seconds, here and in the realtime counter.
constexpr double kInputRate = 48000;
const AudioFormat kInput{SampleType::float32, kInputRate, 2, true};

// Two seconds of speech-band tones and noise, different on each side, cut into buffers.
std::vector<PCMBuffer>& buffers(std::uint32_t frames) {
    // One list per buffer size, made on first use so that generating the data stays outside the
    // timed loops. The returned reference holds only until a call with a new size, because growing
    // this vector moves its entries.
    static std::vector<std::pair<std::uint32_t, std::vector<PCMBuffer>>> cache;
    for (auto& [size, list] : cache)
        if (size == frames) return list;
    // The fixed seed restarts for each size, so runs repeat the same noise.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<PCMBuffer> list;
    const auto total = static_cast<std::uint32_t>(2 * kInputRate);
    // Only whole buffers are kept: 96000 frames give 200 buffers of 480, or 23 of 4096 with the
    // last 1792 frames left out.
    for (std::uint32_t start = 0; start + frames <= total; start += frames) {
        PCMBuffer buffer(kInput, frames);
        buffer.setFrameLength(frames);
        auto* samples = reinterpret_cast<float*>(buffer.plane(0));
        for (std::uint32_t i = 0; i < frames; ++i) {
            // Time counts from the start of the list, not of the buffer, so the tones run on
            // without a jump from one buffer to the next.
            const double t = (start + i) / kInputRate;
            // Samples are interleaved, left at 2i and right at 2i + 1. Both tones lie below 8 kHz,
            // so they survive the conversion to 16 kHz.
            samples[2 * i] =
                static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t)) + noise(random);
            samples[2 * i + 1] =
                static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 3100 * t)) + noise(random);
        }
        list.push_back(std::move(buffer));
    }
    cache.emplace_back(frames, std::move(list));
    return cache.back().second;
}

// Owns the descriptor and closes it on destruction. The benchmarks declare it before the writer
// that uses its number, so it is closed after the writer has gone.
class DevNull {
  public:
    DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("cannot open /dev/null");
    }
    ~DevNull() { ::close(fd_); }
    int fd() const { return fd_; }

  private:
    int fd_;
};

void report(benchmark::State& state, std::uint32_t frames) {
    const auto processed = static_cast<double>(state.iterations()) * frames;
    state.SetItemsProcessed(static_cast<std::int64_t>(processed));
    // Seconds of audio handled per second of running time. With 4096 frames, 1000 iterations are
    // 85.3 s of audio; done in 0.1 s, that shows as 853.
    state.counters["realtime"] =
        benchmark::Counter(processed / kInputRate, benchmark::Counter::kIsRate);
}

void pipeline(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    const auto& input = buffers(frames);
    DevNull sink;
    tavlo::FrameWriter writer(sink.fd());
    tavlo::PCMPipeline pipeline(tavlo::FrameWriter::Channel::mic, writer);
    std::size_t next = 0;
    for (auto _ : state) {
        pipeline.process(input[next]);
        // Wraps to the first buffer after the last, so the data can feed however many iterations
        // the library chooses.
        next = next + 1 == input.size() ? 0 : next + 1;
    }
    report(state, frames);
}

// The same with buffers that say when they were heard, from a source 300 ppm fast: the clock
// lock and its variable-rate stage at 16 kHz behind the fixed conversion.
void clockedPipeline(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    auto& input = buffers(frames);
    DevNull sink;
    tavlo::FrameWriter writer(sink.fd());
    tavlo::PCMPipeline pipeline(tavlo::FrameWriter::Channel::mic, writer);
    // Capture times count from zero, matching the first value of heard.
    pipeline.setOrigin(0);
    std::size_t next = 0;
    double heard = 0;
    for (auto _ : state) {
        input[next].setCaptureTime(heard);
        pipeline.process(input[next]);
        input[next].setCaptureTime(std::nullopt);  // the other rows convert untimed
        // A fast source fills a buffer in slightly less time: 4096 frames advance the clock by
        // 85.308 ms instead of 85.333. The time keeps growing when the buffer index wraps, so the
        // pipeline sees one unbroken recording.
        heard += frames / (kInputRate * 1.0003);
        next = next + 1 == input.size() ? 0 : next + 1;
    }
    report(state, frames);
}

// The converter on its own, without the pipeline's lock, output buffer and frame write.
void converter(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    const auto& input = buffers(frames);
    const auto target = tavlo::PCMPipeline::targetFormat();
    auto convert = tavlo::platform::makeSoxrConverter(kInput, target);
    // Sized once for the largest input and reused, so the loop allocates no output buffer of its
    // own.
    PCMBuffer output(target, *tavlo::PCMPipeline::outputCapacity(frames, kInputRate));
    std::optional<tavlo::platform::Error> error;
    std::size_t next = 0;
    for (auto _ : state) {
        convert->convert(input[next], output, error);
        benchmark::DoNotOptimize(output.plane(0));
        next = next + 1 == input.size() ? 0 : next + 1;
    }
    report(state, frames);
}

// Bare libsoxr, HQ: average the two channels, resample to 16 kHz, 16-bit output; in soxr's own
// transform blocks (second argument 0), or in those of 2^N the product asks for, which hand the
// output back sooner at a cost.
void soxrBaseline(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    const auto largeBlock = static_cast<unsigned>(state.range(1));
    const auto& input = buffers(frames);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    io.flags = SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t failure = nullptr;
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    if (largeBlock != 0) runtime.log2_large_dft_size = largeBlock;
    soxr_t resampler = soxr_create(kInputRate, 16000, 1, &failure, &io, &quality, &runtime);
    if (failure) {
        state.SkipWithError(failure);
        return;
    }
    std::vector<float> mono(frames);
    std::vector<std::int16_t> output(frames / 3 + 64);
    std::size_t next = 0;
    for (auto _ : state) {
        const auto* in = reinterpret_cast<const float*>(input[next].plane(0));
        // A 64-bit index, so that the compiler vectorises the averaging as it does the product's.
        for (std::size_t i = 0; i < frames; ++i) mono[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
        std::size_t done = 0;
        soxr_process(resampler, mono.data(), frames, nullptr, output.data(), output.size(), &done);
        benchmark::DoNotOptimize(output.data());
        next = next + 1 == input.size() ? 0 : next + 1;
    }
    soxr_delete(resampler);
    report(state, frames);
}

BENCHMARK(pipeline)->Arg(4096)->Arg(480);
BENCHMARK(clockedPipeline)->Arg(4096)->Arg(480);
BENCHMARK(converter)->Arg(4096)->Arg(480);
BENCHMARK(soxrBaseline)->Args({4096, 0})->Args({480, 0})->Args({4096, 10})->Args({480, 10});

}  // namespace

BENCHMARK_MAIN();
