/*
 * Writes 16-bit mono PCM behind a 44-byte header whose two size fields are rewritten as the data
 * grows. open() puts down a header for zero bytes, append() and appendSilence() add samples at the
 * file position and count them in dataBytes_, and updateHeader() and close() carry that count back
 * to the start of the file. A failed write goes through fail(), which turns errno into the text of
 * error().
 */
#include "WavWriter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tavlo::record {

namespace {

// RIFF sizes are 32-bit; keep the whole file under 4 GiB and the data a whole number of samples.
constexpr std::uint64_t maxDataBytes = 0xFFFFFFFFull - (WavWriter::headerSize - 8) - 1;

void putU16(std::byte* at, std::uint16_t v) {
    at[0] = std::byte(v & 0xFF);
    at[1] = std::byte(v >> 8);
}
void putU32(std::byte* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = std::byte((v >> (8 * i)) & 0xFF);
}

// The RIFF size leaves out the file's first 8 bytes: one second of audio is 32000 bytes and gives
// 32036. At maxDataBytes the sum is 4294967294, which still fits 32 bits.
std::array<std::byte, WavWriter::headerSize> header(std::uint32_t dataBytes) {
    std::array<std::byte, WavWriter::headerSize> h{};
    auto* p = h.data();
    std::memcpy(p, "RIFF", 4);
    putU32(p + 4, 36 + dataBytes);
    std::memcpy(p + 8, "WAVEfmt ", 8);
    putU32(p + 16, 16);  // PCM fmt chunk size
    putU16(p + 20, 1);   // PCM
    putU16(p + 22, 1);   // mono
    putU32(p + 24, WavWriter::sampleRate);
    putU32(p + 28, WavWriter::sampleRate * 2);  // bytes per second
    putU16(p + 32, 2);                          // bytes per sample frame
    putU16(p + 34, 16);                         // bits per sample
    std::memcpy(p + 36, "data", 4);
    putU32(p + 40, dataBytes);
    return h;
}

// Loops because a write may take only part of the data. offset counts only when positioned is
// true; otherwise the bytes go to the file position.
bool writeAll(int fd, const std::byte* data, std::size_t size, off_t offset, bool positioned) {
    while (size > 0) {
        const ssize_t n = positioned ? ::pwrite(fd, data, size, offset) : ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

}  // namespace

bool WavWriter::open(const std::string& path) {
    close();
    path_ = path;
    dataBytes_ = 0;
    full_ = false;
    error_.clear();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail("cannot create");
    const auto h = header(0);
    if (!writeAll(fd_, h.data(), h.size(), 0, false)) return fail("cannot write");
    return true;
}

bool WavWriter::append(std::span<const std::byte> samples) {
    if (fd_ < 0) return false;
    // An odd last byte is left out, since half a sample would shift every sample after it.
    std::size_t size = samples.size() & ~std::size_t{1};
    if (dataBytes_ + size > maxDataBytes) {
        full_ = true;
        size = static_cast<std::size_t>(maxDataBytes - dataBytes_) & ~std::size_t{1};
    }
    if (!writeAll(fd_, samples.data(), size, 0, false)) return fail("cannot write");
    dataBytes_ += size;
    return true;
}

bool WavWriter::appendSilence(std::uint64_t samples) {
    static constexpr std::array<std::byte, 8192> zeros{};
    // full_ ends the loop too: once append() drops audio, the rest of the silence would be dropped
    // as well, and that is no failure.
    for (std::uint64_t left = samples * 2; left > 0 && !full_;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        if (!append(std::span(zeros.data(), n))) return false;
        left -= n;
    }
    return true;
}

bool WavWriter::updateHeader() {
    if (fd_ < 0) return false;
    const auto h = header(static_cast<std::uint32_t>(dataBytes_));
    // pwrite leaves the file position at the end of the data, so the next append() carries on
    // there.
    if (!writeAll(fd_, h.data(), h.size(), 0, true)) return fail("cannot update the header of");
    return true;
}

bool WavWriter::close() {
    if (fd_ < 0) return true;
    const bool updated = updateHeader();
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    // A failed header update has already set error_; its message is kept.
    if (updated && !closed) {
        error_ = "cannot close " + path_ + ": " + std::strerror(errno);
    }
    return updated && closed;
}

bool WavWriter::fail(const char* what) {
    error_ = std::string(what) + " " + path_ + ": " + std::strerror(errno);
    return false;
}

}  // namespace tavlo::record
