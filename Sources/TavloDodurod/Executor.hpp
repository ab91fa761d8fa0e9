#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "Fatal.hpp"
#include "platform/Error.hpp"

namespace tavlo {

// The main executor: one io_context, run on the main thread. Core state is touched only there.
asio::io_context& mainContext();

// How long any request to the audio server may take before the core goes on without its answer.
inline constexpr std::chrono::seconds kServerDeadline{5};

// The moment by which the command under way must be answered, if it has one: its requests to
// the server share that time instead of each taking kServerDeadline of its own. Main executor.
class AnswerBy {
  public:
    explicit AnswerBy(std::chrono::steady_clock::duration within)
        : previous_(std::exchange(current(), std::chrono::steady_clock::now() + within)) {}
    ~AnswerBy() { current() = previous_; }
    AnswerBy(const AnswerBy&) = delete;
    AnswerBy& operator=(const AnswerBy&) = delete;

    // kServerDeadline, or what is left of the command's time if that is less.
    static std::chrono::milliseconds serverDeadline() {
        const auto by = current();
        if (!by) return kServerDeadline;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *by - std::chrono::steady_clock::now());
        return std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds{0},
                                                      kServerDeadline);
    }

  private:
    static std::optional<std::chrono::steady_clock::time_point>& current() {
        static std::optional<std::chrono::steady_clock::time_point> by;
        return by;
    }
    std::optional<std::chrono::steady_clock::time_point> previous_;
};

// The failure a request reports when its deadline passed unanswered.
inline platform::Error timedOut() {
    return platform::Error{"TavloDodurod", 408, "the audio server did not answer in time"};
}
inline bool isTimedOut(const platform::Error& error) {
    return error.domain == "TavloDodurod" && error.code == 408;
}

// Starts an operation that reports through a platform completion and suspends until it does.
// The completion may be called on any thread; the coroutine resumes exactly once, on the
// executor it awaited from. Further calls of the completion are ignored. With a deadline, the
// coroutine resumes with `late` instead once the deadline has passed without an answer (as long
// as the operation still holds its completion).
template <typename T, typename Start>
asio::awaitable<T> awaitCompletion(Start start,
                                   std::optional<std::chrono::milliseconds> deadline = {},
                                   T late = T{}) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
        [start = std::move(start), deadline, late = std::move(late)](auto handler) mutable {
            using Handler = decltype(handler);
            struct Pending {
                explicit Pending(Handler h)
                    : work(asio::make_work_guard(asio::get_associated_executor(h))),
                      timer(work.get_executor()),
                      handler(std::move(h)) {}
                asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
                asio::steady_timer timer;
                Handler handler;
                std::atomic<bool> completed{false};

                // On the handler's executor.
                void resume(T result) {
                    timer.cancel();
                    work.reset();
                    std::move(handler)(std::move(result));
                }
            };
            auto pending = std::make_shared<Pending>(std::move(handler));
            if (deadline) {
                // Weak: an operation that drops its completion unanswered ends the wait as before.
                pending->timer.expires_after(*deadline);
                pending->timer.async_wait([weak = std::weak_ptr<Pending>(pending),
                                           late = std::move(late)](const std::error_code& error) {
                    auto self = weak.lock();
                    if (error || !self || self->completed.exchange(true)) return;
                    self->resume(std::move(late));
                });
            }
            // Thrown here, an exception could reach neither the coroutine nor run(): asio would
            // terminate the process on the spot.
            try {
                start(platform::Completion<T>([pending](T result) {
                    if (pending->completed.exchange(true)) return;
                    auto executor = pending->work.get_executor();
                    asio::post(executor, [pending, result = std::move(result)]() mutable {
                        pending->resume(std::move(result));
                    });
                }));
            } catch (...) {
                Fatal::fail(std::current_exception());
            }
        },
        asio::use_awaitable);
}

// Runs an awaitable as a task of its own on the main executor, without waiting for it.
template <typename Awaitable>
void spawn(Awaitable&& task) {
    asio::co_spawn(mainContext(), std::forward<Awaitable>(task), asio::detached);
}

}  // namespace tavlo
