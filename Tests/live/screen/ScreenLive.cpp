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

// --- OwnClient ---

struct OwnClient::Player {
    pa_stream* stream = nullptr;
    double hz = 0;
    std::uint64_t frame = 0;

    // Fills everything the server asked for; one chunk may be smaller than that.
    static void write(pa_stream* stream, std::size_t, void* raw) {
        auto* self = static_cast<Player*>(raw);
        std::size_t bytes;
        while ((bytes = pa_stream_writable_size(stream)) > 0 && bytes != std::size_t(-1)) {
            void* data = nullptr;
            if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data) return;
            auto* samples = static_cast<float*>(data);
            const std::size_t frames = bytes / (2 * sizeof(float));
            for (std::size_t i = 0; i < frames; ++i, ++self->frame) {
                const double t = static_cast<double>(self->frame) / 48000.0;
                const auto value =
                    static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * self->hz * t));
                samples[2 * i] = samples[2 * i + 1] = value;
            }
            pa_stream_write(stream, data, frames * 2 * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
        }
    }
};

namespace {
void signalLoop(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
void signalLoopFromStream(pa_stream*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
}  // namespace

OwnClient::OwnClient(const std::string& applicationID) {
    loop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, applicationID.c_str());
    context_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Own Client", properties);
    pa_proplist_free(properties);
    pa_context_set_state_callback(context_, &signalLoop, loop_);
    pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    while (pa_context_get_state(context_) != PA_CONTEXT_READY &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
}

OwnClient::~OwnClient() {
    pa_threaded_mainloop_lock(loop_);
    for (auto& player : players_) {
        pa_stream_set_write_callback(player->stream, nullptr, nullptr);
        pa_stream_set_state_callback(player->stream, nullptr, nullptr);
        pa_stream_disconnect(player->stream);
        pa_stream_unref(player->stream);
    }
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

bool OwnClient::connected() {
    pa_threaded_mainloop_lock(loop_);
    const bool ready = pa_context_get_state(context_) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(loop_);
    return ready;
}

std::uint32_t OwnClient::addStream(bool corked, double hz) {
    auto player = std::make_unique<Player>();
    player->hz = hz;
    pa_threaded_mainloop_lock(loop_);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
    player->stream = pa_stream_new(context_, "own stream", &spec, nullptr);
    pa_stream_set_write_callback(player->stream, &Player::write, player.get());
    pa_stream_set_state_callback(player->stream, &signalLoopFromStream, loop_);
    const auto flags = corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS;
    pa_stream_connect_playback(player->stream, nullptr, nullptr, flags, nullptr, nullptr);
    while (pa_stream_get_state(player->stream) == PA_STREAM_CREATING) {
        pa_threaded_mainloop_wait(loop_);
    }
    const std::uint32_t index = pa_stream_get_index(player->stream);
    players_.push_back(std::move(player));
    pa_threaded_mainloop_unlock(loop_);
    return index;
}

void OwnClient::cork(std::size_t which, bool corked) {
    pa_threaded_mainloop_lock(loop_);
    if (pa_operation* operation =
            pa_stream_cork(players_.at(which)->stream, corked ? 1 : 0, nullptr, nullptr)) {
        pa_operation_unref(operation);
    }
    pa_threaded_mainloop_unlock(loop_);
}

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

double toneAmplitude(const std::vector<float>& samples, double sampleRate, double hz,
                     std::size_t from, std::size_t count) {
    count = clampCount(samples, from, count);
    if (count == 0) return 0;
    double re = 0, im = 0;
    const double step = 2 * std::numbers::pi * hz / sampleRate;
    for (std::size_t i = 0; i < count; ++i) {
        re += samples[from + i] * std::cos(step * static_cast<double>(i));
        im -= samples[from + i] * std::sin(step * static_cast<double>(i));
    }
    return 2 * std::hypot(re, im) / static_cast<double>(count);
}

double frequencyOf(const std::vector<float>& samples, double sampleRate, std::size_t from,
                   std::size_t count) {
    count = clampCount(samples, from, count);
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = 1; i < count; ++i) {
        if (samples[from + i - 1] < 0 && samples[from + i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return static_cast<double>(crossings - 1) * sampleRate / static_cast<double>(last - first);
}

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
