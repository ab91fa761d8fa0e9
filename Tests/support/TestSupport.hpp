#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Executor.hpp"
#include "FrameWriter.hpp"

namespace tavlo::test {

// Points status events at a temporary file for the life of the object.
class EventCapture {
  public:
    EventCapture() : file_(std::tmpfile()) { Status::setDescriptor(fileno(file_)); }
    ~EventCapture() {
        Status::setDescriptor(2);
        std::fclose(file_);
    }
    // Everything written so far.
    std::string text() const {
        std::string out;
        char buffer[4096];
        ssize_t n;
        for (off_t offset = 0; (n = ::pread(fileno(file_), buffer, sizeof buffer, offset)) > 0;
             offset += n) {
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // One entry per line, line feeds removed.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string all = text();
        std::size_t start = 0;
        for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
            out.push_back(all.substr(start, end - start));
        }
        return out;
    }

  private:
    std::FILE* file_;
};

// Runs the main executor until it has nothing ready to do, then makes it runnable again.
inline void runUntilIdle() {
    auto& context = mainContext();
    context.restart();
    context.poll();
    context.restart();
}

// Runs handlers of context until done() holds; false when it did not before the deadline, so a
// fault fails the test instead of hanging it.
template <typename Done>
bool runUntil(asio::io_context& context, Done done,
              std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + within;
    context.restart();
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        context.run_one_for(std::chrono::milliseconds(20));
        if (context.stopped()) {
            // Out of work until another thread posts some.
            context.restart();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

// Runs an awaitable to completion on the main executor; ready handlers of other tasks run too.
template <typename T>
T runToEnd(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(mainContext(), std::move(task), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        result = std::move(value);
    });
    runUntilIdle();
    if (!result) throw std::runtime_error("task did not finish; is a completion held?");
    return std::move(*result);
}

inline void runToEnd(asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(mainContext(), std::move(task), [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        done = true;
    });
    runUntilIdle();
    if (!done) throw std::runtime_error("task did not finish; is a completion held?");
}

}  // namespace tavlo::test
