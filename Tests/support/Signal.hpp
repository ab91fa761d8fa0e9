#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "platform/AudioFormat.hpp"

namespace tavlo::test {

// One tone found in a signal: its amplitude and how far everything else lies below it.
struct ToneMeasure {
    double amplitude = 0;
    double snrDb = 0;
};

// Fits a sine of frequency hz to samples[start, start + count) and measures what is left over.
// Exact when the window holds a whole number of periods (e.g. one second and an integer hz).
inline ToneMeasure measureTone(const std::vector<double>& samples, double rate, double hz,
                               std::size_t start, std::size_t count) {
    double c = 0, s = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        c += samples[start + i] * std::cos(phase);
        s += samples[start + i] * std::sin(phase);
    }
    c *= 2.0 / static_cast<double>(count);
    s *= 2.0 / static_cast<double>(count);
    double residual = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        const double r = samples[start + i] - c * std::cos(phase) - s * std::sin(phase);
        residual += r * r;
    }
    residual /= static_cast<double>(count);
    const double amplitude = std::hypot(c, s);
    const double power = amplitude * amplitude / 2;
    return {amplitude, 10 * std::log10(power / std::max(residual, 1e-30))};
}

inline double rms(const std::vector<double>& samples, std::size_t start, std::size_t count) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += samples[start + i] * samples[start + i];
    return std::sqrt(sum / static_cast<double>(count));
}

inline double decibels(double ratio) {
    return 20 * std::log10(std::max(ratio, 1e-30));
}

// Frames [start, start + count) of buffer as a buffer of their own.
inline platform::PCMBuffer slice(const platform::PCMBuffer& buffer, std::uint32_t start,
                                 std::uint32_t count) {
    const auto& format = buffer.format();
    platform::PCMBuffer part(format, count);
    part.setFrameLength(count);
    const std::size_t frameBytes = platform::bytesPerSample(format.sampleType) *
                                   (format.interleaved ? format.channelCount : 1);
    for (std::size_t p = 0; p < buffer.planeCount(); ++p)
        std::memcpy(part.plane(p), buffer.plane(p) + start * frameBytes, count * frameBytes);
    return part;
}

// Seeded noise on every channel of a float buffer, different per channel.
inline platform::PCMBuffer makeNoise(const platform::AudioFormat& format, std::uint32_t frames,
                                     unsigned seed) {
    platform::PCMBuffer buffer(format, frames);
    buffer.setFrameLength(frames);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    const std::size_t samples = std::size_t{frames} * format.channelCount;
    for (std::size_t p = 0; p < buffer.planeCount(); ++p) {
        auto* data = reinterpret_cast<float*>(buffer.plane(p));
        const std::size_t count = format.interleaved ? samples : frames;
        for (std::size_t i = 0; i < count; ++i) data[i] = noise(random);
    }
    return buffer;
}

}  // namespace tavlo::test
