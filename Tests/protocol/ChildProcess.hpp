#pragma once

// Runs the real program (runMain linked with the simulated platform) in a forked child over
// real pipes, with its scenario set up in the child before it starts.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CommandLoop.hpp"
#include "support/Frames.hpp"

namespace tavlo::test {

class ChildProcess {
  public:
    using Clock = std::chrono::steady_clock;

    // setup runs in the child before the program starts (configure sim::scenario() there). A
    // stream not read has its read end closed at once, as by a host that stopped reading.
    explicit ChildProcess(std::function<void()> setup = {}, bool readStdout = true,
                          bool readStderr = true) {
        int in[2], out[2], err[2];
        if (::pipe(in) || ::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe");
        // The child would flush our buffered output into its own stdout when it exits.
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
            if (setup) setup();
            std::exit(runMain());
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        input_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
        if (!readStdout) closeFd(stdout_);
        if (!readStderr) closeFd(stderr_);
        reader_ = std::thread([this] { pump(); });
    }

    ~ChildProcess() {
        closeInput();
        pauseStdout(false);
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
        if (reader_.joinable()) reader_.join();
        closeFd(stdout_);
        closeFd(stderr_);
    }

    void send(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
            if (n <= 0) throw std::runtime_error("write to child failed");
            done += static_cast<std::size_t>(n);
        }
    }
    void closeInput() { closeFd(input_); }

    // Waits until at least n event lines have arrived; false at the deadline.
    bool waitForEvents(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return lines_.size() >= n; });
    }
    bool waitForEvent(const std::string& line,
                      std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }
    // Waits until at least n frames of channel have arrived.
    bool waitForFrames(int channel, std::size_t n,
                       std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return countFrames(channel) >= n; });
    }

    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<Frame> frames() {
        std::lock_guard lock(mutex_);
        return decoder_.frames();
    }
    bool stdoutOutOfStep() {
        std::lock_guard lock(mutex_);
        return decoder_.outOfStep();
    }
    std::size_t stdoutBytes() {
        std::lock_guard lock(mutex_);
        return outBytes_;
    }
    // Bytes of a frame that stdout began and never finished.
    std::size_t partialFrameBytes() {
        std::lock_guard lock(mutex_);
        return decoder_.pendingBytes();
    }

    // A host that stops reading stdout, and starts again.
    void pauseStdout(bool paused) {
        std::lock_guard lock(mutex_);
        stdoutPaused_ = paused;
    }
    // Bytes written into the stdout pipe and not read yet, and what the pipe holds at most.
    std::size_t unreadStdoutBytes() {
        int n = 0;
        return stdout_ >= 0 && ::ioctl(stdout_, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n)
                                                                   : 0;
    }
    std::size_t stdoutPipeCapacity() {
        const int n = stdout_ >= 0 ? ::fcntl(stdout_, F_GETPIPE_SZ) : -1;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Waits, with stdout paused, until its pipe is full and every writer behind it is stuck: half
    // of it or more is taken (the rest can be lost to page rounding) and nothing came in for
    // several frame periods while the sources run on.
    bool waitUntilStdoutIsFull(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + within;
        const std::size_t capacity = stdoutPipeCapacity();
        std::size_t last = 0;
        auto lastChange = Clock::now();
        while (Clock::now() < deadline) {
            const std::size_t unread = unreadStdoutBytes();
            if (unread != last) {
                last = unread;
                lastChange = Clock::now();
            } else if (unread >= capacity / 2 &&
                       Clock::now() - lastChange > std::chrono::milliseconds(400)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The child's peak resident memory in KiB, once wait() has seen it end.
    long maxResidentKiB() const { return maxResidentKiB_; }

    // Waits for the child to end; its exit status, or -1 when it was killed by a signal or the
    // deadline passed.
    int wait(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + within;
        while (Clock::now() < deadline) {
            int status;
            rusage usage{};
            const pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
            if (r == pid_) {
                maxResidentKiB_ = usage.ru_maxrss;
                pauseStdout(false);
                exited_ = true;
                if (reader_.joinable()) reader_.join();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

  private:
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    std::size_t countFrames(int channel) const {
        std::size_t n = 0;
        for (const auto& f : decoder_.frames()) n += f.channel == channel;
        return n;
    }

    void pump() {
        for (;;) {
            pollfd fds[2];
            int count = 0;
            bool paused;
            {
                std::lock_guard lock(mutex_);
                paused = stdoutPaused_;
            }
            if (stdout_ >= 0 && !paused) fds[count++] = {stdout_, POLLIN, 0};
            if (stderr_ >= 0) fds[count++] = {stderr_, POLLIN, 0};
            if (count == 0 && !paused) return;
            if (::poll(fds, count, paused ? 20 : 200) < 0) continue;
            bool open = false;
            for (int i = 0; i < count; ++i) {
                char buffer[65536];
                if (fds[i].revents == 0) {
                    open = true;
                    continue;
                }
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    (fds[i].fd == stdout_ ? readOutDone_ : readErrDone_) = true;
                    continue;
                }
                open = true;
                std::lock_guard lock(mutex_);
                if (fds[i].fd == stderr_) {
                    rawErr_.append(buffer, static_cast<std::size_t>(n));
                    for (std::size_t end;
                         (end = rawErr_.find('\n', errConsumed_)) != std::string::npos;) {
                        lines_.push_back(rawErr_.substr(errConsumed_, end - errConsumed_));
                        errConsumed_ = end + 1;
                    }
                } else {
                    outBytes_ += static_cast<std::size_t>(n);
                    decoder_.feed(buffer, static_cast<std::size_t>(n));
                }
                changed_.notify_all();
            }
            if ((readOutDone_ || stdout_ < 0) && (readErrDone_ || stderr_ < 0)) return;
            (void)open;
        }
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int input_ = -1, stdout_ = -1, stderr_ = -1;
    bool readOutDone_ = false, readErrDone_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string rawErr_;
    std::size_t errConsumed_ = 0;
    std::vector<std::string> lines_;
    FrameDecoder decoder_;
    std::size_t outBytes_ = 0;
    bool stdoutPaused_ = false;
    long maxResidentKiB_ = 0;
};

}  // namespace tavlo::test
