#include "FrameWriter.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <vector>

namespace tavlo {

FrameWriter& FrameWriter::shared() {
    static FrameWriter* writer =
        new FrameWriter(1);  // never destroyed: delivery threads may outlive main
    return *writer;
}

void FrameWriter::write(Channel channel, std::span<const std::byte> payload) {
    if (payload.empty() || payload.size() > std::numeric_limits<std::uint32_t>::max()) return;
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::vector<std::byte> frame(payload.size() + 5);
    frame[0] = static_cast<std::byte>(channel);
    for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<std::byte>((length >> (8 * i)) & 0xFF);
    std::copy(payload.begin(), payload.end(), frame.begin() + 5);
    std::lock_guard guard(lock_);
    writeFully(fd_, frame);
}

void FrameWriter::writeFully(int fd, std::span<const std::byte> data, WriteFunction writeCall) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = writeCall(fd, data.data() + written, data.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // the reader is gone or the descriptor failed: drop the rest
        }
    }
}

namespace Status {
namespace {

std::atomic<int> descriptor{2};

std::mutex& lock() {
    static auto* mutex = new std::mutex;  // outlives every thread that may still report
    return *mutex;
}

}  // namespace

void emitObject(const JsonObject& object) {
    std::string line = encodeJson(object);
    line += '\n';
    std::lock_guard guard(lock());
    FrameWriter::writeFully(descriptor.load(), std::as_bytes(std::span(line)));
}

void emitEvent(std::string event, std::string detail) {
    emitObject({{"event", std::move(event)}, {"detail", std::move(detail)}});
}

void setDescriptor(int fd) {
    descriptor.store(fd);
}

}  // namespace Status
}  // namespace tavlo
