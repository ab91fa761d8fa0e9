#include "FrameWriter.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

namespace tavlo {

FrameWriter& FrameWriter::shared() {
    static FrameWriter* writer =
        new FrameWriter(1);  // never destroyed: delivery threads may outlive main
    return *writer;
}

FrameWriter::~FrameWriter() {
    {
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void FrameWriter::write(Channel channel, std::span<const std::byte> payload) {
    if (payload.empty() || payload.size() > std::numeric_limits<std::uint32_t>::max()) return;
    const auto length = static_cast<std::uint32_t>(payload.size());
    auto job = std::make_shared<Job>();
    job->channel = channel;
    job->bytes.resize(payload.size() + 5);
    job->bytes[0] = static_cast<std::byte>(channel);
    for (int i = 0; i < 4; ++i)
        job->bytes[1 + i] = static_cast<std::byte>((length >> (8 * i)) & 0xFF);
    std::copy(payload.begin(), payload.end(), job->bytes.begin() + 5);

    const std::size_t index = indexOf(channel);
    std::unique_lock guard(lock_);
    if (!open_[index]) return;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    queue_.push_back(job);
    changed_.notify_all();
    changed_.wait(guard, [&] { return job->done || !open_[index]; });
    if (!job->started) std::erase(queue_, job);
}

void FrameWriter::open(Channel channel) {
    std::lock_guard guard(lock_);
    open_[indexOf(channel)] = true;
}

void FrameWriter::close(Channel channel) {
    {
        std::lock_guard guard(lock_);
        open_[indexOf(channel)] = false;
    }
    changed_.notify_all();
}

void FrameWriter::finish(std::chrono::milliseconds within) {
    std::unique_lock guard(lock_);
    open_ = {false, false};
    changed_.notify_all();
    changed_.wait_for(guard, within, [this] { return !writing_; });
}

void FrameWriter::run() {
    pthread_setname_np(pthread_self(), "frame-writer");
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return ending_ || !queue_.empty(); });
        if (queue_.empty()) return;
        auto job = queue_.front();
        queue_.pop_front();
        if (!open_[indexOf(job->channel)]) continue;  // its caller has been let go unwritten
        job->started = true;
        writing_ = true;
        guard.unlock();
        writeFully(fd_, job->bytes);
        guard.lock();
        writing_ = false;
        job->done = true;
        changed_.notify_all();
    }
}

void FrameWriter::writeFully(int fd, std::span<const std::byte> data, WriteFunction writeCall) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = writeCall(fd, data.data() + written, data.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A host may hand us a non-blocking descriptor: wait as a blocking one would.
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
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
