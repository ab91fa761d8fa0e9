#include "FrameWriter.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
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

bool FrameWriter::takesAtOnce(Channel channel) {
    std::lock_guard guard(lock_);
    if (direct_ == Direct::unknown) chooseDirect();
    return direct_ != Direct::none && open_[indexOf(channel)] && !writing_ && queue_.empty();
}

void FrameWriter::write(Channel channel, std::span<const std::byte> payload, Deadline by,
                        Wait wait) {
    if (payload.empty() || payload.size() > std::numeric_limits<std::uint32_t>::max()) return;
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::array<std::byte, 5> header{static_cast<std::byte>(channel)};
    for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<std::byte>((length >> (8 * i)) & 0xFF);

    const std::size_t index = indexOf(channel);
    std::unique_lock guard(lock_);
    const auto waitFor = [&](auto until) {
        if (!by) return changed_.wait(guard, until), true;
        return changed_.wait_until(guard, *by, until);
    };
    if (direct_ == Direct::unknown) chooseDirect();
    std::size_t written = 0;
    const auto ourTurn = [&] { return !open_[index] || (!writing_ && queue_.empty()); };
    if (direct_ != Direct::none && (wait == Wait::untilWritten || ourTurn())) {
        // Frames go out whole and in order: after whatever is being written or waits.
        const bool turn = waitFor(ourTurn);
        if (!turn || !open_[index]) return;
        writing_ = true;
        const Direct how = direct_;
        guard.unlock();
        const auto outcome = writeNow(how, header, payload);
        guard.lock();
        writing_ = false;
        written = outcome.written;
        if (outcome.unsupported) direct_ = Direct::none;
        if (written == header.size() + payload.size()) {
            changed_.notify_all();
            return;
        }
    }

    // What would block goes to the writer thread, from where it started.
    auto job = std::make_shared<Job>();
    job->channel = channel;
    job->finishEvenIfClosed = written > 0;
    job->queued = std::chrono::steady_clock::now();
    job->bytes.reserve(header.size() + payload.size() - written);
    for (std::size_t i = written; i < header.size(); ++i) job->bytes.push_back(header[i]);
    const std::size_t payloadWritten = written > header.size() ? written - header.size() : 0;
    job->bytes.insert(job->bytes.end(),
                      payload.begin() + static_cast<std::ptrdiff_t>(payloadWritten), payload.end());
    if (!open_[index] && !job->finishEvenIfClosed) return;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    queue_.push_back(job);
    changed_.notify_all();
    if (wait == Wait::never) return;
    waitFor([&] { return job->done || !open_[index]; });
    if (!job->started && !job->finishEvenIfClosed) std::erase(queue_, job);
}

void FrameWriter::chooseDirect() {
    direct_ = Direct::none;
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return;
    if (S_ISREG(status.st_mode) ||
        (S_ISCHR(status.st_mode) && status.st_rdev == makedev(1, 3))) {  // a file, /dev/null
        direct_ = Direct::plain;
    } else if (S_ISSOCK(status.st_mode)) {
        direct_ = Direct::socket;
    } else {
        direct_ = Direct::noWait;  // a pipe; where the kernel cannot, the writer thread takes over
    }
}

FrameWriter::Outcome FrameWriter::writeNow(Direct how, std::span<const std::byte> header,
                                           std::span<const std::byte> payload) const {
    iovec parts[2] = {{const_cast<std::byte*>(header.data()), header.size()},
                      {const_cast<std::byte*>(payload.data()), payload.size()}};
    const std::size_t total = header.size() + payload.size();
    std::size_t written = 0;
    while (written < total) {
        ssize_t n;
        if (how == Direct::socket) {
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            n = ::pwritev2(fd_, parts, 2, -1, how == Direct::noWait ? RWF_NOWAIT : 0);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && how == Direct::noWait && (errno == EOPNOTSUPP || errno == EINVAL)) {
            return {written, true};
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {written, false};
        if (n <= 0) return {total, false};  // the reader is gone or the descriptor failed: dropped
        written += static_cast<std::size_t>(n);
        // Step the parts past what went out.
        auto step = static_cast<std::size_t>(n);
        for (auto& part : parts) {
            const std::size_t take = std::min(step, part.iov_len);
            part.iov_base = static_cast<std::byte*>(part.iov_base) + take;
            part.iov_len -= take;
            step -= take;
        }
    }
    return {written, false};
}

std::chrono::steady_clock::duration FrameWriter::blockedFor() {
    std::lock_guard guard(lock_);
    auto since = inFlightSince_;
    if (!since && !queue_.empty()) since = queue_.front()->queued;
    if (!since) return {};
    return std::chrono::steady_clock::now() - *since;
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
        // Its caller has been let go unwritten, unless its start is already out.
        if (!open_[indexOf(job->channel)] && !job->finishEvenIfClosed) continue;
        job->started = true;
        writing_ = true;
        inFlightSince_ = job->queued;
        guard.unlock();
        writeFully(fd_, job->bytes);
        guard.lock();
        writing_ = false;
        inFlightSince_.reset();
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
