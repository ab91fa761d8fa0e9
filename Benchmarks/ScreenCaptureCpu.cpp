// CPU cost of recording one application against recording all system audio, side by side: a
// private server plays one tone, and windows of no recording, the default output's recording and
// the application's recording alternate. Reports this process's and the server's CPU per window.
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
#include "platform/AudioCapture.hpp"
#include "platform/Error.hpp"

namespace {

using namespace tavlo;
using namespace std::chrono_literals;

// Counts the CPU time of all threads in this process, so work done on a recording's own threads is
// included.
double processSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// User plus system time of another process.
double cpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so the split starts after the last one. Skipping two characters makes the first
    // word read field 3. If the file cannot be read, the position wraps round to 1, substr throws
    // on the empty text and main reports it.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Numbered as in the proc manual: field 14 is user time and 15 system time, both in clock
    // ticks. At 100 ticks a second, 250 and 50 ticks make 3 s.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Counts what a recording delivers; the conversion the product does next is left out, so the
// windows compare the record paths alone.
class Counter : public platform::CaptureListener {
  public:
    void captured(const platform::PCMBuffer& block) override { frames += block.frameLength(); }
    void lost(double) override {}
    void moved(Move) override {}
    void stopped(const platform::Error& error) override {
        std::fprintf(stderr, "stopped: %s\n", error.description.c_str());
    }
    // Atomic because main reads it while the recording may still be adding to it.
    std::atomic<std::uint64_t> frames{0};
};

// T is named by the caller and Start deduced. With an optional error as T there are two layers: an
// empty outer one means no answer came and throws here, while an empty inner one means the start
// succeeded.
template <typename T, typename Start>
T wait(Start start) {
    auto answer = test::awaitAnswer<T>(start);
    if (!answer) throw std::runtime_error("no answer");
    return std::move(*answer);
}

// Each value is per second of the window, so CPU use of 1 is one full core; main multiplies by 100
// when printing.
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

        // The map sorts by name, so each round runs application, none, output, and the table
        // prints in that order too.
        const std::map<std::string, std::optional<platform::CaptureRequest>> modes{
            {"none", std::nullopt},
            {"output", platform::CaptureRequest::output()},
            {"application",
             platform::CaptureRequest::of(platform::RunningApplication{"app.a", "Player A", 0})},
        };
        std::map<std::string, std::vector<Window>> windows;
        // Each round visits every mode once, so a slow change in the machine's load falls on all
        // of them rather than on one.
        for (int round = 0; round < rounds; ++round) {
            for (const auto& [name, request] : modes) {
                // Fresh for each window. With no recording nothing adds to it, and the frame rate
                // prints as 0.
                auto counter = std::make_shared<Counter>();
                std::unique_ptr<platform::AudioCapture> capture;
                if (request) {
                    capture = platform::makeAudioCapture(*request, counter);
                    if (!capture) throw std::runtime_error(name + " cannot be recorded");
                    if (auto error = wait<std::optional<platform::Error>>(
                            [&](auto done) { capture->start(std::move(done)); })) {
                        throw std::runtime_error("start: " + error->description);
                    }
                }
                std::this_thread::sleep_for(500ms);  // let the stream settle
                // Taken after the settling pause, so the cost of starting the stream stays out of
                // the figures.
                const double ours0 = processSeconds(), server0 = cpuSecondsOf(server);
                const auto frames0 = counter->frames.load();
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                // Differences over the window's nominal length: 0.15 s of CPU in a 5 s window
                // gives 0.03, printed as 3.00.
                windows[name].push_back(Window{(processSeconds() - ours0) / seconds,
                                               (cpuSecondsOf(server) - server0) / seconds,
                                               double(counter->frames - frames0) / seconds});
                if (capture) capture->stop();
            }
        }
        // Takes its list by value, so sorting leaves the caller's order alone. An even count
        // yields the upper of the two middle values: the third of four.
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
            // The total is the sum of the two medians, which may come from different rounds.
            std::printf("%-12s %10.2f %10.2f %10.2f %12.0f\n", name.c_str(), median(ours),
                        median(server), median(ours) + median(server), median(frames));
        }
        std::printf("(medians of %d windows of %.0f s; one core = 100 %%)\n", rounds, seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_screen_cpu: %s\n", e.what());
        status = 1;
    }
    // Reached after success and failure alike, once leaving the try block has destroyed the
    // captures and the private server.
    platform::shutdown();
    return status;
}
