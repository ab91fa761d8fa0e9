#include "EchoCanceller.hpp"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace tavlo {
namespace {

constexpr int kRate = 16000;
// The reference kept ahead of a microphone that stalls: 10 s.
constexpr std::size_t kMaxReferenceAhead = 160000;
// The canceller is told the echo comes kMargin before the first arrival found: its filter reaches
// 48 ms forward from there, never back. Told late it loses the direct sound and most of the echo;
// told early it keeps less of the near end while both talk.
constexpr std::size_t kMargin = 32;
// A search runs every half second over the last second, first at a quarter of the rate over every
// delay, then to the sample around the first arrival (kFineSpan either side). What it finds goes
// into the evidence, a correlation coefficient by delay that keeps kKeep of what came before: a
// path's peak persists from one window to the next where chance peaks come and go.
constexpr std::size_t kSearchEvery = 8000;
constexpr std::size_t kDecimate = 4;
constexpr std::size_t kFineSpan = 24;
constexpr float kKeep = 0.5f;
// The evidence's peak must reach kMinCorrelation: two unrelated voices reach 0.11, an echo heard
// alone 0.2-0.4, and one under a near end 8 dB above it 0.1-0.2; a sure one moves the delay in use
// later on its own. The canceller starts only from kStart, most often while the far end talks
// alone: one that first learns the room under a near end cuts into it for seconds. The first
// arrival is the earliest delay within kFirstArrival of the peak: a room's reflections can outdo
// the direct sound.
constexpr float kMinCorrelation = 0.13f;
constexpr float kSure = 0.22f;
constexpr float kStart = 0.2f;
constexpr float kFirstArrival = 0.5f;
// Searches of one path scatter by some milliseconds: a voice's pitch puts a lesser peak a period
// (10-13 ms) before the true one, and a strong reflection can hide the direct sound for a while.
// Two agree within kAgree, and the delay in use stays unless a search lies further than kEarlier
// before it or kLater after it: told late the canceller misses the direct sound, told early it
// loses little, and moving costs a canceller learning afresh.
constexpr std::size_t kAgree = 192;
constexpr std::size_t kEarlier = 64;
constexpr std::size_t kLater = 192;
// A reference that repeats itself (a held tone, a drone) correlates nearly as well at every
// period, and which of those peaks leads wanders as the two time lines wander by a fraction of a
// period. Its evidence reaches kFirstArrival of its peak over 55 ms of the delays and more (half
// of them, most often), a room's paths and a voice's pitch over at most 16 ms. Beyond kAmbiguous
// of them (31 ms) the evidence names no one delay, and the delay in use fits it as well as the
// one found: it stays.
constexpr float kAmbiguous = 0.05f;
// WebRTC's canceller hands back each 10 ms block's worth 112 samples (7 ms) behind the
// microphone it was given: channel 1 goes out that much later, so that its time line stays the
// microphone's.
constexpr std::uint64_t kCancellerDelay = 112;
// The canceller learns a floor of the microphone in its first 200 ms that it never unlearns: an
// echo in them leaves a steady residue 20 dB above it. It is shown 300 ms of silence first, then
// the recent past (see resetCanceller).
constexpr int kPrimeBlocks = 30;
// The stand-in's filter: 512 ms, the furthest delay a room returns and most of its decay. It
// runs on one block at a time, and its suppressor hands each block back one block behind. On two
// blocks at a time it costs 30 % less, but live it then lost a sentence more of a near end
// talking over the far end from the start.
constexpr int kBridgeTaps = 8192;
constexpr std::uint64_t kBridgeDelay = EchoCanceller::kBlock;
// What a search correlates: a first difference flattens speech's spectrum enough that a path's
// correlation peaks within a sample or two instead of across a formant.
constexpr float kFlatten = 0.95f;

// The library prints its warnings through stdio's stderr, whose descriptor carries our events
// alone. Events go to the descriptor, never through stdio, so stdio's stream is pointed
// elsewhere; glibc lets a program assign it.
void quietLibraryWarnings() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (std::FILE* null = std::fopen("/dev/null", "w")) stderr = null;
    });
}

// The correlation of a with b shifted, at each of `lags` shifts: scores[l] pairs a[k] with
// b[k + lags - 1 - l]. For a few shifts; Correlator does many at once.
void correlate(const std::vector<float>& a, const std::vector<float>& b, std::size_t lags,
               std::vector<float>& scores) {
    // Sixteen sums in step, in four vectors: the compiler does not split one sum on its own.
    using Four = float __attribute__((vector_size(16)));
    const auto load = [](const float* p) {
        Four v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    scores.assign(lags, 0.0f);
    const std::size_t length = a.size();
    for (std::size_t l = 0; l < lags; ++l) {
        const float* shifted = b.data() + (lags - 1 - l);
        Four sums[4] = {};
        std::size_t k = 0;
        for (; k + 16 <= length; k += 16)
            for (std::size_t j = 0; j < 4; ++j)
                sums[j] += load(a.data() + k + 4 * j) * load(shifted + k + 4 * j);
        float sum = 0;
        for (; k < length; ++k) sum += a[k] * shifted[k];
        const Four total = (sums[0] + sums[1]) + (sums[2] + sums[3]);
        scores[l] = sum + (total[0] + total[1]) + (total[2] + total[3]);
    }
}

}  // namespace

struct EchoCanceller::Aec {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    int delayMs = 0;

    explicit Aec(int toldDelayMs) : delayMs(toldDelayMs) {
        quietLibraryWarnings();
        // The canceller alone: no filter, gain control or noise suppression on the near end, and
        // the lowest suppression, which keeps a near end that talks over the far end. The short
        // filter told its delay keeps the near end whole, where the long one with its own delay
        // search (as the servers' modules run it) cuts into it.
        webrtc::Config config;
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(false));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
        apm.reset(webrtc::AudioProcessing::Create(config));
        apm->high_pass_filter()->Enable(false);
        apm->gain_control()->Enable(false);
        apm->noise_suppression()->Enable(false);
        apm->echo_cancellation()->enable_drift_compensation(false);
        apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression);
        apm->echo_cancellation()->Enable(true);
        for (int block = 0; block < kPrimeBlocks; ++block) {
            float far[kBlock] = {};
            float near[kBlock] = {};
            run(far, near);
        }
    }

    // Both at full scale 1; near is cleaned in place.
    void run(float* far, float* near) {
        const webrtc::StreamConfig stream(kRate, 1, false);
        float* const farChannels[] = {far};
        float* const nearChannels[] = {near};
        apm->ProcessReverseStream(farChannels, stream, stream, farChannels);
        apm->set_stream_delay_ms(delayMs);
        apm->ProcessStream(nearChannels, stream, stream, nearChannels);
    }
};

// speexdsp's canceller, with its residual-echo suppressor and no noise suppression or gain
// control. Its filter spans every delay, so it needs none told: from the first word it removes
// about 20 dB and keeps a near end that talks over the far end, where the search finds no echo
// to start WebRTC's on until the far end talks alone (which then removes 40 dB).
struct EchoCanceller::Bridge {
    SpeexEchoState* echo;
    SpeexPreprocessState* suppressor;

    Bridge()
        : echo(speex_echo_state_init(kBlock, kBridgeTaps)),
          suppressor(speex_preprocess_state_init(kBlock, kRate)) {
        int rate = kRate, on = 1, off = 0, noNoiseCut = 0;
        speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        speex_preprocess_ctl(suppressor, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
        // The suppressor applies its echo gains only with its noise stage on; no noise is cut.
        speex_preprocess_ctl(suppressor, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(suppressor, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noNoiseCut);
        speex_preprocess_ctl(suppressor, SPEEX_PREPROCESS_SET_AGC, &off);
    }
    ~Bridge() {
        speex_preprocess_state_destroy(suppressor);
        speex_echo_state_destroy(echo);
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    void run(const std::int16_t* near, const std::int16_t* far, std::int16_t* out) {
        speex_echo_cancellation(echo, near, far, out);
        speex_preprocess_run(suppressor, out);
    }
};

EchoCanceller::EchoCanceller() = default;

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::restart() {
    std::lock_guard guard(lock_);
    micPending_.clear();
    micPosition_ = taken_ = done_ = 0;
    reference_.clear();
    referenceStart_ = 0;
    fresh_ = true;
    bridge_.reset();
    micHistory_.clear();
    nextSearch_ = 0;
    evidence_.clear();
    previous_.reset();
    echoDelay_.reset();
}

std::size_t EchoCanceller::echoDelay() const {
    std::lock_guard guard(lock_);
    return echoDelay_.value_or(0);
}

void EchoCanceller::reference(std::span<const std::int16_t> samples) {
    std::lock_guard guard(lock_);
    reference_.insert(reference_.end(), samples.begin(), samples.end());
    // What neither a microphone block, a search nor a fresh canceller's replay can still need goes;
    // so does a stalled microphone's backlog.
    constexpr std::uint64_t kKept = kMaxDelay + kHistory + 2 * kBlock;
    const std::uint64_t keepFrom = micPosition_ > kKept ? micPosition_ - kKept : 0;
    std::uint64_t drop = keepFrom > referenceStart_ ? keepFrom - referenceStart_ : 0;
    if (reference_.size() > kMaxReferenceAhead)
        drop = std::max<std::uint64_t>(drop, reference_.size() - kMaxReferenceAhead);
    drop = std::min<std::uint64_t>(drop, reference_.size());
    reference_.erase(reference_.begin(), reference_.begin() + static_cast<std::ptrdiff_t>(drop));
    referenceStart_ += drop;
}

void EchoCanceller::microphone(std::span<const std::int16_t> samples,
                               std::vector<std::int16_t>& out) {
    std::lock_guard guard(lock_);
    micPending_.insert(micPending_.end(), samples.begin(), samples.end());
    pump(out);
}

void EchoCanceller::drain(std::vector<std::int16_t>& out) {
    std::lock_guard guard(lock_);
    // What a canceller still holds goes out as it came, as do blocks not yet taken.
    out.insert(out.end(), micPending_.begin(), micPending_.end());
    micPosition_ += micPending_.size();
    micPending_.clear();
    taken_ = done_ = micPosition_;
    fresh_ = true;
    bridge_.reset();
}

void EchoCanceller::pump(std::vector<std::int16_t>& out) {
    while (micPosition_ + micPending_.size() - taken_ >= kBlock) {
        const std::uint64_t at = taken_;
        const std::int16_t* block = micPending_.data() + (at - micPosition_);
        // The block needs the reference up to its own end.
        if (referenceStart_ + reference_.size() >= at + kBlock) {
            remember(at, block);
            processBlock(at, block);
            estimateDelay(at + kBlock);
        } else if (micPosition_ + micPending_.size() - at > kMaxWait) {
            remember(at, block);
            fresh_ = true;  // this block goes out as it came
            bridge_.reset();
            done_ = at + kBlock;
        } else {
            break;
        }
        taken_ = at + kBlock;
    }
    const auto ready = static_cast<std::ptrdiff_t>(done_ - micPosition_);
    out.insert(out.end(), micPending_.begin(), micPending_.begin() + ready);
    micPending_.erase(micPending_.begin(), micPending_.begin() + ready);
    micPosition_ = done_;
}

void EchoCanceller::remember(std::uint64_t at, const std::int16_t* block) {
    if (micHistory_.empty()) micHistory_.assign(kHistory, 0);
    for (std::size_t i = 0; i < kBlock; ++i) micHistory_[(at + i) % kHistory] = block[i];
}

void EchoCanceller::referenceBlock(std::uint64_t at, float* far) const {
    for (std::size_t i = 0; i < kBlock; ++i) {
        const std::uint64_t position = at + i;
        // Before the time line began, and what was let go, the speakers were silent to us.
        far[i] = 0;
        if (position >= referenceStart_ && position - referenceStart_ < reference_.size())
            far[i] = static_cast<float>(
                         reference_[static_cast<std::size_t>(position - referenceStart_)]) /
                     32768.0f;
    }
}

void EchoCanceller::processBlock(std::uint64_t at, const std::int16_t* block) {
    // WebRTC's canceller told no delay only cuts into the near end.
    if (!echoDelay_) {
        bridgeBlock(at, block);
        return;
    }
    bridge_.reset();  // WebRTC's, told the delay from now on, does better
    if (fresh_) {
        resetCanceller(at);
        fresh_ = false;
    }
    float far[kBlock];
    float near[kBlock];
    referenceBlock(at, far);
    for (std::size_t i = 0; i < kBlock; ++i) near[i] = static_cast<float>(block[i]) / 32768.0f;
    aec_->run(far, near);
    std::int16_t cleaned[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i)
        cleaned[i] = static_cast<std::int16_t>(
            std::lrint(std::clamp(near[i] * 32768.0f, -32768.0f, 32767.0f)));
    handBack(at, cleaned, kBlock, kCancellerDelay);
}

void EchoCanceller::handBack(std::uint64_t at, const std::int16_t* cleaned, std::size_t count,
                             std::uint64_t lag) {
    // What comes back is the microphone `lag` earlier. Where that went out as it came (before
    // this canceller took over), it stays so.
    for (std::size_t i = 0; i < count; ++i) {
        if (at + i < lag + done_) continue;
        const std::uint64_t position = at + i - lag;
        micPending_[static_cast<std::size_t>(position - micPosition_)] = cleaned[i];
    }
    done_ = std::max(done_, at + count - lag);
}

void EchoCanceller::bridgeBlock(std::uint64_t at, const std::int16_t* block) {
    if (!bridge_) bridge_ = std::make_unique<Bridge>();
    float reference[kBlock];
    referenceBlock(at, reference);
    std::int16_t far[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i)  // exact: it came as s16
        far[i] = static_cast<std::int16_t>(reference[i] * 32768.0f);
    std::int16_t cleaned[kBlock];
    bridge_->run(block, far, cleaned);
    handBack(at, cleaned, kBlock, kBridgeDelay);
}

void EchoCanceller::resetCanceller(std::uint64_t at) {
    const std::size_t told = *echoDelay_ > kMargin ? *echoDelay_ - kMargin : 0;
    aec_ = std::make_unique<Aec>(static_cast<int>(told / 16));
    // Started amid the far end, a canceller hears an echo of what it never heard played, takes it
    // for the near end, and keeps a residue of it for good; and one that has not yet learnt the
    // room cuts into a near end talking over it. So it first hears the far end up to the echo's
    // delay before the last kReplay, then the last kReplay of both as they were.
    const std::uint64_t replayFrom = at > kReplay ? at - kReplay : 0;
    const std::uint64_t lead = (*echoDelay_ + kBlock - 1) / kBlock * kBlock;
    const std::uint64_t farFrom = replayFrom > lead ? replayFrom - lead : 0;
    float far[kBlock];
    float near[kBlock];
    for (std::uint64_t p = farFrom; p < at; p += kBlock) {
        referenceBlock(p, far);
        for (std::size_t i = 0; i < kBlock; ++i)
            near[i] = p < replayFrom
                          ? 0.0f
                          : static_cast<float>(micHistory_[(p + i) % kHistory]) / 32768.0f;
        aec_->run(far, near);
    }
}

void EchoCanceller::estimateDelay(std::uint64_t micEnd) {
    if (micEnd < nextSearch_) return;
    nextSearch_ = micEnd + kSearchEvery;
    const auto found = searchDelay(micEnd);
    const auto previous = std::exchange(previous_, found);
    if (!found) return;
    // The first delay needs two searches that agree, and takes the earlier: one alone may be a
    // chance peak, or a late one. After that, the delay in use moves earlier when two searches in
    // a row find the echo earlier, to the later of the two (a voice's pitch can put one a period
    // early); and later when a sure search finds it later (the room changed), or two in a row do.
    const bool agrees = previous && found->delay + kAgree >= previous->delay &&
                        found->delay <= previous->delay + kAgree;
    std::size_t delay = found->delay;
    if (!echoDelay_) {
        if (!agrees || found->correlation < kStart) return;
        delay = std::min(found->delay, previous->delay);
    } else {
        if (found->ambiguous) return;
        const auto side = [&](std::size_t d) {
            return d + kEarlier < *echoDelay_ ? -1 : d > *echoDelay_ + kLater ? 1 : 0;
        };
        const int where = side(found->delay);
        const bool twice = agrees && !previous->ambiguous && side(previous->delay) == where;
        if (where == 0) return;
        if (where < 0) {
            if (!twice) return;
            delay = std::max(found->delay, previous->delay);
        } else if (found->correlation < kSure) {
            if (!twice) return;
            delay = std::min(found->delay, previous->delay);
        }
    }
    echoDelay_ = delay;
    fresh_ = true;
}

std::optional<EchoCanceller::Found> EchoCanceller::searchDelay(std::uint64_t micEnd) {
    // The window, and the reference from kMaxDelay before it, in whole decimated steps, with one
    // step before each for the first difference.
    if (micHistory_.empty() || micEnd < kSearchWindow + kMaxDelay + kDecimate) return std::nullopt;
    const std::uint64_t micFrom = micEnd - kSearchWindow;
    const std::uint64_t referenceFrom = micFrom - kMaxDelay;
    if (referenceFrom < referenceStart_ + kDecimate ||
        micEnd > referenceStart_ + reference_.size())
        return std::nullopt;
    const auto mic = [&](std::uint64_t p) {
        return static_cast<float>(micHistory_[p % kHistory]);
    };
    const auto reference = [&](std::uint64_t p) {
        return static_cast<float>(reference_[static_cast<std::size_t>(p - referenceStart_)]);
    };

    // Every delay, at a quarter of the rate: sums of four, flattened.
    const auto decimated = [&](auto sample, std::uint64_t from, std::size_t count,
                               std::vector<float>& into) {
        into.resize(count);
        float previous = 0;
        for (std::uint64_t k = from - kDecimate; k < from; ++k) previous += sample(k);
        for (std::size_t i = 0; i < count; ++i) {
            float sum = 0;
            for (std::size_t k = 0; k < kDecimate; ++k) sum += sample(from + i * kDecimate + k);
            into[i] = sum - kFlatten * previous;
            previous = sum;
        }
    };
    constexpr std::size_t kLags = kMaxDelay / kDecimate + 1;
    decimated(mic, micFrom, kSearchWindow / kDecimate, searchMic_);
    decimated(reference, referenceFrom, (kSearchWindow + kMaxDelay) / kDecimate, searchReference_);
    // scores_[l] pairs mic step k with reference step k + kLags - 1 - l: the delay l steps.
    if (!coarse_) coarse_.emplace(kSearchWindow / kDecimate, kLags);
    coarse_->correlate(searchMic_, searchReference_, scores_);

    double micEnergy = 0;
    for (const float m : searchMic_) micEnergy += static_cast<double>(m) * m;
    double referenceEnergy = 0;
    for (const float r : searchReference_) referenceEnergy += static_cast<double>(r) * r;
    referenceEnergy *= static_cast<double>(searchMic_.size()) / searchReference_.size();
    if (!(micEnergy > 0 && referenceEnergy > 0)) return std::nullopt;
    const auto norm = static_cast<float>(1 / std::sqrt(micEnergy * referenceEnergy));
    const float keep = evidence_.size() == kLags ? kKeep : 0.0f;
    evidence_.resize(kLags);
    for (std::size_t l = 0; l < kLags; ++l)
        evidence_[l] = keep * evidence_[l] + (1 - keep) * scores_[l] * norm;
    float peak = 0;
    for (const float e : evidence_) peak = std::max(peak, std::abs(e));
    if (!(peak >= kMinCorrelation)) return std::nullopt;
    const auto first = std::find_if(evidence_.begin(), evidence_.end(),
                                    [&](float e) { return std::abs(e) >= kFirstArrival * peak; });
    const std::size_t coarse = static_cast<std::size_t>(first - evidence_.begin()) * kDecimate;
    const auto strong = std::count_if(evidence_.begin(), evidence_.end(),
                                      [&](float e) { return std::abs(e) >= kFirstArrival * peak; });
    const bool ambiguous = static_cast<float>(strong) > kAmbiguous * static_cast<float>(kLags);

    // To the sample, around it.
    const std::size_t low = coarse > kFineSpan ? coarse - kFineSpan : 0;
    const std::size_t high = std::min(coarse + kFineSpan, kMaxDelay);
    const auto flattened = [&](auto sample, std::uint64_t from, std::size_t count,
                               std::vector<float>& into) {
        into.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            into[i] = sample(from + i) - kFlatten * sample(from + i - 1);
    };
    flattened(mic, micFrom + 1, kSearchWindow - 1, searchMic_);
    flattened(reference, micFrom + 1 - high, kSearchWindow - 1 + high - low, searchReference_);
    // scores_[l] pairs mic k with reference k + (high - low) - l: the delay low + l.
    correlate(searchMic_, searchReference_, high - low + 1, scores_);
    const auto best = std::max_element(scores_.begin(), scores_.end(), [](float a, float b) {
        return std::abs(a) < std::abs(b);
    });
    return Found{low + static_cast<std::size_t>(best - scores_.begin()), peak, ambiguous};
}

}  // namespace tavlo
