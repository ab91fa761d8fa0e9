// The two halves of clock-soak.sh.
//   clock_soak_meter write FIFO RATE     writes a 440 Hz 16 kHz mono s16 tone into FIFO at RATE
//                                        samples a second of the monotonic clock, until killed
//   clock_soak_meter read PID MINUTES    reads the product's frames on stdin for MINUTES and
//                                        prints, every minute, each channel's drift against the
//                                        monotonic clock, the largest step, and PID's resident
//                                        memory
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int write(const char* fifo, double rate) {
    // Non-blocking: like a device, the writer never delivers a backlog when the server stops
    // reading (a suspended source); what finds the pipe full is lost.
    const int fd = ::open(fifo, O_WRONLY | O_NONBLOCK);
    if (fd < 0) return 1;
    const auto start = Clock::now();
    std::uint64_t written = 0;
    std::vector<std::int16_t> chunk;
    for (;;) {
        const auto due = static_cast<std::uint64_t>(secondsSince(start) * rate);
        chunk.clear();
        for (; written < due; ++written) {
            const double phase = 2 * std::numbers::pi * 440 * static_cast<double>(written) / 16000;
            chunk.push_back(static_cast<std::int16_t>(8000 * std::sin(phase)));
        }
        if (!chunk.empty() && ::write(fd, chunk.data(), chunk.size() * 2) < 0 && errno != EAGAIN)
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string residentMemory(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return line.substr(6);
    }
    return " ?";
}

bool readFully(void* data, std::size_t bytes) {
    auto* at = static_cast<char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::read(0, at, bytes);
        if (n <= 0) return false;
        at += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Frames come in lumps (the microphone's are 4096 frames long), so one reading of the drift
// scatters by a frame; each figure is the median of a channel's readings after every frame.
int read(const std::string& pid, double minutes) {
    std::array<double, 3> samples{};  // by channel
    std::array<std::vector<double>, 3> minuteReadings, tenReadings;
    std::array<double, 3> lastTen{};
    std::array<bool, 3> haveTen{};
    std::array<double, 3> largestStep{};
    std::vector<char> payload;
    Clock::time_point start;
    bool started = false;
    int minute = 0, ten = 0;
    std::printf(
        "drift of each channel from 16000 frames a second since its first frame (ms), the "
        "largest change of it between 10 s windows (mic / system), resident memory\n");
    std::printf("minute  mic drift ms  system drift ms  largest step ms  resident\n");
    std::array<double, 3> firstAt{};
    std::array<bool, 3> seen{};
    while (!started || secondsSince(start) < minutes * 60) {
        unsigned char header[5];
        if (!readFully(header, sizeof header)) return 1;
        const std::uint32_t length = header[1] | header[2] << 8 | header[3] << 16 |
                                     static_cast<std::uint32_t>(header[4]) << 24;
        payload.resize(length);
        if (!readFully(payload.data(), length)) return 1;
        if (!started) start = Clock::now(), started = true;
        const int channel = header[0] == 1 ? 1 : 2;
        const double elapsed = secondsSince(start);
        // From the end of the first frame on: it arrives once its audio has gathered.
        if (!seen[channel]) {
            seen[channel] = true;
            firstAt[channel] = elapsed;
            continue;
        }
        samples[channel] += length / 2.0;
        const double drift = (samples[channel] - 16000 * (elapsed - firstAt[channel])) / 16;
        minuteReadings[channel].push_back(drift);
        tenReadings[channel].push_back(drift);
        if (elapsed >= (ten + 1) * 10) {
            ++ten;
            for (int c = 1; c <= 2; ++c) {
                const double m = median(tenReadings[c]);
                if (haveTen[c] && ten > 2)
                    largestStep[c] = std::max(largestStep[c], std::abs(m - lastTen[c]));
                haveTen[c] = !tenReadings[c].empty();
                lastTen[c] = m;
                tenReadings[c].clear();
            }
        }
        if (elapsed >= (minute + 1) * 60) {
            ++minute;
            std::printf("%6d  %12.1f  %15.1f  %7.1f / %5.1f  %s\n", minute,
                        median(minuteReadings[1]), median(minuteReadings[2]), largestStep[1],
                        largestStep[2], residentMemory(pid).c_str());
            std::fflush(stdout);
            minuteReadings = {};
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc == 4) return write(argv[2], std::atof(argv[3]));
    if (mode == "read" && argc == 4) return read(argv[2], std::atof(argv[3]));
    std::fprintf(stderr, "usage: clock_soak_meter write FIFO RATE | read PID MINUTES\n");
    return 2;
}
