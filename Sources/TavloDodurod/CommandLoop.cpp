#include "CommandLoop.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "AudioSourceList.hpp"
#include "CaptureCoordinator.hpp"
#include "DeviceList.hpp"
#include "Executor.hpp"
#include "FrameWriter.hpp"
#include "StartArgument.hpp"
#include "Text.hpp"
#include "platform/ScreenCapture.hpp"

namespace tavlo {

void LineQueue::push(std::string line) {
    platform::Completion<bool> waiter;
    {
        std::lock_guard guard(mutex_);
        lines_.push_back(std::move(line));
        waiter = std::move(waiter_);
        waiter_ = nullptr;
    }
    if (waiter) waiter(true);
}

void LineQueue::close() {
    platform::Completion<bool> waiter;
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
        waiter = std::move(waiter_);
        waiter_ = nullptr;
    }
    if (waiter) waiter(true);
}

asio::awaitable<std::optional<std::string>> LineQueue::next() {
    for (;;) {
        {
            std::lock_guard guard(mutex_);
            if (!lines_.empty()) {
                std::string line = std::move(lines_.front());
                lines_.pop_front();
                co_return line;
            }
            if (closed_) co_return std::nullopt;
        }
        co_await awaitCompletion<bool>([this](platform::Completion<bool> wake) {
            std::unique_lock guard(mutex_);
            if (!lines_.empty() || closed_) {
                guard.unlock();
                wake(true);
            } else {
                waiter_ = std::move(wake);
            }
        });
    }
}

void readLines(int fd, LineQueue& queue) {
    std::string pending;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            queue.push(repairUtf8(std::string_view(pending).substr(start, end - start)));
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) queue.push(repairUtf8(pending));
    queue.close();
}

namespace {

// Carries out one command; false when the process is to end.
asio::awaitable<bool> handle(CaptureCoordinator& coordinator, const DecodedCommand& command) {
    const std::string& word = command.word;
    if (word.empty()) co_return true;
    if (word == "devices") {
        co_await DeviceList::emitDevices();
    } else if (word == "audiosources") {
        co_await AudioSourceList::emitSources();
    } else if (word == "checkscreen") {
        Status::emitObject({{"event", "screenpermissioncheck"},
                            {"granted", platform::preflightScreenCaptureAccess()}});
    } else if (word == "requestscreen") {
        const bool granted =
            platform::preflightScreenCaptureAccess() || platform::requestScreenCaptureAccess();
        Status::emitObject({{"event", "screenpermission"}, {"granted", granted}});
    } else if (word == "primescreen") {
        // Runs beside the loop; its "screenprime" comes whenever it is done.
        spawn(coordinator.primeScreen());
    } else if (word == "start") {
        auto choice = parseStartArgument(command.argument);
        co_await coordinator.start(std::move(choice.micUID), std::move(choice.appBundleID));
    } else if (word == "stop") {
        co_await coordinator.stop();
    } else if (word == "quit") {
        co_return false;
    } else {
        Status::emitEvent("error", "unknown command: " + word);
    }
    co_return true;
}

asio::awaitable<void> commandLoop(CaptureCoordinator& coordinator,
                                  std::shared_ptr<LineQueue> commands) {
    while (auto line = co_await commands->next()) {
        if (!co_await handle(coordinator, decodeCommandLine(*line))) break;
    }
    co_await coordinator.stop();
    mainContext().stop();
}

}  // namespace

int runMain() {
    std::signal(SIGPIPE, SIG_IGN);

    // Never destroyed: a priming task may still hold it when the process ends.
    static auto* coordinator = new CaptureCoordinator();
    auto commands = std::make_shared<LineQueue>();
    // Nobody joins the reader: it may sit in read() until the process ends around it.
    std::thread([commands] {
        pthread_setname_np(pthread_self(), "stdin-reader");
        readLines(STDIN_FILENO, *commands);
    }).detach();

    Status::emitEvent("ready", "idle");
    spawn(commandLoop(*coordinator, commands));
    mainContext().run();
    platform::shutdown();
    return 0;
}

}  // namespace tavlo
