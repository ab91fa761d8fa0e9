/*
 * Decides when a recording should move to another default device and when it must end. Server
 * events and reports of a broken recording both lead to look(), which asks the owner for the
 * current default and compares it with the device in use. A break also starts a grace timer, whose
 * expiry makes one last look. The outcome reaches the owner as moveTo or ended, and stop()
 * silences all of it.
 */
#include "platform/pulse/connection/DefaultFollower.hpp"

#include <pulse/rtclock.h>

#include <utility>

#include "platform/pulse/connection/PulseConnection.hpp"

namespace tavlo::platform::pulse {

namespace {
// After the recorded device went away, how long the server may take to name another default.
constexpr pa_usec_t kGrace = 250 * PA_USEC_PER_MSEC;
}  // namespace

DefaultFollower::DefaultFollower(Owner owner) : owner_(std::move(owner)) {}

DefaultFollower::~DefaultFollower() {
    stop();
}

void DefaultFollower::start(pa_context* context, std::string device, bool following) {
    context_ = pa_context_ref(context);
    current_ = std::move(device);
    following_ = following;
    // Events and answers may arrive after the follower is gone, so the callbacks hold it weakly.
    // This needs the object to be owned by a shared_ptr.
    std::weak_ptr<DefaultFollower> weak = weak_from_this();
    subscription_ = PulseConnection::instance().subscribe(
        [weak](pa_subscription_event_type_t type, std::uint32_t) {
            auto self = weak.lock();
            const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            if (self && !self->stopped_ && self->following_ &&
                (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == self->owner_.facility))
                self->look(false);
        });
}

void DefaultFollower::broken(const Error& error) {
    if (stopped_) return;
    // With the server gone there is nothing left to follow.
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        // Stopped before the owner is told, so no later event or answer can report again.
        stop();
        owner_.ended(error);
        return;
    }
    broken_ = error;
    // Even a recording of a chosen device follows the default from here on.
    following_ = true;
    look(false);
    // A second break during the grace period keeps the first deadline.
    if (!grace_) {
        grace_ = pa_context_rttime_new(context_, pa_rtclock_now() + kGrace,
                                       &DefaultFollower::onGraceOver, this);
    }
}

void DefaultFollower::onGraceOver(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                                  void* raw) {
    auto* self = static_cast<DefaultFollower*>(raw);
    api->time_free(event);
    // The event is already freed; clearing the pointer keeps stop() from freeing it again.
    self->grace_ = nullptr;
    // An earlier look may have moved the recording, which clears broken_ and leaves nothing to do.
    if (self->broken_ && !self->stopped_) self->look(true);
}

// Say "a" breaks and the server still names "a": the first look returns and waits. If "b" is named
// within 250 ms, the event's look moves there. Otherwise the last look accepts even "a" again, and
// ends the recording only when there is no default at all.
void DefaultFollower::look(bool last) {
    std::weak_ptr<DefaultFollower> weak = weak_from_this();
    owner_.findDefault(context_, [weak, last](std::optional<Device> device) {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        // A broken recording waits for the server to name another default, up to the last
        // look: until then it may still name the device that went.
        if (!device || (self->broken_ && device->name == self->current_ && !last)) {
            if (self->broken_ && last) {
                const Error error = *self->broken_;
                self->stop();
                self->owner_.ended(error);
            }
            return;
        }
        // Many events leave the default unchanged; a healthy recording then stays where it is.
        if (device->name == self->current_ && !self->broken_) return;
        self->current_ = device->name;
        self->broken_.reset();
        self->owner_.moveTo(*device);
    });
}

// Runs its body once, so the destructor may call it again after an explicit stop. The timer holds
// a bare pointer to this object and must be freed here; the context reference goes last.
void DefaultFollower::stop() {
    if (stopped_) return;
    stopped_ = true;
    auto& connection = PulseConnection::instance();
    if (subscription_) connection.unsubscribe(std::exchange(subscription_, 0));
    if (grace_) {
        pa_threaded_mainloop_get_api(connection.mainloop())
            ->time_free(std::exchange(grace_, nullptr));
    }
    if (context_) pa_context_unref(std::exchange(context_, nullptr));
}

}  // namespace tavlo::platform::pulse
