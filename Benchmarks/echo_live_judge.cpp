// The room and the reckoning of echo-live.sh.
//   echo_live_judge room FAR NEAR DELAY_MS SCENE OUT_FAR OUT_MIC
//       writes what the speakers play (OUT_FAR) and what the microphone is given (OUT_MIC) for
//       SCENE (far, both, noecho): 16 kHz mono s16 raw, both starting with kLead of lead-in, in
//       which the microphone alone carries a noise burst that every recording is placed by
//   echo_live_judge channel1 FRAMES OUT
//       channel 1 of the product's frames, as raw samples, and how far the echo in channel 1
//       stands behind channel 2 (the lag of best match of their 10 ms envelopes, within 1 s)
//   echo_live_judge judge MIC_FEED FAR_SAMPLES MIC_REC NAME=REC...
//       places each recording against MIC_FEED by the burst and prints, per recording, its lag
//       behind MIC_REC, its level over the settled window (3 s in to the end of the far end)
//       against MIC_REC's, and writes REC.aligned: the scene from its start, for the words
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

Samples toSamples(const std::vector<double>& x) {
    Samples out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::clamp(std::lround(x[i]), -32768L, 32767L));
    return out;
}

int renderRoom(char** argv) {
    const Samples far = readRaw(argv[0]);
    const Samples near = readRaw(argv[1]);
    const long delay = std::atol(argv[2]) * kRate / 1000;
    const std::string scene = argv[3];
    const std::size_t length = far.size() + kRate;
    std::vector<double> mic(length);
    const std::vector<double> farD(far.begin(), far.end());
    if (scene != "noecho") {
        const auto echo = tavlo::test::echoRoom(far, static_cast<std::size_t>(delay), length);
        const double scale = rms(farD) / rms(echo) * std::pow(10, -8 / 20.0);
        for (std::size_t i = 0; i < length; ++i) mic[i] += echo[i] * scale;
    }
    if (scene != "far") {
        // 8 dB above the echo, that is at the far end's level, echo or not.
        const double scale = rms(farD) / rms(std::vector<double>(near.begin(), near.end()));
        for (std::size_t i = 0; i < near.size() && i < length; ++i) mic[i] += near[i] * scale;
    }
    std::vector<double> farOut(kLead + far.size()), micOut(kLead + length);
    std::copy(farD.begin(), farD.end(), farOut.begin() + kLead);
    std::copy(mic.begin(), mic.end(), micOut.begin() + kLead);
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 3000);
    for (long i = 0; i < kBurst; ++i) micOut[kBurstAt + i] = noise(rng);
    writeRaw(argv[4], toSamples(farOut));
    writeRaw(argv[5], toSamples(micOut));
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
    const long farSamples = std::atol(argv[1]);
    const Samples mic = readRaw(argv[2]);
    double score = 0;
    const long micAt = place(feed, mic, score);
    const long from = kLead + 3 * kRate, to = kLead + farSamples;
    const double micEnergy = energy(mic, micAt + from, micAt + to);
    const auto aligned = [&](const std::string& path, const Samples& rec, long at) {
        Samples out(feed.size() - kLead);
        for (long i = 0; i < static_cast<long>(out.size()); ++i) {
            const long j = at + kLead + i;
            out[i] = j >= 0 && j < static_cast<long>(rec.size()) ? rec[j] : 0;
        }
        writeRaw(path + ".aligned", out);
    };
    aligned(argv[2], mic, micAt);
    std::printf("mic burst at %.3f s match %.2f\n", micAt / double(kRate), score);
    for (int k = 3; k < argc; ++k) {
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
    if (what == "room" && argc == 8) return renderRoom(argv + 2);
    if (what == "channel1" && argc == 4) return channel1(argv + 2);
    if (what == "judge" && argc >= 5) return judge(argc - 2, argv + 2);
    std::fprintf(stderr,
                 "usage: echo_live_judge room FAR NEAR DELAY_MS far|both|noecho OUT_FAR OUT_MIC\n"
                 "       echo_live_judge channel1 FRAMES OUT\n"
                 "       echo_live_judge judge MIC_FEED FAR_SAMPLES MIC_REC NAME=REC...\n");
    return 2;
}
