#pragma once

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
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
