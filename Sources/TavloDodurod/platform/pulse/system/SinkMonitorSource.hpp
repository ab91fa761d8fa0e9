#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/pulse/connection/DefaultFollower.hpp"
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
    std::optional<double> nextHeard() const override;
    void stop() override;

  private:
    void connect(pa_context* context, const std::string& monitor);
    void moveTo(const DefaultFollower::Device& sink);
    void failed(const Error& error);
    double framesToSeconds(std::size_t samples) const;
    void recordReady(RecordStream& stream) override;
    void recordReadable(RecordStream& stream, std::size_t bytes) override;
    void recordFailed(RecordStream& stream, const Error& error) override;

    CaptureSource::Listener& listener_;
    const std::uint32_t sinkIndex_;
    const std::string sinkName_;
    const pa_sample_spec spec_;
    // Loop lock.
    std::string monitor_;  // the monitor recorded, named while its recording opens
    pa_context* context_ = nullptr;
    std::shared_ptr<DefaultFollower> follower_;  // from the start on
    RecordStream record_{*this};
    bool started_ = false;
    bool stopped_ = false;
    // Delivery queue: what collect took and produce has not handed out yet.
    std::vector<float> taken_;
    std::size_t takenOffset_ = 0;
    std::optional<double> takenHeard_;  // when taken_'s first frame was heard
};

}  // namespace tavlo::platform::pulse
