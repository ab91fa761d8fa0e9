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

namespace {

// Absent when the server did not answer in time.
asio::awaitable<std::optional<platform::HardwareSnapshot>> snapshot() {
    return awaitCompletion<std::optional<platform::HardwareSnapshot>>(
        [](platform::Completion<std::optional<platform::HardwareSnapshot>> done) {
            platform::listAudioDevices(
                [done = std::move(done)](platform::HardwareSnapshot snapshot) {
                    done(std::move(snapshot));
                });
        },
        AnswerBy::serverDeadline());
}

}  // namespace

asio::awaitable<std::vector<AudioInputDevice>> inputDevices() {
    // A server that does not answer has no devices to offer.
    const auto answer = co_await snapshot();
    co_return answer ? inputDevices(*answer) : std::vector<AudioInputDevice>{};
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
    co_return (co_await lookUp(std::move(uid))).id;
}

asio::awaitable<Resolution> lookUp(std::string uid) {
    const auto answer = co_await snapshot();
    if (!answer) co_return Resolution{std::nullopt, false};
    for (const auto& device : inputDevices(*answer)) {
        if (device.uid == uid) co_return Resolution{device.id, true};
    }
    co_return Resolution{};
}

}  // namespace tavlo::DeviceList
