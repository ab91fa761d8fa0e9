#include "CaptureCoordinator.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "Executor.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
// A stop is answered within 200 ms whatever the host does: the wait for each path's latency,
// then the little that ends the channels with silence.
constexpr auto kEndWait = 120ms;
constexpr auto kEndPoll = 5ms;
constexpr auto kEndWrite = 40ms;
// A host that has read nothing for this long will not take the rest in time: no use waiting.
constexpr auto kHostStalled = 30ms;

}  // namespace

CaptureCoordinator::CaptureCoordinator(FrameWriter& writer)
    : writer_(writer), mic_(writer), system_(writer) {}

asio::awaitable<void> CaptureCoordinator::start(std::optional<std::string> micDeviceUID,
                                                std::optional<std::string> appBundleID,
                                                bool cancelEcho) {
    if (capturing_) {
        Status::emitEvent("ready", "already capturing");
        co_return;
    }
    // Every command is answered within 6 s, whatever the server does: the start's requests
    // share one deadline instead of each taking its own.
    AnswerBy answerBy(kServerDeadline);
    mic_.awaitOrigin();
    system_.awaitOrigin();
    const bool micStarted = co_await mic_.start(std::move(micDeviceUID));
    std::shared_ptr<EchoCanceller> echo;
    if (cancelEcho) {
        if (!echo_) echo_ = std::make_shared<EchoCanceller>();
        echo = echo_;
        // Neither pipeline writes before the origin: the canceller starts with both at sample 0.
        echo->restart();
    }
    const bool systemStarted = co_await system_.start(std::move(appBundleID), echo);
    if (!micStarted && !systemStarted) {
        Status::emitObject(
            {{"event", "fatal"}, {"detail", "start failed: no audio source available"}});
        co_return;
    }
    if (cancelEcho && micStarted) {
        if (system_.hasEchoReference()) {
            mic_.setEcho(echo);
        } else {
            Status::emitEvent("error", "echo: no system audio to cancel");
        }
    }
    // One moment for both channels, the one the host sees "capturing" at: frame n of each is
    // origin + n / 16000; what was heard before is left out, and a source that starts later
    // begins with silence up to its first frame.
    const double origin =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    mic_.setOrigin(origin);
    system_.setOrigin(origin);
    capturing_ = true;
    Status::emitEvent("ready", std::string("capturing mic=") + (micStarted ? "true" : "false") +
                                   " system=" + (systemStarted ? "true" : "false"));
}

asio::awaitable<void> CaptureCoordinator::stop(bool announce) {
    if (!capturing_) co_return;
    // Both channels end at this moment. What was heard before it is still on its way, each path
    // with its own latency: it goes out first, as it arrives, for as long as a stop may take.
    const auto now = std::chrono::steady_clock::now();
    const double moment = std::chrono::duration<double>(now.time_since_epoch()).count();
    mic_.endAt(moment);
    system_.endAt(moment);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!(mic_.ended() && system_.ended()) && std::chrono::steady_clock::now() < now + kEndWait &&
           writer_.blockedFor() < kHostStalled) {
        timer.expires_after(kEndPoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
    const auto by = std::chrono::steady_clock::now() + kEndWrite;
    mic_.finishBy(by);
    system_.finishBy(by);
    mic_.stop();
    co_await system_.stop();
    mic_.setEcho(nullptr);
    capturing_ = false;
    if (announce) Status::emitEvent("ready", "stopped");
}

asio::awaitable<void> CaptureCoordinator::shutdown(bool announce) {
    co_await stop(announce);
    co_await system_.stopPriming();
}

asio::awaitable<void> CaptureCoordinator::primeScreen() {
    co_await system_.prime();
}

}  // namespace tavlo
