#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioFormat.hpp"
#include "platform/Error.hpp"

namespace tavlo::platform {

// --- Microphone permission ---

enum class MicAuthorization : int { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

// The process's microphone permission, asked without involving the person.
MicAuthorization micAuthorizationStatus();
// Asks for microphone access (may prompt); completes once with whether access is granted.
void requestMicAccess(Completion<bool> done);

// --- Audio hardware ---

// One audio device as the platform reports it; a field it could not read is absent.
struct HardwareDevice {
    std::uint32_t id = 0;             // valid while the device is present, not persistent
    std::uint32_t inputChannels = 0;  // total input channels; 0 for output-only devices
    std::optional<std::string> uid;
    std::optional<std::string> name;
};

struct HardwareSnapshot {
    std::vector<HardwareDevice> devices;        // in the platform's order
    std::optional<std::uint32_t> defaultInput;  // absent when unknown
};

// Lists the audio devices afresh; a platform that cannot be asked gives an empty snapshot.
void listAudioDevices(Completion<HardwareSnapshot> done);

// --- Audio engine ---

// Captures one input device and hands its buffers to a tap. Destroying an engine stops it.
class AudioEngine {
  public:
    using Tap = std::function<void(const PCMBuffer&)>;

    virtual ~AudioEngine() = default;

    // Routes the engine's input to the device; false when it cannot be selected.
    virtual bool selectInputDevice(std::uint32_t deviceID) = 0;
    // The input's format, read after any selection; a sample rate of 0 or no channels means no
    // usable input.
    virtual void inputFormat(Completion<AudioFormat> done) = 0;
    // Buffers of about bufferFrames frames in format reach tap on a delivery thread of the
    // engine's own, never on the caller's thread.
    virtual void installTap(std::uint32_t bufferFrames, const AudioFormat& format, Tap tap) = 0;
    virtual void removeTap() = 0;
    // Audio the engine had to drop (a tap that fell behind by more than its backlog) is delivered
    // as silence of the same length and told to handler, on the delivery thread, once per loss.
    using LossHandler = std::function<void(double seconds)>;
    virtual void setLossHandler(LossHandler /*handler*/) {}
    // What became of a started engine's input, told to handler on the delivery thread, once per
    // change: the selected device went away and the default input is recorded in its place, or
    // no input is left and delivery has ended for good (reason: the platform's error text).
    struct InputChange {
        enum class Kind { fellBackToDefault, stopped };
        Kind kind = Kind::stopped;
        std::string reason;
    };
    using InputHandler = std::function<void(const InputChange& change)>;
    virtual void setInputHandler(InputHandler /*handler*/) {}
    virtual void prepare() = 0;
    // Starts delivery; completes with the failure, or with nothing on success.
    virtual void start(Completion<std::optional<Error>> done) = 0;
    // Stops delivery; no tap call runs after this returns.
    virtual void stop() = 0;
};

std::unique_ptr<AudioEngine> makeAudioEngine();

}  // namespace tavlo::platform
