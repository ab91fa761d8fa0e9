#pragma once

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "CommandLine.hpp"
#include "LineReader.hpp"
#include "platform/Error.hpp"

namespace tavlo {

// First-in first-out queue of lines from one producer thread to the main executor. Never drops
// a line; the producer waits while kHeldBytes are queued, so a host that writes faster than
// commands are carried out is held back in its pipe instead of in our memory. Lines queued
// before close() are still delivered, then next() answers absent.
class LineQueue {
  public:
    static constexpr std::size_t kHeldBytes = 1 << 20;

    void push(InputLine line);
    void push(std::string line) { push(InputLine{std::move(line)}); }
    void close();
    // Suspends on the main executor until a line or the end is there.
    asio::awaitable<std::optional<InputLine>> next();

  private:
    // A line's share of kHeldBytes; an empty line still costs its bookkeeping.
    static std::size_t weight(const InputLine& line) { return line.text.size() + 64; }

    std::mutex mutex_;
    std::condition_variable room_;
    std::deque<InputLine> lines_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
    platform::Completion<bool> waiter_;
};

// Reads fd until its end or a failure, handing each line (line feed removed, invalid UTF-8
// repaired) to the queue, then closes it. A non-blocking fd is waited on like a blocking one.
// Blocks; run it on a thread of its own.
void readLines(int fd, LineQueue& queue);

// The process: start-up, the command loop, and the way out. Returns the exit status.
int runMain();

}  // namespace tavlo
