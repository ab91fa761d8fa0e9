#include "SystemAudioCapture.hpp"

#include <utility>

#include "AudioSourceList.hpp"
#include "Executor.hpp"
#include "Fatal.hpp"
#include "Text.hpp"

namespace tavlo {
namespace {

using platform::Error;

// The failure of a content request. A completion with neither content nor error is one too.
std::optional<Error> failureOf(const platform::ShareableContentResult& result) {
    if (result.error) return result.error;
    if (!result.content) return Error{"", 0, "no shareable content"};
    return std::nullopt;
}

Error streamNotCreated() {
    return Error{"", 0, "the capture stream could not be created"};
}

asio::awaitable<std::optional<Error>> startCapture(std::shared_ptr<platform::AudioCapture> stream) {
    return awaitCompletion<std::optional<Error>>(
        [stream = std::move(stream)](platform::Completion<std::optional<Error>> done) {
            stream->start(std::move(done));
        },
        AnswerBy::serverDeadline(), std::optional<Error>(timedOut()));
}

void reportStartFailure(const Error& error) {
    if (platform::isUserDeclined(error)) {
        Status::emitEvent("permission_denied", "screen_recording");
    } else if (platform::isNoDevice(error)) {
        Status::emitEvent("error", "system audio: no display available");
    } else {
        Status::emitEvent("error", "system audio: " + error.description);
    }
}

// A priming failure must never read as success, and success is an empty text; so a failure
// without a description is named by its domain and code.
std::string primeFailureText(const Error& error) {
    if (platform::isUserDeclined(error)) return "declined";
    if (!error.description.empty()) return error.description;
    return error.domain + " " + std::to_string(error.code);
}

// Holds `starting` up for as long as a start runs, whichever way it returns.
class StartingFlag {
  public:
    explicit StartingFlag(bool& flag) : flag_(flag) { flag_ = true; }
    ~StartingFlag() { flag_ = false; }
    StartingFlag(const StartingFlag&) = delete;
    StartingFlag& operator=(const StartingFlag&) = delete;

  private:
    bool& flag_;
};

// A fault on a delivery thread has nobody to catch it but the process.
void processDelivered(PCMPipeline& pipeline, const platform::PCMBuffer& block) {
    try {
        pipeline.process(block);
    } catch (...) {
        Fatal::fail(std::current_exception());
    }
}

bool offerDelivered(PCMPipeline& pipeline, const platform::PCMBuffer& block) {
    try {
        return pipeline.offer(block);
    } catch (...) {
        Fatal::fail(std::current_exception());
    }
    return true;  // half done: never again
}

}  // namespace

// --- SystemAudioStreamOutput ---

void SystemAudioStreamOutput::captured(const platform::PCMBuffer& block) {
    processDelivered(*pipeline_, block);
}

bool SystemAudioStreamOutput::offered(const platform::PCMBuffer& block) {
    return offerDelivered(*pipeline_, block);
}

void SystemAudioStreamOutput::lost(double seconds) {
    // Told before the silence that stands for it goes out.
    Status::emitEvent("error", lostAudio("system audio", seconds));
    pipeline_->lost(seconds);
}

void SystemAudioStreamOutput::moved(Move) {
    pipeline_->moved();
}

void SystemAudioStreamOutput::stopped(const platform::Error& error) {
    pipeline_->stopped("system audio", error.description);
}

void EchoReferenceOutput::captured(const platform::PCMBuffer& block) {
    processDelivered(*pipeline_, block);
}

bool EchoReferenceOutput::offered(const platform::PCMBuffer& block) {
    return offerDelivered(*pipeline_, block);
}

// --- SystemAudioCapture ---

SystemAudioCapture::SystemAudioCapture(FrameWriter& writer)
    : pipeline_(std::make_shared<PCMPipeline>(FrameWriter::Channel::system, writer)),
      referencePipeline_(std::make_shared<PCMPipeline>(FrameWriter::Channel::system, writer)) {}

SystemAudioCapture::~SystemAudioCapture() {
    pipeline_->close();
    if (stream_) stream_->stop();
    if (referenceStream_) referenceStream_->stop();
    if (primeStream_) primeStream_->stop();
}

SystemAudioCapture::Fields SystemAudioCapture::fields() const {
    return {stream_ != nullptr, output_ != nullptr, primeStream_ != nullptr, priming_, starting_};
}

asio::awaitable<bool> SystemAudioCapture::start(std::optional<std::string> appBundleID,
                                                std::shared_ptr<EchoCanceller> echo) {
    if (stream_) co_return true;
    StartingFlag starting(starting_);
    echoReference_ = false;
    pipeline_->setEcho(nullptr, PCMPipeline::EchoRole::none);
    referencePipeline_->setEcho(nullptr, PCMPipeline::EchoRole::none);

    // A priming stream gives way at once; its stop never waits on the server.
    if (auto taken = std::exchange(primeStream_, nullptr)) taken->stop();

    if (!platform::preflightScreenCaptureAccess() && !platform::requestScreenCaptureAccess()) {
        Status::emitEvent("permission_denied", "screen_recording");
        co_return false;
    }

    const auto result = co_await AudioSourceList::requestContent();
    if (const auto failure = failureOf(result)) {
        reportStartFailure(*failure);
        co_return false;
    }
    const platform::ShareableContent& content = *result.content;
    if (content.displays.empty()) {
        Status::emitEvent("error", "system audio: no display available");
        co_return false;
    }

    if (appBundleID) {
        if (auto application = resolveApplication(*appBundleID, content)) {
            // Its failure, whatever it is, is told by the fallback event alone.
            auto applicationRequest = platform::CaptureRequest::of(std::move(*application));
            if (!co_await startStream(std::move(applicationRequest))) {
                if (echo) echoReference_ = co_await startEchoReference(echo);
                co_return true;
            }
        }
        Status::emitEvent("error", "audio source " + *appBundleID +
                                       " unavailable \u2014 capturing all system audio");
    }

    // Named, not braced in the call: GCC 12 destroys a braced temporary argument of a
    // coroutine twice.
    auto outputRequest = platform::CaptureRequest::output();
    if (const auto failure = co_await startStream(std::move(outputRequest))) {
        reportStartFailure(*failure);
        co_return false;
    }
    if (echo) {
        pipeline_->setEcho(std::move(echo), PCMPipeline::EchoRole::reference);
        echoReference_ = true;
    }
    co_return true;
}

asio::awaitable<bool> SystemAudioCapture::startEchoReference(std::shared_ptr<EchoCanceller> echo) {
    referencePipeline_->reset();
    referencePipeline_->setEcho(std::move(echo), PCMPipeline::EchoRole::referenceOnly);
    auto output = std::make_shared<EchoReferenceOutput>(referencePipeline_);
    std::shared_ptr<platform::AudioCapture> stream =
        platform::makeAudioCapture(platform::CaptureRequest::output(), output);
    if (stream && !co_await startCapture(stream)) {
        referenceStream_ = std::move(stream);
        co_return true;
    }
    if (stream) stream->stop();
    referencePipeline_->setEcho(nullptr, PCMPipeline::EchoRole::none);
    co_return false;
}

asio::awaitable<void> SystemAudioCapture::stop() {
    if (!stream_) co_return;
    auto stream = std::exchange(stream_, nullptr);
    output_.reset();
    // First, so that a block waiting on a slow host lets go before the stream waits for it.
    pipeline_->close();
    stream->stop();
    if (auto reference = std::exchange(referenceStream_, nullptr)) reference->stop();
    echoReference_ = false;
    co_return;
}

asio::awaitable<std::optional<platform::Error>> SystemAudioCapture::startStream(
    platform::CaptureRequest request) {
    // The first block of the new stream starts a fresh conversion.
    pipeline_->reset();
    auto output = std::make_shared<SystemAudioStreamOutput>(pipeline_);
    std::shared_ptr<platform::AudioCapture> stream = platform::makeAudioCapture(request, output);
    if (!stream) co_return streamNotCreated();
    if (auto error = co_await startCapture(stream)) {
        stream->stop();  // a start that outlived its deadline ends here, with nothing told
        co_return error;
    }
    stream_ = std::move(stream);
    output_ = std::move(output);
    co_return std::nullopt;
}

std::optional<platform::RunningApplication> SystemAudioCapture::resolveApplication(
    const std::string& bundleID, const platform::ShareableContent& content) {
    // An exact match wins over one that differs in letter case only, wherever it stands.
    for (const auto& application : content.applications) {
        if (application.bundleIdentifier == bundleID) return application;
    }
    for (const auto& application : content.applications) {
        if (equalsIgnoringCase(application.bundleIdentifier, bundleID)) return application;
    }
    return std::nullopt;
}

// --- Priming ---

asio::awaitable<void> SystemAudioCapture::prime() {
    // The run under way reports for this request too.
    if (priming_) co_return;
    priming_ = true;
    const std::string detail = co_await runPrime();
    priming_ = false;
    Status::emitObject(
        {{"event", std::string("screenprime")}, {"ok", detail.empty()}, {"detail", detail}});
}

asio::awaitable<void> SystemAudioCapture::stopPriming() {
    if (auto taken = std::exchange(primeStream_, nullptr)) taken->stop();
    co_return;
}

asio::awaitable<std::string> SystemAudioCapture::runPrime() {
    if (stream_) co_return "";
    // Priming only looks; asking for access is the business of a start.
    if (!platform::preflightScreenCaptureAccess()) co_return "no-access";

    // Failures met while a capture is stored or starting are the capture's to tell, not ours.
    const auto captureUnderWay = [this] { return stream_ != nullptr || starting_; };

    const auto result = co_await AudioSourceList::requestContent();
    if (const auto failure = failureOf(result)) {
        co_return captureUnderWay() ? "" : primeFailureText(*failure);
    }
    if (result.content->displays.empty()) co_return "no display available";
    if (captureUnderWay()) co_return "";

    // No suspension from the test above until primeStream is stored, and a start clears
    // primeStream before it makes its own stream: the two are never held together.
    std::shared_ptr<platform::AudioCapture> stream = platform::makeAudioCapture(
        platform::CaptureRequest::output(), std::make_shared<PrimeStreamOutput>());
    if (!stream) co_return primeFailureText(streamNotCreated());
    primeStream_ = stream;

    const auto startError = co_await startCapture(stream);
    stream->stop();
    // A start may have taken the stream over meanwhile; then it is no longer ours to clear.
    if (primeStream_ == stream) primeStream_.reset();
    if (startError && !captureUnderWay()) co_return primeFailureText(*startError);
    co_return "";
}

}  // namespace tavlo
