#include "MicCapture.hpp"

#include <atomic>

#include "DeviceList.hpp"
#include "Executor.hpp"
#include "Fatal.hpp"

namespace tavlo {
namespace {

constexpr std::uint32_t kTapFrames = 4096;

std::string fallbackDetail(const std::string& deviceUID) {
    return "mic device " + deviceUID + " unavailable \xE2\x80\x94 using system default";
}

}  // namespace

MicCapture::MicCapture(FrameWriter& writer)
    : engine_(platform::makeAudioEngine()),
      pipeline_(std::make_shared<PCMPipeline>(FrameWriter::Channel::mic, writer)) {}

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
        const auto device = co_await DeviceList::resolve(*deviceUID);
        chosen_ = deviceUID;
        if (device && !co_await startEngine(*device)) {
            running_ = true;
            co_return true;
        }
        Status::emitEvent("error", fallbackDetail(*deviceUID));
        engine_ = platform::makeAudioEngine();
    }
    chosen_.reset();
    if (auto failure = co_await startEngine(std::nullopt)) {
        Status::emitEvent("error", std::move(*failure));
        co_return false;
    }
    running_ = true;
    co_return true;
}

asio::awaitable<std::optional<std::string>> MicCapture::startEngine(
    std::optional<std::uint32_t> device) {
    if (device && !engine_->selectInputDevice(*device)) co_return std::string();
    const auto format = co_await awaitCompletion<platform::AudioFormat>(
        [this](platform::Completion<platform::AudioFormat> done) {
            engine_->inputFormat(std::move(done));
        },
        kServerDeadline);  // no answer reads as no usable input
    if (!(format.sampleRate > 0) || format.channelCount == 0) {
        co_return std::string("microphone: no input device available");
    }
    pipeline_->reset();
    // The tap holds the pipeline, never this object.
    engine_->installTap(kTapFrames, format,
                        [pipeline = pipeline_](const platform::PCMBuffer& buffer) {
                            try {
                                pipeline->process(buffer);
                            } catch (...) {
                                Fatal::fail(std::current_exception());
                            }
                        });
    engine_->setLossHandler(
        [](double seconds) { Status::emitEvent("error", lostAudio("microphone", seconds)); });
    // A device falls away once per run, whatever the engine tells.
    engine_->setInputHandler([pipeline = pipeline_, chosen = chosen_,
                              fellBack = std::make_shared<std::atomic<bool>>(false)](
                                 const platform::AudioEngine::InputChange& change) {
        using Kind = platform::AudioEngine::InputChange::Kind;
        if (change.kind == Kind::stopped) {
            pipeline->stopped("microphone", change.reason);
        } else if (chosen && !fellBack->exchange(true)) {
            Status::emitEvent("error", fallbackDetail(*chosen));
        }
    });
    engine_->prepare();
    const auto error = co_await awaitCompletion<std::optional<platform::Error>>(
        [this](platform::Completion<std::optional<platform::Error>> done) {
            engine_->start(std::move(done));
        },
        kServerDeadline, std::optional<platform::Error>(timedOut()));
    if (!error) co_return std::nullopt;
    engine_->removeTap();
    co_return "microphone: " + error->description;
}

void MicCapture::stop() {
    if (!running_) return;
    // First, so that a tap waiting on a slow host lets go before the engine waits for it.
    pipeline_->close();
    engine_->removeTap();
    engine_->stop();
    engine_ = platform::makeAudioEngine();
    running_ = false;
}

}  // namespace tavlo
