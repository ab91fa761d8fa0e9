#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "MicCapture.hpp"
#include "SystemAudioCapture.hpp"

namespace tavlo {

// Starts and stops the microphone and the system audio together as one capture run, and reports
// its outcome. Main executor only.
class CaptureCoordinator {
  public:
    explicit CaptureCoordinator(FrameWriter& writer = FrameWriter::shared());

    // cancelEcho: what the speakers play is removed from the microphone channel, when the run
    // has system audio to take it from.
    asio::awaitable<void> start(std::optional<std::string> micDeviceUID,
                                std::optional<std::string> appBundleID, bool cancelEcho = false);
    // Nothing happens, and nothing is said, when no run is active; "stopped" only if announce.
    asio::awaitable<void> stop(bool announce = true);
    asio::awaitable<void> primeScreen();
    // Stops capture, as stop() does, and a priming stream still under way: the platform may then
    // shut down with nothing of ours running on it.
    asio::awaitable<void> shutdown(bool announce = true);

  private:
    FrameWriter& writer_;
    MicCapture mic_;
    SystemAudioCapture system_;
    std::shared_ptr<EchoCanceller> echo_;  // made by the first run that asks for it
    bool capturing_ = false;
};

}  // namespace tavlo
