#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioFormat.hpp"
#include "platform/Error.hpp"

namespace tavlo {
class SerialQueue;
}

namespace tavlo::platform {

// --- Screen-recording access ---

// Whether the process may record the screen, asked without involving the person.
bool preflightScreenCaptureAccess();
// Asks for screen-recording access (may prompt); whether it is granted.
bool requestScreenCaptureAccess();

// --- Shareable content ---

struct Display {
    std::uint32_t displayID = 0;
    std::string name;
};

struct RunningApplication {
    std::string bundleIdentifier;
    std::string applicationName;
    std::int32_t processID = 0;
};

struct Window {
    std::uint32_t windowID = 0;
    bool isOnScreen = false;
    std::optional<RunningApplication> owningApplication;
};

struct ShareableContent {
    std::vector<Display> displays;  // the first is the main one
    std::vector<RunningApplication> applications;
    std::vector<Window> windows;
};

// Normally exactly one of the two is present.
struct ShareableContentResult {
    std::optional<ShareableContent> content;
    std::optional<Error> error;
};

void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                         Completion<ShareableContentResult> done);

// --- Capture streams ---

// All audio of a display, or, with an application, that application's audio only.
struct ContentFilter {
    Display display;
    std::optional<RunningApplication> includedApplication;
};

struct StreamConfiguration {
    bool capturesAudio = false;
    bool excludesCurrentProcessAudio = false;
    int sampleRate = 48000;
    int channelCount = 2;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double minimumFrameIntervalSeconds = 0;
};

enum class StreamOutputType : int { screen = 0, audio = 1, microphone = 2 };

// A block of captured media as the stream delivers it.
class SampleBuffer {
  public:
    virtual ~SampleBuffer() = default;
    virtual bool isValid() const = 0;
    virtual std::int64_t numSamples() const = 0;
    // Absent when the buffer has no format description or it is not linear PCM audio.
    virtual std::optional<AudioFormat> audioFormat() const = 0;
    // Copies the first into.frameCapacity() frames into into's planes; false when it cannot.
    virtual bool copyPCMData(PCMBuffer& into) const = 0;
    // When the first frame was heard, in seconds of the monotonic clock; absent when unknown.
    virtual std::optional<double> captureTime() const { return std::nullopt; }
};

// The output and the delegate of a stream. Both callbacks are optional.
class StreamOutput {
  public:
    virtual ~StreamOutput() = default;
    // On the queue given at registration, one buffer at a time.
    virtual void didOutputSampleBuffer(const SampleBuffer& /*buffer*/, StreamOutputType /*type*/) {}
    // On a thread of the platform's choosing, once, when a running stream ends by itself.
    virtual void didStopWithError(const Error& /*error*/) {}
    // On the queue, once per loss: audio the stream had to drop because its buffers were not
    // taken in time; silence of the same length stands in its place.
    virtual void didLoseAudio(double /*seconds*/) {}
};

// An audio-only capture stream. It keeps its output and delegate alive while it exists, and no
// callback runs once the stop completion has been called or the last reference is dropped.
class CaptureStream {
  public:
    virtual ~CaptureStream() = default;
    // Registers output for buffers of type, delivered on queue; the failure, or nothing.
    virtual std::optional<Error> addStreamOutput(std::shared_ptr<StreamOutput> output,
                                                 StreamOutputType type,
                                                 std::shared_ptr<SerialQueue> queue) = 0;
    virtual void startCapture(Completion<std::optional<Error>> done) = 0;
    virtual void stopCapture(Completion<std::optional<Error>> done) = 0;
};

std::shared_ptr<CaptureStream> makeCaptureStream(const ContentFilter& filter,
                                                 const StreamConfiguration& configuration,
                                                 std::shared_ptr<StreamOutput> delegate);

}  // namespace tavlo::platform
