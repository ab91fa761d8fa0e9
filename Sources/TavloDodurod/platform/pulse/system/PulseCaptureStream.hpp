#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/ScreenCapture.hpp"
#include "platform/pulse/system/CaptureSource.hpp"

namespace tavlo::platform::pulse {

// A capture stream on libpulse: the display-wide filter records the sink's monitor, the
// application filter mixes that application's playback streams.
//
// Threads: the start completion runs on the libpulse loop thread (with the loop lock held);
// buffers, the delegate's didStopWithError and the stop completion run on the output's queue
// (on the loop thread when no output is registered). After the stop completion, or once the last
// reference is gone, no callback runs.
class PulseCaptureStream : public CaptureStream,
                           public std::enable_shared_from_this<PulseCaptureStream>,
                           private CaptureSource::Listener {
  public:
    PulseCaptureStream(ContentFilter filter, StreamConfiguration configuration,
                       std::shared_ptr<StreamOutput> delegate);
    ~PulseCaptureStream() override;

    // One output per stream; a second registration fails.
    std::optional<Error> addStreamOutput(std::shared_ptr<StreamOutput> output,
                                         StreamOutputType type,
                                         std::shared_ptr<SerialQueue> queue) override;
    void startCapture(Completion<std::optional<Error>> done) override;
    void stopCapture(Completion<std::optional<Error>> done) override;

  private:
    enum class State { created, starting, running, failed, stopped };

    void begin(pa_context* context, Completion<std::optional<Error>> done);
    void sourceStarted(std::optional<Error> error) override;
    void sourceReadable() override;
    void sourceFailed(const Error& error) override;
    // Moves what the source holds to the output; on the output's queue.
    void drain();
    std::shared_ptr<SerialQueue> queue() const;
    // Runs fn holding the loop lock, from any thread.
    template <typename Fn>
    void withLoopLock(Fn&& fn);

    const ContentFilter filter_;
    const StreamConfiguration configuration_;
    const std::shared_ptr<StreamOutput> delegate_;
    const AudioFormat format_;

    // Guarded by the loop lock.
    State state_ = State::created;
    std::shared_ptr<CaptureSource> source_;
    Completion<std::optional<Error>> startDone_;
    bool drainPending_ = false;

    mutable std::mutex outputMutex_;
    std::shared_ptr<StreamOutput> output_;
    StreamOutputType outputType_ = StreamOutputType::audio;
    std::shared_ptr<SerialQueue> queue_;
};

}  // namespace tavlo::platform::pulse
