#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/AudioFormat.hpp"
#include "platform/Error.hpp"
#include "platform/ScreenCapture.hpp"

namespace tavlo::platform {

// What to record: an input device, everything the default output plays, or one application's
// audio wherever it plays.
struct CaptureRequest {
    enum class Kind { input, output, application };
    Kind kind = Kind::input;
    // input: the device by its UID; absent records the default input and follows it.
    std::optional<std::string> deviceUID;
    // application: whose streams are recorded, mixed into one.
    std::optional<RunningApplication> application;

    static CaptureRequest input(std::optional<std::string> uid) {
        return {Kind::input, std::move(uid), std::nullopt};
    }
    static CaptureRequest output() { return {Kind::output, std::nullopt, std::nullopt}; }
    static CaptureRequest of(RunningApplication application) {
        return {Kind::application, std::nullopt, std::move(application)};
    }
};

// The failures a recording gives besides the platform's own: no device of the kind asked for.
inline constexpr const char* kCaptureErrorDomain = "TavloCaptureErrorDomain";
inline constexpr std::int64_t kNoDevice = 1;

inline bool isNoDevice(const Error& error) {
    return error.domain == kCaptureErrorDomain && error.code == kNoDevice;
}

// What a recording tells. Every call comes on the recording's own delivery thread (offered()
// on a platform thread), one at a time and in order, never on a thread that calls start() or
// stop(). A call may block (the
// host reads slowly): the source's audio then waits in the platform's backlog.
class CaptureListener {
  public:
    virtual ~CaptureListener() = default;

    // A block of audio as recorded, in the source's own format (interleaved); its capture time
    // is the moment its first frame was heard, in seconds of the monotonic clock.
    virtual void captured(const PCMBuffer& block) = 0;
    // The same block, offered first on the platform's own thread, which serves other recordings
    // too and must not wait: a listener takes it (true) only if it can without waiting on
    // anything but a short lock, and never calls the platform from here. A block it refuses
    // comes again through captured() on the delivery thread; so does every block by default.
    // Saves the hand-over to the delivery thread while the host keeps up.
    virtual bool offered(const PCMBuffer& /*block*/) { return false; }
    // Audio the source could not keep (the reader fell behind by more than the backlog, a gap in
    // the device's stream, a move while the reader stalled): seconds of it, right before the
    // next block. Told once per loss; its time is in no block.
    virtual void lost(double seconds) = 0;
    // The recording moved to another device: from the next block on, a new device's clock.
    // fellBack: the chosen input went away, and the default input is recorded in its place.
    enum class Move { followed, fellBack };
    virtual void moved(Move how) = 0;
    // The recording ended by itself (the server is gone, no device is left to follow); once,
    // and nothing follows.
    virtual void stopped(const Error& error) = 0;
};

// One recording, from start to stop. Destroying it stops it.
class AudioCapture {
  public:
    virtual ~AudioCapture() = default;

    // Starts recording; done runs once, on a platform thread: with nothing once audio flows to
    // the listener, else with the failure (a failed recording holds nothing and tells nothing).
    virtual void start(Completion<std::optional<Error>> done) = 0;
    // Stops recording: no listener call runs after this returns, and a start still under way
    // completes with a failure. Waits for the listener call in progress, never for the server.
    virtual void stop() = 0;
};

// A recording of request, telling listener; null when the platform cannot record that kind.
std::unique_ptr<AudioCapture> makeAudioCapture(const CaptureRequest& request,
                                               std::shared_ptr<CaptureListener> listener);

}  // namespace tavlo::platform
