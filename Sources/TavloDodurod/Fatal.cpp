#include "Fatal.hpp"

#include <asio/post.hpp>
#include <atomic>
#include <mutex>

#include "Executor.hpp"
#include "FrameWriter.hpp"

namespace tavlo::Fatal {
namespace {

constexpr std::size_t kDetailBytes = 200;

std::atomic<bool> failedOnce{false};

struct Ending {
    std::mutex mutex;
    std::function<void()> run;
};

Ending& ending() {
    static auto* e = new Ending;  // delivery threads may fail while main returns
    return *e;
}

std::string describe(const std::exception_ptr& error) {
    std::string what = "unknown";
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    // Cut at a character boundary so the event stays valid UTF-8.
    if (what.size() > kDetailBytes) {
        std::size_t cut = kDetailBytes;
        while (cut > 0 && (static_cast<unsigned char>(what[cut]) & 0xC0) == 0x80) --cut;
        what.resize(cut);
    }
    return "internal error: " + what;
}

}  // namespace

void fail(const std::exception_ptr& error) {
    if (failedOnce.exchange(true)) return;
    Status::emitEvent("fatal", describe(error));
    // No delivery thread may stay parked on a host that does not read while we wind down.
    FrameWriter::shared().close(FrameWriter::Channel::mic);
    FrameWriter::shared().close(FrameWriter::Channel::system);
    asio::post(mainContext(), [] {
        std::function<void()> run;
        {
            std::lock_guard guard(ending().mutex);
            run = ending().run;
        }
        if (run) {
            run();
        } else {
            mainContext().stop();
        }
    });
}

bool failed() {
    return failedOnce.load();
}

void setEnding(std::function<void()> run) {
    std::lock_guard guard(ending().mutex);
    ending().run = std::move(run);
}

}  // namespace tavlo::Fatal
