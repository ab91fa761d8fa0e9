// CPU of the echo stage per second of audio: speech-like noise on both channels, fed as the
// pipelines feed it (20 ms deliveries). /1: the microphone hears the reference 120 ms late, so
// the delay is found and WebRTC's canceller runs; /0: it hears none (headphones), so the stand-in
// runs throughout, as it does until an echo is found.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "EchoCanceller.hpp"

namespace {

constexpr std::size_t kRate = 16000;

std::vector<std::int16_t> noise(std::size_t samples, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, 3000);
    std::vector<std::int16_t> out(samples);
    for (std::size_t i = 0; i < samples; ++i)
        out[i] = static_cast<std::int16_t>(g(rng) * (0.5 + 0.5 * std::sin(i * 2e-3)));
    return out;
}

void BM_EchoStagePerSecondOfAudio(benchmark::State& state) {
    const auto reference = noise(10 * kRate, 1);
    auto mic = noise(10 * kRate, 2);
    if (state.range(0) != 0) {
        for (std::size_t i = 1920; i < mic.size(); ++i)
            mic[i] = static_cast<std::int16_t>(mic[i] / 8 + reference[i - 1920] / 3);
    }
    tavlo::EchoCanceller echo;
    std::vector<std::int16_t> out;
    out.reserve(mic.size());
    constexpr std::size_t kDelivery = 320;
    for (auto _ : state) {
        echo.restart();
        out.clear();
        for (std::size_t at = 0; at + kDelivery <= mic.size(); at += kDelivery) {
            echo.reference(std::span(reference).subspan(at, kDelivery));
            echo.microphone(std::span(mic).subspan(at, kDelivery), out);
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Seconds of CPU per second of audio is the time per iteration over 10.
    state.counters["audio_s"] = benchmark::Counter(10.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EchoStagePerSecondOfAudio)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
