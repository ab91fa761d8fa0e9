#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/AudioEngine.hpp"
#include "platform/pulse/connection/Introspection.hpp"
#include "platform/pulse/connection/PulseConnection.hpp"
#include "platform/pulse/microphone/SourceQuery.hpp"

// The input devices: the server's sources that are no monitor of an output, and its default
// source as the default input.
namespace tavlo::platform {
namespace {

// One listing in flight: the server's default source and the source list, asked side by side.
struct Listing {
    explicit Listing(Completion<HardwareSnapshot> done) : done(std::move(done)) {}

    Completion<HardwareSnapshot> done;
    std::optional<std::string> defaultSource;
    HardwareSnapshot snapshot;
    std::vector<std::string> names;  // parallel to snapshot.devices
    bool sourcesFailed = false;
    int outstanding = 2;

    void add(const pa_source_info& info) {
        // A monitor carries an output's audio; it is never offered as a microphone.
        if (info.monitor_of_sink != PA_INVALID_INDEX) return;
        HardwareDevice device;
        device.id = info.index;
        device.inputChannels = info.sample_spec.channels;
        if (info.name) device.uid = info.name;
        if (info.description) device.name = info.description;
        snapshot.devices.push_back(std::move(device));
        names.push_back(info.name ? info.name : "");
    }

    void finishOne() {
        if (--outstanding > 0) return;
        if (sourcesFailed) {
            done({});
            return;
        }
        std::map<std::uint32_t, std::string> byIndex;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (defaultSource == names[i]) snapshot.defaultInput = snapshot.devices[i].id;
            byIndex[snapshot.devices[i].id] = names[i];
        }
        pulse::rememberSourceNames(std::move(byIndex));
        done(std::move(snapshot));
    }
};

}  // namespace

void listAudioDevices(Completion<HardwareSnapshot> done) {
    pulse::PulseConnection::instance().withContext(
        [done = std::move(done)](pa_context* context) mutable {
            if (!context) {
                done({});
                return;
            }
            auto listing = std::make_shared<Listing>(std::move(done));
            pulse::serverInfo(
                context,
                [listing](const pa_server_info& info) {
                    if (info.default_source_name) listing->defaultSource = info.default_source_name;
                },
                [listing](std::optional<Error>) { listing->finishOne(); });
            pulse::sources(
                context, [listing](const pa_source_info& info) { listing->add(info); },
                [listing](std::optional<Error> error) {
                    listing->sourcesFailed = error.has_value();
                    listing->finishOne();
                });
        });
}

}  // namespace tavlo::platform
