// CPU cost of capturing one application against capturing all system audio, side by side: a
// private PulseAudio plays one tone, and windows of no capture, display-wide capture and
// application capture alternate. Reports this process's and the server's CPU per window.
//
//   bench_screen_cpu [SECONDS_PER_WINDOW] [ROUNDS]

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "live/LiveWaits.hpp"
#include "live/PrivateServer.hpp"
#include "platform/AudioFormat.hpp"
#include "platform/Error.hpp"
#include "platform/ScreenCapture.hpp"
#include "platform/SerialQueue.hpp"

namespace {

using namespace tavlo;
using namespace std::chrono_literals;

double processSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// User plus system time of another process.
double cpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Does what the product's output does with each buffer: copies it into a PCM buffer.
class Consumer : public platform::StreamOutput {
  public:
    void didOutputSampleBuffer(const platform::SampleBuffer& buffer,
                               platform::StreamOutputType) override {
        const auto format = buffer.audioFormat();
        if (!format || buffer.numSamples() <= 0) return;
        platform::PCMBuffer pcm(*format, static_cast<std::uint32_t>(buffer.numSamples()));
        pcm.setFrameLength(pcm.frameCapacity());
        if (buffer.copyPCMData(pcm)) frames += pcm.frameLength();
    }
    std::atomic<std::uint64_t> frames{0};
};

template <typename T, typename Start>
T wait(Start start) {
    auto answer = test::awaitAnswer<T>(start);
    if (!answer) throw std::runtime_error("no answer");
    return std::move(*answer);
}

struct Window {
    double ours = 0;
    double server = 0;
    double framesPerSecond = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    int status = 0;
    try {
        test::PrivateServer privateServer;
        const pid_t server = privateServer.serverPid();
        privateServer.play("Player A", "app.a", 1000);

        const auto content = wait<platform::ShareableContentResult>(
            [](auto done) { platform::getShareableContent(false, false, std::move(done)); });
        if (!content.content || content.content->displays.empty()) {
            throw std::runtime_error("no display");
        }
        const platform::Display display = content.content->displays.front();
        const std::map<std::string, std::optional<platform::ContentFilter>> modes{
            {"none", std::nullopt},
            {"display", platform::ContentFilter{display, std::nullopt}},
            {"application",
             platform::ContentFilter{display,
                                     platform::RunningApplication{"app.a", "Player A", 0}}},
        };
        std::map<std::string, std::vector<Window>> windows;
        auto queue = std::make_shared<SerialQueue>("bench.screen-cpu");
        for (int round = 0; round < rounds; ++round) {
            for (const auto& [name, filter] : modes) {
                auto consumer = std::make_shared<Consumer>();
                std::shared_ptr<platform::CaptureStream> stream;
                if (filter) {
                    platform::StreamConfiguration configuration;
                    configuration.capturesAudio = true;
                    configuration.sampleRate = 48000;
                    configuration.channelCount = 2;
                    stream = platform::makeCaptureStream(*filter, configuration, consumer);
                    stream->addStreamOutput(consumer, platform::StreamOutputType::audio, queue);
                    if (auto error = wait<std::optional<platform::Error>>(
                            [&](auto done) { stream->startCapture(std::move(done)); })) {
                        throw std::runtime_error("start: " + error->description);
                    }
                }
                std::this_thread::sleep_for(500ms);  // let the stream settle
                const double ours0 = processSeconds(), server0 = cpuSecondsOf(server);
                const auto frames0 = consumer->frames.load();
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                windows[name].push_back(Window{(processSeconds() - ours0) / seconds,
                                               (cpuSecondsOf(server) - server0) / seconds,
                                               double(consumer->frames - frames0) / seconds});
                if (stream) {
                    wait<std::optional<platform::Error>>(
                        [&](auto done) { stream->stopCapture(std::move(done)); });
                }
            }
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        std::printf("%-12s %10s %10s %10s %12s\n", "capture", "ours %", "server %", "total %",
                    "frames/s");
        for (const auto& [name, list] : windows) {
            std::vector<double> ours, server, frames;
            for (const auto& w : list) {
                ours.push_back(w.ours * 100);
                server.push_back(w.server * 100);
                frames.push_back(w.framesPerSecond);
            }
            std::printf("%-12s %10.2f %10.2f %10.2f %12.0f\n", name.c_str(), median(ours),
                        median(server), median(ours) + median(server), median(frames));
        }
        std::printf("(medians of %d windows of %.0f s; one core = 100 %%)\n", rounds, seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_screen_cpu: %s\n", e.what());
        status = 1;
    }
    platform::shutdown();
    return status;
}
