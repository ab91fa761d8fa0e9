#include "platform/pulse/connection/PulseConnection.hpp"

#include <pulse/rtclock.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace tavlo::platform::pulse {

namespace {
// A server that accepts the connection and then says nothing (a stopped process, a wedged
// socket) would otherwise keep every waiting use waiting for ever. Later than the core's own
// deadline, so that a silent server reads there as late, never as one with nothing to list.
constexpr pa_usec_t kConnectDeadline = 5500 * PA_USEC_PER_MSEC;
}  // namespace

PulseConnection& PulseConnection::instance() {
    static auto* connection = new PulseConnection;  // lives as long as callbacks may arrive
    return *connection;
}

void PulseConnection::withContext(Use use) {
    {
        std::lock_guard guard(startMutex_);
        if (shutDown_) {
            use(nullptr);
            return;
        }
        if (!mainloop_.load(std::memory_order_relaxed)) {
            // libpulse logs to stderr, which is our event stream: send its lines to syslog. It
            // reads this once, at its first log line, so before any libpulse call.
            ::setenv("PULSE_LOG_SYSLOG", "1", 1);
            pa_threaded_mainloop* mainloop = pa_threaded_mainloop_new();
            pa_threaded_mainloop_set_name(mainloop, "pulse-loop");
            if (pa_threaded_mainloop_start(mainloop) < 0) {
                pa_threaded_mainloop_free(mainloop);
                use(nullptr);
                return;
            }
            mainloop_.store(mainloop, std::memory_order_release);
        }
    }
    LoopLock guard(*this);
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) {
        use(context_);
        return;
    }
    waiting_.push_back(std::move(use));
    if (connecting_) return;

    // A context that failed or was terminated is not reusable: make a fresh one.
    releaseContext(std::exchange(context_, nullptr));
    context_ = newContext("TavloDodurod");
    if (!context_) {
        runWaiting(nullptr);
        return;
    }
    pa_context_set_state_callback(context_, &PulseConnection::onStateChange, this);
    connecting_ = true;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        connecting_ = false;
        runWaiting(nullptr);
        return;
    }
    connectDeadline_ = pa_context_rttime_new(context_, pa_rtclock_now() + kConnectDeadline,
                                             &PulseConnection::onConnectDeadline, this);
}

void PulseConnection::endConnecting() {
    connecting_ = false;
    if (connectDeadline_) {
        pa_threaded_mainloop_get_api(mainloop())->time_free(connectDeadline_);
        connectDeadline_ = nullptr;
    }
}

void PulseConnection::onConnectDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                                        void* raw) {
    auto* self = static_cast<PulseConnection*>(raw);
    if (!self->connecting_) return;
    self->endConnecting();
    // The next use starts afresh.
    releaseContext(std::exchange(self->context_, nullptr));
    self->runWaiting(nullptr);
}

void PulseConnection::onStateChange(pa_context* context, void* raw) {
    auto* self = static_cast<PulseConnection*>(raw);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            self->endConnecting();
            // Before anyone uses the context: an event after a use began is never missed.
            pa_context_set_subscribe_callback(context, &PulseConnection::onServerEvent, self);
            if (pa_operation* operation = pa_context_subscribe(
                    context,
                    static_cast<pa_subscription_mask_t>(
                        PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                        PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT),
                    nullptr, nullptr)) {
                pa_operation_unref(operation);
            }
            self->runWaiting(context);
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->endConnecting();
            self->runWaiting(nullptr);
            break;
        default:
            break;
    }
}

void PulseConnection::runWaiting(pa_context* context) {
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& use : waiting) use(context);
}

std::uint64_t PulseConnection::subscribe(ServerEvent listener) {
    const std::uint64_t id = nextListener_++;
    listeners_[id] = std::make_shared<ServerEvent>(std::move(listener));
    return id;
}

void PulseConnection::unsubscribe(std::uint64_t id) {
    listeners_.erase(id);
}

void PulseConnection::onServerEvent(pa_context*, pa_subscription_event_type_t type,
                                    std::uint32_t index, void* raw) {
    auto* self = static_cast<PulseConnection*>(raw);
    // A listener may unsubscribe itself or others while it hears the event.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<ServerEvent>>> listeners(
        self->listeners_.begin(), self->listeners_.end());
    for (const auto& [id, listener] : listeners) {
        if (self->listeners_.count(id)) (*listener)(type, index);
    }
}

pa_threaded_mainloop* PulseConnection::lock() {
    pa_threaded_mainloop* locked = mainloop();
    if (locked) pa_threaded_mainloop_lock(locked);
    return locked;
}

void PulseConnection::unlock(pa_threaded_mainloop* locked) {
    if (locked) pa_threaded_mainloop_unlock(locked);
}

bool PulseConnection::inLoopThread() const {
    pa_threaded_mainloop* loop = mainloop();
    return loop && pa_threaded_mainloop_in_thread(loop);
}

void PulseConnection::shutdown() {
    pa_threaded_mainloop* mainloop;
    {
        std::lock_guard guard(startMutex_);
        shutDown_ = true;
        mainloop = mainloop_.load(std::memory_order_relaxed);
    }
    if (!mainloop) return;
    pa_threaded_mainloop_lock(mainloop);
    endConnecting();
    releaseContext(std::exchange(context_, nullptr));
    runWaiting(nullptr);
    pa_threaded_mainloop_unlock(mainloop);
    // Never freed: a capture that was starting, stopping or switching devices may still hold
    // streams and threads that lock it on their way out.
    pa_threaded_mainloop_stop(mainloop);
}

pa_context* PulseConnection::newContext(const char* name) {
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "TavloDodurod");
    pa_proplist_setf(properties, PA_PROP_APPLICATION_PROCESS_ID, "%d",
                     static_cast<int>(::getpid()));
    pa_context* context =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop()), name, properties);
    pa_proplist_free(properties);
    return context;
}

void releaseContext(pa_context* context) {
    if (!context) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
}

}  // namespace tavlo::platform::pulse
