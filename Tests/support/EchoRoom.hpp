#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace tavlo::test {

// The far end as a microphone in a room hears it: `delay` samples late at 16 kHz, then a
// response that dies away in 0.3 s (reverberation time), `length` samples long. The same room
// for the live echo test and the live echo benchmark.
inline std::vector<double> echoRoom(std::span<const std::int16_t> far, std::size_t delay,
                                    std::size_t length) {
    constexpr double kRate = 16000;
    std::mt19937 rng(11);
    std::normal_distribution<double> noise;
    std::vector<double> response(static_cast<std::size_t>(0.3 * kRate));
    response[0] = 1;
    for (std::size_t n = 1; n < response.size(); ++n)
        response[n] = 0.3 * noise(rng) * std::exp(-6.9 * static_cast<double>(n) / (0.3 * kRate));
    std::vector<double> out(length);
    for (std::size_t i = 0; i < far.size(); ++i) {
        if (far[i] == 0) continue;
        for (std::size_t k = 0; k < response.size() && i + delay + k < length; ++k)
            out[i + delay + k] += far[i] * response[k];
    }
    return out;
}

}  // namespace tavlo::test
