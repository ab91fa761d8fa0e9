// One run of placement.sh: several helpers record room_mic and all system audio at once while
// one burst of seeded noise plays into both (two players started together, as the echo test
// starts them). For each helper it prints where the burst lands in each channel, to the sample,
// and the moment the helper said "capturing" on the monotonic clock, which is its origin to
// within the time an event takes through a pipe.
//
//   placement_probe PROGRAM DIR HELPERS STAGGER_MS SEED [SETTLE_MS [START]]
//
// SETTLE_MS: from the last "capturing" to the players (0); START: the first helper's start
// command (start mic=room_mic), the others always record room_mic plainly.
//
// Output, one line per helper: "helper K ready_s P1 P2 C1 C2 PID", P the burst's first sample in
// channel 1 and 2 (-1 when not found), C the normalised correlation there.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "FrameDemuxer.hpp"

namespace {

using Samples = std::vector<std::int16_t>;
constexpr int kRate = 16000;
constexpr int kBurst = 2 * kRate;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Helper {
    Helper() = default;
    Helper(Helper&&) = delete;  // its demuxer writes into it
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
    std::string lines;
    double readyAt = -1;
    Samples channel[3];
    bool outOpen = true, errOpen = true;
    // Each frame's samples onto its channel; a misread header stops it for good.
    tavlo::record::FrameDemuxer frames{
        [this](std::uint8_t which, std::span<const std::byte> payload) {
            if (which != 1 && which != 2) return;
            auto& c = channel[which];
            const std::size_t old = c.size();
            c.resize(old + payload.size() / 2);
            std::memcpy(c.data() + old, payload.data(), payload.size() / 2 * 2);
        }};
};

void launch(Helper& h, const char* program) {
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) std::exit(2);
    h.pid = ::fork();
    if (h.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        ::execl(program, program, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    h.in = in[1];
    h.out = out[0];
    h.err = err[0];
}

void say(Helper& h, const char* text) {
    if (::write(h.in, text, std::strlen(text)) < 0) std::perror("write");
}

void pump(std::vector<Helper>& helpers, int timeoutMs) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Helper*, bool>> owner;
    for (auto& h : helpers) {
        if (h.outOpen) fds.push_back({h.out, POLLIN, 0}), owner.push_back({&h, true});
        if (h.errOpen) fds.push_back({h.err, POLLIN, 0}), owner.push_back({&h, false});
    }
    if (fds.empty()) return;
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
    char buffer[65536];
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        Helper& h = *owner[i].first;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
            (owner[i].second ? h.outOpen : h.errOpen) = false;
            continue;
        }
        if (owner[i].second) {
            h.frames.feed(std::as_bytes(std::span(buffer, static_cast<std::size_t>(n))));
        } else {
            const double at = now();
            h.lines.append(buffer, static_cast<std::size_t>(n));
            if (h.readyAt < 0 &&
                h.lines.find("capturing mic=true system=true") != std::string::npos)
                h.readyAt = at;
        }
    }
}

// The burst's first sample in x, to the sample, and the normalised correlation there.
std::pair<long, double> place(const Samples& x, const Samples& burst) {
    long onset = -1;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::abs(x[i]) > 1500) {
            onset = static_cast<long>(i);
            break;
        }
    if (onset < 0) return {-1, 0};
    const long span =
        kRate / 20;  // the players are rate-matched by the server: a short span stays in step
    double e2 = 0;
    for (long j = 0; j < span; ++j) e2 += double(burst[j]) * burst[j];
    long best = -1;
    double bestC = 0;
    for (long lag = onset - 800; lag <= onset + 800; ++lag) {
        if (lag < 0 || lag + span > static_cast<long>(x.size())) continue;
        double c = 0, e1 = 0;
        for (long j = 0; j < span; ++j) {
            c += double(x[lag + j]) * burst[j];
            e1 += double(x[lag + j]) * x[lag + j];
        }
        const double r = c / std::sqrt(e1 * e2 + 1);
        if (r > bestC) bestC = r, best = lag;
    }
    return {best, bestC};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: placement_probe PROGRAM DIR HELPERS STAGGER_MS SEED [SETTLE_MS "
                     "[START]]\n");
        return 2;
    }
    const char* program = argv[1];
    const std::string dir = argv[2];
    const int count = std::atoi(argv[3]);
    const double stagger = std::atof(argv[4]) / 1000;
    const double settleFor = argc > 6 ? std::atof(argv[6]) / 1000 : 0;
    const std::string first = argc > 7 ? std::string(argv[7]) + "\n" : "start mic=room_mic\n";
    std::mt19937 random(static_cast<unsigned>(std::atoi(argv[5])));
    std::uniform_int_distribution<int> noise(-9000, 9000);
    Samples burst(kBurst);
    for (auto& s : burst) s = static_cast<std::int16_t>(noise(random));
    {
        std::ofstream file(dir + "/burst.raw", std::ios::binary);
        file.write(reinterpret_cast<const char*>(burst.data()),
                   static_cast<std::streamsize>(burst.size() * 2));
    }
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<Helper> helpers(static_cast<std::size_t>(count));
    const double begun = now();
    for (int k = 0; k < count; ++k) {
        while (now() < begun + k * stagger) pump(helpers, 2);
        launch(helpers[k], program);
        say(helpers[k], k == 0 ? first.c_str() : "start mic=room_mic\n");
    }
    const auto allReady = [&] {
        for (auto& h : helpers)
            if (h.readyAt < 0) return false;
        return true;
    };
    while (!allReady() && now() < begun + 10) pump(helpers, 10);
    if (!allReady()) {
        std::fprintf(stderr, "placement_probe: a helper did not start\n");
        for (auto& h : helpers) ::kill(h.pid, SIGKILL);
        return 1;
    }
    const double settle = now() + settleFor;
    while (now() < settle) pump(helpers, 10);
    const std::string pacat =
        "pacat --raw --rate=16000 --channels=1 --format=s16le --latency-msec=20 --device=";
    const std::string players = pacat + "fixture_out " + dir + "/burst.raw & " + pacat +
                                "room_feed " + dir + "/burst.raw & wait";
    const pid_t player = ::fork();
    if (player == 0) {
        ::execl("/bin/sh", "sh", "-c", players.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const double until = now() + 3.5;
    while (now() < until) pump(helpers, 10);
    for (auto& h : helpers) say(h, "quit\n");
    const double quitBy = now() + 5;
    for (;;) {
        bool open = false;
        for (auto& h : helpers) open = open || h.outOpen || h.errOpen;
        if (!open || now() > quitBy) break;
        pump(helpers, 10);
    }
    for (auto& h : helpers) {
        int status;
        ::waitpid(h.pid, &status, 0);
    }
    int status;
    ::waitpid(player, &status, 0);
    for (int k = 0; k < count; ++k) {
        const auto [p1, c1] = place(helpers[k].channel[1], burst);
        const auto [p2, c2] = place(helpers[k].channel[2], burst);
        std::printf("helper %d %.6f %ld %ld %.3f %.3f %d\n", k, helpers[k].readyAt, p1, p2, c1, c2,
                    static_cast<int>(helpers[k].pid));
    }
    return 0;
}
