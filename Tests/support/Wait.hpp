#pragma once

// Waiting on state with a deadline, never a fixed sleep.

#include <chrono>
#include <thread>

namespace tavlo::test {

// Polls condition until it holds or the deadline passes; answers whether it held.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds within = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace tavlo::test
