// Placeholders until the libpulse engine and screen capture land.
#include "platform/AudioEngine.hpp"

namespace tavlo::platform {

namespace {
class NoEngine : public AudioEngine {
  public:
    bool selectInputDevice(std::uint32_t) override { return false; }
    // Answers inside the call with a default AudioFormat: sample rate 0 and no channels.
    void inputFormat(Completion<AudioFormat> done) override { done({}); }
    void installTap(std::uint32_t, const AudioFormat&, Tap) override {}
    void removeTap() override {}
    void prepare() override {}
    // Completes before returning, on the caller's thread, and each time with an error, so a caller
    // must be ready for done to run inside start().
    void start(Completion<std::optional<Error>> done) override {
        done(Error{"pulse", 1, "not available"});
    }
    void stop() override {}
};
}  // namespace

std::unique_ptr<AudioEngine> makeAudioEngine() {
    return std::make_unique<NoEngine>();
}

}  // namespace tavlo::platform
