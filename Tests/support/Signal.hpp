#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "platform/AudioFormat.hpp"

namespace tavlo::test {

// Signals built for conversion tests.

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
