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

    asio::awaitable<void> start(std::optional<std::string> micDeviceUID,
                                std::optional<std::string> appBundleID);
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
    bool capturing_ = false;
};

}  // namespace tavlo
