#pragma once

#include <cmath>
#include <fstream>
#include <string>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace tavlo::test {

// 16-bit raw sample files, as sox and espeak-ng's renderings are kept beside a room.
inline std::vector<std::int16_t> readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::int16_t> out;
    std::int16_t s;
    while (in.read(reinterpret_cast<char*>(&s), 2)) out.push_back(s);
    return out;
}

inline void writeRaw(const std::string& path, std::span<const std::int16_t> samples) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * 2));
}

inline double rms(const std::vector<double>& s) {
    double sum = 0;
    for (double x : s) sum += x * x;
    return std::sqrt(sum / static_cast<double>(s.size()));
}

// The far end as a microphone in a room hears it: `delay` samples late at 16 kHz, then a
// response that dies away in 0.3 s (reverberation time), `length` samples long. The same room
// for the live echo test and the live echo benchmark.
// The room's response from its direct sound on: 0.3 s at 16 kHz.
inline std::vector<double> echoRoomResponse() {
    constexpr double kRate = 16000;
    std::mt19937 rng(11);
    std::normal_distribution<double> noise;
    std::vector<double> response(static_cast<std::size_t>(0.3 * kRate));
    response[0] = 1;
    for (std::size_t n = 1; n < response.size(); ++n)
        response[n] = 0.3 * noise(rng) * std::exp(-6.9 * static_cast<double>(n) / (0.3 * kRate));
    return response;
}

inline std::vector<double> echoRoom(std::span<const std::int16_t> far, std::size_t delay,
                                    std::size_t length) {
    const std::vector<double> response = echoRoomResponse();
    std::vector<double> out(length);
    for (std::size_t i = 0; i < far.size(); ++i) {
        if (far[i] == 0) continue;
        for (std::size_t k = 0; k < response.size() && i + delay + k < length; ++k)
            out[i + delay + k] += far[i] * response[k];
    }
    return out;
}

}  // namespace tavlo::test
