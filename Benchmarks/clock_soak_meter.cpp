// The two halves of clock-soak.sh.
//   clock_soak_meter write FIFO RATE     writes a 440 Hz 16 kHz mono s16 tone into FIFO at RATE
//                                        samples a second of the monotonic clock, until killed
//   clock_soak_meter read PID MINUTES    reads the product's frames on stdin for MINUTES and
//                                        prints, every minute, each channel's drift against the
//                                        monotonic clock, the largest step, and PID's resident
//                                        memory
#include <fcntl.h>
#include <unistd.h>

#include <array>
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
    const int fd = ::open(fifo, O_WRONLY);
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
        if (!chunk.empty() && ::write(fd, chunk.data(), chunk.size() * 2) < 0) return 1;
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

int read(const std::string& pid, double minutes) {
    std::array<double, 3> samples{};  // by channel
    std::array<double, 3> lastDrift{};
    std::array<double, 3> largestStep{};
    std::array<bool, 3> seen{};
    std::vector<char> payload;
    Clock::time_point start;
    bool started = false;
    double nextSecond = 1;
    int minute = 0;
    std::printf("minute  mic drift ms  system drift ms  largest step ms  resident\n");
    while (!started || secondsSince(start) < minutes * 60) {
        unsigned char header[5];
        if (!readFully(header, sizeof header)) return 1;
        const std::uint32_t length = header[1] | header[2] << 8 | header[3] << 16 |
                                     static_cast<std::uint32_t>(header[4]) << 24;
        payload.resize(length);
        if (!readFully(payload.data(), length)) return 1;
        if (!started) start = Clock::now(), started = true;
        const int channel = header[0] == 1 ? 1 : 2;
        samples[channel] += length / 2.0;
        seen[channel] = true;
        const double elapsed = secondsSince(start);
        // Once a second: where each channel stands against 16000 a second since the first frame.
        if (elapsed < nextSecond) continue;
        nextSecond += 1;
        std::array<double, 3> drift{};
        for (int c = 1; c <= 2; ++c) {
            drift[c] = (samples[c] - 16000 * elapsed) / 16;
            if (elapsed > 5 && seen[c])
                largestStep[c] = std::max(largestStep[c], std::abs(drift[c] - lastDrift[c]));
            lastDrift[c] = drift[c];
        }
        if (elapsed >= (minute + 1) * 60) {
            ++minute;
            std::printf("%6d  %12.1f  %15.1f  %7.1f / %5.1f  %s\n", minute, drift[1], drift[2],
                        largestStep[1], largestStep[2], residentMemory(pid).c_str());
            std::fflush(stdout);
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
