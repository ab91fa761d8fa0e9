#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioEngine.hpp"

namespace tavlo {

struct AudioInputDevice {
    std::uint32_t id = 0;
    std::string uid;
    std::string name;
    bool isDefault = false;
};

// The audio input devices, asked afresh on every call; nothing is cached.
namespace DeviceList {

// Devices with at least one input channel and a readable UID, in the platform's order.
std::vector<AudioInputDevice> inputDevices(const platform::HardwareSnapshot& snapshot);
asio::awaitable<std::vector<AudioInputDevice>> inputDevices();

// Emits one "devices" event.
asio::awaitable<void> emitDevices();

// The id of the first input device whose UID equals uid exactly, or absent.
asio::awaitable<std::optional<std::uint32_t>> resolve(std::string uid);

// As resolve, telling a server that did not answer apart from a device that is not there.
struct Resolution {
    std::optional<std::uint32_t> id;
    bool answered = true;
};
asio::awaitable<Resolution> lookUp(std::string uid);

}  // namespace DeviceList
}  // namespace tavlo
