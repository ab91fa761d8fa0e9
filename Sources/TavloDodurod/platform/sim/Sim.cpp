#include "platform/sim/Sim.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "platform/soxr/SoxrConverter.hpp"

namespace tavlo::sim {
namespace {

struct HeldCompletion {
    std::string name;
    std::function<void()> release;
};

struct World {
    std::mutex mutex;
    Scenario scenario;
    Counters counters;
    std::deque<HeldCompletion> held;
    std::vector<std::shared_ptr<SimEngine>> engines;
    std::vector<std::shared_ptr<SimStream>> streams;
};

World& world() {
    static auto* instance = new World;
    return *instance;
}

// Runs answer now, or holds it for the test under name.
void answer(Answer mode, std::string name, std::function<void()> release) {
    if (mode == Answer::immediately) {
        release();
        return;
    }
    std::lock_guard guard(world().mutex);
    world().held.push_back({std::move(name), std::move(release)});
}

template <typename Field>
void count(Field Counters::*field) {
    std::lock_guard guard(world().mutex);
    ++(world().counters.*field);
}

// Paced tone generator for protocol scenarios: calls sink every chunk until stopped.
class Feeder {
  public:
    Feeder(AudioFormat format, std::uint32_t chunkFrames, double hz,
           std::function<void(const platform::PCMBuffer&)> sink)
        : thread_([this, format, chunkFrames, hz, sink = std::move(sink)] {
              const auto chunk = std::chrono::duration<double>(chunkFrames / format.sampleRate);
              auto due = std::chrono::steady_clock::now();
              std::uint64_t frame = 0;
              while (!stopping_.load()) {
                  sink(makeSine(format, chunkFrames, hz, 0.5, frame));
                  frame += chunkFrames;
                  due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(chunk);
                  std::unique_lock lock(mutex_);
                  wake_.wait_until(lock, due, [this] { return stopping_.load(); });
              }
          }) {}
    ~Feeder() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

  private:
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace

Scenario& scenario() {
    return world().scenario;
}

void reset() {
    std::vector<std::shared_ptr<SimEngine>> engines;
    std::vector<std::shared_ptr<SimStream>> streams;
    {
        std::lock_guard guard(world().mutex);
        world().scenario = Scenario{};
        world().counters = Counters{};
        world().held.clear();
        engines.swap(world().engines);
        streams.swap(world().streams);
    }
}

Counters counters() {
    std::lock_guard guard(world().mutex);
    return world().counters;
}

std::vector<std::string> heldNames() {
    std::lock_guard guard(world().mutex);
    std::vector<std::string> names;
    for (const auto& held : world().held) names.push_back(held.name);
    return names;
}

bool releaseNext(const std::string& name) {
    std::function<void()> release;
    {
        std::lock_guard guard(world().mutex);
        auto& held = world().held;
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (name.empty() || it->name == name) {
                release = std::move(it->release);
                held.erase(it);
                break;
            }
        }
    }
    if (!release) return false;
    release();
    return true;
}

std::vector<std::shared_ptr<SimEngine>> engines() {
    std::lock_guard guard(world().mutex);
    return world().engines;
}

std::vector<std::shared_ptr<SimStream>> streams() {
    std::lock_guard guard(world().mutex);
    return world().streams;
}

platform::PCMBuffer makeSine(const AudioFormat& format, std::uint32_t frames, double hz,
                             double amplitude, std::uint64_t startFrame) {
    platform::PCMBuffer buffer(format, frames);
    buffer.setFrameLength(frames);
    const std::uint32_t channels = format.channelCount;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(startFrame + i) / format.sampleRate;
        const double v = amplitude * std::sin(2 * std::numbers::pi * hz * t);
        for (std::uint32_t c = 0; c < channels; ++c) {
            const std::size_t plane = format.interleaved ? 0 : c;
            const std::size_t index = format.interleaved ? std::size_t{i} * channels + c : i;
            std::byte* base = buffer.plane(plane);
            switch (format.sampleType) {
                case platform::SampleType::int16:
                    reinterpret_cast<std::int16_t*>(base)[index] =
                        static_cast<std::int16_t>(std::lround(v * 32767));
                    break;
                case platform::SampleType::int32:
                    reinterpret_cast<std::int32_t*>(base)[index] =
                        static_cast<std::int32_t>(std::llround(v * 2147483647.0));
                    break;
                case platform::SampleType::float32:
                    reinterpret_cast<float*>(base)[index] = static_cast<float>(v);
                    break;
                case platform::SampleType::float64:
                    reinterpret_cast<double*>(base)[index] = v;
                    break;
            }
        }
    }
    return buffer;
}

// --- Permissions and listings ---

}  // namespace tavlo::sim

namespace tavlo::platform {

using sim::world;

MicAuthorization micAuthorizationStatus() {
    std::lock_guard guard(world().mutex);
    return world().scenario.micStatus;
}

void requestMicAccess(Completion<bool> done) {
    sim::count(&sim::Counters::micRequests);
    const auto mode = world().scenario.micRequest;
    const bool grants = world().scenario.micRequestGrants;
    sim::answer(mode, "micRequest", [done = std::move(done), grants] { done(grants); });
}

void listAudioDevices(Completion<HardwareSnapshot> done) {
    HardwareSnapshot snapshot;
    {
        std::lock_guard guard(world().mutex);
        snapshot = world().scenario.hardware;
    }
    done(std::move(snapshot));
}

std::unique_ptr<AudioEngine> makeAudioEngine() {
    // The sim keeps a reference so tests can inspect engines the core has let go.
    struct Handle : AudioEngine {
        explicit Handle(std::shared_ptr<sim::SimEngine> e) : engine(std::move(e)) {}
        bool selectInputDevice(std::uint32_t id) override { return engine->selectInputDevice(id); }
        void inputFormat(Completion<AudioFormat> d) override { engine->inputFormat(std::move(d)); }
        void installTap(std::uint32_t f, const AudioFormat& fmt, Tap t) override {
            engine->installTap(f, fmt, std::move(t));
        }
        void removeTap() override { engine->removeTap(); }
        void setInputHandler(InputHandler h) override { engine->setInputHandler(std::move(h)); }
        void prepare() override { engine->prepare(); }
        void start(Completion<std::optional<Error>> d) override { engine->start(std::move(d)); }
        void stop() override { engine->stop(); }
        ~Handle() override { engine->stop(); }
        std::shared_ptr<sim::SimEngine> engine;
    };
    auto engine = std::make_shared<sim::SimEngine>();
    {
        std::lock_guard guard(world().mutex);
        world().engines.push_back(engine);
        ++world().counters.enginesMade;
    }
    return std::make_unique<Handle>(engine);
}

bool preflightScreenCaptureAccess() {
    sim::count(&sim::Counters::screenPreflights);
    std::lock_guard guard(world().mutex);
    return world().scenario.screenPreflight;
}

bool requestScreenCaptureAccess() {
    sim::count(&sim::Counters::screenRequests);
    std::lock_guard guard(world().mutex);
    return world().scenario.screenRequestGrants;
}

void getShareableContent(bool, bool, Completion<ShareableContentResult> done) {
    sim::count(&sim::Counters::contentRequests);
    ShareableContentResult result;
    sim::Answer mode;
    {
        std::lock_guard guard(world().mutex);
        if (world().scenario.contentThrows) throw std::runtime_error("simulated content fault");
        result = world().scenario.content;
        mode = world().scenario.contentAnswer;
    }
    sim::answer(mode, "content", [done = std::move(done), result] { done(result); });
}

std::shared_ptr<CaptureStream> makeCaptureStream(const ContentFilter& filter,
                                                 const StreamConfiguration& configuration,
                                                 std::shared_ptr<StreamOutput> delegate) {
    auto stream = std::make_shared<sim::SimStream>(filter, configuration, std::move(delegate));
    std::lock_guard guard(world().mutex);
    world().streams.push_back(stream);
    ++world().counters.streamsMade;
    return stream;
}

namespace {

class ThrowingConverter : public FormatConverter {
  public:
    OutputStatus convert(const PCMBuffer&, PCMBuffer&, std::optional<Error>&) override {
        throw std::runtime_error("simulated conversion fault");
    }
};

class FailingConverter : public FormatConverter {
  public:
    explicit FailingConverter(std::optional<Error> error) : error_(std::move(error)) {}
    OutputStatus convert(const PCMBuffer&, PCMBuffer& output,
                         std::optional<Error>& error) override {
        output.setFrameLength(0);
        error = error_;
        return OutputStatus::error;
    }

  private:
    std::optional<Error> error_;
};

}  // namespace

std::unique_ptr<FormatConverter> makeFormatConverter(const AudioFormat& from,
                                                     const AudioFormat& to) {
    sim::count(&sim::Counters::converterBuilds);
    std::optional<std::optional<Error>> failure;
    {
        std::lock_guard guard(world().mutex);
        if (world().scenario.refuseConverter) return nullptr;
        failure = world().scenario.conversionFailure;
        if (world().scenario.conversionThrows) return std::make_unique<ThrowingConverter>();
    }
    if (failure) return std::make_unique<FailingConverter>(*failure);
    return makeSoxrConverter(from, to);
}

void shutdown() {}

}  // namespace tavlo::platform

namespace tavlo::sim {

// --- SimEngine ---

SimEngine::SimEngine() : delivery_(std::make_shared<SerialQueue>("sim.mic-delivery")) {}

SimEngine::~SimEngine() {
    stop();
}

bool SimEngine::selectInputDevice(std::uint32_t deviceID) {
    std::lock_guard guard(world().mutex);
    const auto& s = world().scenario;
    if (s.unselectableDevices.count(deviceID) != 0) return false;
    std::lock_guard mine(mutex_);
    selected_ = deviceID;
    return true;
}

void SimEngine::inputFormat(platform::Completion<AudioFormat> done) {
    AudioFormat format;
    {
        std::lock_guard guard(world().mutex);
        const auto& s = world().scenario;
        std::lock_guard mine(mutex_);
        if (selected_) {
            auto it = s.deviceFormats.find(*selected_);
            format = it != s.deviceFormats.end() ? it->second : s.defaultInputFormat;
        } else {
            format = s.defaultInputFormat;
        }
    }
    done(format);
}

void SimEngine::installTap(std::uint32_t bufferFrames, const AudioFormat&, Tap tap) {
    std::lock_guard mine(mutex_);
    tap_ = std::move(tap);
    tapFrames_ = bufferFrames;
}

void SimEngine::removeTap() {
    std::lock_guard mine(mutex_);
    tap_ = nullptr;
}

void SimEngine::prepare() {}

void SimEngine::start(platform::Completion<std::optional<Error>> done) {
    std::optional<Error> error;
    double tone = 0;
    AudioFormat format;
    {
        std::lock_guard guard(world().mutex);
        const auto& s = world().scenario;
        std::lock_guard mine(mutex_);
        if (selected_) {
            auto it = s.deviceStartErrors.find(*selected_);
            if (it != s.deviceStartErrors.end()) error = it->second;
            auto f = s.deviceFormats.find(*selected_);
            format = f != s.deviceFormats.end() ? f->second : s.defaultInputFormat;
        } else {
            error = s.defaultStartError;
            format = s.defaultInputFormat;
        }
        tone = s.micToneHz;
        if (!error) running_ = true;
    }
    bool fallsBack = false;
    std::optional<std::string> lost;
    {
        std::lock_guard guard(world().mutex);
        fallsBack = world().scenario.micFallsBackAfterStart;
        lost = world().scenario.micLostAfterStart;
    }
    {
        std::lock_guard mine(mutex_);
        toneHz_ = tone;
    }
    if (!error) defaultChanged(format);
    done(error);
    if (error) return;
    if (fallsBack) deviceGone();
    if (lost) loseInput(*lost);
}

void SimEngine::defaultChanged(const AudioFormat& format) {
    std::shared_ptr<void> old;
    double tone;
    {
        std::lock_guard mine(mutex_);
        tone = toneHz_;
        old.swap(feeder_);
    }
    old.reset();  // joins its feeding thread
    if (tone <= 0) return;
    auto feeder =
        std::make_shared<Feeder>(format, 4096, tone, [this](const platform::PCMBuffer& b) {
            Tap tap;
            {
                std::lock_guard mine(mutex_);
                tap = tap_;
            }
            if (tap) tap(b);
        });
    std::lock_guard mine(mutex_);
    feeder_ = std::move(feeder);
}

void SimEngine::setInputHandler(InputHandler handler) {
    std::lock_guard mine(mutex_);
    inputHandler_ = std::move(handler);
}

void SimEngine::tell(const InputChange& change) {
    delivery_->async([this, change] {
        InputHandler handler;
        {
            std::lock_guard mine(mutex_);
            if (!running_) return;
            handler = inputHandler_;
        }
        if (handler) handler(change);
    });
    delivery_->drain();
}

void SimEngine::deviceGone() {
    {
        std::lock_guard mine(mutex_);
        selected_.reset();
    }
    tell({InputChange::Kind::fellBackToDefault, ""});
}

void SimEngine::loseInput(const std::string& reason) {
    std::shared_ptr<void> feeder;
    {
        std::lock_guard mine(mutex_);
        feeder.swap(feeder_);
    }
    feeder.reset();  // joins the feeding thread: nothing is delivered after the loss
    tell({InputChange::Kind::stopped, reason});
    std::lock_guard mine(mutex_);
    running_ = false;
}

void SimEngine::stop() {
    std::shared_ptr<void> feeder;
    {
        std::lock_guard mine(mutex_);
        running_ = false;
        stopped_ = true;
        feeder.swap(feeder_);
    }
    feeder.reset();  // joins the feeding thread
    delivery_->drain();
}

void SimEngine::deliver(const platform::PCMBuffer& buffer) {
    delivery_->async([this, &buffer] {
        Tap tap;
        {
            std::lock_guard mine(mutex_);
            if (!running_) return;
            tap = tap_;
        }
        if (tap) tap(buffer);
    });
    delivery_->drain();
}

std::optional<std::uint32_t> SimEngine::selectedDevice() const {
    std::lock_guard mine(mutex_);
    return selected_;
}
bool SimEngine::hasTap() const {
    std::lock_guard mine(mutex_);
    return static_cast<bool>(tap_);
}
bool SimEngine::running() const {
    std::lock_guard mine(mutex_);
    return running_;
}
bool SimEngine::stopped() const {
    std::lock_guard mine(mutex_);
    return stopped_;
}
std::uint32_t SimEngine::tapBufferFrames() const {
    std::lock_guard mine(mutex_);
    return tapFrames_;
}

// --- SimStream ---

SimStream::SimStream(platform::ContentFilter filter, platform::StreamConfiguration configuration,
                     std::shared_ptr<platform::StreamOutput> delegate)
    : filter_(std::move(filter)), configuration_(configuration), delegate_(std::move(delegate)) {}

SimStream::~SimStream() {
    std::shared_ptr<void> feeder;
    {
        std::lock_guard mine(mutex_);
        feeder.swap(feeder_);
    }
}

std::optional<Error> SimStream::addStreamOutput(std::shared_ptr<platform::StreamOutput> output,
                                                platform::StreamOutputType type,
                                                std::shared_ptr<SerialQueue> queue) {
    std::optional<Error> error;
    {
        std::lock_guard guard(world().mutex);
        error = world().scenario.addOutputError;
    }
    if (error) return error;
    std::lock_guard mine(mutex_);
    output_ = std::move(output);
    outputType_ = type;
    queue_ = std::move(queue);
    return std::nullopt;
}

void SimStream::startCapture(platform::Completion<std::optional<Error>> done) {
    std::optional<Error> error;
    std::optional<Error> failure;
    Answer mode;
    double tone;
    {
        std::lock_guard guard(world().mutex);
        const auto& s = world().scenario;
        if (s.streamStartError) error = s.streamStartError(filter_);
        mode = s.streamStart;
        tone = s.systemToneHz;
        failure = s.streamFailsAfterStart;
    }
    {
        std::lock_guard mine(mutex_);
        state_ = State::starting;
    }
    auto self = shared_from_this();
    answer(mode, "streamStart", [self, error, failure, tone, done = std::move(done)] {
        {
            std::lock_guard mine(self->mutex_);
            if (self->state_ == State::starting)
                self->state_ = error ? State::failed : State::running;
        }
        if (!error && tone > 0) self->startFeeding(tone);
        done(error);
        if (!error && failure) self->failWith(*failure);
    });
}

void SimStream::startFeeding(double tone) {
    const AudioFormat format{platform::SampleType::float32,
                             static_cast<double>(configuration_.sampleRate),
                             static_cast<std::uint32_t>(configuration_.channelCount), false};
    std::weak_ptr<SimStream> weak = shared_from_this();
    auto feeder =
        std::make_shared<Feeder>(format, 1024, tone, [weak](const platform::PCMBuffer& b) {
            if (auto self = weak.lock())
                self->deliver(SimSampleBuffer(b), platform::StreamOutputType::audio);
        });
    std::lock_guard mine(mutex_);
    feeder_ = std::move(feeder);
}

void SimStream::stopCapture(platform::Completion<std::optional<Error>> done) {
    std::optional<Error> error;
    Answer mode;
    {
        std::lock_guard guard(world().mutex);
        error = world().scenario.streamStopError;
        mode = world().scenario.streamStop;
    }
    std::shared_ptr<void> feeder;
    {
        std::lock_guard mine(mutex_);
        state_ = State::stopping;
        feeder.swap(feeder_);
    }
    feeder.reset();
    auto self = shared_from_this();
    answer(mode, "streamStop", [self, error, done = std::move(done)] {
        std::shared_ptr<SerialQueue> queue;
        {
            std::lock_guard mine(self->mutex_);
            self->state_ = State::stopped;
            queue = self->queue_;
        }
        if (queue && !queue->isCurrent()) queue->drain();
        done(error);
    });
}

void SimStream::deliver(const platform::SampleBuffer& buffer, platform::StreamOutputType type) {
    std::shared_ptr<platform::StreamOutput> output;
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard mine(mutex_);
        if (state_ != State::running || !queue_ || type != outputType_) return;
        output = output_;
        queue = queue_;
    }
    queue->async([output, &buffer, type] { output->didOutputSampleBuffer(buffer, type); });
    queue->drain();
}

void SimStream::failWith(const Error& error) {
    {
        std::lock_guard mine(mutex_);
        state_ = State::failed;
    }
    auto delegate = delegate_;
    std::thread([delegate, error] {
        if (delegate) delegate->didStopWithError(error);
    }).join();
}

SimStream::State SimStream::state() const {
    std::lock_guard mine(mutex_);
    return state_;
}

bool SimStream::hasOutput() const {
    std::lock_guard mine(mutex_);
    return output_ != nullptr;
}

// --- SimSampleBuffer ---

SimSampleBuffer::SimSampleBuffer(const platform::PCMBuffer& pcm)
    : samples(pcm.frameLength()),
      format(pcm.format()),
      pcm_(std::make_shared<platform::PCMBuffer>(pcm.format(), pcm.frameLength())) {
    pcm_->setFrameLength(pcm.frameLength());
    for (std::size_t p = 0; p < pcm.planeCount(); ++p) {
        std::memcpy(pcm_->plane(p), pcm.plane(p), pcm_->planeCapacityBytes());
    }
}

bool SimSampleBuffer::copyPCMData(platform::PCMBuffer& into) const {
    if (copyFails || !pcm_ || !(into.format() == pcm_->format())) return false;
    const std::size_t bytes = std::min(into.planeCapacityBytes(), pcm_->planeCapacityBytes());
    for (std::size_t p = 0; p < into.planeCount(); ++p)
        std::memcpy(into.plane(p), pcm_->plane(p), bytes);
    return true;
}

}  // namespace tavlo::sim
