// Records one microphone (the default input, or the one named) into the microphone's
// PCMPipeline, which writes its frames to stdout; with "count" it only counts the blocks, to show
// what the recording alone costs. mic-cpu.sh runs it next to parec to compare their CPU cost.
//
//   mic_capture_probe SECONDS [UID [count]]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "FrameWriter.hpp"
#include "PCMPipeline.hpp"
#include "platform/AudioCapture.hpp"

namespace {

using namespace tavlo::platform;

// What MicCapture's listener does with a recording, less the events on stderr.
class Probe : public CaptureListener {
  public:
    Probe(tavlo::FrameWriter& writer, bool countOnly)
        : pipeline_(tavlo::FrameWriter::Channel::mic, writer), countOnly_(countOnly) {}

    void captured(const PCMBuffer& block) override {
        ++blocks;
        frames += block.frameLength();
        sampleRate = block.format().sampleRate;
        if (!countOnly_) pipeline_.process(block);
    }
    void lost(double seconds) override {
        lostSeconds.fetch_add(seconds);
        if (!countOnly_) pipeline_.lost(seconds);
    }
    void moved(Move) override {
        if (!countOnly_) pipeline_.moved();
    }
    void stopped(const Error& error) override {
        std::fprintf(stderr, "stopped: %s\n", error.description.c_str());
        pipeline_.close();
    }
    // Before the recording goes: a delivery waiting on a slow stdout lets go.
    void close() { pipeline_.close(); }

    std::atomic<std::size_t> blocks{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<double> sampleRate{0};
    std::atomic<double> lostSeconds{0};

  private:
    tavlo::PCMPipeline pipeline_;
    const bool countOnly_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: mic_capture_probe SECONDS [UID [count]]\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const std::optional<std::string> uid =
        argc > 2 ? std::optional<std::string>(argv[2]) : std::nullopt;
    const bool countOnly = argc > 3 && std::string(argv[3]) == "count";

    tavlo::FrameWriter writer(1);
    auto probe = std::make_shared<Probe>(writer, countOnly);
    auto capture = makeAudioCapture(CaptureRequest::input(uid), probe);
    if (!capture) {
        std::fprintf(stderr, "the input cannot be recorded\n");
        return 1;
    }
    // Shared: a start that answers after the deadline answers while the capture goes.
    auto started = std::make_shared<std::promise<std::optional<Error>>>();
    auto answer = started->get_future();
    capture->start([started](std::optional<Error> failure) { started->set_value(failure); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "start: no answer\n");
        return 1;
    }
    if (const auto failure = answer.get()) {
        std::fprintf(stderr, "start: %s\n", failure->description.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    probe->close();
    capture->stop();
    capture.reset();
    shutdown();
    const std::size_t blocks = probe->blocks;
    std::fprintf(stderr, "%zu blocks, %.0f frames each on average, at %.0f Hz; %.3f s lost\n",
                 blocks,
                 blocks ? static_cast<double>(probe->frames) / static_cast<double>(blocks) : 0.0,
                 probe->sampleRate.load(), probe->lostSeconds.load());
    return 0;
}
