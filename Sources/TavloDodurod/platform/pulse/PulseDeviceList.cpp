/*
 * Builds a snapshot of the input devices from two PulseAudio requests that run side by side. Their
 * result callbacks fill one shared Listing, and the end of each request counts it down; the second
 * to end matches the default source's name to a device and hands the snapshot over. The requests
 * may end in either order.
 */
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/AudioEngine.hpp"
#include "platform/pulse/PulseConnection.hpp"
#include "platform/pulse/PulseOperation.hpp"

namespace tavlo::platform {
namespace {

// One listing in flight: the server's default source and the source list, asked side by side.
struct Listing {
    explicit Listing(Completion<HardwareSnapshot> done) : done(std::move(done)) {}

    Completion<HardwareSnapshot> done;
    std::optional<std::string> defaultSource;
    HardwareSnapshot snapshot;
    std::vector<std::string> names;  // parallel to snapshot.devices
    bool sourcesComplete = false;
    // Starts at the full count, so a request that fails at once, while the other is not yet
    // issued, cannot complete the listing early.
    int outstanding = 2;

    void finishOne() {
        if (--outstanding > 0) return;
        // A source list that broke off is dropped whole, even if some devices arrived. A failed
        // server query costs only the default input.
        if (!sourcesComplete) {
            done({});
            return;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            // An absent defaultSource equals no name. When the default is a monitor, which
            // onSourceInfo leaves out, nothing matches either and defaultInput stays absent.
            if (defaultSource == names[i]) snapshot.defaultInput = snapshot.devices[i].id;
        }
        done(std::move(snapshot));
    }
};

void onServerInfo(pa_context*, const pa_server_info* info, void* raw) {
    auto& listing = *static_cast<Listing*>(raw);
    if (info && info->default_source_name) listing.defaultSource = info->default_source_name;
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* raw) {
    auto& listing = *static_cast<Listing*>(raw);
    // A positive eol ends the list, a negative one reports failure; neither carries a source.
    if (eol != 0) {
        listing.sourcesComplete = eol > 0;
        return;
    }
    // A monitor carries an output's audio; it is never offered as a microphone.
    if (!info || info->monitor_of_sink != PA_INVALID_INDEX) return;
    HardwareDevice device;
    device.id = info->index;
    device.inputChannels = info->sample_spec.channels;
    if (info->name) device.uid = info->name;
    if (info->description) device.name = info->description;
    listing.snapshot.devices.push_back(std::move(device));
    // Pushed even when the name is missing, to keep the indexes of names and devices in step.
    listing.names.push_back(info->name ? info->name : "");
}

}  // namespace

void listAudioDevices(Completion<HardwareSnapshot> done) {
    pulse::PulseConnection::instance().withContext([done = std::move(done)](
                                                       pa_context* context) mutable {
        if (!context) {
            done({});
            return;
        }
        auto listing = std::make_shared<Listing>(std::move(done));
        // The callbacks get a bare pointer; the shared pointer captured in each completion keeps
        // the Listing alive until both requests have ended.
        pulse::whenFinished(pa_context_get_server_info(context, &onServerInfo, listing.get()),
                            [listing](bool) { listing->finishOne(); });
        pulse::whenFinished(pa_context_get_source_info_list(context, &onSourceInfo, listing.get()),
                            [listing](bool) { listing->finishOne(); });
    });
}

}  // namespace tavlo::platform
