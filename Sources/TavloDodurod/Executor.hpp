#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <utility>

#include "Fatal.hpp"
#include "platform/Error.hpp"

namespace tavlo {

// The main executor: one io_context, run on the main thread. Core state is touched only there.
asio::io_context& mainContext();

// Starts an operation that reports through a platform completion and suspends until it does.
// The completion may be called on any thread; the coroutine resumes exactly once, on the
// executor it awaited from. Further calls of the completion are ignored.
template <typename T, typename Start>
asio::awaitable<T> awaitCompletion(Start start) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
        [start = std::move(start)](auto handler) mutable {
            using Handler = decltype(handler);
            struct Pending {
                explicit Pending(Handler h)
                    : work(asio::make_work_guard(asio::get_associated_executor(h))),
                      handler(std::move(h)) {}
                asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
                Handler handler;
                std::atomic<bool> completed{false};
            };
            auto pending = std::make_shared<Pending>(std::move(handler));
            // Thrown here, an exception could reach neither the coroutine nor run(): asio would
            // terminate the process on the spot.
            try {
                start(platform::Completion<T>([pending](T result) {
                    if (pending->completed.exchange(true)) return;
                    auto executor = pending->work.get_executor();
                    asio::post(executor, [pending, result = std::move(result)]() mutable {
                        pending->work.reset();
                        std::move(pending->handler)(std::move(result));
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
