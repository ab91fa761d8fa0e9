// The room and the reckoning of echo-live.sh.
//   echo_live_judge far FAR OUT_FAR
//       writes what the speakers play: 16 kHz mono s16 raw, FAR after kLead of silence
//   echo_live_judge room FAR_FEED NEAR DELAY_MS SCENE OUT_MIC
//       the room, live: reads what the speakers play (their monitor, 16 kHz mono s16) on stdin
//       and writes what the microphone hears on stdout as it comes, so that the echo follows
//       what the speakers played, however late or broken up the server played it. For SCENE
//       (far, both, noecho): the far end through the room DELAY_MS late, 8 dB below it, and the
//       near end at the far end's level from the moment the far end's feed started. A noise
//       burst 0.4 s in, before the far end, places every recording. OUT_MIC keeps what the
//       microphone was given; the last line on stderr is where in it the scene (the far end's
//       feed, less its lead) started.
//   echo_live_judge channel1 FRAMES OUT
//       channel 1 of the product's frames, as raw samples, and how far the echo in channel 1
//       stands behind channel 2 (the lag of best match of their 10 ms envelopes, within 1 s)
//   echo_live_judge judge MIC_FEED SCENE_AT FAR_SAMPLES MIC_REC NAME=REC...
//       places each recording against MIC_FEED by the burst and prints, per recording, its lag
//       behind MIC_REC, its level over the settled window (3 s into the scene, which starts at
//       SCENE_AT in MIC_FEED, to the end of the far end) against MIC_REC's, and writes
//       REC.aligned: the scene from its start, for the words
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/EchoRoom.hpp"

namespace {

using Samples = std::vector<std::int16_t>;
using tavlo::test::readRaw;
using tavlo::test::rms;
using tavlo::test::writeRaw;
constexpr long kRate = 16000;
constexpr long kLead = kRate;              // the scene starts 1 s into each file
constexpr long kBurstAt = 4 * kRate / 10;  // a 100 ms burst 0.4 s in
constexpr long kBurst = kRate / 10;

int writeFar(char** argv) {
    const Samples far = readRaw(argv[0]);
    Samples out(kLead + far.size());
    std::copy(far.begin(), far.end(), out.begin() + kLead);
    writeRaw(argv[1], out);
    return 0;
}

// Blocks of stdin for the live room: read(2), not stdio, so that nothing waits in a buffer.
std::size_t readBlock(std::int16_t* block) {
    std::size_t have = 0;
    auto* bytes = reinterpret_cast<char*>(block);
    while (have < 320) {
        const ssize_t n = read(0, bytes + have, 320 - have);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    return have / 2;
}

bool writeAll(const Samples& out) {
    const auto* bytes = reinterpret_cast<const char*>(out.data());
    std::size_t left = out.size() * 2;
    while (left > 0) {
        const ssize_t n = write(1, bytes, left);
        if (n <= 0) return false;
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

int liveRoom(char** argv) {
    const Samples feed = readRaw(argv[0]);
    const Samples near = readRaw(argv[1]);
    const auto delay = static_cast<std::size_t>(std::max(0L, std::atol(argv[2])) * kRate / 1000);
    const std::string scene = argv[3];
    if (feed.size() <= static_cast<std::size_t>(kLead) || near.empty()) return 2;
    // The levels are the offline room's, from the feed as the speakers play it.
    const Samples far(feed.begin() + kLead, feed.end());
    const std::vector<double> farD(far.begin(), far.end());
    const auto offline = tavlo::test::echoRoom(far, 0, far.size() + kRate);
    const double echoScale =
        scene == "noecho" ? 0 : rms(farD) / rms(offline) * std::pow(10, -8 / 20.0);
    const double nearScale =
        scene == "far" ? 0 : rms(farD) / rms(std::vector<double>(near.begin(), near.end()));
    // Reversed and scaled, so that the echo at n is a dot product with what played up to
    // n - delay.
    auto response = tavlo::test::echoRoomResponse();
    std::reverse(response.begin(), response.end());
    std::vector<float> taps(response.begin(), response.end());
    for (float& t : taps) t = static_cast<float>(t * echoScale);
    const std::size_t span = taps.size() + delay;
    // The far end's feed is known to have started once its first audible sample plays.
    constexpr int kAudible = 64;
    const auto first =
        std::find_if(far.begin(), far.end(), [](std::int16_t x) { return std::abs(x) > kAudible; });
    const long firstAudible = static_cast<long>(first - far.begin());

    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 3000);
    std::vector<float> played(span, 0.0f);  // what the speakers played, from span before the start
    Samples given;
    long sceneAt = -1;
    // A new recording of a monitor may first hand over what the sink played before it, faster
    // than it plays: kept, that would stand in the player's buffer as latency for the whole run.
    // So in the first second a block that comes ahead of the wall clock is left out.
    std::int16_t block[160];
    std::size_t got;
    std::optional<std::chrono::steady_clock::time_point> firstRead;
    while ((got = readBlock(block)) > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (!firstRead) firstRead = now;
        const double elapsed = std::chrono::duration<double>(now - *firstRead).count();
        if (elapsed < 1 && static_cast<double>(given.size() + got) > elapsed * kRate + 480)
            continue;
        Samples out(got);
        for (std::size_t b = 0; b < got; ++b) {
            const long n = static_cast<long>(given.size());
            played.push_back(block[b]);
            if (sceneAt < 0 && n > kBurstAt + kBurst && std::abs(block[b]) > kAudible)
                sceneAt = n - firstAudible;
            const float* past = played.data() + played.size() - span;
            float echo = 0;
            for (std::size_t k = 0; k < taps.size(); ++k) echo += taps[k] * past[k];
            double y = echo;
            if (sceneAt >= 0 && n - sceneAt < static_cast<long>(near.size()))
                y += near[static_cast<std::size_t>(n - sceneAt)] * nearScale;
            if (n >= kBurstAt && n < kBurstAt + kBurst) y = noise(rng);
            out[b] = static_cast<std::int16_t>(std::clamp(std::lround(y), -32768L, 32767L));
            given.push_back(out[b]);
        }
        if (!writeAll(out)) break;
        // What no echo can still need goes.
        if (played.size() > 8 * span)
            played.erase(played.begin(), played.end() - static_cast<long>(span));
    }
    writeRaw(argv[4], given);
    std::fprintf(stderr, "%ld\n", sceneAt);
    return 0;
}

// The lag in ms, within ±1 s, at which A's 10 ms envelope best matches B's.
long envelopeLagMs(const Samples& a, const Samples& b) {
    const auto envelope = [](const Samples& x) {
        std::vector<double> e;
        for (std::size_t i = 0; i + 160 <= x.size(); i += 160) {
            double sum = 0;
            for (std::size_t k = 0; k < 160; ++k) sum += double(x[i + k]) * x[i + k];
            e.push_back(std::sqrt(sum / 160));
        }
        double mean = 0;
        for (double v : e) mean += v;
        mean /= std::max<std::size_t>(1, e.size());
        for (double& v : e) v -= mean;
        return e;
    };
    const auto ea = envelope(a), eb = envelope(b);
    double best = -1e300;
    long bestLag = 0;
    for (long lag = -100; lag <= 100; ++lag) {
        double c = 0;
        for (long i = std::max(0L, lag); i < static_cast<long>(ea.size()); ++i)
            if (i - lag < static_cast<long>(eb.size())) c += ea[i] * eb[i - lag];
        if (c > best) best = c, bestLag = lag;
    }
    return bestLag * 10;
}

int channel1(char** argv) {
    std::ifstream in(argv[0], std::ios::binary);
    Samples out, system;
    unsigned char header[5];
    while (in.read(reinterpret_cast<char*>(header), 5)) {
        const std::uint32_t n = header[1] | header[2] << 8 | header[3] << 16 |
                                static_cast<std::uint32_t>(header[4]) << 24;
        Samples payload(n / 2);
        if (!in.read(reinterpret_cast<char*>(payload.data()), n)) break;
        if (header[0] == 1) out.insert(out.end(), payload.begin(), payload.end());
        if (header[0] == 2) system.insert(system.end(), payload.begin(), payload.end());
    }
    writeRaw(argv[1], out);
    std::printf("%ld\n", envelopeLagMs(out, system));
    return 0;
}

// Where the feed's first sample lies in REC: the lag at which REC best matches the burst
// (normalised correlation, with a floor under REC's energy so that near silence does not match),
// searched over REC's first 8 s; the match in `score`.
long place(const Samples& feed, const Samples& rec, double& score) {
    double feedEnergy = 0;
    for (long i = 0; i < kBurst; ++i) feedEnergy += double(feed[kBurstAt + i]) * feed[kBurstAt + i];
    double best = -1;
    long bestLag = 0;
    const long last = std::min<long>(8 * kRate, static_cast<long>(rec.size()) - kBurstAt - kBurst);
    for (long lag = -kBurstAt; lag < last; ++lag) {
        double c = 0, e = 0;
        for (long i = 0; i < kBurst; ++i) {
            const double r = rec[lag + kBurstAt + i];
            c += r * feed[kBurstAt + i];
            e += r * r;
        }
        const double match = c / std::sqrt(std::max(e, 0.1 * feedEnergy) * feedEnergy);
        if (match > best) best = match, bestLag = lag;
    }
    score = best;
    return bestLag;
}

double energy(const Samples& s, long from, long to) {
    double sum = 0;
    for (long i = from; i < to; ++i)
        if (i >= 0 && i < static_cast<long>(s.size())) sum += double(s[i]) * s[i];
    return sum;
}

int judge(int argc, char** argv) {
    const Samples feed = readRaw(argv[0]);
    const long sceneAt = std::atol(argv[1]);
    const long farSamples = std::atol(argv[2]);
    const Samples mic = readRaw(argv[3]);
    double score = 0;
    const long micAt = place(feed, mic, score);
    const long from = sceneAt + 3 * kRate, to = sceneAt + farSamples;
    const double micEnergy = energy(mic, micAt + from, micAt + to);
    const auto aligned = [&](const std::string& path, const Samples& rec, long at) {
        Samples out(feed.size() - static_cast<std::size_t>(sceneAt));
        for (long i = 0; i < static_cast<long>(out.size()); ++i) {
            const long j = at + sceneAt + i;
            out[i] = j >= 0 && j < static_cast<long>(rec.size()) ? rec[j] : 0;
        }
        writeRaw(path + ".aligned", out);
    };
    aligned(argv[3], mic, micAt);
    std::printf("mic burst at %.3f s match %.2f\n", micAt / double(kRate), score);
    for (int k = 4; k < argc; ++k) {
        const std::string arg = argv[k];
        const auto eq = arg.find('=');
        const std::string name = arg.substr(0, eq), path = arg.substr(eq + 1);
        const Samples rec = readRaw(path);
        const long at = place(feed, rec, score);
        aligned(path, rec, at);
        const double e = energy(rec, at + from, at + to);
        std::printf("%s lag %.1f ms level %.2f dB match %.2f\n", name.c_str(),
                    (at - micAt) * 1000.0 / kRate, 10 * std::log10((e + 1) / (micEnergy + 1)), score);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "far" && argc == 4) return writeFar(argv + 2);
    if (what == "room" && argc == 7) return liveRoom(argv + 2);
    if (what == "channel1" && argc == 4) return channel1(argv + 2);
    if (what == "judge" && argc >= 6) return judge(argc - 2, argv + 2);
    std::fprintf(
        stderr,
        "usage: echo_live_judge far FAR OUT_FAR\n"
        "       echo_live_judge room FAR_FEED NEAR DELAY_MS far|both|noecho OUT_MIC\n"
        "       echo_live_judge channel1 FRAMES OUT\n"
        "       echo_live_judge judge MIC_FEED SCENE_AT FAR_SAMPLES MIC_REC NAME=REC...\n");
    return 2;
}
