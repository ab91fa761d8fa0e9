#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioCapture.hpp"
#include "platform/pulse/connection/DefaultFollower.hpp"
#include "platform/pulse/connection/RecordStream.hpp"
#include "platform/pulse/system/TimedMix.hpp"

namespace tavlo::platform::pulse {

// One recording from connect to teardown, on the process's one connection: an input source (a
// chosen one, falling back to the default when it goes, or the default, followed), the default
// sink's monitor (followed), or every playback stream of one application, each through its own
// monitor stream, mixed on the time line of their heard times. Audio is handed to the listener
// in the device's own format, in blocks of a fragment or a few, each dated by when its first
// frame was heard; what is lost is told once, by its length, never written as silence.
//
// Threads: the loop thread runs every libpulse callback with the loop lock held; it records
// what happened (moves, losses at a move, the end) in events_ and wakes the delivery thread
// once a fragment is readable. A device's fragment that arrives while the delivery thread waits
// idle is copied by the loop thread itself, straight from the server's buffer into the block, and
// offered to the listener there (CaptureListener::offered), which costs no wake-up of the
// delivery thread at all while the host keeps up; a block refused, or one that comes with events
// or a loss, is handed over with the events before it: the delivery thread then calls the
// listener without taking the loop lock at all. Only a delivery thread that was busy when audio arrived (a slow
// host, a backlog) takes the loop lock to take what is readable itself, as does an application's
// (whose streams are added into the mix, whose line the listener then reads in place); it calls
// the listener without any lock held. start() and stop() take the loop lock for short calls;
// stop() joins the delivery thread. wakeMutex_ guards the wake flags only; it is taken inside
// the loop lock, never the other way round.
class PulseRecording final : public AudioCapture,
                             public std::enable_shared_from_this<PulseRecording>,
                             private RecordStream::Listener {
  public:
    PulseRecording(CaptureRequest request, std::shared_ptr<CaptureListener> listener);
    ~PulseRecording() override;

    void start(Completion<std::optional<Error>> done) override;
    void stop() override;

  private:
    struct Event {
        enum class Kind { lost, moved, stopped } kind;
        double seconds = 0;
        CaptureListener::Move how = CaptureListener::Move::followed;
        Error error;
    };
    struct Tap {
        std::unique_ptr<RecordStream> stream;
        std::uint32_t sink;
    };
    // What one application stream lost, told by the mix after the round that read it.
    struct Loss {
        double resumesAt;  // when the audio after it was heard
        double seconds;
    };

    // Loop thread.
    void connected(pa_context* context);
    void begin();
    void startDevice(const DefaultFollower::Device& device);
    void openDevice(const DefaultFollower::Device& device);
    void moveTo(const DefaultFollower::Device& device);
    void startApplication();
    void finishStart(std::optional<Error> error);
    void ended(const Error& error);
    void push(Event event);
    void wake();
    void recordReady(RecordStream& stream) override;
    void recordReadable(RecordStream& stream, std::size_t bytes) override;
    void recordFailed(RecordStream& stream, const Error& error) override;
    void release();
    void findDefault(pa_context* context, DefaultFollower::Found found) const;

    // An application's streams, loop thread.
    void inspect(std::uint32_t sinkInput);
    void consider(std::uint32_t sinkInput, std::uint32_t client, std::uint32_t sink,
                  const RunningApplication& streamOwner);
    void decide(std::uint32_t sinkInput, std::uint32_t sink, const RunningApplication& owner);
    void tap(std::uint32_t sinkInput, std::uint32_t sink, const std::string& monitor);
    bool belongs(const RunningApplication& owner) const;

    // What one take of a device's stream found: the events before it, and the read into block_.
    struct Taken {
        std::vector<Event> events;
        RecordStream::Read read;
        bool again = false;  // a scrap was dropped: take again at once
    };
    // Loop lock held, by whichever thread block_ belongs to at the moment.
    Taken take();
    // The loop thread works in an idle delivery thread's place: true when it may, until
    // released; readable: what is left is for the delivery thread.
    bool holdDelivery();
    void releaseDelivery(bool readable);
    // The loop thread takes for an idle delivery thread, and offers the listener what it took.
    void takeForDelivery();
    // True when the listener took the block on the loop thread.
    bool offer(Taken& taken);
    // The loop thread reads an application's streams into the mix and offers what is complete,
    // while nothing else is to tell.
    void offerMix();

    // Delivery thread.
    void deliver();
    bool deliverDevice();
    // Tells what was taken, without any lock held; false once the recording ends.
    bool hand(Taken& taken);
    bool deliverApplication();
    bool tell(const std::vector<Event>& events);

    // One round of the mix: the streams read into it, and what to tell of it.
    struct MixRound {
        std::vector<Event> events;
        std::uint64_t room = 0;  // the line must reach this before a stream's audio fits
        bool more = false;       // a stream may hold more
        bool lossUntold = false;
    };
    // Loop lock held, by the delivery thread or by the loop thread in its place.
    MixRound readTaps();
    // Tells the round's losses, events and the complete part of the mix, without the loop lock,
    // or offered on the loop thread (no losses or events then); false once the recording ends
    // or at the first block the listener refuses.
    bool tellMix(const MixRound& round, bool onLoop);
    bool emitMix(std::uint64_t until, bool onLoop);

    const CaptureRequest request_;
    const std::shared_ptr<CaptureListener> listener_;

    // Loop lock.
    pa_context* context_ = nullptr;  // our own reference
    Completion<std::optional<Error>> pendingDone_;
    bool starting_ = false;
    bool started_ = false;
    bool released_ = false;
    bool ended_ = false;
    std::optional<std::string> chosen_;  // input: the chosen source, until it goes
    std::string device_;                 // what record_ records
    pa_usec_t deviceFragment_;           // the server's unit of hand-over for record_
    std::size_t wakeFragments_ = 1;      // how many make a wake-up
    double lastTakeAt_ = -1;             // when record_'s audio was last taken or asked for
    std::unique_ptr<RecordStream> record_;
    std::shared_ptr<DefaultFollower> follower_;
    std::map<std::uint32_t, Tap> taps_;         // application: by sink input
    std::map<std::uint32_t, int> tapFailures_;  // by sink input, since it last became ready
    std::uint64_t subscription_ = 0;
    pa_sample_spec mixSpec_{};
    std::vector<Event> events_;

    // Delivery thread, or the loop thread while it holds the delivery thread (the mix's line is
    // set before the start completes).
    std::optional<PCMBuffer> block_;
    double scrapLoss_ = 0;  // lost before a scrap between two drops, told with the second
    Taken handed_;          // taken by the loop thread, waiting for the delivery thread
    std::optional<TimedMix> mix_;
    std::vector<Loss> losses_;

    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool readable_ = false;
    bool idle_ = false;          // the delivery thread waits with nothing in hand
    bool loopHolds_ = false;     // the loop thread works in the delivery thread's place
    bool paced_ = false;         // the delivery thread's pace came while the loop held it
    bool handedReady_ = false;  // handed_ holds a take
    bool stopping_ = false;
    std::atomic<bool> stopped_{false};
    std::thread delivery_;
};

}  // namespace tavlo::platform::pulse
