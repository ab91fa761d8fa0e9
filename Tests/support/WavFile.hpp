/*
 * Loads the whole file into memory, decodes the header fields by byte offset and returns either
 * the samples or a problem text, so a test checks problem before it uses the rest.
 */
#pragma once

// Reads a WAV file as tavlo-record writes it and checks that its header agrees with its size.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tavlo::test {

struct WavFile {
    std::string problem;  // empty when the file is a valid 16 kHz mono 16-bit WAV file
    std::vector<std::int16_t> samples;
    double seconds() const { return static_cast<double>(samples.size()) / 16000.0; }
};

// The header is taken as exactly 44 bytes with the data chunk at offset 36, so a file with extra
// chunks before the data is refused. One second of audio has a data size of 32000 and a RIFF size
// of 32036.
inline WavFile readWav(const std::string& path) {
    WavFile wav;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in && !in.eof()) return {"cannot read " + path, {}};
    if (bytes.size() < 44) return {path + ": shorter than a header", {}};
    const auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        return v;
    };
    // Reads four bytes and keeps the low two, so an offset must leave four bytes; the highest
    // used, 34, does.
    const auto u16 = [&](std::size_t at) { return u32(at) & 0xFFFF; };
    if (bytes.compare(0, 4, "RIFF") || bytes.compare(8, 8, "WAVEfmt ") ||
        bytes.compare(36, 4, "data")) {
        return {path + ": not a RIFF WAVE header", {}};
    }
    if (u32(4) != bytes.size() - 8) return {path + ": RIFF size disagrees with the file size", {}};
    if (u32(40) != bytes.size() - 44)
        return {path + ": data size disagrees with the file size", {}};
    if (u32(16) != 16 || u16(20) != 1 || u16(22) != 1 || u32(24) != 16000 || u32(28) != 32000 ||
        u16(32) != 2 || u16(34) != 16) {
        return {path + ": not 16 kHz mono 16-bit PCM", {}};
    }
    if (u32(40) % 2 != 0) return {path + ": odd data size", {}};
    wav.samples.resize(u32(40) / 2);
    if (!wav.samples.empty()) {
        std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * 2);
    }
    return wav;
}

}  // namespace tavlo::test
