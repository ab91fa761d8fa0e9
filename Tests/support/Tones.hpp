#pragma once

// Measurements of captured 16-bit tones, for tests that check what came out, not how.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace tavlo::test::tones {

inline double rms(std::span<const std::int16_t> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (auto s : samples) sum += double(s) * s;
    return std::sqrt(sum / samples.size()) / 32768.0;
}

// Power of one frequency (Goertzel), normalised so a full-scale sine gives about 0.25.
inline double tonePower(std::span<const std::int16_t> samples, double rate, double hz) {
    const double w = 2 * std::numbers::pi * hz / rate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (auto sample : samples) {
        const double s0 = sample / 32768.0 + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    const double n = static_cast<double>(samples.size());
    return power / (n * n);
}

inline double toneDb(std::span<const std::int16_t> samples, double rate, double hz) {
    return 10 * std::log10(tonePower(samples, rate, hz) + 1e-20);
}

// The strongest frequency between lo and hi in steps of step Hz.
inline double dominantFrequency(std::span<const std::int16_t> samples, double rate, double lo = 50,
                                double hi = 7500, double step = 5) {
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

}  // namespace tavlo::test::tones
