#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.hpp"

namespace tavlo::platform::pulse {

// Keeps a recording on the server's default device of one kind (a sink, through its monitor, or
// a source): when the default changes, or the recorded device goes away and the server names
// another default, the owner is asked to record that one instead; only with none left, or with
// the server gone, is it told the recording has ended. Our streams are never moved by the
// server (PA_STREAM_DONT_MOVE): every move is the owner's, through RecordStream::switchTo.
//
// Threads: every member runs with the loop lock held, and so does every call to the owner, on
// the loop thread. Made with make_shared; stop() before the owner goes.
class DefaultFollower : public std::enable_shared_from_this<DefaultFollower> {
  public:
    // The default device: its name, the name to record from (a sink's monitor, or the source
    // itself), and its own format.
    struct Device {
        std::string name;
        std::string recordFrom;
        pa_sample_spec spec{};
        pa_channel_map channelMap{};
    };
    using Found = std::function<void(std::optional<Device> device)>;

    struct Owner {
        // Looks up the server's default device; answers once, absent when there is none usable.
        std::function<void(pa_context* context, Found found)> findDefault;
        // The kind of device followed (PA_SUBSCRIPTION_EVENT_SINK or _SOURCE): its events, and
        // the server's, may change the default.
        pa_subscription_event_type_t facility;
        // Record device from now on.
        std::function<void(const Device& device)> moveTo;
        // Nothing is left to record; once, and nothing follows.
        std::function<void(const Error& error)> ended;
    };

    explicit DefaultFollower(Owner owner);
    ~DefaultFollower();
    DefaultFollower(const DefaultFollower&) = delete;
    DefaultFollower& operator=(const DefaultFollower&) = delete;

    // The recording of device (by name) runs on context. following: whether a new default is
    // followed now, or only once the recorded device broke.
    void start(pa_context* context, std::string device, bool following);
    // The recording failed: the default takes over, or, after a grace for the server to name a
    // new one, the recording has ended. From now on the default is followed.
    void broken(const Error& error);
    void stop();

  private:
    void look(bool last);
    static void onGraceOver(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                            void* self);

    const Owner owner_;
    pa_context* context_ = nullptr;  // our own reference, also once the connection is remade
    std::string current_;
    bool following_ = false;
    bool stopped_ = false;
    std::optional<Error> broken_;
    std::uint64_t subscription_ = 0;
    pa_time_event* grace_ = nullptr;
};

}  // namespace tavlo::platform::pulse
