// The three halves of clock-soak.sh.
//   clock_soak_meter write FIFO RATE     writes a faint 440 Hz 16 kHz mono s16 tone into FIFO at
//                                        RATE samples a second of the monotonic clock, with a
//                                        burst at every whole second of that clock, until killed;
//                                        a FIFO whose reader went is opened again
//   clock_soak_meter play                the same at 16000 samples a second on stdout, 1000 Hz
//   clock_soak_meter read PID MINUTES [EVENTS NOTES [MIC_REFERENCE SYSTEM_REFERENCE]]
//                                        reads the product's frames on stdin for MINUTES and
//                                        prints, every minute, each channel's drift against the
//                                        monotonic clock, where the bursts stand, and PID's
//                                        memory; EVENTS is the product's stderr (the moment of
//                                        `capturing` is when its line arrives), NOTES lines the
//                                        script writes as it changes the routes, the references
//                                        16 kHz mono s16 recordings (parec) of what each channel
//                                        records, read as they arrive
//
// Threads of `read`: the main one reads frames and prints the table; one reads EVENTS, one NOTES,
// each printing its lines as they come, and one each reference. `printLock` is held for every
// line printed and for the notes of the minute, each reference's `lock` for its bursts;
// `capturingAt` is set once.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of the monotonic clock (steady_clock is CLOCK_MONOTONIC here, as it is for the product).
double monotonicNow() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

constexpr double kBurstSeconds = 0.050;
constexpr int kBurstLevel = 12000;
constexpr int kToneLevel = 1000;  // well below the onset threshold: only the bursts cross it
constexpr int kOnsetLevel = 3000;
constexpr std::size_t kQuietBeforeOnset = 4000;
constexpr std::size_t kQuietAfterBurst = 800;
constexpr std::size_t kLongestBurst = 2400;  // from the onset to the end of the quiet after it

// Sample `n` of a signal that started at monotonic second `start` and runs at `rate`: a burst of
// 2 kHz over the first 50 ms of every whole second of the monotonic clock, else a faint tone.
std::int16_t tick(double start, double rate, std::uint64_t n, double hz) {
    const double at = start + static_cast<double>(n) / rate;
    const double phase = 2 * std::numbers::pi * static_cast<double>(n) / 16000;
    if (at - std::floor(at) < kBurstSeconds)
        return static_cast<std::int16_t>(kBurstLevel * std::sin(2000 * phase));
    return static_cast<std::int16_t>(kToneLevel * std::sin(hz * phase));
}

int write(const char* fifo, double rate) {
    // A source that goes (its module unloaded) closes the pipe; we write on into the next one.
    ::signal(SIGPIPE, SIG_IGN);
    int fd = -1;
    const auto start = Clock::now();
    const double startSecond = monotonicNow();
    std::uint64_t written = 0;
    std::vector<std::int16_t> chunk;
    for (;;) {
        // Non-blocking: like a device, the writer never delivers a backlog when the server stops
        // reading (a suspended source); what finds the pipe full, or no reader, is lost.
        if (fd < 0) fd = ::open(fifo, O_WRONLY | O_NONBLOCK);
        const auto due = static_cast<std::uint64_t>(secondsSince(start) * rate);
        chunk.clear();
        for (; written < due; ++written) chunk.push_back(tick(startSecond, rate, written, 440));
        if (fd >= 0 && !chunk.empty() && ::write(fd, chunk.data(), chunk.size() * 2) < 0 &&
            errno != EAGAIN) {
            ::close(fd);
            fd = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int play() {
    const auto start = Clock::now();
    const double startSecond = monotonicNow();
    std::uint64_t written = 0;
    std::vector<std::int16_t> chunk;
    for (;;) {
        const auto due = static_cast<std::uint64_t>(secondsSince(start) * 16000);
        chunk.clear();
        for (; written < due; ++written) chunk.push_back(tick(startSecond, 16000, written, 1000));
        if (!chunk.empty() && std::fwrite(chunk.data(), 2, chunk.size(), stdout) != chunk.size())
            return 1;
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Memory {
    long residentKiB = -1;
    long privateDirtyKiB = -1;
};

Memory memoryOf(const std::string& pid) {
    Memory memory;
    std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
        if (line.rfind("Rss:", 0) == 0) memory.residentKiB = std::atol(line.c_str() + 4);
        if (line.rfind("Private_Dirty:", 0) == 0)
            memory.privateDirtyKiB = std::atol(line.c_str() + 14);
    }
    return memory;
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
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Finds bursts: a loud stretch after a quarter of a second's quiet that is quiet again within
// 100 ms. Anything loud for longer, such as a fake microphone's steady tone that a channel falls
// back to, is no burst: taken for one, it would move where the next bursts are looked for.
class BurstFinder {
  public:
    // Takes one sample dated `at`; gives the date of a burst's onset once it is sure of one.
    std::optional<double> take(std::int16_t sample, double at) {
        std::optional<double> found;
        if (std::abs(sample) > kOnsetLevel) {
            if (!onset_ && quiet_ > kQuietBeforeOnset) onset_ = at, length_ = 0;
            quiet_ = 0;
        } else if (++quiet_ >= kQuietAfterBurst && onset_) {
            found = std::exchange(onset_, std::nullopt);
        }
        if (onset_ && ++length_ > kLongestBurst) onset_.reset();
        return found;
    }

  private:
    std::size_t quiet_ = 0;
    std::size_t length_ = 0;
    std::optional<double> onset_;
};

std::mutex printLock;
std::atomic<double> capturingAt{NAN};  // monotonic seconds
std::string minuteNotes;               // route changes of the minute under way
double readStart = 0;                  // monotonic seconds when `read` began

double sinceCapturing(double monotonic) {
    const double capturing = capturingAt.load();
    return monotonic - (std::isnan(capturing) ? readStart : capturing);
}

// Prints each line of `path` as it arrives, after `what`; `seen` is told of it first.
void follow(std::string path, const char* what, void (*seen)(const std::string&, double)) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const double now = monotonicNow();
        seen(line, now);
        std::lock_guard guard(printLock);
        std::printf("  %8.1f s  %s %s\n", sinceCapturing(now), what, line.c_str());
        std::fflush(stdout);
    }
}

void eventSeen(const std::string& line, double now) {
    if (std::isnan(capturingAt.load()) && line.find(R"("event":"ready")") != std::string::npos &&
        line.find("capturing") != std::string::npos)
        capturingAt = now;
}

// The changes themselves go with the minute's row; an indented line (where things went) does not.
void noteSeen(const std::string& line, double) {
    if (line.rfind("  ", 0) == 0) return;
    std::lock_guard guard(printLock);
    minuteNotes += (minuteNotes.empty() ? "" : "; ") + line;
}

// The moments of a reference's bursts: when each onset arrived, less the samples after it that
// arrived with it. Beside the channel's it cancels what the fixture's path adds. Each is taken
// for the whole second nearest to it, never followed from the last: a recording that starts again
// may date its first onsets wrong, and that must not move the ones after.
struct Reference {
    std::mutex lock;
    std::map<long, double> offsets;  // by the second played at, seconds

    std::optional<double> at(long second) {
        std::lock_guard guard(lock);
        const auto found = offsets.find(second);
        if (found == offsets.end()) return std::nullopt;
        return found->second;
    }
};
std::array<Reference, 3> references;  // by channel

void listen(std::string path, Reference* reference) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::vector<unsigned char> bytes;
    unsigned char chunk[4096];
    BurstFinder finder;
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) return;
        const double now = monotonicNow();
        bytes.insert(bytes.end(), chunk, chunk + got);
        const std::size_t count = bytes.size() / 2;
        for (std::size_t i = 0; i < count; ++i) {
            const auto value = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
            if (const auto at = finder.take(value, now - static_cast<double>(count - i) / 16000)) {
                const long second = std::lround(*at);
                std::lock_guard guard(reference->lock);
                reference->offsets[second] = *at - static_cast<double>(second);
            }
        }
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count * 2));
    }
}

// Where a channel's bursts stand: each onset's moment on the channel's time line (capturing plus
// sample / 16000) less the whole second it was played at, which is the one nearest to where the
// last burst stood, so that a channel that moves by more than half a second is still followed.
struct Bursts {
    BurstFinder finder;
    std::vector<double> onsets;      // samples since capturing, of the minute under way
    std::map<long, double> offsets;  // by the second played at, seconds, all of the run
    double last = 0;

    void take(const std::int16_t* samples, std::size_t count, double before) {
        for (std::size_t i = 0; i < count; ++i) {
            if (const auto n = finder.take(samples[i], before + static_cast<double>(i)))
                onsets.push_back(*n);
        }
    }

    // The minute's bursts as (second played at, offset), the onsets cleared.
    std::vector<std::pair<long, double>> place(double capturing) {
        std::vector<std::pair<long, double>> placed;
        for (double n : onsets) {
            const double at = capturing + n / 16000;
            const long second = std::lround(at - last);
            last = at - static_cast<double>(second);
            offsets[second] = last;
            placed.emplace_back(second, last);
        }
        onsets.clear();
        return placed;
    }
};

struct Range {
    double low = INFINITY, high = -INFINITY;
    void add(double v) {
        if (std::isnan(v)) return;
        low = std::min(low, v), high = std::max(high, v);
    }
    std::string text() const {
        if (low > high) return "none";
        char out[64];
        std::snprintf(out, sizeof out, "%+.1f to %+.1f (range %.1f)", low, high, high - low);
        return out;
    }
};

std::string figure(double value, const char* format = "%+.1f") {
    if (std::isnan(value)) return "-";
    char out[32];
    std::snprintf(out, sizeof out, format, value);
    return out;
}

// Frames come in lumps, so one reading of the drift scatters by a frame; each drift figure is the
// median of a channel's readings after every frame of the minute.
int read(const std::string& pid, double minutes, const char* events, const char* notes,
         const char* micReference, const char* systemReference) {
    readStart = monotonicNow();
    std::vector<std::thread> followers;
    if (events) followers.emplace_back(follow, std::string(events), "event", eventSeen);
    if (notes) followers.emplace_back(follow, std::string(notes), "route", noteSeen);
    if (micReference) followers.emplace_back(listen, std::string(micReference), &references[1]);
    if (systemReference)
        followers.emplace_back(listen, std::string(systemReference), &references[2]);
    for (auto& follower : followers) follower.detach();  // they end with the process

    std::array<double, 3> samples{};  // by channel: since its first frame
    std::array<double, 3> total{};    // by channel: all of them, the first frame's too
    std::array<std::vector<double>, 3> minuteReadings, tenReadings, capturingReadings;
    std::array<double, 3> lastTen{};
    std::array<bool, 3> haveTen{};
    std::array<double, 3> largestStep{};
    std::array<Bursts, 3> bursts;
    std::array<Range, 3> driftRange, burstRange, behindRange;
    Range alignmentRange, referencedRange;
    std::map<int, Memory> memoryAt;
    std::vector<char> payload;
    Clock::time_point start;
    bool started = false;
    int minute = 0, ten = 0;
    {
        std::lock_guard guard(printLock);
        std::printf(
            "each minute: drift of each channel from 16000 frames a second of the monotonic clock "
            "since capturing (ms; the median over the minute's frames, when each arrived), the "
            "same since its first frame and the largest change of that between 10 s windows (mic "
            "/ system), the bursts found, each channel's burst moment less the second it was "
            "played at and channel 1's less channel 2's, the same with each burst less its "
            "reference recording's (medians, ms; the spread of that difference over the minute), "
            "the product's resident and private dirty memory\n");
        std::printf(
            "minute  drift mic  sys | first mic  sys | step mic / sys | bursts | played mic  sys  "
            "mic-sys | behind ref mic  sys  mic-sys spread | Rss kB  Private_Dirty kB | routes\n");
        std::fflush(stdout);
    }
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
        const double now = monotonicNow();
        const double elapsed = secondsSince(start);
        bursts[channel].take(reinterpret_cast<const std::int16_t*>(payload.data()), length / 2,
                             total[channel]);
        total[channel] += length / 2.0;
        const double capturing = capturingAt.load();
        if (!std::isnan(capturing))
            capturingReadings[channel].push_back((total[channel] / 16 - (now - capturing) * 1000));
        // From the end of the first frame on: it arrives once its audio has gathered.
        if (!seen[channel]) {
            seen[channel] = true;
            firstAt[channel] = elapsed;
        } else {
            samples[channel] += length / 2.0;
            const double drift = (samples[channel] - 16000 * (elapsed - firstAt[channel])) / 16;
            minuteReadings[channel].push_back(drift);
            tenReadings[channel].push_back(drift);
        }
        if (elapsed >= (ten + 1) * 10) {
            ++ten;
            for (int c = 1; c <= 2; ++c) {
                const double m = median(tenReadings[c]);
                if (haveTen[c] && ten > 2 && !std::isnan(m))
                    largestStep[c] = std::max(largestStep[c], std::abs(m - lastTen[c]));
                haveTen[c] = !tenReadings[c].empty();
                lastTen[c] = m;
                tenReadings[c].clear();
            }
        }
        if (elapsed >= (minute + 1) * 60) {
            ++minute;
            std::array<std::vector<std::pair<long, double>>, 3> placed;
            std::array<std::vector<double>, 3> offsets;
            for (int c = 1; c <= 2; ++c) {
                if (!std::isnan(capturing)) placed[c] = bursts[c].place(capturing);
                for (const auto& [second, offset] : placed[c]) offsets[c].push_back(offset * 1000);
            }
            // By the second played at: channel 1's less channel 2's, as they stand and each
            // less its reference.
            std::vector<double> differences, referenced;
            std::array<std::vector<double>, 3> behind;
            std::array<std::map<long, double>, 3> behindBySecond;
            for (int c = 1; c <= 2; ++c) {
                for (const auto& [second, offset] : placed[c]) {
                    if (const auto heard = references[c].at(second)) {
                        behind[c].push_back((offset - *heard) * 1000);
                        behindBySecond[c][second] = behind[c].back();
                    }
                }
            }
            for (const auto& [second, offset] : placed[1]) {
                const auto other = bursts[2].offsets.find(second);
                if (other != bursts[2].offsets.end())
                    differences.push_back((offset - other->second) * 1000);
                const auto mine = behindBySecond[1].find(second);
                const auto theirs = behindBySecond[2].find(second);
                if (mine != behindBySecond[1].end() && theirs != behindBySecond[2].end())
                    referenced.push_back(mine->second - theirs->second);
            }
            const auto spreadOf = [](const std::vector<double>& values) -> double {
                if (values.empty()) return NAN;
                const auto [low, high] = std::minmax_element(values.begin(), values.end());
                return *high - *low;
            };
            const Memory memory = memoryOf(pid);
            memoryAt[minute] = memory;
            std::array<double, 3> drift{};
            for (int c = 1; c <= 2; ++c) {
                drift[c] = median(capturingReadings[c]);
                driftRange[c].add(drift[c]);
                burstRange[c].add(median(offsets[c]));
                behindRange[c].add(median(behind[c]));
            }
            alignmentRange.add(median(differences));
            referencedRange.add(median(referenced));
            std::lock_guard guard(printLock);
            std::printf(
                "%6d  %9s  %5s | %9.1f  %5.1f | %6.1f / %5.1f | %3zu %3zu | %6s  %6s  %7s | %6s  "
                "%6s  %7s  %6s | %6ld  %16ld | %s\n",
                minute, figure(drift[1]).c_str(), figure(drift[2]).c_str(),
                median(minuteReadings[1]), median(minuteReadings[2]), largestStep[1],
                largestStep[2], offsets[1].size(), offsets[2].size(),
                figure(median(offsets[1])).c_str(), figure(median(offsets[2])).c_str(),
                figure(median(differences)).c_str(), figure(median(behind[1])).c_str(),
                figure(median(behind[2])).c_str(), figure(median(referenced)).c_str(),
                figure(spreadOf(referenced), "%.1f").c_str(), memory.residentKiB,
                memory.privateDirtyKiB, minuteNotes.c_str());
            std::fflush(stdout);
            minuteNotes.clear();
            minuteReadings = {};
            capturingReadings = {};
        }
    }
    std::lock_guard guard(printLock);
    std::printf("over the %d minutes (ms): drift since capturing, mic %s, system %s\n", minute,
                driftRange[1].text().c_str(), driftRange[2].text().c_str());
    std::printf("burst less the second it was played at, mic %s, system %s\n",
                burstRange[1].text().c_str(), burstRange[2].text().c_str());
    std::printf("burst less its reference, mic %s, system %s\n", behindRange[1].text().c_str(),
                behindRange[2].text().c_str());
    std::printf(
        "mic less system, by minute medians: as they stand %s; each less its reference %s\n",
        alignmentRange.text().c_str(), referencedRange.text().c_str());
    std::printf("memory (Rss / Private_Dirty kB):");
    for (int at : {1, 5, minute}) {
        const auto found = memoryAt.find(at);
        if (found != memoryAt.end())
            std::printf(" minute %d %ld / %ld;", at, found->second.residentKiB,
                        found->second.privateDirtyKiB);
    }
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc == 4) return write(argv[2], std::atof(argv[3]));
    if (mode == "play" && argc == 2) return play();
    if (mode == "read" && (argc == 4 || argc == 6 || argc == 8)) {
        const auto optional = [&](int i) { return argc > i ? argv[i] : nullptr; };
        const int status =
            read(argv[2], std::atof(argv[3]), optional(4), optional(5), optional(6), optional(7));
        // The followers may still wait on their pipes: no destructors under them.
        std::fflush(stdout);
        std::_Exit(status);
    }
    std::fprintf(stderr,
                 "usage: clock_soak_meter write FIFO RATE | play | read PID MINUTES [EVENTS "
                 "NOTES [MIC_REFERENCE SYSTEM_REFERENCE]]\n");
    return 2;
}
