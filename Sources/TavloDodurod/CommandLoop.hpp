#pragma once

#include <asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "CommandLine.hpp"
#include "platform/Error.hpp"

namespace tavlo {

// Unbounded first-in first-out queue of lines from one producer thread to the main executor.
// Never drops a line and never makes the producer wait; lines queued before close() are still
// delivered, then next() answers absent.
class LineQueue {
  public:
    void push(std::string line);
    void close();
    // Suspends on the main executor until a line or the end is there.
    asio::awaitable<std::optional<std::string>> next();

  private:
    std::mutex mutex_;
    std::deque<std::string> lines_;
    bool closed_ = false;
    platform::Completion<bool> waiter_;
};

// Reads fd until its end, handing each line (line feed removed, invalid UTF-8 repaired) to
// the queue, then closes it. Blocks; run it on a thread of its own.
void readLines(int fd, LineQueue& queue);

// The process: start-up, the command loop, and the way out. Returns the exit status.
int runMain();

}  // namespace tavlo
