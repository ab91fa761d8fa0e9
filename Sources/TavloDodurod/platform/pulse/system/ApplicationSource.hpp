#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ScreenCapture.hpp"
#include "platform/pulse/connection/RecordStream.hpp"
#include "platform/pulse/system/CaptureSource.hpp"
#include "platform/pulse/system/JitterMixer.hpp"

namespace tavlo::platform::pulse {

// One application's audio: every playback stream of its clients, those playing at the start and
// those that come later, each recorded on its own through the monitor of the sink it plays to,
// mixed into one stream that runs at the sample rate by the clock, silent while the
// application plays nothing. A stream that moves to another sink is followed there.
class ApplicationSource : public CaptureSource,
                          public std::enable_shared_from_this<ApplicationSource>,
                          private RecordStream::Listener {
  public:
    ApplicationSource(CaptureSource::Listener& listener, RunningApplication application,
                      const pa_sample_spec& spec);
    ~ApplicationSource() override;

    void start(pa_context* context) override;
    void collect() override;
    void produce(std::vector<float>& out, std::size_t maxFrames) override;
    double takeLostSeconds() override;
    void stop() override;

  private:
    using Clock = std::chrono::steady_clock;
    struct Tap {
        std::unique_ptr<RecordStream> stream;
        std::uint32_t sink;
    };

    static void onContextState(pa_context* context, void* self);
    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                        void* self);
    static void onTick(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                       void* self);

    bool alive() const { return context_ && !stopped_; }
    void connected();
    void inspect(std::uint32_t sinkInput);
    void consider(std::uint32_t sinkInput, std::uint32_t client, std::uint32_t sink,
                  const RunningApplication& streamOwner);
    void decide(std::uint32_t sinkInput, std::uint32_t sink, const RunningApplication& owner);
    void tap(std::uint32_t sinkInput, std::uint32_t sink, const std::string& monitor);
    void untap(std::uint32_t sinkInput);
    bool belongs(const RunningApplication& owner) const;
    void recordReady(RecordStream& stream) override;
    void recordFailed(RecordStream& stream, const Error& error) override;
    void fail(const Error& error);
    void release();

    CaptureSource::Listener& listener_;
    const RunningApplication application_;
    const pa_sample_spec spec_;

    // Loop lock.
    pa_mainloop_api* api_ = nullptr;
    pa_context* context_ = nullptr;  // our own: the subscription must not disturb other users
    pa_time_event* tick_ = nullptr;
    std::map<std::uint32_t, Tap> taps_;         // by sink input
    std::map<std::uint32_t, int> tapFailures_;  // by sink input, since it last became ready
    bool started_ = false;
    bool stopped_ = false;
    Clock::time_point origin_;  // set before the start completes, read-only after

    // Delivery queue.
    std::vector<std::pair<std::uint32_t, std::vector<float>>> taken_;
    std::vector<std::uint32_t> live_;
    JitterMixer mixer_;
    std::uint64_t produced_ = 0;
    double lostSeconds_ = 0;  // loop lock
};

}  // namespace tavlo::platform::pulse
