#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tavlo::platform::pulse {

// The process's one connection to the audio server: a threaded main loop and a context, made
// on first use and made again after the server went away. Never blocks waiting for the server.
class PulseConnection {
  public:
    // Called on the main-loop thread, or on the caller's thread with the loop lock held, with a
    // ready context, or with null when no server can be reached.
    using Use = std::function<void(pa_context*)>;

    static PulseConnection& instance();

    // Runs use once the context is ready (or has failed). Never call with the loop lock held.
    void withContext(Use use);

    // The loop lock, for callers that touch libpulse objects from their own threads: the loop
    // that was locked (none before the first use made one), to be unlocked.
    pa_threaded_mainloop* lock();
    static void unlock(pa_threaded_mainloop* locked);
    // True on the main-loop thread, where the lock is already held.
    bool inLoopThread() const;
    pa_threaded_mainloop* mainloop() const { return mainloop_.load(std::memory_order_acquire); }
    // A new context on the loop, not yet connected, that tells the server which process it is.
    // Loop lock held; null when libpulse cannot make one.
    pa_context* newContext(const char* name);

    // What the server announces about its sinks, sources, sink inputs and itself (its defaults),
    // as libpulse's subscription reports it: facility and kind in type, the object's index.
    using ServerEvent = std::function<void(pa_subscription_event_type_t type, std::uint32_t index)>;
    // Hears every server event of the connection from now on, across reconnects, on the loop
    // thread, until unsubscribed. Loop lock held, for both; an id is never reused.
    std::uint64_t subscribe(ServerEvent listener);
    void unsubscribe(std::uint64_t id);

    // Disconnects and stops the loop thread; later uses answer null. The loop itself is kept, so
    // a stream or delivery thread still alive may take its lock and let go of its own objects.
    void shutdown();

  private:
    PulseConnection() = default;
    static void onStateChange(pa_context* context, void* self);
    static void onConnectDeadline(pa_mainloop_api* api, pa_time_event* event,
                                  const struct timeval* when, void* self);
    void endConnecting();
    void runWaiting(pa_context* context);
    static void onServerEvent(pa_context* context, pa_subscription_event_type_t type,
                              std::uint32_t index, void* self);

    // Made once, by the first use; a delivery thread may already take the lock then.
    std::atomic<pa_threaded_mainloop*> mainloop_{nullptr};
    pa_context* context_ = nullptr;
    bool connecting_ = false;
    pa_time_event* connectDeadline_ = nullptr;  // armed while connecting
    bool shutDown_ = false;
    std::vector<Use> waiting_;
    std::map<std::uint64_t, std::shared_ptr<ServerEvent>> listeners_;
    std::uint64_t nextListener_ = 1;
    std::mutex startMutex_;
};

// RAII holder of the loop lock, for code outside the loop thread.
class LoopLock {
  public:
    explicit LoopLock(PulseConnection& connection) : locked_(connection.lock()) {}
    ~LoopLock() { PulseConnection::unlock(locked_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pa_threaded_mainloop* const locked_;
};

// Clears the context's callbacks, disconnects it and lets go of it; null is ignored. Loop lock
// held.
void releaseContext(pa_context* context);

}  // namespace tavlo::platform::pulse
