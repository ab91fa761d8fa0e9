#pragma once

// Waiting on the platform's completions and on calls that must return, each with a deadline,
// for live tests that drive the backend directly.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "platform/Error.hpp"

namespace tavlo::test {

// Starts an operation that reports through a platform completion and waits for the answer; absent
// when none came before the deadline. Later calls of the completion only call onLaterCall.
template <typename T, typename Start>
std::optional<T> awaitAnswer(Start start,
                             std::chrono::milliseconds deadline = std::chrono::seconds(10),
                             std::function<void()> onLaterCall = {}) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto future = promise->get_future();
    start(platform::Completion<T>([promise, answered, onLaterCall](T value) {
        if (!answered->exchange(true)) {
            promise->set_value(std::move(value));
        } else if (onLaterCall) {
            onLaterCall();
        }
    }));
    if (future.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Runs call on a thread of its own and waits for it to return. A call that hangs leaves nothing
// safe to clean up, so the test program ends there, loudly.
inline void mustReturn(const std::function<void()>& call, const char* what,
                       std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    auto finished = std::make_shared<std::promise<void>>();
    auto future = finished->get_future();
    std::thread runner([&call, finished] {
        call();
        finished->set_value();
    });
    if (future.wait_for(deadline) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within %lld ms\n", what,
                     static_cast<long long>(deadline.count()));
        std::abort();
    }
    runner.join();
}

}  // namespace tavlo::test
