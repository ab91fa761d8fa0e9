#include "DeviceList.hpp"

#include "Executor.hpp"
#include "FrameWriter.hpp"

namespace tavlo::DeviceList {

std::vector<AudioInputDevice> inputDevices(const platform::HardwareSnapshot& snapshot) {
    std::vector<AudioInputDevice> devices;
    for (const auto& device : snapshot.devices) {
        if (device.inputChannels == 0 || !device.uid) continue;
        devices.push_back({device.id, *device.uid, device.name.value_or(*device.uid),
                           snapshot.defaultInput == device.id});
    }
    return devices;
}

asio::awaitable<std::vector<AudioInputDevice>> inputDevices() {
    const auto snapshot = co_await awaitCompletion<platform::HardwareSnapshot>(
        [](platform::Completion<platform::HardwareSnapshot> done) {
            platform::listAudioDevices(std::move(done));
        },
        kServerDeadline);  // a server that does not answer has no devices to offer
    co_return inputDevices(snapshot);
}

asio::awaitable<void> emitDevices() {
    std::vector<JsonFlatObject> entries;
    for (const auto& device : co_await inputDevices()) {
        entries.push_back(
            {{"uid", device.uid}, {"name", device.name}, {"isDefault", device.isDefault}});
    }
    Status::emitObject({{"event", "devices"}, {"devices", std::move(entries)}});
}

asio::awaitable<std::optional<std::uint32_t>> resolve(std::string uid) {
    for (const auto& device : co_await inputDevices()) {
        if (device.uid == uid) co_return device.id;
    }
    co_return std::nullopt;
}

}  // namespace tavlo::DeviceList
