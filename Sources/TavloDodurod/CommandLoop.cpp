#include "CommandLoop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "AudioSourceList.hpp"
#include "CaptureCoordinator.hpp"
#include "DeviceList.hpp"
#include "Executor.hpp"
#include "Fatal.hpp"
#include "FrameWriter.hpp"
#include "StartArgument.hpp"
#include "Text.hpp"
#include "platform/ScreenCapture.hpp"

namespace tavlo {

void LineQueue::push(InputLine line) {
    platform::Completion<bool> waiter;
    {
        std::unique_lock guard(mutex_);
        room_.wait(guard, [this] { return bytes_ < kHeldBytes; });
        bytes_ += weight(line);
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

asio::awaitable<std::optional<InputLine>> LineQueue::next() {
    for (;;) {
        {
            std::lock_guard guard(mutex_);
            if (!lines_.empty()) {
                InputLine line = std::move(lines_.front());
                lines_.pop_front();
                bytes_ -= weight(line);
                room_.notify_one();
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
    LineSplitter splitter;
    const auto hand = [&queue](InputLine line) {
        line.text = repairUtf8(line.text);
        queue.push(std::move(line));
    };
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A host may hand us a non-blocking descriptor: wait as a blocking read would.
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) break;
            continue;
        }
        if (n <= 0) break;
        splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), hand);
    }
    if (auto rest = splitter.finish()) hand(std::move(*rest));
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
        co_await coordinator.start(std::move(choice.micUID), std::move(choice.appBundleID),
                                   choice.cancelEcho);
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
        if (line->tooLong) {
            // Cut short, it is not the command that was sent: never carry it out.
            Status::emitEvent("error", tooLongDetail(line->text));
            continue;
        }
        if (!co_await handle(coordinator, decodeCommandLine(line->text))) break;
    }
    co_await coordinator.shutdown();
    mainContext().stop();
}

// Stops capture after a failure, then the loop; a failure on the way changes nothing.
asio::awaitable<void> endAfterFailure(CaptureCoordinator& coordinator) {
    try {
        co_await coordinator.shutdown(false);  // "fatal" has said it all
    } catch (...) {
    }
    mainContext().stop();
}

// Gives closed standard descriptors /dev/null, before anything else opens one: a library that
// opened a descriptor of its own as 1 would have our frames written into it.
void occupyClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one, the ones below being open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

}  // namespace

int runMain() {
    occupyClosedStandardDescriptors();
    std::signal(SIGPIPE, SIG_IGN);

    // Never destroyed: a priming task may still hold it when the process ends.
    static auto* coordinator = new CaptureCoordinator();
    Fatal::setEnding([] { spawn(endAfterFailure(*coordinator)); });
    auto commands = std::make_shared<LineQueue>();
    // Nobody joins the reader: it may sit in read() until the process ends around it.
    std::thread([commands] {
        pthread_setname_np(pthread_self(), "stdin-reader");
        try {
            readLines(STDIN_FILENO, *commands);
        } catch (...) {
            Fatal::fail(std::current_exception());
        }
    }).detach();

    Status::emitEvent("ready", "idle");
    asio::co_spawn(mainContext(), commandLoop(*coordinator, commands),
                   [](const std::exception_ptr& error) {
                       if (error) Fatal::fail(error);
                   });
    for (;;) {
        try {
            mainContext().run();
            break;
        } catch (...) {
            // A task that threw from a platform call escapes run(); the context runs on.
            Fatal::fail(std::current_exception());
        }
    }
    platform::shutdown();
    // A host that stops reading may never take the last frame: it gets a moment, no more.
    FrameWriter::shared().finish(std::chrono::milliseconds(500));
    return Fatal::failed() ? 1 : 0;
}

}  // namespace tavlo
