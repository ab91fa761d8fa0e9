// Placeholders until the libpulse device listing and engine land: no devices, no engine start.
#include "platform/AudioEngine.hpp"

namespace tavlo::platform {

void listAudioDevices(Completion<HardwareSnapshot> done) {
    done({});
}

namespace {
class NoEngine : public AudioEngine {
  public:
    bool selectInputDevice(std::uint32_t) override { return false; }
    void inputFormat(Completion<AudioFormat> done) override { done({}); }
    void installTap(std::uint32_t, const AudioFormat&, Tap) override {}
    void removeTap() override {}
    void prepare() override {}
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
