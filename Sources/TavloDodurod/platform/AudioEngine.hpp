#pragma once

#include <cstdint>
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

}  // namespace tavlo::platform
