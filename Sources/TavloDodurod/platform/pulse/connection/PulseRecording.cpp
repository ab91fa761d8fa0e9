#include "platform/pulse/connection/PulseRecording.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/pulse/connection/Introspection.hpp"
#include "platform/pulse/connection/PulseConnection.hpp"
#include "platform/pulse/microphone/SourceQuery.hpp"

namespace tavlo::platform::pulse {

namespace {
// A device is read in fragments of 20 ms: short enough for the channel's latency, long enough
// that the wake-ups cost little here and in the server. PipeWire hands a graph quantum's worth
// over at a time (about 21 ms), in whole fragments only, so there a fragment of 20 ms waits for
// the next quantum now and then: its fragments are 10 ms, and the delivery thread is woken once
// two are readable, one wake-up a quantum. On PulseAudio that would double the server's packets.
constexpr pa_usec_t kDeviceFragment = 20 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kQuantumFragment = 10 * PA_USEC_PER_MSEC;
constexpr std::size_t kQuantumWakeFragments = 2;
// An application's streams are mixed once every one has delivered, so each wakes it.
constexpr pa_usec_t kTapFragment = 10 * PA_USEC_PER_MSEC;
// A block holds what one wake-up finds, up to this many fragments.
constexpr std::uint32_t kBlockFragments = 4;
// How far behind the clock the mix may wait for a late stream before its part is taken without
// it.
constexpr double kMixHold = 0.06;
// Less than this left unread at a move is no backlog a slow host held up.
constexpr double kLostAtMove = 0.1;
// While the application plays nothing, its silence is handed over at this pace.
constexpr auto kSilencePace = std::chrono::milliseconds(100);
// The mix keeps this much of its line, for streams that deliver far apart.
constexpr double kMixSpan = 2;
// What its ring holds until a stream delivers further ahead: the hold and a few blocks.
constexpr double kMixRing = 0.25;
// A tap that keeps failing before it is ready is not made again until the stream changes.
constexpr int kTapAttempts = 3;

AudioFormat formatOf(const pa_sample_spec& spec) {
    return AudioFormat{SampleType::float32, static_cast<double>(spec.rate), spec.channels, true};
}

// The server resamples to the rate the channels go out at, as it does for any recorder: done here,
// the conversion cost more than the server's, and the filter's blocks held what was heard 10 to
// 20 ms longer. The channels stay the device's, to be averaged here: PipeWire's own mono adds
// a stereo pair at 3 dB less each, which clips a loud signal that both channels carry.
pa_sample_spec recordSpec(const pa_sample_spec& device) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 16000, device.channels};
    if (!pa_sample_spec_valid(&spec)) spec.channels = 2;
    return spec;
}

pa_channel_map channelMapFor(const pa_sample_spec& spec, const pa_channel_map& device) {
    pa_channel_map map = device;
    if (map.channels != spec.channels || !pa_channel_map_valid(&map)) {
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    }
    return map;
}

const char* threadName(CaptureRequest::Kind kind) {
    switch (kind) {
        case CaptureRequest::Kind::input:
            return "record-input";
        case CaptureRequest::Kind::output:
            return "record-output";
        case CaptureRequest::Kind::application:
            return "record-app";
    }
    return "record";
}

std::uint32_t bytesOf(pa_usec_t duration, const pa_sample_spec& spec) {
    return static_cast<std::uint32_t>(pa_usec_to_bytes(duration, &spec));
}
}  // namespace

PulseRecording::PulseRecording(CaptureRequest request, std::shared_ptr<CaptureListener> listener)
    : request_(std::move(request)),
      listener_(std::move(listener)),
      chosen_(request_.deviceUID),
      deviceFragment_(kDeviceFragment) {}

PulseRecording::~PulseRecording() {
    stop();
}

void PulseRecording::start(Completion<std::optional<Error>> done) {
    auto& connection = PulseConnection::instance();
    {
        // Before the loop exists, the lock is no lock; withContext makes it.
        LoopLock lock(connection);
        if (starting_ || released_) {
            if (done) done(pulseError(PA_ERR_BADSTATE));
            return;
        }
        starting_ = true;
        pendingDone_ = std::move(done);
    }
    delivery_ = std::thread([this] { deliver(); });
    std::weak_ptr<PulseRecording> weak = weak_from_this();
    connection.withContext([weak](pa_context* context) {
        auto self = weak.lock();
        if (!self || self->released_) return;
        if (!context) {
            self->finishStart(pulseError(PA_ERR_CONNECTIONREFUSED));
            return;
        }
        self->connected(context);
    });
}

void PulseRecording::connected(pa_context* context) {
    context_ = pa_context_ref(context);
    std::weak_ptr<PulseRecording> weak = weak_from_this();
    auto quanta = std::make_shared<bool>(false);
    serverInfo(
        context,
        [quanta](const pa_server_info& info) {
            *quanta = info.server_name && std::strstr(info.server_name, "PipeWire");
        },
        [weak, quanta](std::optional<Error>) {
            auto self = weak.lock();
            if (!self || self->released_) return;
            if (*quanta) {
                self->deviceFragment_ = kQuantumFragment;
                self->wakeFragments_ = kQuantumWakeFragments;
            }
            self->begin();
        });
}

void PulseRecording::begin() {
    pa_context* context = context_;
    std::weak_ptr<PulseRecording> weak = weak_from_this();
    if (request_.kind == CaptureRequest::Kind::input) {
        querySource(context, chosen_, [weak](std::optional<SourceFacts> source, Error failure) {
            auto self = weak.lock();
            if (!self || self->released_) return;
            if (!source) {
                // Without a chosen device, no default input is no device at all.
                if (!self->chosen_) {
                    failure = Error{kCaptureErrorDomain, kNoDevice, "no input device"};
                }
                self->finishStart(std::move(failure));
                return;
            }
            self->startDevice({source->name, source->name, source->spec, source->channelMap});
        });
        return;
    }
    findDefault(context, [weak](std::optional<DefaultFollower::Device> device) {
        auto self = weak.lock();
        if (!self || self->released_) return;
        if (self->request_.kind == CaptureRequest::Kind::output) {
            if (!device) {
                self->finishStart(Error{kCaptureErrorDomain, kNoDevice, "no output device"});
                return;
            }
            self->startDevice(*device);
            return;
        }
        // The mix has the default output's channels; each stream is converted to them.
        self->mixSpec_ = recordSpec(device ? device->spec : pa_sample_spec{});
        self->startApplication();
    });
}

void PulseRecording::findDefault(pa_context* context, DefaultFollower::Found found) const {
    if (request_.kind == CaptureRequest::Kind::input) {
        querySource(context, std::nullopt,
                    [found](std::optional<SourceFacts> source, const Error&) {
                        if (!source) return found(std::nullopt);
                        found(DefaultFollower::Device{source->name, source->name, source->spec,
                                                      source->channelMap});
                    });
        return;
    }
    auto sink = std::make_shared<DefaultFollower::Device>();
    sinkByName(
        context, "@DEFAULT_SINK@",
        [sink](const pa_sink_info& info) {
            if (info.name) sink->name = info.name;
            if (info.monitor_source_name) sink->recordFrom = info.monitor_source_name;
            sink->spec = info.sample_spec;
            sink->channelMap = info.channel_map;
        },
        [sink, found](std::optional<Error>) {
            const bool usable = !sink->name.empty() && !sink->recordFrom.empty();
            found(usable ? std::optional(*sink) : std::nullopt);
        });
}

void PulseRecording::startDevice(const DefaultFollower::Device& device) {
    openDevice(device);
    if (!record_) return;
    std::weak_ptr<PulseRecording> weak = weak_from_this();
    follower_ = std::make_shared<DefaultFollower>(DefaultFollower::Owner{
        .findDefault =
            [weak](pa_context* context, DefaultFollower::Found found) {
                if (auto self = weak.lock()) self->findDefault(context, std::move(found));
            },
        .facility = request_.kind == CaptureRequest::Kind::input ? PA_SUBSCRIPTION_EVENT_SOURCE
                                                                 : PA_SUBSCRIPTION_EVENT_SINK,
        .moveTo =
            [weak](const DefaultFollower::Device& next) {
                if (auto self = weak.lock()) self->moveTo(next);
            },
        .ended =
            [weak](const Error& error) {
                if (auto self = weak.lock()) self->ended(error);
            },
    });
    // A chosen source is left only when it goes, which its recording tells.
    follower_->start(context_, device.name, !chosen_);
}

void PulseRecording::openDevice(const DefaultFollower::Device& device) {
    const pa_sample_spec spec = recordSpec(device.spec);
    device_ = device.recordFrom;
    record_ = std::make_unique<RecordStream>(static_cast<RecordStream::Listener&>(*this));
    const bool input = request_.kind == CaptureRequest::Kind::input;
    // This process plays nothing, so a sink's monitor holds no audio of its own to leave out.
    const RecordStream::Settings settings{.name = input ? "Microphone" : "System audio",
                                          .spec = spec,
                                          .channelMap = channelMapFor(spec, device.channelMap),
                                          .device = device_.c_str(),
                                          .fragmentBytes = bytesOf(deviceFragment_, spec),
                                          .monitorStream = std::nullopt};
    if (auto error = record_->open(context_, settings)) {
        record_.reset();
        if (started_) {
            ended(*error);
        } else {
            finishStart(std::move(*error));
        }
    }
}

void PulseRecording::moveTo(const DefaultFollower::Device& device) {
    if (ended_ || released_) return;
    // The old device's audio nobody read is lost; it is told before the move. A reader that
    // keeps up leaves a fragment or two, which the moment of the move covers as it is.
    const double unread = record_ ? record_->unreadSeconds() : 0;
    if (unread > kLostAtMove) push({Event::Kind::lost, unread, {}, {}});
    // Only a chosen source that went is left for the default.
    const bool fellBack = chosen_.has_value();
    record_.reset();
    push({Event::Kind::moved, 0,
          fellBack ? CaptureListener::Move::fellBack : CaptureListener::Move::followed, {}});
    chosen_.reset();
    openDevice(device);
}

void PulseRecording::startApplication() {
    // Subscribe first, then list: a stream that appears in between is seen at least once.
    std::weak_ptr<PulseRecording> weak = weak_from_this();
    subscription_ = PulseConnection::instance().subscribe(
        [weak](pa_subscription_event_type_t type, std::uint32_t index) {
            auto self = weak.lock();
            if (!self || self->released_ || self->ended_) return;
            if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT)
                return;
            if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
                self->taps_.erase(index);
                self->tapFailures_.erase(index);
            } else {
                // New, or changed: it may have moved to another sink, or changed hands.
                self->inspect(index);
            }
        });
    struct Found {
        std::uint32_t sinkInput, client, sink;
        RunningApplication owner;
    };
    auto found = std::make_shared<std::vector<Found>>();
    sinkInputs(
        context_,
        [found](const pa_sink_input_info& info) {
            found->push_back(
                Found{info.index, info.client, info.sink, applicationOf(info.proplist)});
        },
        [weak, found](std::optional<Error> error) {
            auto self = weak.lock();
            if (!self || self->released_) return;
            if (error) {
                self->finishStart(std::move(*error));
                return;
            }
            for (const Found& f : *found) self->consider(f.sinkInput, f.client, f.sink, f.owner);
            // The line starts where the mix first waits for its streams.
            const double now = monotonicSeconds();
            self->mix_.emplace(self->mixSpec_.channels, self->mixSpec_.rate, now - kMixHold,
                               static_cast<std::size_t>(kMixSpan * self->mixSpec_.rate),
                               static_cast<std::size_t>(kMixRing * self->mixSpec_.rate));
            self->finishStart(std::nullopt);
        });
}

void PulseRecording::finishStart(std::optional<Error> error) {
    auto done = std::exchange(pendingDone_, nullptr);
    if (!done) return;
    if (error) {
        // A failed recording holds nothing and tells nothing.
        release();
    } else {
        started_ = true;
        wake();
    }
    done(std::move(error));
}

void PulseRecording::ended(const Error& error) {
    if (ended_ || released_) return;
    ended_ = true;
    if (follower_) follower_->stop();
    record_.reset();
    taps_.clear();
    push({Event::Kind::stopped, 0, CaptureListener::Move::followed, error});
}

void PulseRecording::push(Event event) {
    events_.push_back(std::move(event));
    wake();
}

void PulseRecording::wake() {
    {
        std::lock_guard guard(wakeMutex_);
        if (readable_) return;
        readable_ = true;
    }
    wake_.notify_one();
}

void PulseRecording::recordReady(RecordStream& stream) {
    if (stream.monitorStream()) {
        tapFailures_.erase(*stream.monitorStream());
        return;
    }
    if (!started_) finishStart(std::nullopt);
}

void PulseRecording::recordReadable(RecordStream& stream, std::size_t bytes) {
    // The server may hand a fragment over in smaller pieces, and PipeWire a quantum's fragments
    // one after the other: they are taken once enough is there. A stream's first read places it
    // in the mix for good (within a few milliseconds), so it must not be dated by the first piece
    // alone.
    const std::size_t fragments = wakeFragments_;
    if (&stream != record_.get()) {
        if (bytes >= fragments * stream.fragmentBytes()) offerMix();
        return;
    }
    // The server hands its audio over in pieces one after the other (PipeWire a quantum's
    // fragments, PulseAudio a fragment and the rest of what the source pushed): what follows a
    // take within the same hand-over goes with it, as a delivery thread woken a moment later
    // would have read it, rather than wait for the next hand-over.
    const double now = monotonicSeconds();
    const bool sameHandOver = now - lastTakeAt_ < RecordStream::kHandOver;
    if (bytes == 0 || (!sameHandOver && bytes < fragments * stream.fragmentBytes())) return;
    lastTakeAt_ = now;
    takeForDelivery();
}

bool PulseRecording::holdDelivery() {
    std::lock_guard guard(wakeMutex_);
    // A busy delivery thread reads for itself once it is done.
    if (!idle_ || loopHolds_ || handedReady_ || readable_ || !started_ || released_ ||
        stopping_) {
        if (!readable_) {
            readable_ = true;
            wake_.notify_one();
        }
        return false;
    }
    loopHolds_ = true;
    return true;
}

void PulseRecording::releaseDelivery(bool readable) {
    bool woken;
    {
        std::lock_guard guard(wakeMutex_);
        loopHolds_ = false;
        if (readable) readable_ = true;
        woken = readable_ || handedReady_ || paced_;
    }
    if (woken) wake_.notify_one();
}

void PulseRecording::takeForDelivery() {
    if (!holdDelivery()) return;  // block_ is ours until released
    for (;;) {
        Taken taken = take();
        // A full block may leave more behind.
        const bool rest = taken.again || (block_ && taken.read.bytes + record_->fragmentBytes() >
                                                        block_->planeCapacityBytes());
        const bool nothing = taken.events.empty() && taken.read.bytes == 0 && !taken.again;
        if (nothing || offer(taken)) {
            if (rest && !nothing) continue;
            releaseDelivery(false);
            return;
        }
        // The delivery thread tells it, and reads the rest itself.
        {
            std::lock_guard guard(wakeMutex_);
            handed_ = std::move(taken);
            handedReady_ = true;
        }
        releaseDelivery(rest);
        return;
    }
}

bool PulseRecording::offer(Taken& taken) {
    // Events and losses may lead the listener to wait, or to stop the recording.
    const auto& read = taken.read;
    if (!taken.events.empty() || taken.again || read.bytes == 0 || read.lostSeconds > 0 ||
        scrapLoss_ > 0 || stopped_) {
        return false;
    }
    block_->setCaptureTime(read.heardAt);
    return listener_->offered(*block_);
}

void PulseRecording::recordFailed(RecordStream& stream, const Error& error) {
    if (released_ || ended_) return;
    if (const auto sinkInput = stream.monitorStream()) {
        const auto found = taps_.find(*sinkInput);
        if (found == taps_.end() || found->second.stream.get() != &stream) return;
        // What it held unread the mix counts as lost by the time line, with the others' loss.
        taps_.erase(found);
        if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
            ended(error);
            return;
        }
        // The application's stream ended or moved; if it moved, tap it where it went.
        if (++tapFailures_[*sinkInput] <= kTapAttempts) inspect(*sinkInput);
        return;
    }
    if (&stream != record_.get()) return;
    if (!started_) {
        record_.reset();
        finishStart(error);
        return;
    }
    // The default takes over; a chosen source that went is a fall-back, told with the move.
    if (follower_) follower_->broken(error);
}

void PulseRecording::inspect(std::uint32_t sinkInput) {
    struct Facts {
        std::uint32_t client, sink;
        RunningApplication owner;
    };
    auto found = std::make_shared<std::optional<Facts>>();
    std::weak_ptr<PulseRecording> weak = weak_from_this();
    sinkInputByIndex(
        context_, sinkInput,
        [found](const pa_sink_input_info& info) {
            *found = Facts{info.client, info.sink, applicationOf(info.proplist)};
        },
        [weak, found, sinkInput](std::optional<Error>) {
            auto self = weak.lock();
            if (!self || self->released_ || self->ended_) return;
            if (!*found) {  // gone already
                self->taps_.erase(sinkInput);
                return;
            }
            self->consider(sinkInput, (*found)->client, (*found)->sink, (*found)->owner);
        });
}

void PulseRecording::consider(std::uint32_t sinkInput, std::uint32_t client, std::uint32_t sink,
                              const RunningApplication& streamOwner) {
    if (client == PA_INVALID_INDEX) {
        decide(sinkInput, sink, streamOwner);
        return;
    }
    // The client is the application, as in the listing; the stream's own properties only stand
    // in when the client is gone.
    auto owner = std::make_shared<std::optional<RunningApplication>>();
    std::weak_ptr<PulseRecording> weak = weak_from_this();
    clientByIndex(
        context_, client,
        [owner](const pa_client_info& info) { *owner = applicationOf(info.proplist); },
        [weak, owner, sinkInput, sink, streamOwner](std::optional<Error>) {
            auto self = weak.lock();
            if (!self || self->released_ || self->ended_) return;
            self->decide(sinkInput, sink, owner->value_or(streamOwner));
        });
}

bool PulseRecording::belongs(const RunningApplication& owner) const {
    if (owner.processID == ::getpid()) return false;  // never our own audio
    const RunningApplication& wanted = *request_.application;
    if (wanted.processID > 0 && owner.processID == wanted.processID) return true;
    return !wanted.bundleIdentifier.empty() && owner.bundleIdentifier == wanted.bundleIdentifier;
}

void PulseRecording::decide(std::uint32_t sinkInput, std::uint32_t sink,
                            const RunningApplication& owner) {
    if (!request_.application || !belongs(owner)) {
        taps_.erase(sinkInput);
        return;
    }
    if (auto found = taps_.find(sinkInput); found != taps_.end() && found->second.sink == sink) {
        return;
    }
    // PipeWire lists a new stream before it links it to a sink. The server answers a lookup of
    // no sink with the default one, and a tap of that monitor made then leaves the stream's
    // real tap, a few milliseconds later, fed in lumps of up to a second, or not at all. The
    // change that names its sink taps it.
    if (sink == PA_INVALID_INDEX) return;
    auto monitor = std::make_shared<std::string>();
    std::weak_ptr<PulseRecording> weak = weak_from_this();
    sinkByIndex(
        context_, sink,
        [monitor](const pa_sink_info& info) {
            if (info.monitor_source_name) *monitor = info.monitor_source_name;
        },
        [weak, monitor, sinkInput, sink](std::optional<Error> error) {
            auto self = weak.lock();
            if (!self || self->released_ || self->ended_ || error || monitor->empty()) return;
            self->tap(sinkInput, sink, *monitor);
        });
}

void PulseRecording::tap(std::uint32_t sinkInput, std::uint32_t sink, const std::string& monitor) {
    if (auto found = taps_.find(sinkInput); found != taps_.end()) {
        if (found->second.sink == sink) return;
        taps_.erase(found);
    }
    // Only that playback stream's audio, from the monitor of the sink it plays to. When the
    // application's stream ends or moves, this one fails.
    auto stream = std::make_unique<RecordStream>(static_cast<RecordStream::Listener&>(*this));
    pa_channel_map map;
    pa_channel_map_init_extend(&map, mixSpec_.channels, PA_CHANNEL_MAP_DEFAULT);
    const RecordStream::Settings settings{.name = "Application audio",
                                          .spec = mixSpec_,
                                          .channelMap = map,
                                          .device = monitor.c_str(),
                                          .fragmentBytes = bytesOf(kTapFragment, mixSpec_),
                                          .monitorStream = sinkInput};
    if (stream->open(context_, settings)) return;
    taps_[sinkInput] = Tap{std::move(stream), sink};
}

void PulseRecording::release() {
    released_ = true;
    if (follower_) follower_->stop();
    record_.reset();
    taps_.clear();
    if (subscription_) PulseConnection::instance().unsubscribe(std::exchange(subscription_, 0));
    if (context_) pa_context_unref(std::exchange(context_, nullptr));
}

void PulseRecording::stop() {
    Completion<std::optional<Error>> pending;
    {
        LoopLock lock(PulseConnection::instance());
        release();
        pending = std::exchange(pendingDone_, nullptr);
    }
    if (pending) pending(pulseError(PA_ERR_KILLED));
    stopped_ = true;
    {
        std::lock_guard guard(wakeMutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // A listener that stops its own recording from a call cannot wait for that call.
    if (delivery_.joinable()) {
        if (delivery_.get_id() == std::this_thread::get_id()) {
            delivery_.detach();
        } else {
            delivery_.join();
        }
    }
}

void PulseRecording::deliver() {
    // Linux refuses names over 15 characters; one per kind tells the threads apart.
    pthread_setname_np(pthread_self(), threadName(request_.kind));
    const bool application = request_.kind == CaptureRequest::Kind::application;
    std::unique_lock lock(wakeMutex_);
    for (;;) {
        // While the loop thread works in this one's place, this one waits for it.
        const auto woken = [this] {
            return stopping_ || (!loopHolds_ && (readable_ || handedReady_));
        };
        idle_ = true;
        if (application) {
            if (!wake_.wait_for(lock, kSilencePace, woken) && !stopping_) {
                paced_ = true;
                wake_.wait(lock, [this] { return stopping_ || !loopHolds_; });
                paced_ = false;
            }
        } else {
            wake_.wait(lock, woken);
        }
        idle_ = false;
        if (stopping_) return;
        std::optional<Taken> handed;
        if (std::exchange(handedReady_, false)) handed = std::exchange(handed_, {});
        const bool readable = std::exchange(readable_, false) || application;
        lock.unlock();
        bool more = true;
        if (handed) more = hand(*handed);
        if (more && readable) more = application ? deliverApplication() : deliverDevice();
        lock.lock();
        if (!more) return;
    }
}

bool PulseRecording::tell(const std::vector<Event>& events) {
    for (const Event& event : events) {
        if (stopped_) return false;
        switch (event.kind) {
            case Event::Kind::lost:
                listener_->lost(event.seconds);
                break;
            case Event::Kind::moved:
                listener_->moved(event.how);
                break;
            case Event::Kind::stopped:
                listener_->stopped(event.error);
                return false;
        }
    }
    return true;
}

PulseRecording::Taken PulseRecording::take() {
    Taken taken;
    taken.events = std::exchange(events_, {});
    if (!record_ || !record_->ready()) return taken;
    const pa_sample_spec& spec = record_->spec();
    const AudioFormat format = formatOf(spec);
    const auto frameBytes = static_cast<std::uint32_t>(pa_frame_size(&spec));
    if (!block_ || !(block_->format() == format)) {
        block_.emplace(format, kBlockFragments * record_->fragmentBytes() / frameBytes);
    }
    auto& read = taken.read;
    read = record_->read(block_->plane(0), block_->planeCapacityBytes());
    if (read.needBytes > 0) {
        block_.emplace(format, static_cast<std::uint32_t>(read.needBytes / frameBytes));
        read = record_->read(block_->plane(0), block_->planeCapacityBytes());
    }
    block_->setFrameLength(static_cast<std::uint32_t>(read.bytes / frameBytes));
    // A full backlog can keep a scrap, less than a fragment, between two drops: it is lost with
    // them, and the two are told as the one loss they are.
    if (read.lostSeconds > 0 && read.bytes > 0 && read.bytes < record_->fragmentBytes()) {
        scrapLoss_ += read.lostSeconds +
                      static_cast<double>(block_->frameLength()) / static_cast<double>(spec.rate);
        read.bytes = 0;
        read.lostSeconds = 0;
        taken.again = true;
    }
    return taken;
}

bool PulseRecording::hand(Taken& taken) {
    if (!tell(taken.events)) return false;
    auto& read = taken.read;
    if (read.bytes == 0) return true;
    if (stopped_) return false;
    read.lostSeconds += std::exchange(scrapLoss_, 0.0);
    if (read.lostSeconds > 0) listener_->lost(read.lostSeconds);
    block_->setCaptureTime(read.heardAt);
    if (stopped_) return false;
    listener_->captured(*block_);
    return true;
}

bool PulseRecording::deliverDevice() {
    for (;;) {
        Taken taken;
        {
            LoopLock lock(PulseConnection::instance());
            if (!started_ || released_) return !released_;
            taken = take();
        }
        if (taken.again) {
            if (!tell(taken.events)) return false;
            continue;
        }
        if (taken.read.bytes == 0) return tell(taken.events);
        if (!hand(taken)) return false;
    }
}

bool PulseRecording::emitMix(std::uint64_t until, bool onLoop) {
    auto& mix = *mix_;
    const AudioFormat format = formatOf(mixSpec_);
    const auto most = static_cast<std::size_t>(
        mixSpec_.rate * std::chrono::duration<double>(kSilencePace).count());
    while (mix.next() < until && !stopped_) {
        const auto ready = mix.ready(until, most);
        // The core reads the mix where it lies.
        PCMBuffer block = PCMBuffer::borrowing(format, reinterpret_cast<std::byte*>(ready.samples),
                                               static_cast<std::uint32_t>(ready.frames));
        block.setCaptureTime(mix.heardAt(mix.next()));
        if (onLoop) {
            if (!listener_->offered(block)) return false;
        } else {
            listener_->captured(block);
        }
        mix.advance(ready.frames);
    }
    return true;
}

namespace {
// Adds a stream's audio to the mix straight from the server's buffer.
struct Placer final : RecordStream::Reader {
    TimedMix& mix;
    std::uint32_t stream;
    std::size_t frameBytes;
    std::uint64_t room = 0;  // the line must be taken up to here before the next bytes fit

    Placer(TimedMix& mix, std::uint32_t stream, std::size_t frameBytes)
        : mix(mix), stream(stream), frameBytes(frameBytes) {}

    bool take(const std::byte* audio, std::size_t bytes, double heardAt) override {
        const std::size_t frames = bytes / frameBytes;
        const std::uint64_t end = mix.placing(stream, heardAt, frames) + frames;
        if (end > mix.next() + mix.span()) {
            room = end - mix.span();
            return false;
        }
        mix.place(stream, heardAt, reinterpret_cast<const float*>(audio), frames);
        return true;
    }
    // Its audio runs on from where it was heard, not from where it broke off.
    void afterLoss() override { mix.forget(stream); }
};
}  // namespace

PulseRecording::MixRound PulseRecording::readTaps() {
    auto& mix = *mix_;
    const std::size_t frameBytes = pa_frame_size(&mixSpec_);
    MixRound round;
    round.events = std::exchange(events_, {});
    if (!ended_ && pa_context_get_state(context_) != PA_CONTEXT_READY) {
        ended(contextError(context_));
        round.events.insert(round.events.end(), events_.begin(), events_.end());
        events_.clear();
    }
    const std::size_t capacity = kBlockFragments * bytesOf(kTapFragment, mixSpec_);
    const double now = monotonicSeconds();
    for (auto& [sinkInput, tap] : taps_) {
        Placer placer(mix, sinkInput, frameBytes);
        auto read = tap.stream->read(placer, capacity);
        if (read.needBytes > 0) read = tap.stream->read(placer, read.needBytes);
        if (read.lostSeconds > 0) {
            losses_.push_back({read.heardAt, read.lostSeconds});
        }
        if (read.bytes > 0 || placer.room > 0) round.more = true;
        round.room = std::max(round.room, placer.room);
        round.lossUntold = round.lossUntold || tap.stream->holdsLoss(now);
    }
    return round;
}

bool PulseRecording::tellMix(const MixRound& round, bool onLoop) {
    auto& mix = *mix_;
    // Every stream lost the same stall: the mix tells the longest span once, as the time
    // between what it has taken and where the first stream's audio resumes. A stream's audio
    // after its loss is placed where it was heard.
    // Only the delivery thread has losses to tell (the loop hands them over).
    for (const Loss& loss : losses_) {
        emitMix(mix.positionOf(loss.resumesAt - loss.seconds), false);
        const std::uint64_t resume = mix.positionOf(loss.resumesAt);
        if (resume > mix.next()) {
            if (stopped_) return false;
            listener_->lost(static_cast<double>(resume - mix.next()) / mixSpec_.rate);
            mix.skipTo(resume);
        }
    }
    losses_.clear();
    if (!emitMix(round.room, onLoop)) return false;
    if (!tell(round.events)) return false;
    // While streams still hold audio, only what every one has placed is complete; once all
    // is read, the clock says how far the line may go without a late stream, unless a
    // stream's loss is yet to be told with the audio after it.
    std::uint64_t until = mix.complete();
    if (!round.more && !round.lossUntold) {
        until = std::max(until, mix.positionOf(monotonicSeconds() - kMixHold));
    }
    return emitMix(until, onLoop) && !stopped_;
}

bool PulseRecording::deliverApplication() {
    for (bool more = true; more;) {
        MixRound round;
        {
            LoopLock lock(PulseConnection::instance());
            if (!started_ || released_) return !released_;
            round = readTaps();
        }
        if (!tellMix(round, false)) return false;
        more = round.more;
    }
    return true;
}

void PulseRecording::offerMix() {
    if (!mix_ || !holdDelivery()) return;
    bool handOver = false;
    for (bool more = true; more && !handOver;) {
        MixRound round = readTaps();
        more = round.more;
        if (!round.events.empty() || !losses_.empty() || round.lossUntold) {
            // Told by the delivery thread, in order, before what its next round reads.
            events_.insert(events_.begin(), round.events.begin(), round.events.end());
            handOver = true;
        } else {
            handOver = !tellMix(round, true);
        }
    }
    releaseDelivery(handOver);
}

}  // namespace tavlo::platform::pulse

namespace tavlo::platform {

std::unique_ptr<AudioCapture> makeAudioCapture(const CaptureRequest& request,
                                               std::shared_ptr<CaptureListener> listener) {
    if (!listener) return nullptr;
    if (request.kind == CaptureRequest::Kind::application && !request.application) return nullptr;
    // Shared, so that the server's callbacks can tell a recording that is gone.
    struct Owner final : AudioCapture {
        explicit Owner(std::shared_ptr<pulse::PulseRecording> recording)
            : recording(std::move(recording)) {}
        ~Owner() override { recording->stop(); }
        void start(Completion<std::optional<Error>> done) override {
            recording->start(std::move(done));
        }
        void stop() override { recording->stop(); }
        std::shared_ptr<pulse::PulseRecording> recording;
    };
    return std::make_unique<Owner>(
        std::make_shared<pulse::PulseRecording>(request, std::move(listener)));
}

}  // namespace tavlo::platform
