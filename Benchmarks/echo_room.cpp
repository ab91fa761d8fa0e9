// The echo room, rendered offline: far-end speech through a delay and a room that dies away in
// 0.3 s, 8 dB below the far end, into a microphone that may also hear near-end speech. Runs one
// canceller over it in 10 ms blocks and reports ERLE against what the microphone was given;
// writes what the microphone was given and what came out, for the recogniser.
//
//   echo_room CANCELLER SCENE far.raw near.raw OUT_PREFIX
//   CANCELLER: stage (ours: WebRTC's canceller, told the delay our search finds, and speexdsp's
//              until then), speex
//              (speexdsp alone, a filter long enough for the whole path), webrtc (WebRTC AEC as
//              the servers' modules run it: delay-agnostic, extended filter), webrtc-told (the
//              same, told the true delay), webrtc-short (the stage's settings, told the true
//              delay from the first sample: what the stage would reach if it knew the room)
//   SCENE: far200, far80 (far end alone, echo 200 / 80 ms late), both200, both80 (near end
//          8 dB above the echo from the start), lead200, lead80 (the same, the near end from 3 s
//          on), noecho (near end alone, the far end playing), jump (far end alone, the delay
//          jumps from 100 to 200 ms at 6 s)
// ECHO_ROOM_NEAR_SHIFT_MS starts the near end that much later. ECHO_ROOM_LEFT=1 prints, for the
// both scenes, the echo against what is left besides the near end from 3 s on, and the echo
// removed where the near end pauses.
// Raw files are 16 kHz mono s16le.
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "EchoCanceller.hpp"

namespace {

constexpr int kRate = 16000;
constexpr int kBlock = 160;
using Signal = std::vector<float>;

Signal readRaw(const char* path) {
    Signal out;
    if (std::FILE* f = std::fopen(path, "rb")) {
        std::int16_t s;
        while (std::fread(&s, 2, 1, f) == 1) out.push_back(s / 32768.0f);
        std::fclose(f);
    }
    return out;
}

void writeRaw(const std::string& path, const Signal& signal) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    for (float x : signal) {
        const auto s = static_cast<std::int16_t>(
            std::lrint(std::fmax(-32768.0f, std::fmin(32767.0f, x * 32768.0f))));
        std::fwrite(&s, 2, 1, f);
    }
    std::fclose(f);
}

double energy(const Signal& s, std::size_t from, std::size_t to) {
    double e = 0;
    for (std::size_t i = from; i < to && i < s.size(); ++i) e += double(s[i]) * s[i];
    return e;
}

// The room: the direct path after `delay`, then a decaying diffuse tail (RT60 0.3 s).
Signal room(const Signal& far, std::size_t length,
            std::function<std::size_t(std::size_t)> delayAt) {
    std::mt19937 rng(7);
    std::normal_distribution<float> g;
    const std::size_t tail = static_cast<std::size_t>(0.3 * kRate);
    Signal response(tail);
    response[0] = 1;
    for (std::size_t n = 1; n < tail; ++n)
        response[n] = 0.3f * g(rng) * std::exp(-6.9f * n / (0.3f * kRate));
    Signal out(length);
    for (std::size_t i = 0; i < far.size(); ++i) {
        if (far[i] == 0) continue;
        const std::size_t at = i + delayAt(i);
        for (std::size_t k = 0; k < tail && at + k < length; ++k)
            out[at + k] += far[i] * response[k];
    }
    return out;
}

using Canceller = std::function<void(const float* mic, const float* far, float* out)>;

Canceller makeSpeex() {
    auto* echo = speex_echo_state_init(kBlock, 8192);
    int rate = kRate, on = 1, off = 0, noise = 0;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    auto* pre = speex_preprocess_state_init(kBlock, kRate);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noise);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_AGC, &off);
    return [echo, pre](const float* mic, const float* far, float* out) {
        std::int16_t m[kBlock], f[kBlock], o[kBlock];
        for (int i = 0; i < kBlock; ++i) {
            m[i] = static_cast<std::int16_t>(std::lrint(mic[i] * 32767));
            f[i] = static_cast<std::int16_t>(std::lrint(far[i] * 32767));
        }
        speex_echo_cancellation(echo, m, f, o);
        speex_preprocess_run(pre, o);
        for (int i = 0; i < kBlock; ++i) out[i] = o[i] / 32768.0f;
    };
}

// short: the stage's settings (the short filter, no high-pass filter, the lowest suppression),
// first fed 300 ms of silence: in its first 200 ms the canceller learns a floor of the microphone
// that it never unlearns, so an echo within them leaves a steady residue.
Canceller makeWebrtc(int toldDelayMs, bool short_ = false) {
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(!short_));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(toldDelayMs < 0));
    std::shared_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->high_pass_filter()->Enable(!short_);
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->Enable(true);
    apm->echo_cancellation()->set_suppression_level(
        short_ ? webrtc::EchoCancellation::kLowSuppression
               : webrtc::EchoCancellation::kHighSuppression);
    apm->gain_control()->Enable(false);
    apm->noise_suppression()->Enable(false);
    for (int block = 0; short_ && block < 30; ++block) {
        const webrtc::StreamConfig stream(kRate, 1, false);
        float silence[kBlock] = {};
        float* inOut = silence;
        apm->ProcessReverseStream(&inOut, stream, stream, &inOut);
        apm->set_stream_delay_ms(toldDelayMs);
        apm->ProcessStream(&inOut, stream, stream, &inOut);
    }
    return [apm, toldDelayMs](const float* mic, const float* far, float* out) {
        const webrtc::StreamConfig stream(kRate, 1, false);
        float reverse[kBlock];
        float* reverseOut = reverse;
        apm->ProcessReverseStream(&far, stream, stream, &reverseOut);
        apm->set_stream_delay_ms(toldDelayMs < 0 ? 0 : toldDelayMs);
        apm->ProcessStream(&mic, stream, stream, &out);
    };
}

std::shared_ptr<tavlo::EchoCanceller> stage;
std::vector<std::int16_t> stageOut;  // all the stage has handed back, from sample 0

// The stage hands back what is done, up to 100 ms late and in pieces of any length, on the
// microphone's own time line: it is collected whole, and out is filled from it at the end.
Canceller makeStage() {
    auto echo = stage = std::make_shared<tavlo::EchoCanceller>();
    echo->restart();
    return [echo](const float* mic, const float* far, float*) {
        std::int16_t m[kBlock], f[kBlock];
        for (int i = 0; i < kBlock; ++i) {
            m[i] = static_cast<std::int16_t>(std::lrint(mic[i] * 32767));
            f[i] = static_cast<std::int16_t>(std::lrint(far[i] * 32767));
        }
        // The reference in step with the microphone, as both channels come off one clock.
        echo->reference(f);
        echo->microphone(m, stageOut);
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: echo_room CANCELLER SCENE far.raw near.raw OUT_PREFIX\n");
        return 2;
    }
    const std::string which = argv[1], scene = argv[2], prefix = argv[5];
    const Signal far = readRaw(argv[3]);
    const Signal near = readRaw(argv[4]);
    if (far.empty() || near.empty()) return 2;

    // The echo's delay is the number at the end of the scene's name.
    std::size_t delayMs = 200;
    if (const auto digits = scene.find_first_of("0123456789"); digits != std::string::npos)
        delayMs = std::stoul(scene.substr(digits));
    const bool jump = scene == "jump";
    const std::size_t jumpAt = 6 * kRate;
    const auto delayAt = [&](std::size_t i) -> std::size_t {
        if (jump) return (i < jumpAt ? 100 : 200) * kRate / 1000;
        return delayMs * kRate / 1000;
    };
    // Where the near end starts: at once, or after 3 s of the far end alone; ECHO_ROOM_NEAR_SHIFT_MS
    // later still, so that the two voices overlap otherwise from one run to the next.
    const char* shift = std::getenv("ECHO_ROOM_NEAR_SHIFT_MS");
    const std::size_t nearAt = (scene.starts_with("lead") ? 3 * kRate : 0) +
                               (shift ? std::strtoul(shift, nullptr, 10) * kRate / 1000 : 0);
    const std::size_t length = std::max(far.size(), near.size() + nearAt) + kRate / 2;
    Signal echo = room(far, length, delayAt);
    // 8 dB below the far end.
    const double scale =
        std::sqrt(energy(far, 0, far.size()) / energy(echo, 0, length)) * std::pow(10, -8 / 20.0);
    for (auto& x : echo) x *= static_cast<float>(scale);
    if (scene == "noecho") std::fill(echo.begin(), echo.end(), 0.0f);

    Signal mic(length), ref(length);
    std::copy(far.begin(), far.end(), ref.begin());
    const bool withNear = scene.starts_with("both") || scene.starts_with("lead") || scene == "noecho";
    // The near end 8 dB above the echo (as loud as in the double-talk scenes when there is none).
    const double echoLevel =
        std::sqrt(energy(room(far, length, [](std::size_t) { return 3200; }), 0, length) / length) *
        scale;
    const double nearScale =
        echoLevel * std::pow(10, 8 / 20.0) / std::sqrt(energy(near, 0, near.size()) / near.size());
    std::mt19937 rng(3);
    std::normal_distribution<float> floor(0, 1e-4f);  // -80 dBFS of room noise
    for (std::size_t i = 0; i < length; ++i)
        mic[i] = echo[i] + floor(rng) +
                 (withNear && i >= nearAt && i - nearAt < near.size()
                      ? static_cast<float>(near[i - nearAt] * nearScale)
                      : 0);

    Canceller canceller;
    if (which == "stage")
        canceller = makeStage();
    else if (which == "speex")
        canceller = makeSpeex();
    else if (which == "webrtc")
        canceller = makeWebrtc(-1);
    else if (which == "webrtc-told")
        canceller = makeWebrtc(static_cast<int>(delayMs));
    else if (which == "webrtc-short")
        canceller = makeWebrtc(static_cast<int>(delayMs), true);
    else
        return 2;

    Signal out(length);
    for (std::size_t i = 0; i + kBlock <= length; i += kBlock) {
        canceller(&mic[i], &ref[i], &out[i]);
        if (stage && std::getenv("ECHO_ROOM_TRACE") && i % kRate == 0)
            std::printf("  %zu s: echo delay %zu\n", i / kRate, stage->echoDelay());
    }
    if (which == "stage") {
        stage->drain(stageOut);
        for (std::size_t i = 0; i < length; ++i)
            out[i] = i < stageOut.size() ? static_cast<float>(stageOut[i]) / 32768.0f : 0.0f;
    }
    writeRaw(prefix + ".mic.raw", mic);
    writeRaw(prefix + ".out.raw", out);

    const auto erle = [&](std::size_t from, std::size_t to) {
        return 10 * std::log10(energy(mic, from, to) / std::fmax(energy(out, from, to), 1e-20));
    };
    if (scene.starts_with("far")) {
        std::printf("%s %s: ERLE after 3 s %.1f dB (first 3 s %.1f dB)\n", which.c_str(),
                    scene.c_str(), erle(3 * kRate, far.size()), erle(0, 3 * kRate));
    } else if (scene.starts_with("both") && std::getenv("ECHO_ROOM_LEFT")) {
        double e = 0, l = 0, n = 0, o = 0;
        for (std::size_t i = 3 * kRate; i < length; ++i) {
            const double nearHere = mic[i] - echo[i];
            e += echo[i] * echo[i];
            l += (out[i] - nearHere) * (out[i] - nearHere);
            n += nearHere * nearHere;
            o += out[i] * out[i];
        }
        double ge = 0, go = 0;
        for (std::size_t f = 3 * kRate; f + 320 <= length; f += 320) {
            double fe = 0, fn = 0, fo = 0;
            for (std::size_t i = f; i < f + 320; ++i) {
                const double nearHere = mic[i] - echo[i];
                fe += echo[i] * echo[i];
                fn += nearHere * nearHere;
                fo += out[i] * out[i];
            }
            if (fn < 0.01 * fe) ge += fe, go += fo;
        }
        std::printf(
            "%s %s: echo against what is left besides the near end %.1f dB, level %+.1f "
            "dB; echo removed in the near end's pauses %.1f dB\n",
            which.c_str(), scene.c_str(), 10 * std::log10(e / l), 10 * std::log10(o / n),
            10 * std::log10(ge / go));
    } else if (scene == "noecho") {
        std::printf("%s %s: level with removal against without %+.2f dB\n", which.c_str(),
                    scene.c_str(), -erle(0, length));
    } else if (jump) {
        std::printf("%s jump: ERLE before the jump (3-6 s) %.1f dB; after it, per 0.5 s:",
                    which.c_str(), erle(3 * kRate, jumpAt));
        for (std::size_t at = jumpAt; at + kRate / 2 <= far.size(); at += kRate / 2)
            std::printf(" %.1f", erle(at, at + kRate / 2));
        std::printf("\n");
    }
    return 0;
}
