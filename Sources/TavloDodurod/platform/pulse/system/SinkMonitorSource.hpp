#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/connection/RecordStream.hpp"
#include "platform/pulse/system/CaptureSource.hpp"

namespace tavlo::platform::pulse {

// Everything the server's default sink plays, recorded from its monitor, starting with the sink
// given. When the default changes, or the recorded sink goes away and another is made default,
// the recording moves to the new default's monitor, keeping its pace; only when no sink is left,
// or the server is gone, does the source fail.
class SinkMonitorSource : public CaptureSource,
                          public std::enable_shared_from_this<SinkMonitorSource>,
                          private RecordStream::Listener {
  public:
    SinkMonitorSource(CaptureSource::Listener& listener, std::uint32_t sinkIndex,
                      std::string sinkName, const pa_sample_spec& spec);
    ~SinkMonitorSource() override;

    void start(pa_context* context) override;
    void collect() override;
    void produce(std::vector<float>& out, std::size_t maxFrames) override;
    double takeLostSeconds() override { return record_.takeLostSeconds(); }
    void stop() override;

  private:
    void connect(pa_context* context, const std::string& monitor);
    // Asks for the server's default sink and moves to its monitor when it is another sink, or
    // when the recorded one failed. last: the final word after a failure; no sink means failed.
    void follow(bool last);
    void failed(const Error& error);
    static void onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                        void* self);
    void recordReady(RecordStream& stream) override;
    void recordReadable(RecordStream& stream, std::size_t bytes) override;
    void recordFailed(RecordStream& stream, const Error& error) override;

    CaptureSource::Listener& listener_;
    const std::uint32_t sinkIndex_;
    const pa_sample_spec spec_;
    // Loop lock.
    std::string sinkName_;  // the sink recorded
    std::string monitor_;   // its monitor, named while the recording opens
    pa_context* context_ = nullptr;
    std::uint64_t subscription_ = 0;
    std::optional<Error> broken_;     // the recording failed; a sink to follow is sought
    pa_time_event* retry_ = nullptr;  // the last look for one
    RecordStream record_{*this};
    bool started_ = false;
    bool stopped_ = false;
    // Delivery queue: what collect took and produce has not handed out yet.
    std::vector<float> taken_;
    std::size_t takenOffset_ = 0;
};

}  // namespace tavlo::platform::pulse
