#include "CaptureCoordinator.hpp"

#include <chrono>

#include "Executor.hpp"

namespace tavlo {
CaptureCoordinator::CaptureCoordinator(FrameWriter& writer) : mic_(writer), system_(writer) {}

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
