#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "Json.hpp"

namespace tavlo {

// Writes whole audio frames to standard output: channel byte, payload length (u32 LE), payload.
class FrameWriter {
  public:
    enum class Channel : std::uint8_t { mic = 1, system = 2 };

    using WriteFunction = ssize_t (*)(int, const void*, std::size_t);

    explicit FrameWriter(int fd = 1) : fd_(fd) {}

    // The process's one writer, on descriptor 1.
    static FrameWriter& shared();

    // One whole frame; an empty payload, or one too long for the length field, writes nothing.
    void write(Channel channel, std::span<const std::byte> payload);

    // Writes all of data: continues partial writes, repeats on EINTR, and drops the rest on any
    // other failure or a write of nothing.
    static void writeFully(int fd, std::span<const std::byte> data,
                           WriteFunction writeCall = ::write);

  private:
    int fd_;
    std::mutex lock_;
};

// Status events: one JSON object per line on standard error, each line written whole.
namespace Status {

void emitObject(const JsonObject& object);
// The common two-field event: {"detail":…,"event":…}.
void emitEvent(std::string event, std::string detail);

// Where events go; standard error unless a test points them elsewhere.
void setDescriptor(int fd);

}  // namespace Status

}  // namespace tavlo
