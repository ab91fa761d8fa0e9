// Captures one microphone through the libpulse engine into the microphone's PCMPipeline, which
// writes its frames to stdout; with "count" it only counts the buffers, to show what the engine
// alone costs. mic-cpu.sh runs it next to parec to compare their CPU cost.
//
//   mic_capture_probe SECONDS [UID [count]]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "FrameWriter.hpp"
#include "PCMPipeline.hpp"
#include "platform/AudioEngine.hpp"

namespace {

using namespace tavlo::platform;

template <typename T, typename Start>
T answerOf(Start start) {
    std::promise<T> promise;
    auto future = promise.get_future();
    start(Completion<T>([&promise](T value) { promise.set_value(std::move(value)); }));
    return future.get();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: mic_capture_probe SECONDS [UID [count]]\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const bool countOnly = argc > 3 && std::string(argv[3]) == "count";
    auto engine = makeAudioEngine();
    if (argc > 2) {
        const auto snapshot =
            answerOf<HardwareSnapshot>([](auto done) { listAudioDevices(std::move(done)); });
        bool found = false;
        for (const auto& device : snapshot.devices) {
            if (device.uid == argv[2]) found = engine->selectInputDevice(device.id);
        }
        if (!found) {
            std::fprintf(stderr, "no microphone %s\n", argv[2]);
            return 1;
        }
    }
    const auto format =
        answerOf<AudioFormat>([&](auto done) { engine->inputFormat(std::move(done)); });
    if (!(format.sampleRate > 0) || format.channelCount == 0) {
        std::fprintf(stderr, "no input\n");
        return 1;
    }

    tavlo::FrameWriter writer(1);
    tavlo::PCMPipeline pipeline(tavlo::FrameWriter::Channel::mic, writer);
    std::atomic<std::size_t> buffers{0};
    engine->installTap(4096, format, [&](const PCMBuffer& buffer) {
        ++buffers;
        if (!countOnly) pipeline.process(buffer);
    });
    const auto failure =
        answerOf<std::optional<Error>>([&](auto done) { engine->start(std::move(done)); });
    if (failure) {
        std::fprintf(stderr, "start: %s\n", failure->description.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    engine->stop();
    engine.reset();
    shutdown();
    std::fprintf(stderr, "%zu buffers of 4096 frames at %.0f Hz\n", buffers.load(),
                 format.sampleRate);
    return 0;
}
