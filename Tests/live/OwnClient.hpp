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
    // A playback stream playing a sine of hz on that sink, which the server may never move
    // elsewhere (both servers move other players to a new default sink); its server index.
    std::uint32_t addPinnedStream(const std::string& sink, double hz);
    void cork(std::size_t which, bool corked);

  private:
    struct Player;
    std::uint32_t add(bool corked, double hz, const char* sink, pa_stream_flags_t flags);
    pa_threaded_mainloop* loop_;
    pa_context* context_;
    std::vector<std::unique_ptr<Player>> players_;
};

}  // namespace tavlo::test::live
