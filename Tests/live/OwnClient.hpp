#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavlo::test::live {

// A client inside this process, playing on streams of its own; only a client can cork its own
// stream.
class OwnClient {
  public:
    explicit OwnClient(const std::string& applicationID);
    ~OwnClient();
    OwnClient(const OwnClient&) = delete;
    OwnClient& operator=(const OwnClient&) = delete;

    bool connected();
    // A playback stream on the default sink playing a sine of hz (0: silence); its server index.
    std::uint32_t addStream(bool corked, double hz = 0);
    void cork(std::size_t which, bool corked);

  private:
    struct Player;
    pa_threaded_mainloop* loop_;
    pa_context* context_;
    std::vector<std::unique_ptr<Player>> players_;
};

}  // namespace tavlo::test::live
