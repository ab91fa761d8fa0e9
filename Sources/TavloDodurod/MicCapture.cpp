#include "MicCapture.hpp"

#include <atomic>

#include "DeviceList.hpp"
#include "Executor.hpp"
#include "Fatal.hpp"

namespace tavlo {
namespace {

std::string fallbackDetail(const std::string& deviceUID) {
    return "mic device " + deviceUID + " unavailable \xE2\x80\x94 using system default";
}

// What the recording tells, on its delivery thread (a block offered, on the backend's loop):
// audio to the pipeline, the rest as events.
// It holds the pipeline, never the MicCapture.
class MicListener : public platform::CaptureListener {
  public:
    MicListener(std::shared_ptr<PCMPipeline> pipeline, std::optional<std::string> chosen)
        : pipeline_(std::move(pipeline)), chosen_(std::move(chosen)) {}

    void captured(const platform::PCMBuffer& block) override {
        try {
            pipeline_->process(block);
        } catch (...) {
            Fatal::fail(std::current_exception());
        }
    }
    bool offered(const platform::PCMBuffer& block) override {
        try {
            return pipeline_->offer(block);
        } catch (...) {
            Fatal::fail(std::current_exception());
        }
        return true;  // half done: never again
    }
    void lost(double seconds) override {
        // Told before the silence that stands for it goes out.
        Status::emitEvent("error", lostAudio("microphone", seconds));
        pipeline_->lost(seconds);
    }
    void moved(Move how) override {
        // A chosen device falls away once per run, whatever the platform tells.
        if (how == Move::fellBack && chosen_ && !fellBack_.exchange(true)) {
            Status::emitEvent("error", fallbackDetail(*chosen_));
        }
        pipeline_->moved();
    }
    void stopped(const platform::Error& error) override {
        pipeline_->stopped("microphone", error.description);
    }

  private:
    const std::shared_ptr<PCMPipeline> pipeline_;
    const std::optional<std::string> chosen_;
    std::atomic<bool> fellBack_{false};
};

}  // namespace

MicCapture::MicCapture(FrameWriter& writer)
    : pipeline_(std::make_shared<PCMPipeline>(FrameWriter::Channel::mic, writer)) {}

MicCapture::~MicCapture() {
    stop();
}

asio::awaitable<bool> MicCapture::authorized() {
    switch (platform::micAuthorizationStatus()) {
        case platform::MicAuthorization::authorized:
            co_return true;
        case platform::MicAuthorization::notDetermined:
            co_return co_await awaitCompletion<bool>([](platform::Completion<bool> done) {
                platform::requestMicAccess(std::move(done));
            });
        default:
            co_return false;
    }
}

asio::awaitable<bool> MicCapture::start(std::optional<std::string> deviceUID) {
    if (running_) co_return true;
    if (!co_await authorized()) {
        Status::emitEvent("permission_denied", "microphone");
        co_return false;
    }
    if (deviceUID) {
        const auto found = co_await DeviceList::lookUp(*deviceUID);
        if (!found.answered) {
            // Not a missing device: the default would wait on the same silent server.
            Status::emitEvent("error", "microphone: " + timedOut().description);
            co_return false;
        }
        if (found.id) {
            const auto failure = co_await startCapture(deviceUID);
            if (!failure) {
                running_ = true;
                co_return true;
            }
            if (isTimedOut(*failure)) {
                Status::emitEvent("error", "microphone: " + failure->description);
                co_return false;
            }
        }
        Status::emitEvent("error", fallbackDetail(*deviceUID));
    }
    if (auto failure = co_await startCapture(std::nullopt)) {
        Status::emitEvent("error", platform::isNoDevice(*failure)
                                       ? std::string("microphone: no input device available")
                                       : "microphone: " + failure->description);
        co_return false;
    }
    running_ = true;
    co_return true;
}

asio::awaitable<std::optional<platform::Error>> MicCapture::startCapture(
    std::optional<std::string> deviceUID) {
    pipeline_->reset();
    auto listener = std::make_shared<MicListener>(pipeline_, deviceUID);
    capture_ = platform::makeAudioCapture(platform::CaptureRequest::input(deviceUID), listener);
    if (!capture_) co_return platform::Error{"", 0, "the input cannot be recorded"};
    const auto error = co_await awaitCompletion<std::optional<platform::Error>>(
        [capture = capture_.get()](platform::Completion<std::optional<platform::Error>> done) {
            capture->start(std::move(done));
        },
        AnswerBy::serverDeadline(), std::optional<platform::Error>(timedOut()));
    if (!error) co_return std::nullopt;
    capture_.reset();  // a start still under way ends here, with nothing told
    co_return error;
}

void MicCapture::stop() {
    if (!running_) return;
    // First, so that a delivery waiting on a slow host lets go before the recording waits for it.
    pipeline_->close();
    if (auto capture = std::move(capture_)) capture->stop();
    running_ = false;
}

}  // namespace tavlo
