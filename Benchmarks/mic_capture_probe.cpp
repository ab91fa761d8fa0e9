// Captures one microphone through the libpulse engine and converts it the way the microphone
// pipeline does (every channel averaged into mono, libsoxr HQ to 16 kHz s16), writing the samples
// to stdout; with "count" it only counts the buffers, to show what the engine alone costs.
// mic-cpu.sh runs it next to parec to compare their CPU cost.
//
//   mic_capture_probe SECONDS [UID [count]]

#include <soxr.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
        const auto snapshot = answerOf<HardwareSnapshot>(
            [](auto done) { listAudioDevices(std::move(done)); });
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

    soxr_error_t error = nullptr;
    const auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    const auto quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t resampler = soxr_create(format.sampleRate, 16000, 1, &error, &io, &quality, nullptr);
    if (!resampler) {
        std::fprintf(stderr, "soxr: %s\n", error);
        return 1;
    }
    std::vector<float> mono;
    std::vector<std::int16_t> out;
    std::size_t buffers = 0;
    engine->installTap(4096, format, [&](const PCMBuffer& buffer) {
        ++buffers;
        if (countOnly) return;
        const auto channels = buffer.format().channelCount;
        const auto* samples = reinterpret_cast<const float*>(buffer.plane(0));
        mono.resize(buffer.frameLength());
        for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
            float sum = 0;
            for (std::uint32_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
            mono[i] = sum / static_cast<float>(channels);
        }
        out.resize(mono.size());
        std::size_t produced = 0;
        soxr_process(resampler, mono.data(), mono.size(), nullptr, out.data(), out.size(),
                     &produced);
        std::fwrite(out.data(), sizeof(std::int16_t), produced, stdout);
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
    soxr_delete(resampler);
    std::fprintf(stderr, "%zu buffers of 4096 frames at %.0f Hz\n", buffers, format.sampleRate);
    return 0;
}
