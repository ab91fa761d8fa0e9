#pragma once

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioEngine.hpp"
#include "platform/pulse/connection/DefaultFollower.hpp"
#include "platform/pulse/connection/RecordStream.hpp"
#include "platform/pulse/microphone/FrameChunker.hpp"
#include "platform/pulse/microphone/SourceQuery.hpp"

namespace tavlo::platform::pulse {

// One recording of an input source. libpulse's read callback only wakes a delivery thread of
// the stream's own; that thread copies the audio out under a short hold of the loop lock and
// hands it to the tap in buffers of a fixed size with no libpulse lock held, so a slow tap backs
// up into the server's buffer, never into the main loop.
//
// Once recording, it follows the server: without a chosen source it moves to each new default
// source (never to a monitor); a chosen source that goes away is replaced by the default, told
// as a fallback; when no input is left, or the server is gone, it stops, told once. Every move
// is a new recording in the same format, keeping its pace (RecordStream::switchTo). What it
// tells reaches the input handler on the delivery thread, after the audio before it.
//
// open() and close() are called from one owning thread that is neither the loop thread nor the
// delivery thread; the owner must close() before letting go of its reference.
class InputStream : public std::enable_shared_from_this<InputStream>,
                    private RecordStream::Listener {
  public:
    // A format that the server cannot record (a sample rate of 0, no channels, 64-bit samples)
    // means: record the source's own rate and channels as interleaved 32-bit float.
    InputStream(std::optional<std::string> source, const AudioFormat& format,
                std::uint32_t bufferFrames, AudioEngine::Tap tap,
                AudioEngine::LossHandler lossHandler = {},
                AudioEngine::InputHandler inputHandler = {});
    ~InputStream();
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Connects to the source. done runs once: with nothing when audio flows, else with the
    // failure; from the loop thread, or from close() when that comes first.
    void open(Completion<std::optional<Error>> done);
    // True while the stream is connected and has not failed: a stream that broke down after its
    // start (server gone, source removed) answers false from then on.
    bool recording();
    // No tap call starts after this returns; the call in progress, if any, has ended.
    void removeTap();
    // Disconnects and parks the delivery thread: no tap call runs after this returns. A stream
    // that failed on its own (server gone, source removed) just closes.
    void close();

  private:
    void recordReady(RecordStream& stream) override;
    void recordReadable(RecordStream& stream, std::size_t bytes) override;
    void recordFailed(RecordStream& stream, const Error& error) override;

    void connect(pa_context* context, const SourceFacts& source);
    void fail(Error error);
    void moveTo(const DefaultFollower::Device& source);
    void ended(const Error& error);
    void tell(AudioEngine::InputChange change);
    void deliverLoop();
    bool copyOut(std::vector<std::byte>& out, std::size_t waiting, double& lostSeconds,
                 std::optional<double>& heard);

    const AudioFormat requested_;
    const std::uint32_t bufferFrames_;

    // Guarded by the loop lock.
    std::optional<std::string> chosen_;  // the chosen source, until it goes away
    std::string current_;                // the source recorded, named while its recording opens
    pa_context* context_ = nullptr;
    RecordStream::Settings settings_{};
    std::shared_ptr<DefaultFollower> follower_;  // from the start on
    bool ended_ = false;                         // told stopped
    RecordStream record_{*this};
    Completion<std::optional<Error>> pendingOpen_;
    bool closed_ = false;
    std::optional<FrameChunker> chunker_;  // made before the stream connects; then the delivery
                                           // thread's alone
    std::size_t bufferBytes_ = 0;
    std::size_t wakeAt_ = 0;  // readable bytes that complete the next buffer

    std::mutex tapMutex_;  // held for each tap call
    AudioEngine::Tap tap_;
    const AudioEngine::LossHandler lossHandler_;    // the delivery thread's
    const AudioEngine::InputHandler inputHandler_;  // the delivery thread's

    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool readable_ = false;
    bool stopping_ = false;
    std::vector<AudioEngine::InputChange> changes_;  // to be told
    std::thread delivery_;
};

}  // namespace tavlo::platform::pulse
