#pragma once

// Measurements of captured tones, for tests that check what came out, not how. Samples are
// 16-bit (scaled to ±1) or floating point, in any contiguous range; window() picks a part.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <ranges>
#include <span>
#include <type_traits>

namespace tavlo::test::tones {

template <typename Sample>
double level(Sample sample) {
    if constexpr (std::is_same_v<Sample, std::int16_t>) {
        return sample / 32768.0;
    } else {
        return static_cast<double>(sample);
    }
}

// samples[from, from + count), clamped to what there is.
template <std::ranges::contiguous_range Samples>
auto window(const Samples& samples, std::size_t from, std::size_t count = SIZE_MAX) {
    std::span all(std::ranges::data(samples), std::ranges::size(samples));
    from = std::min(from, all.size());
    return all.subspan(from, std::min(count, all.size() - from));
}

template <std::ranges::contiguous_range Samples>
double rms(const Samples& samples) {
    if (std::ranges::empty(samples)) return 0;
    double sum = 0;
    for (auto s : samples) sum += level(s) * level(s);
    return std::sqrt(sum / static_cast<double>(std::ranges::size(samples)));
}

// Power of one frequency (Goertzel), normalised so a full-scale sine gives about 0.25.
template <std::ranges::contiguous_range Samples>
double tonePower(const Samples& samples, double rate, double hz) {
    if (std::ranges::empty(samples)) return 0;
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
    double s1 = 0, s2 = 0;
    for (auto sample : samples) {
        const double s0 = level(sample) + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    const auto n = static_cast<double>(std::ranges::size(samples));
    return power / (n * n);
}

// Amplitude of the hz component: a sine of amplitude a gives about a.
template <std::ranges::contiguous_range Samples>
double toneAmplitude(const Samples& samples, double rate, double hz) {
    return 2 * std::sqrt(tonePower(samples, rate, hz));
}

template <std::ranges::contiguous_range Samples>
double toneDb(const Samples& samples, double rate, double hz) {
    return 10 * std::log10(tonePower(samples, rate, hz) + 1e-20);
}

// The strongest frequency between lo and hi in steps of step Hz.
template <std::ranges::contiguous_range Samples>
double dominantFrequency(const Samples& samples, double rate, double lo = 50, double hi = 7500,
                         double step = 5) {
    double best = lo, bestPower = -1;
    for (double hz = lo; hz <= hi; hz += step) {
        const double p = tonePower(samples, rate, hz);
        if (p > bestPower) {
            bestPower = p;
            best = hz;
        }
    }
    return best;
}

// One tone found in a signal: its amplitude and how far everything else lies below it.
struct ToneFit {
    double amplitude = 0;
    double snrDb = 0;
};

// Fits a sine of frequency hz to samples and measures what is left over. Exact when the samples
// hold a whole number of periods (e.g. one second and an integer hz).
template <std::ranges::contiguous_range Samples>
ToneFit fitTone(const Samples& samples, double rate, double hz) {
    const auto count = static_cast<double>(std::ranges::size(samples));
    if (count == 0) return {};
    const auto phaseAt = [&](std::size_t i) {
        return 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    };
    double c = 0, s = 0;
    std::size_t i = 0;
    for (auto sample : samples) {
        c += level(sample) * std::cos(phaseAt(i));
        s += level(sample) * std::sin(phaseAt(i));
        ++i;
    }
    c *= 2.0 / count;
    s *= 2.0 / count;
    double residual = 0;
    i = 0;
    for (auto sample : samples) {
        const double r = level(sample) - c * std::cos(phaseAt(i)) - s * std::sin(phaseAt(i));
        residual += r * r;
        ++i;
    }
    residual /= count;
    const double amplitude = std::hypot(c, s);
    return {amplitude, 10 * std::log10(amplitude * amplitude / 2 / std::max(residual, 1e-30))};
}

inline double decibels(double ratio) {
    return 20 * std::log10(std::max(ratio, 1e-30));
}

}  // namespace tavlo::test::tones
