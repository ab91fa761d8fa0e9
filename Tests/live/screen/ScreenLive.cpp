#include "ScreenLive.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "live/LiveWaits.hpp"
#include "platform/AudioFormat.hpp"

namespace tavlo::test::live {

// --- content ---

namespace {
// The answer of an operation that must complete exactly once within 10 s.
template <typename T, typename Start>
T answerOf(const std::string& what, Start start) {
    auto answer =
        awaitAnswer<T>(start, 10s, [what] { ADD_FAILURE() << what << " completed twice"; });
    if (!answer) throw std::runtime_error(what + " never completed");
    return std::move(*answer);
}
}  // namespace

platform::ShareableContentResult content(bool onScreenWindowsOnly) {
    return answerOf<platform::ShareableContentResult>("content", [&](auto done) {
        platform::getShareableContent(false, onScreenWindowsOnly, std::move(done));
    });
}

std::optional<platform::Display> displayNamed(const platform::ShareableContent& content,
                                              const std::string& name) {
    for (const auto& display : content.displays) {
        if (display.name == name) return display;
    }
    return std::nullopt;
}

// --- Recorder ---

void Recorder::didOutputSampleBuffer(const platform::SampleBuffer& buffer,
                                     platform::StreamOutputType type) {
    const auto now = Clock::now();
    std::lock_guard guard(mutex_);
    if (stopped_) ++lateCallbacks;
    const auto bufferFormat = buffer.audioFormat();
    const auto n = buffer.numSamples();
    if (type != platform::StreamOutputType::audio || !buffer.isValid() || !bufferFormat || n <= 0 ||
        bufferFormat->sampleType != platform::SampleType::float32 || !bufferFormat->interleaved) {
        ++badBuffers;
        return;
    }
    platform::PCMBuffer pcm(*bufferFormat, static_cast<std::uint32_t>(n));
    pcm.setFrameLength(static_cast<std::uint32_t>(n));
    if (!buffer.copyPCMData(pcm)) {
        ++badBuffers;
        return;
    }
    format = bufferFormat;
    const auto* data = reinterpret_cast<const float*>(pcm.plane(0));
    const std::size_t channels = bufferFormat->channelCount;
    arrivals.push_back(Arrival{now, samples.size(), static_cast<std::size_t>(n)});
    for (std::int64_t i = 0; i < n; ++i) samples.push_back(data[i * channels]);
    changed_.notify_all();
}

void Recorder::didStopWithError(const platform::Error& error) {
    std::lock_guard guard(mutex_);
    if (stopped_) ++lateCallbacks;
    errors.push_back(error);
    changed_.notify_all();
}

void Recorder::markStopped() {
    std::lock_guard guard(mutex_);
    stopped_ = true;
}

bool Recorder::waitFor(const std::function<bool(const Recorder&)>& condition,
                       std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return condition(*this); });
}

void expectEndedOnce(const Recorder& recorder) {
    ASSERT_EQ(recorder.errors.size(), 1u);
    EXPECT_EQ(recorder.errors[0].domain, "pulse");
    EXPECT_FALSE(recorder.errors[0].description.empty());
    EXPECT_EQ(recorder.lateCallbacks, 0);
}

// --- Capture ---

Capture::Capture(const platform::ContentFilter& filter, int sampleRate, int channels)
    : sampleRate_(sampleRate),
      recorder_(std::make_shared<Recorder>()),
      queue_(std::make_shared<SerialQueue>("test.screen-live")) {
    platform::StreamConfiguration configuration;
    configuration.capturesAudio = true;
    configuration.excludesCurrentProcessAudio = true;
    configuration.sampleRate = sampleRate;
    configuration.channelCount = channels;
    stream_ = platform::makeCaptureStream(filter, configuration, recorder_);
    if (auto error =
            stream_->addStreamOutput(recorder_, platform::StreamOutputType::audio, queue_)) {
        throw std::runtime_error("addStreamOutput failed: " + error->description);
    }
}

Capture::~Capture() {
    if (!stopped_) {
        try {
            stop();
        } catch (...) {
        }
    }
}

std::optional<platform::Error> Capture::start() {
    return answerOf<std::optional<platform::Error>>(
        "start", [&](auto done) { stream_->startCapture(std::move(done)); });
}

void Capture::stop() {
    stopped_ = true;
    answerOf<std::optional<platform::Error>>("stop", [&](auto done) {
        stream_->stopCapture(
            [done = std::move(done), recorder = recorder_](std::optional<platform::Error> error) {
                recorder->markStopped();
                done(std::move(error));
            });
    });
    // Lets the queue finish what runs after the completion before the recorder is read.
    queue_->drain();
}

// --- analysis ---

namespace {
std::size_t clampCount(const std::vector<float>& samples, std::size_t from, std::size_t count) {
    if (from >= samples.size()) return 0;
    return std::min(count, samples.size() - from);
}
}  // namespace

double peakOf(const std::vector<float>& samples, std::size_t from, std::size_t count) {
    count = clampCount(samples, from, count);
    double peak = 0;
    for (std::size_t i = 0; i < count; ++i)
        peak = std::max(peak, std::fabs(double{samples[from + i]}));
    return peak;
}

std::size_t longestGap(const std::vector<float>& samples, std::size_t from, std::size_t count) {
    count = clampCount(samples, from, count);
    std::size_t longest = 0, run = 0;
    for (std::size_t i = 0; i < count; ++i) {
        run = std::fabs(samples[from + i]) < 1e-4f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

double deliveredRate(const Recorder& recorder) {
    if (recorder.arrivals.size() < 2) return 0;
    const auto& first = recorder.arrivals.front();
    const auto& last = recorder.arrivals.back();
    const double seconds = std::chrono::duration<double>(last.when - first.when).count();
    const auto frames = (last.framesBefore + last.frames) - (first.framesBefore + first.frames);
    return seconds > 0 ? static_cast<double>(frames) / seconds : 0;
}

}  // namespace tavlo::test::live
