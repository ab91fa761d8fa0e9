#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "EchoCanceller.hpp"
#include "support/Tones.hpp"

namespace tavlo {
namespace {

constexpr std::size_t kRate = 16000;
using Samples = std::vector<std::int16_t>;

// Noise shaped like speech: syllables of 150-300 ms at a varying level, with pauses.
std::vector<double> talker(std::size_t samples, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise;
    std::uniform_real_distribution<double> uniform(0, 1);
    std::vector<double> out(samples);
    double low = 0;
    std::size_t i = 0;
    while (i < samples) {
        const auto syllable = static_cast<std::size_t>((0.15 + 0.15 * uniform(rng)) * kRate);
        const double loud = uniform(rng) < 0.2 ? 0 : 0.2 + 0.8 * uniform(rng);
        for (std::size_t k = 0; k < syllable && i < samples; ++k, ++i) {
            low = 0.7 * low + 0.3 * noise(rng);
            out[i] = loud * std::sin(std::numbers::pi * k / syllable) * low;
        }
    }
    return out;
}

// The far end as the microphone hears it: a delay, then a room that dies away in 0.3 s.
std::vector<double> room(const std::vector<double>& far, std::size_t delay) {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise;
    std::vector<double> response(delay + static_cast<std::size_t>(0.3 * kRate));
    response[delay] = 1;
    for (std::size_t n = delay + 1; n < response.size(); ++n)
        response[n] =
            0.3 * noise(rng) * std::exp(-6.9 * static_cast<double>(n - delay) / (0.3 * kRate));
    std::vector<double> out(far.size());
    for (std::size_t i = 0; i < far.size(); ++i) {
        if (far[i] == 0) continue;
        for (std::size_t k = 0; k < response.size() && i + k < out.size(); ++k)
            out[i + k] += far[i] * response[k];
    }
    return out;
}

// To 16 bits with the given RMS level (dB below full scale).
Samples pcm(const std::vector<double>& signal, double dbfs) {
    double sum = 0;
    for (double s : signal) sum += s * s;
    const double scale = std::pow(10, dbfs / 20) * 32768 / std::sqrt(sum / signal.size());
    Samples out(signal.size());
    for (std::size_t i = 0; i < signal.size(); ++i)
        out[i] =
            static_cast<std::int16_t>(std::clamp(std::lround(signal[i] * scale), -32768L, 32767L));
    return out;
}

Samples mix(const Samples& a, const Samples& b) {
    Samples out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::clamp(a[i] + b[i], -32768, 32767));
    return out;
}

double db(double ratio) {
    return 20 * std::log10(ratio);
}

// Feeds both in steps of `chunk`, the reference `lead` samples ahead of the microphone (behind
// when negative), as two delivery threads would; what came out of the microphone channel.
Samples run(EchoCanceller& echo, const Samples& mic, const Samples& reference, std::size_t chunk,
            long lead = 0) {
    echo.restart();
    Samples out;
    std::size_t fedReference = 0;
    for (std::size_t at = 0; at < mic.size(); at += chunk) {
        const std::size_t micEnd = std::min(mic.size(), at + chunk);
        const long wanted = static_cast<long>(micEnd) + lead;
        const std::size_t referenceEnd =
            std::min(reference.size(), static_cast<std::size_t>(std::max(0L, wanted)));
        if (referenceEnd > fedReference) {
            echo.reference(std::span(reference).subspan(fedReference, referenceEnd - fedReference));
            fedReference = referenceEnd;
        }
        echo.microphone(std::span(mic).subspan(at, micEnd - at), out);
    }
    return out;
}

TEST(EchoCanceller, RemovesTheEchoOfARoomOnceItsDelayIsFound) {
    const auto far = talker(10 * kRate, 1);
    for (const std::size_t delayMs : {80, 200}) {
        const std::size_t delay = delayMs * kRate / 1000;
        const Samples reference = pcm(far, -20);
        const Samples mic = pcm(room(far, delay), -28);  // 8 dB below the far end
        EchoCanceller echo;
        const Samples out = run(echo, mic, reference, 320);
        ASSERT_GE(out.size() + EchoCanceller::kMaxWait + EchoCanceller::kBlock, mic.size());
        const auto after3s = [](const Samples& s) {
            return test::tones::window(s, 3 * kRate, 6 * kRate);
        };
        const double erle = db(test::tones::rms(after3s(mic)) / test::tones::rms(after3s(out)));
        EXPECT_GE(erle, 20) << delayMs << " ms";
        EXPECT_LE(echo.echoDelay(), delay + 160) << delayMs << " ms";
        EXPECT_GE(echo.echoDelay() + 160, delay) << delayMs << " ms";
    }
}

TEST(EchoCanceller, FollowsTheEchoWhenTheRoomChanges) {
    // The echo 100 ms late for 6 s, then 200 ms late: another output device, or the speakers moved.
    const auto far = talker(12 * kRate, 9);
    const Samples reference = pcm(far, -20);
    const Samples before = pcm(room(far, 1600), -28);
    const Samples after = pcm(room(far, 3200), -28);
    const std::size_t jump = 6 * kRate;
    Samples mic(before.begin(), before.begin() + jump);
    mic.insert(mic.end(), after.begin() + jump, after.end());
    EchoCanceller echo;
    const Samples out = run(echo, mic, reference, 320);
    const auto erle = [&](std::size_t from, std::size_t count) {
        return db(test::tones::rms(test::tones::window(mic, from, count)) /
                  test::tones::rms(test::tones::window(out, from, count)));
    };
    EXPECT_GE(erle(3 * kRate, 3 * kRate), 20);
    // Found again and learnt within 2 s, from then on.
    EXPECT_GE(erle(jump + 2 * kRate, 2 * kRate), 20);
    // At the new path's first arrival, or up to a little before it, never after.
    EXPECT_LE(echo.echoDelay(), 3200u + 160);
    EXPECT_GE(echo.echoDelay() + 400, 3200u);
}

TEST(EchoCanceller, RemovesTheEchoUnderANearEndThatTalksOverTheFarEndFromTheStart) {
    // The near end 6 dB above the echo: what it leaves of the echo's correlation stays under the
    // start of WebRTC's canceller, which would cut into it for seconds. The stand-in, whose
    // filter spans every delay, takes the echo out and leaves the near end.
    const auto far = talker(8 * kRate, 10);
    const Samples reference = pcm(far, -20);
    const Samples near = pcm(talker(8 * kRate, 11), -22);
    const Samples echoed = pcm(room(far, 3200), -28);
    const Samples mic = mix(near, echoed);
    EchoCanceller echo;
    const Samples out = run(echo, mic, reference, 320);
    EXPECT_EQ(echo.echoDelay(), 0u);
    ASSERT_GE(out.size(), 7 * kRate);
    // Over the last 4 s: the echo where the near end pauses, against what is left there; and
    // the near end.
    double echoEnergy = 0, leftEnergy = 0;
    for (std::size_t from = 3 * kRate; from + 320 <= 7 * kRate; from += 320) {
        double e = 0, n = 0, o = 0;
        for (std::size_t i = from; i < from + 320; ++i) {
            e += double(echoed[i]) * echoed[i];
            n += double(near[i]) * near[i];
            o += double(out[i]) * out[i];
        }
        if (n < 0.01 * e) echoEnergy += e, leftEnergy += o;
    }
    ASSERT_GT(echoEnergy, 0);
    const double removed = 10 * std::log10(echoEnergy / std::max(leftEnergy, 1.0));
    const auto last4s = [](const Samples& s) {
        return test::tones::window(s, 3 * kRate, 4 * kRate);
    };
    const double kept = db(test::tones::rms(last4s(out)) / test::tones::rms(last4s(near)));
    EXPECT_GE(removed, 6);
    EXPECT_GT(kept, -3);
}

TEST(EchoCanceller, KeepsItsDelayOnAToneThatCorrelatesAtEveryPeriod) {
    // A tone (1 kHz, 440 Hz) through a room 100 ms late, each time line wandering by up to 1 ms as
    // two clocks locked each on its own do: the evidence peaks every period, and which peak leads
    // wanders. The delay found first fits the tone as well as any; a move only costs a canceller
    // learning afresh.
    const std::size_t length = 30 * kRate;
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        const double hz = seed <= 3 ? 1000 : 440;
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> uniform(0, 1);
        const auto wander = [&] {
            const double period = 2 + 13 * uniform(rng);
            const double phase = 2 * std::numbers::pi * uniform(rng);
            return [=](std::size_t i) {
                return 16 *
                       std::sin(2 * std::numbers::pi * static_cast<double>(i) / (period * kRate) +
                                phase);
            };
        };
        const auto farWander = wander();
        const auto micWander = wander();
        const auto tone = [hz](double at) {
            return std::sin(2 * std::numbers::pi * hz * at / kRate);
        };
        std::vector<double> far(length), heard(length);
        for (std::size_t i = 0; i < length; ++i) {
            far[i] = tone(static_cast<double>(i) - farWander(i));
            const double at = static_cast<double>(i) - 1600 - micWander(i);
            heard[i] = at < 0 ? 0 : tone(at);
        }
        const Samples reference = pcm(far, -20);
        const Samples mic = pcm(heard, -28);
        EchoCanceller echo;
        echo.restart();
        Samples out;
        std::size_t moves = 0;
        std::size_t delay = 0;
        for (std::size_t at = 0; at + 320 <= length; at += 320) {
            echo.reference(std::span(reference).subspan(at, 320));
            echo.microphone(std::span(mic).subspan(at, 320), out);
            if (echo.echoDelay() != delay) ++moves, delay = echo.echoDelay();
        }
        // Found once (or at 0, where it reads as not found) and kept.
        EXPECT_LE(moves, 1u) << seed;
        const auto window = [](const Samples& s) {
            return test::tones::window(s, 10 * kRate, 10 * kRate);
        };
        EXPECT_GE(db(test::tones::rms(window(mic)) / test::tones::rms(window(out))), 20) << seed;
    }
}

TEST(EchoCanceller, KeepsTheNearEnd) {
    const auto far = talker(10 * kRate, 2);
    const auto near = talker(10 * kRate, 3);
    const Samples reference = pcm(far, -20);
    const Samples nearPcm = pcm(near, -20);
    struct Case {
        const char* name;
        Samples echo;
        double maxLossDb;
    };
    const Case cases[] = {
        // Headphones: the microphone hears no speakers, however loud they play. Noise-shaped
        // talkers cost 1.0-1.1 dB here; speech costs 0.2-0.3 dB (Benchmarks/echo-room.sh and the
        // live room, which hold it to 1 dB).
        {"no echo", Samples(reference.size(), 0), 1.5},
        {"both talk", pcm(room(far, 2400), -28), 3.0},
    };
    for (const auto& c : cases) {
        EchoCanceller echo;
        const Samples mic = mix(nearPcm, c.echo);
        const Samples out = run(echo, mic, reference, 320);
        const auto window = [](const Samples& s) {
            return test::tones::window(s, 3 * kRate, 6 * kRate);
        };
        // What is left of the near end, measured where it is alone in the microphone.
        const double kept = db(test::tones::rms(window(out)) / test::tones::rms(window(nearPcm)));
        EXPECT_GT(kept, -c.maxLossDb) << c.name;
        EXPECT_LT(kept, 1.0) << c.name;
    }
}

TEST(EchoCanceller, EveryMicrophoneSampleGoesOutOnceAndInOrder) {
    // A room that returns the far end, so that the canceller has an echo to find and remove.
    const auto far = talker(4 * kRate, 5);
    const Samples reference = pcm(far, -20);
    const Samples mic = mix(pcm(room(far, 1600), -28), pcm(talker(4 * kRate, 4), -34));
    struct Case {
        const char* name;
        Samples reference;
        long lead;
        bool asItCame;
    };
    const Case cases[] = {
        {"no reference at all", {}, 0, true},
        {"the reference 400 ms late", reference, -6400, true},
        {"the reference 50 ms late", reference, -800, false},
        {"the reference ahead", reference, 800, false},
        {"the reference in step", reference, 0, false},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {160u, 441u, 4096u}) {
            EchoCanceller echo;
            const Samples out = run(echo, mic, c.reference, chunk, c.lead);
            // Held back: at most the wait and a block in the making.
            EXPECT_LE(out.size(), mic.size()) << c.name << " " << chunk;
            EXPECT_GE(out.size() + EchoCanceller::kMaxWait + EchoCanceller::kBlock + chunk,
                      mic.size())
                << c.name << " " << chunk;
            const bool same = std::equal(out.begin(), out.end(), mic.begin());
            EXPECT_EQ(same, c.asItCame) << c.name << " " << chunk;
        }
    }
}

TEST(EchoCanceller, KeepsChannelOnesTimeLineOnceItRemovesTheEcho) {
    // What comes out lines up with what went in, sample for sample: before the canceller starts,
    // while it runs (WebRTC's hands each block back 7 ms late), while the reference stalls and
    // after it returns. A quiet near end, so that the echo is found within seconds.
    const auto far = talker(14 * kRate, 12);
    const Samples reference = pcm(far, -20);
    const Samples mic = mix(pcm(room(far, 1600), -28), pcm(talker(14 * kRate, 13), -40));
    const std::size_t gapFrom = 8 * kRate, gapTo = 9 * kRate;
    EchoCanceller echo;
    echo.restart();
    Samples out;
    for (std::size_t at = 0; at < mic.size(); at += 320) {
        if (at < gapFrom || at >= gapTo) echo.reference(std::span(reference).subspan(at, 320));
        if (at + 320 == gapTo)
            echo.reference(std::span(reference).subspan(gapFrom, gapTo - gapFrom));
        echo.microphone(std::span(mic).subspan(at, 320), out);
    }
    echo.drain(out);
    ASSERT_EQ(out.size(), mic.size());
    ASSERT_GT(echo.echoDelay(), 0u);
    // The shift at which out best matches the microphone, over half a second from `from`.
    const auto lag = [&](std::size_t from) {
        long best = 0;
        double bestScore = 0;
        for (long l = -200; l <= 200; ++l) {
            double score = 0;
            for (std::size_t i = from; i < from + kRate / 2; ++i)
                score += double(mic[i]) * out[static_cast<std::size_t>(static_cast<long>(i) + l)];
            if (score > bestScore) bestScore = score, best = l;
        }
        return best;
    };
    for (const std::size_t second : {1u, 3u, 4u, 6u, 8u, 12u})
        EXPECT_EQ(lag(second * kRate), 0) << second << " s";
}

TEST(EchoCanceller, AnySplitGivesTheSameResult) {
    const auto far = talker(4 * kRate, 6);
    const Samples reference = pcm(far, -20);
    const Samples mic = mix(pcm(room(far, 1600), -28), pcm(talker(4 * kRate, 7), -30));
    EchoCanceller echo;
    // The reference well ahead, so that no block ever waits: only the split differs.
    const Samples whole = run(echo, mic, reference, mic.size(), 1 << 20);
    for (const std::size_t chunk : {160u, 161u, 441u, 1000u, 4096u}) {
        const Samples split = run(echo, mic, reference, chunk, 1 << 20);
        ASSERT_LE(split.size(), whole.size()) << chunk;
        EXPECT_TRUE(std::equal(split.begin(), split.end(), whole.begin())) << chunk;
        EXPECT_GE(split.size() + EchoCanceller::kBlock, whole.size()) << chunk;
    }
}

TEST(EchoCanceller, GoesOnUnprocessedWhileTheReferenceIsGoneAndStartsAfresh) {
    const auto far = talker(12 * kRate, 8);
    const Samples reference = pcm(far, -20);
    const Samples mic = pcm(room(far, 1600), -28);
    EchoCanceller echo;
    echo.restart();
    Samples out;
    const std::size_t chunk = 320;
    const std::size_t gapFrom = 5 * kRate;
    const std::size_t gapTo = 7 * kRate;
    for (std::size_t at = 0; at < mic.size(); at += chunk) {
        // The reference stalls for 2 s, then delivers its backlog at once.
        if (at < gapFrom) {
            echo.reference(std::span(reference).subspan(at, chunk));
        } else if (at == gapTo) {
            echo.reference(std::span(reference).subspan(gapFrom, gapTo + chunk - gapFrom));
        } else if (at > gapTo) {
            echo.reference(std::span(reference).subspan(at, chunk));
        }
        echo.microphone(std::span(mic).subspan(at, chunk), out);
    }
    ASSERT_GE(out.size(), 11 * kRate);
    // The stall, but for its ends (the bulk delay, the wait): as it came.
    const auto stalled = std::span(out).subspan(gapFrom + 1600, gapTo - gapFrom - 2 * 1600 - 320);
    EXPECT_TRUE(std::equal(stalled.begin(), stalled.end(), mic.begin() + gapFrom + 1600));
    // Before and after it, the echo is taken out.
    const auto erle = [&](std::size_t from, std::size_t count) {
        return db(test::tones::rms(test::tones::window(mic, from, count)) /
                  test::tones::rms(test::tones::window(out, from, count)));
    };
    EXPECT_GE(erle(4 * kRate, kRate), 10);
    EXPECT_GE(erle(10 * kRate, 2 * kRate), 10);
    EXPECT_LT(erle(gapFrom + 1600, gapTo - gapFrom - 2 * 1600 - 320), 0.01);
}

}  // namespace
}  // namespace tavlo
