#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tavlo::record {

// A 16 kHz mono 16-bit WAV file that stays valid while it grows: the header is written at open
// with no data, and its sizes are brought up to date by updateHeader() and close(). A process
// killed in between leaves a valid file holding the audio up to the last update.
class WavWriter {
  public:
    static constexpr std::uint32_t sampleRate = 16000;
    static constexpr std::size_t headerSize = 44;

    WavWriter() = default;
    ~WavWriter() { close(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates or truncates path and writes the header. False with error() set on failure.
    bool open(const std::string& path);

    // Appends s16le samples. Audio past the 4 GiB limit of the format is dropped (full()).
    // False with error() set when the write fails.
    bool append(std::span<const std::byte> samples);

    // Appends that many samples of silence, as append() does.
    bool appendSilence(std::uint64_t samples);

    // Writes the current sizes into the header.
    bool updateHeader();

    // Updates the header and closes the file; harmless when not open.
    bool close();

    bool isOpen() const { return fd_ >= 0; }
    bool full() const { return full_; }
    std::uint64_t dataBytes() const { return dataBytes_; }
    double seconds() const { return static_cast<double>(dataBytes_) / (2.0 * sampleRate); }
    const std::string& error() const { return error_; }

  private:
    bool fail(const char* what);

    int fd_ = -1;
    std::string path_;
    std::uint64_t dataBytes_ = 0;
    bool full_ = false;
    std::string error_;
};

}  // namespace tavlo::record
