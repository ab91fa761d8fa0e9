/*
 * Stands in for the audio and screen-capture platform, answering from a scripted scenario so that
 * tests need no real devices. One process-wide World holds the scenario, the counters, the
 * completions held back and the recordings made. The platform functions copy what they need from
 * it under its mutex, then hand their completion to answer(), which runs it at once or queues it
 * for releaseNext(). A started recording may get a Feeder, whose own thread makes timed sine
 * blocks; they reach the listener through the recording's serial delivery queue. User callbacks
 * can call back into the sim, so completions are run after the World lock is released.
 */
#include "platform/sim/Sim.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/soxr/SoxrConverter.hpp"

namespace tavlo::sim {
namespace {

// The closure already carries the result along with the completion, so releasing it later needs
// nothing more from the scenario.
struct HeldCompletion {
    std::string name;
    std::function<void()> release;
};

// The mutex is not recursive: code holding it must not call count(), counters(), captures() or a
// completion that might.
struct World {
    std::mutex mutex;
    Scenario scenario;
    Counters counters;
    std::deque<HeldCompletion> held;
    std::vector<std::shared_ptr<SimCapture>> captures;
};

World& world() {
    // Allocated once and never deleted, so code that still runs during process exit finds a live
    // mutex and scenario.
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

// Takes the World mutex itself, so callers must not hold it; this is why callers count first and
// lock afterwards.
template <typename Field>
void count(Field Counters::*field) {
    std::lock_guard guard(world().mutex);
    ++(world().counters.*field);
}

}  // namespace

// The reference outlives reset(), which assigns a fresh Scenario into the same object.
Scenario& scenario() {
    return world().scenario;
}

// Empties the World under the lock but stops the recordings after it, because stop() may run a
// start completion that calls back into the sim. Held completions are destroyed without being run;
// a recording whose start was still held hears "Stopped" through stop() instead.
void reset() {
    std::vector<std::shared_ptr<SimCapture>> captures;
    std::deque<HeldCompletion> held;
    {
        std::lock_guard guard(world().mutex);
        world().scenario = Scenario{};
        world().counters = Counters{};
        held.swap(world().held);
        captures.swap(world().captures);
    }
    for (const auto& capture : captures) capture->stop();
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

// Takes the entry out of the queue before running it, and runs it unlocked, so the completion may
// queue another or call releaseNext() itself. With devices, content, devices held, releasing
// "content" leaves the two devices entries in their order.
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

std::vector<std::shared_ptr<SimCapture>> captures() {
    std::lock_guard guard(world().mutex);
    return world().captures;
}

std::vector<std::shared_ptr<SimCapture>> captures(platform::CaptureRequest::Kind kind) {
    std::vector<std::shared_ptr<SimCapture>> found;
    // captures() returns a copy of the list, so moving pointers out of it leaves the World's own
    // list whole.
    for (auto& capture : captures()) {
        if (capture->request().kind == kind) found.push_back(std::move(capture));
    }
    return found;
}

// For the integer formats the amplitude must stay within 1, since nothing clamps: 1 maps to 32767
// or 2147483647, the largest values that fit.
platform::PCMBuffer makeSine(const AudioFormat& format, std::uint32_t frames, double hz,
                             double amplitude, std::uint64_t startFrame) {
    platform::PCMBuffer buffer(format, frames);
    buffer.setFrameLength(frames);
    const std::uint32_t channels = format.channelCount;
    for (std::uint32_t i = 0; i < frames; ++i) {
        // The phase comes from the absolute frame number, so consecutive blocks join without a
        // jump: a 960-frame block from startFrame 0 is continued by one from startFrame 960.
        const double t = static_cast<double>(startFrame + i) / format.sampleRate;
        const double v = amplitude * std::sin(2 * std::numbers::pi * hz * t);
        for (std::uint32_t c = 0; c < channels; ++c) {
            const std::size_t plane = format.interleaved ? 0 : c;
            // Frame 3 of channel 1 in stereo is index 3 * 2 + 1 = 7 of plane 0 when interleaved,
            // and index 3 of plane 1 when planar. Widening i first keeps the product from wrapping
            // in 32 bits.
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
    // The grant is copied at request time, so changing the scenario while the request is held does
    // not change its answer.
    sim::answer(mode, "micRequest", [done = std::move(done), grants] { done(grants); });
}

void listAudioDevices(Completion<HardwareSnapshot> done) {
    HardwareSnapshot snapshot;
    sim::Answer mode;
    {
        std::lock_guard guard(world().mutex);
        snapshot = world().scenario.hardware;
        mode = world().scenario.devicesAnswer;
    }
    // Called outside the block above because answer() locks the same mutex to hold a completion,
    // and an immediate done may call into the sim.
    sim::answer(mode, "devices", [done = std::move(done), snapshot] { done(snapshot); });
}

std::unique_ptr<AudioCapture> makeAudioCapture(const CaptureRequest& request,
                                               std::shared_ptr<CaptureListener> listener) {
    // The sim keeps a reference so tests can inspect recordings the core has let go.
    struct Handle : AudioCapture {
        explicit Handle(std::shared_ptr<sim::SimCapture> c) : capture(std::move(c)) {}
        // Dropping the handle has to stop the recording explicitly: the World's reference keeps
        // the SimCapture alive, so its own destructor would not run yet.
        ~Handle() override { capture->stop(); }
        void start(Completion<std::optional<Error>> d) override { capture->start(std::move(d)); }
        void stop() override { capture->stop(); }
        std::shared_ptr<sim::SimCapture> capture;
    };
    auto capture = std::make_shared<sim::SimCapture>(request, std::move(listener));
    {
        std::lock_guard guard(world().mutex);
        world().captures.push_back(capture);
        ++world().counters.capturesMade;
    }
    return std::make_unique<Handle>(capture);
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

// Both flags are ignored; the scripted content is returned whatever the caller asks to have
// filtered.
void getShareableContent(bool, bool, Completion<ShareableContentResult> done) {
    sim::count(&sim::Counters::contentRequests);
    ShareableContentResult result;
    sim::Answer mode;
    {
        std::lock_guard guard(world().mutex);
        // The request has been counted by now, but done is never called; unwinding releases the
        // guard.
        if (world().scenario.contentThrows) throw std::runtime_error("simulated content fault");
        result = world().scenario.content;
        mode = world().scenario.contentAnswer;
    }
    sim::answer(mode, "content", [done = std::move(done), result] { done(result); });
}

namespace {

// Throws before touching the output or the error, so the caller has only the exception to go by.
class ThrowingConverter : public FormatConverter {
  public:
    OutputStatus convert(const PCMBuffer&, PCMBuffer&, std::optional<Error>&) override {
        throw std::runtime_error("simulated conversion fault");
    }
};

// Reports failure the ordinary way, with an emptied output; the error it passes on may itself be
// absent.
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

// The scenario is read when the converter is built, so later changes do not affect one already
// made. Refusal wins over throwing, throwing over failing, and only with none of them set is a
// real soxr converter made. Refused builds are counted too.
std::unique_ptr<FormatConverter> makeFormatConverter(const AudioFormat& from,
                                                     const AudioFormat& to) {
    sim::count(&sim::Counters::converterBuilds);
    // The outer optional says whether conversions fail, the inner one whether they give an error.
    // An outer value holding an empty inner one still selects the FailingConverter.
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

// --- SimCapture ---

namespace {

// Seconds on the steady clock, the scale of the capture stamps; Feeder turns such values back into
// time points of the same clock to sleep on.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Delivers a source's blocks in real time on a thread of its own until destroyed: each block
// stamped with when it was heard on the device's clock. A reader that falls behind by more
// than the backlog loses what arrives meanwhile, as a server drops it, and hears of it once.
class Feeder {
  public:
    using Deliver = std::function<void(const platform::PCMBuffer&)>;
    using Lose = std::function<void(double)>;

    Feeder(SimSource source, AudioFormat format, Deliver deliver, Lose lose)
        : thread_([this, source, format, deliver = std::move(deliver), lose = std::move(lose)] {
              run(source, format, deliver, lose);
          }) {}
    // The flag is set under the mutex so that the feeding thread cannot check it, miss the
    // notification and then sleep until its next due time. The join requires a caller on another
    // thread.
    ~Feeder() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

  private:
    void run(const SimSource& source, const AudioFormat& format, const Deliver& deliver,
             const Lose& lose) {
        // At 48000 Hz a skew of 0.005 gives 48240 frames per real second.
        const double rate = format.sampleRate * (1 + source.skew);  // frames per real second
        // At least one frame, as a block of zero would never move frame forward.
        const std::uint32_t block = std::max<std::uint32_t>(source.blockFrames, 1);
        const std::uint32_t lump = block * std::max<std::uint32_t>(source.lumpBlocks, 1);
        const auto backlog = static_cast<std::uint64_t>(source.backlogSeconds * rate);
        // A fixed seed gives the same sequence of stamp errors on each run. The jitter must not be
        // negative, as the range below needs its lower bound first.
        std::mt19937 random(7);
        std::uniform_real_distribution<double> error(-source.jitter, source.jitter);
        const double start = now();
        std::uint64_t frame = 0;  // the next frame to hand over
        while (!stopping_.load()) {
            // Handed over once the whole lump was heard, and the latency later.
            const double due = start + static_cast<double>(frame + lump) / rate + source.latency;
            {
                std::unique_lock lock(mutex_);
                const auto at = std::chrono::steady_clock::time_point(
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(due)));
                if (wake_.wait_until(lock, at, [this] { return stopping_.load(); })) return;
            }
            // Clamped at zero because converting a negative double to an unsigned integer is
            // undefined.
            const auto heard =
                static_cast<std::uint64_t>(std::max(0.0, (now() - source.latency - start) * rate));
            // Behind by more than the backlog (the reader stalled): what it holds comes first,
            // then the loss, then what is heard now.
            const bool overrun = heard > frame + backlog + lump;
            const std::uint64_t end = overrun ? frame + backlog : frame + lump;
            // Checking the flag between blocks spares the destructor from waiting for a whole
            // backlog.
            for (; frame < end && !stopping_.load(); frame += block) {
                auto pcm = makeSine(format, block, source.toneHz, 0.5, frame);
                pcm.setCaptureTime(start + static_cast<double>(frame) / rate + error(random));
                deliver(pcm);
            }
            if (overrun && !stopping_.load()) {
                // Rounded down to whole blocks; the remainder is delivered in later rounds. The
                // subtraction cannot wrap: an overrun means heard exceeds the backlog's end by
                // more than a lump, while the loop overshoots that end by less than a block.
                const std::uint64_t missed = (heard - frame) / block * block;
                lose(static_cast<double>(missed) / rate);
                frame += missed;
            }
        }
    }

    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    // Declared last because the thread starts in the constructor and uses the members above, which
    // must exist by then.
    std::thread thread_;
};

}  // namespace

SimCapture::SimCapture(platform::CaptureRequest request,
                       std::shared_ptr<platform::CaptureListener> listener)
    : request_(std::move(request)),
      listener_(std::move(listener)),
      delivery_(std::make_shared<SerialQueue>("sim.delivery")) {}

SimCapture::~SimCapture() {
    // By now the feeder's weak pointers have expired, so its remaining blocks go nowhere while
    // stop() joins it.
    stop();
}

// Fixes the outcome from the scenario when called, even if the answer is held and released later.
// The World lock and the recording's own are taken one after the other, never nested.
void SimCapture::start(platform::Completion<std::optional<Error>> done) {
    std::optional<Error> error;
    Answer mode;
    AudioFormat format;
    SimSource source;
    bool fallsBack = false;
    std::optional<std::string> lostInput;
    std::optional<Error> ends;
    {
        std::lock_guard guard(world().mutex);
        const auto& s = world().scenario;
        if (request_.kind == platform::CaptureRequest::Kind::input) {
            mode = s.micStart;
            source = s.mic;
            format = s.defaultInputFormat;
            error = s.defaultStartError;
            // A chosen device ignores the default input's start error but keeps its format unless
            // deviceFormats has one for the id. The uid is first looked up in the hardware list;
            // an unknown one fails the start.
            if (request_.deviceUID) {
                std::optional<std::uint32_t> id;
                for (const auto& device : s.hardware.devices) {
                    if (device.uid == request_.deviceUID) id = device.id;
                }
                error.reset();
                if (!id) {
                    error = Error{"sim", 2, "No such entity"};
                } else {
                    if (auto it = s.deviceStartErrors.find(*id); it != s.deviceStartErrors.end())
                        error = it->second;
                    if (auto it = s.deviceFormats.find(*id); it != s.deviceFormats.end())
                        format = it->second;
                }
            }
            fallsBack = s.micFallsBackAfterStart;
            lostInput = s.micLostAfterStart;
        } else {
            mode = s.streamStart;
            source = s.system;
            format = s.outputFormat;
            // Runs under the World mutex, so the scripted function must not call sim functions
            // that lock it, such as counters().
            if (s.streamStartError) error = s.streamStartError(request_);
            ends = s.streamFailsAfterStart;
        }
    }
    {
        std::lock_guard mine(mutex_);
        // A recording starts only once. A second start, or one after stop(), is refused at once
        // even when answers are held, and the first completion stays in place.
        if (state_ != State::created) {
            done(Error{"sim", 3, "Bad state"});
            return;
        }
        state_ = State::starting;
        format_ = format;
        startDone_ = std::move(done);
    }
    // Keeps the recording alive for as long as its start is held.
    auto self = shared_from_this();
    answer(mode, request_.kind == platform::CaptureRequest::Kind::input ? "micStart" : "streamStart",
           [self, error, source, fallsBack, lostInput, ends] {
               platform::Completion<std::optional<Error>> done;
               {
                   std::lock_guard mine(self->mutex_);
                   if (self->state_ != State::starting) return;  // stopped meanwhile
                   self->state_ = error ? State::failed : State::running;
                   done = std::move(self->startDone_);
                   // Cleared explicitly because stop() tests startDone_, and a moved-from object
                   // need not be empty.
                   self->startDone_ = nullptr;
               }
               // The state is already running here, as blocks delivered in any other state are
               // dropped. If done stops the recording, the events scripted below find it no longer
               // running and are dropped too.
               if (!error) self->feed(source);
               done(error);
               if (error) return;
               if (fallsBack) self->move(platform::CaptureListener::Move::fellBack);
               if (lostInput) self->end(Error{"sim", 4, *lostInput});
               if (ends) self->end(*ends);
           });
}

void SimCapture::feed(const SimSource& source) {
    if (source.toneHz <= 0) return;
    // A strong pointer would form a cycle, the recording owning the feeder and the feeder's
    // callbacks the recording.
    std::weak_ptr<SimCapture> weak = shared_from_this();
    auto feeder = std::make_shared<Feeder>(
        source, format(),
        [weak](const platform::PCMBuffer& block) {
            if (auto self = weak.lock()) self->deliver(block, block.captureTime());
        },
        [weak](double seconds) {
            if (auto self = weak.lock()) self->lose(seconds);
        });
    // Locked only now because format() above takes the same mutex.
    std::lock_guard mine(mutex_);
    feeder_ = std::move(feeder);
}

// Changes the state first, so that blocks still in flight are dropped, and leaves failed and ended
// as they are. Taking startDone_ under the lock ensures that either this call or the held answer
// completes the start, not both. A repeated stop() finds nothing left to do.
void SimCapture::stop() {
    std::shared_ptr<void> feeder;
    platform::Completion<std::optional<Error>> startDone;
    {
        std::lock_guard mine(mutex_);
        if (state_ == State::starting || state_ == State::running) state_ = State::stopped;
        if (state_ == State::created) state_ = State::stopped;
        feeder.swap(feeder_);
        startDone = std::move(startDone_);
        startDone_ = nullptr;
    }
    // Done without mutex_, which the feeding thread needs for its running() checks before it can
    // finish. The shared_ptr<void> still remembers how to destroy a Feeder.
    feeder.reset();  // joins the feeding thread
    // Skipped on the delivery thread, where the wait would be for the very task making this call.
    if (!delivery_->isCurrent()) delivery_->drain();
    if (startDone) startDone(Error{"sim", 5, "Stopped"});
}

// Checks the state before queueing and again on the queue, since a stop may come between.
// Capturing task by reference relies on the drain() below, which keeps it alive until it has run.
// Callers must not hold mutex_.
void SimCapture::onDelivery(std::function<void(platform::CaptureListener&)> task) {
    if (!running()) return;
    delivery_->async([this, &task] {
        if (running()) task(*listener_);
    });
    delivery_->drain();
}

void SimCapture::deliver(const platform::PCMBuffer& block, std::optional<double> heard) {
    // Offered first, as the real backend does while the host keeps up.
    const auto tell = [](platform::CaptureListener& listener, const platform::PCMBuffer& block) {
        if (!listener.offered(block)) listener.captured(block);
    };
    onDelivery([&block, heard, &tell](platform::CaptureListener& listener) {
        // A block that carries its own stamp passes through uncopied unless heard overrides it.
        // Fed blocks arrive with heard set and so take the copying path; the input is const and
        // cannot be stamped in place.
        if (block.captureTime() && !heard) {
            tell(listener, block);
            return;
        }
        platform::PCMBuffer timed(block.format(), block.frameLength());
        timed.setFrameLength(block.frameLength());
        // The copy was made with room for just the frames in use, so its own plane size bounds the
        // memcpy even when the source buffer is larger.
        for (std::size_t p = 0; p < block.planeCount(); ++p)
            std::memcpy(timed.plane(p), block.plane(p), timed.planeCapacityBytes());
        timed.setCaptureTime(heard ? *heard : now());
        tell(listener, timed);
    });
}

void SimCapture::lose(double seconds) {
    onDelivery([seconds](platform::CaptureListener& listener) { listener.lost(seconds); });
}

void SimCapture::move(platform::CaptureListener::Move how) {
    onDelivery([how](platform::CaptureListener& listener) { listener.moved(how); });
}

void SimCapture::end(const Error& error) {
    std::shared_ptr<void> feeder;
    {
        std::lock_guard mine(mutex_);
        feeder.swap(feeder_);
    }
    feeder.reset();  // nothing is delivered after the end
    // The listener is told while the state is still running, because onDelivery() would drop the
    // message otherwise. The state becomes ended only afterwards, and a stop() that came in
    // between keeps its stopped.
    onDelivery([error](platform::CaptureListener& listener) { listener.stopped(error); });
    std::lock_guard mine(mutex_);
    if (state_ == State::running) state_ = State::ended;
}

AudioFormat SimCapture::format() const {
    std::lock_guard mine(mutex_);
    return format_;
}

// running() comes through here, so it too must not be called with mutex_ held.
SimCapture::State SimCapture::state() const {
    std::lock_guard mine(mutex_);
    return state_;
}

}  // namespace tavlo::sim
