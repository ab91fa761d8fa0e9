#include "SystemAudioCapture.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "AudioSourceList.hpp"
#include "Executor.hpp"
#include "Fatal.hpp"
#include "Text.hpp"

namespace tavlo {
namespace {

using platform::Error;

// Every stream gets its own, for capture and priming alike: audio only, the picture as small
// and as rare as the service allows.
platform::StreamConfiguration streamConfiguration() {
    platform::StreamConfiguration configuration;
    configuration.capturesAudio = true;
    configuration.excludesCurrentProcessAudio = true;
    configuration.sampleRate = 48000;
    configuration.channelCount = 2;
    configuration.width = 2;
    configuration.height = 2;
    configuration.minimumFrameIntervalSeconds = 1.0;
    return configuration;
}

// The failure of a content request. A completion with neither content nor error is one too.
std::optional<Error> failureOf(const platform::ShareableContentResult& result) {
    if (result.error) return result.error;
    if (!result.content) return Error{"", 0, "no shareable content"};
    return std::nullopt;
}

Error streamNotCreated() {
    return Error{"", 0, "the capture stream could not be created"};
}

asio::awaitable<std::optional<Error>> startCapture(
    std::shared_ptr<platform::CaptureStream> stream) {
    return awaitCompletion<std::optional<Error>>(
        [stream = std::move(stream)](platform::Completion<std::optional<Error>> done) {
            stream->startCapture(std::move(done));
        },
        kServerDeadline, std::optional<Error>(timedOut()));
}

asio::awaitable<std::optional<Error>> stopCapture(std::shared_ptr<platform::CaptureStream> stream) {
    return awaitCompletion<std::optional<Error>>(
        [stream = std::move(stream)](platform::Completion<std::optional<Error>> done) {
            stream->stopCapture(std::move(done));
        },
        kServerDeadline);  // a stop completes whether the server confirms it or not
}

// Nobody waits for this stop, and nobody could act on its failure.
asio::awaitable<void> stopInBackground(std::shared_ptr<platform::CaptureStream> stream) {
    co_await stopCapture(std::move(stream));
}

void reportStartFailure(const Error& error) {
    if (platform::isUserDeclined(error)) {
        Status::emitEvent("permission_denied", "screen_recording");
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

// Whether a PCM buffer of this format and length can be made at all.
bool fitsAPCMBuffer(const platform::AudioFormat& format, std::int64_t frames) {
    const std::size_t sampleBytes = platform::bytesPerSample(format.sampleType);
    if (sampleBytes == 0 || format.channelCount == 0) return false;
    if (!std::isfinite(format.sampleRate) || format.sampleRate <= 0) return false;
    if (frames <= 0 || frames > std::numeric_limits<std::int32_t>::max()) return false;
    // Leaves ample room for per-plane alignment, so no size computed from these can wrap.
    const std::size_t limit = std::numeric_limits<std::size_t>::max() / 4;
    return std::size_t{format.channelCount} <=
           limit / sampleBytes / static_cast<std::size_t>(frames);
}

}  // namespace

// --- SystemAudioStreamOutput ---

void SystemAudioStreamOutput::didOutputSampleBuffer(const platform::SampleBuffer& buffer,
                                                    platform::StreamOutputType type) {
    if (type != platform::StreamOutputType::audio) return;
    if (!buffer.isValid()) return;
    if (buffer.numSamples() <= 0) return;
    try {
        const auto pcm = asPCMBuffer(buffer);
        if (pcm) pipeline_->process(*pcm);
    } catch (...) {
        Fatal::fail(std::current_exception());
    }
}

void SystemAudioStreamOutput::didLoseAudio(double seconds) {
    Status::emitEvent("error", lostAudio("system audio", seconds));
}

void SystemAudioStreamOutput::didStopWithError(const platform::Error& error) {
    pipeline_->stopped("system audio", error.description);
}

std::optional<platform::PCMBuffer> SystemAudioStreamOutput::asPCMBuffer(
    const platform::SampleBuffer& buffer) {
    const auto format = buffer.audioFormat();
    if (!format) return std::nullopt;
    const std::int64_t frames = buffer.numSamples();
    if (!fitsAPCMBuffer(*format, frames)) return std::nullopt;
    const auto n = static_cast<std::uint32_t>(frames);
    try {
        platform::PCMBuffer pcm(*format, n);
        pcm.setFrameLength(n);
        pcm.setCaptureTime(buffer.captureTime());
        if (!buffer.copyPCMData(pcm)) return std::nullopt;
        return pcm;
    } catch (const std::bad_alloc&) {
        // A length beyond memory drops the buffer like any other that cannot be had.
        return std::nullopt;
    }
}

// --- SystemAudioCapture ---

SystemAudioCapture::SystemAudioCapture(FrameWriter& writer)
    : pipeline_(std::make_shared<PCMPipeline>(FrameWriter::Channel::system, writer)),
      sampleQueue_(std::make_shared<SerialQueue>("com.tavlo.dodurod.system-audio")) {}

SystemAudioCapture::Fields SystemAudioCapture::fields() const {
    return {stream_ != nullptr, output_ != nullptr, primeStream_ != nullptr, priming_, starting_};
}

asio::awaitable<bool> SystemAudioCapture::start(std::optional<std::string> appBundleID) {
    if (stream_) co_return true;
    StartingFlag starting(starting_);

    // A priming stream gives way at once; its stop is not worth waiting for.
    if (auto taken = std::exchange(primeStream_, nullptr))
        spawn(stopInBackground(std::move(taken)));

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
    const platform::Display& display = content.displays.front();

    if (appBundleID) {
        if (auto application = resolveApplication(*appBundleID, content)) {
            // Its failure, whatever it is, is told by the fallback event alone.
            platform::ContentFilter applicationFilter{display, std::move(application)};
            if (!co_await startStream(std::move(applicationFilter))) co_return true;
        }
        Status::emitEvent("error", "audio source " + *appBundleID +
                                       " unavailable \u2014 capturing all system audio");
    }

    // Named, not braced in the call: GCC 12 destroys a braced temporary argument of a
    // coroutine twice.
    platform::ContentFilter displayFilter{display, std::nullopt};
    if (const auto failure = co_await startStream(std::move(displayFilter))) {
        reportStartFailure(*failure);
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> SystemAudioCapture::stop() {
    if (!stream_) co_return;
    auto stream = std::exchange(stream_, nullptr);
    output_.reset();
    // First, so that a buffer waiting on a slow host lets go before the stream waits for it.
    pipeline_->close();
    co_await stopCapture(std::move(stream));
}

asio::awaitable<std::optional<platform::Error>> SystemAudioCapture::startStream(
    platform::ContentFilter filter) {
    // The first buffer of the new stream starts a fresh conversion.
    pipeline_->reset();
    auto output = std::make_shared<SystemAudioStreamOutput>(pipeline_);
    auto stream = platform::makeCaptureStream(filter, streamConfiguration(), output);
    if (!stream) co_return streamNotCreated();
    if (auto error =
            stream->addStreamOutput(output, platform::StreamOutputType::audio, sampleQueue_)) {
        co_return error;
    }
    if (auto error = co_await startCapture(stream)) co_return error;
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
    if (auto taken = std::exchange(primeStream_, nullptr)) co_await stopCapture(std::move(taken));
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
    auto output = std::make_shared<PrimeStreamOutput>();
    auto stream = platform::makeCaptureStream({result.content->displays.front(), std::nullopt},
                                              streamConfiguration(), output);
    if (!stream) co_return primeFailureText(streamNotCreated());
    if (auto error =
            stream->addStreamOutput(output, platform::StreamOutputType::audio, sampleQueue_)) {
        co_return captureUnderWay() ? "" : primeFailureText(*error);
    }
    primeStream_ = stream;

    const auto startError = co_await startCapture(stream);
    if (!startError) co_await stopCapture(stream);  // its failure changes nothing
    // A start may have taken the stream over meanwhile; then it is no longer ours to clear.
    if (primeStream_ == stream) primeStream_.reset();
    if (startError && !captureUnderWay()) co_return primeFailureText(*startError);
    co_return "";
}

}  // namespace tavlo
