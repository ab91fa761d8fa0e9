#include "EchoCanceller.hpp"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numeric>

namespace tavlo {
namespace {

constexpr int kRate = 16000;
// The reference kept ahead of a microphone that stalls: 10 s.
constexpr std::size_t kMaxReferenceAhead = 160000;
// The canceller starts modelling this long before the echo's bulk delay: 80 ms, as the
// envelopes place the echo a little late where the room smears it.
constexpr std::size_t kLeadIn = 1280;
// A delay is taken when two estimates in a row agree within this many bins and the envelopes
// correlate at least this well.
constexpr std::size_t kAgree = 2;
constexpr double kMinCorrelation = 0.7;

// speexdsp prints its warnings (a filter it resets, a setting it ignores) through stdio's
// stderr, whose descriptor carries our events alone. Events go to the descriptor, never through
// stdio, so stdio's stream is pointed elsewhere; glibc lets a program assign it.
void quietLibraryWarnings() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (std::FILE* null = std::fopen("/dev/null", "w")) stderr = null;
    });
}

}  // namespace

struct EchoCanceller::Speex {
    SpeexEchoState* echo = nullptr;
    SpeexPreprocessState* preprocess = nullptr;

    Speex() {
        quietLibraryWarnings();
        echo = speex_echo_state_init(static_cast<int>(kBlock), static_cast<int>(kTail));
        int rate = kRate;
        speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        preprocess = speex_preprocess_state_init(static_cast<int>(kBlock), kRate);
        speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
        // The residual-echo suppressor works through the denoiser's gain; noise itself is
        // hardly touched (3 dB at most), and the level never steered.
        int on = 1;
        int off = 0;
        int noiseSuppress = 0;
        speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noiseSuppress);
        speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_AGC, &off);
        speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    }
    ~Speex() {
        speex_preprocess_state_destroy(preprocess);
        speex_echo_state_destroy(echo);
    }
    Speex(const Speex&) = delete;
    Speex& operator=(const Speex&) = delete;
};

void EchoCanceller::Envelope::add(std::span<const std::int16_t> samples) {
    if (bins.empty()) bins.assign(kEnvelopeBins, 0.0f);
    for (const std::int16_t sample : samples) {
        sum += std::abs(static_cast<double>(sample));
        if (++count < kBin) continue;
        bins[filled % kEnvelopeBins] = static_cast<float>(sum / kBin);
        ++filled;
        sum = 0;
        count = 0;
    }
}

EchoCanceller::EchoCanceller() : speex_(std::make_unique<Speex>()) {}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::restart() {
    std::lock_guard guard(lock_);
    micPending_.clear();
    micPosition_ = 0;
    reference_.clear();
    referenceStart_ = 0;
    fresh_ = true;
    micEnvelope_ = {};
    nextEstimate_ = 0;
    bulkDelay_ = 0;
    candidate_.reset();
}

std::size_t EchoCanceller::bulkDelay() const {
    std::lock_guard guard(lock_);
    return bulkDelay_;
}

void EchoCanceller::reference(std::span<const std::int16_t> samples) {
    std::lock_guard guard(lock_);
    reference_.insert(reference_.end(), samples.begin(), samples.end());
    // What neither a microphone block nor the delay estimate can still need goes; so does a
    // stalled microphone's backlog.
    constexpr std::uint64_t kHistory = kMaxDelay + kBlock + (kWindowBins + kMaxLag) * kBin;
    const std::uint64_t keepFrom = micPosition_ > kHistory ? micPosition_ - kHistory : 0;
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
    out.insert(out.end(), micPending_.begin(), micPending_.end());
    micPosition_ += micPending_.size();
    micPending_.clear();
    fresh_ = true;
}

void EchoCanceller::pump(std::vector<std::int16_t>& out) {
    std::size_t done = 0;
    while (micPending_.size() - done >= kBlock) {
        const std::uint64_t at = micPosition_ + done;
        // The block needs the reference up to its own end, less the bulk delay.
        const std::uint64_t needed = at + kBlock > bulkDelay_ ? at + kBlock - bulkDelay_ : 0;
        const std::uint64_t referenceEnd = referenceStart_ + reference_.size();
        std::int16_t* block = micPending_.data() + done;
        if (referenceEnd >= needed) {
            micEnvelope_.add(std::span<const std::int16_t>(block, kBlock));
            processBlock(at, block);
            estimateDelay(at + kBlock);
        } else if (micPending_.size() - done > kMaxWait) {
            micEnvelope_.add(std::span<const std::int16_t>(block, kBlock));
            fresh_ = true;  // this block goes out as it came
        } else {
            break;
        }
        done += kBlock;
    }
    out.insert(out.end(), micPending_.begin(),
               micPending_.begin() + static_cast<std::ptrdiff_t>(done));
    micPending_.erase(micPending_.begin(), micPending_.begin() + static_cast<std::ptrdiff_t>(done));
    micPosition_ += done;
}

void EchoCanceller::processBlock(std::uint64_t at, std::int16_t* block) {
    if (fresh_) {
        resetCanceller();
        fresh_ = false;
    }
    std::int16_t far[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i) {
        const std::uint64_t position = at + i;
        // Before the time line began, and what was let go, the speakers were silent to us.
        far[i] = 0;
        if (position < bulkDelay_) continue;
        const std::uint64_t wanted = position - bulkDelay_;
        if (wanted >= referenceStart_ && wanted - referenceStart_ < reference_.size())
            far[i] = reference_[static_cast<std::size_t>(wanted - referenceStart_)];
    }
    std::int16_t cleaned[kBlock];
    speex_echo_cancellation(speex_->echo, block, far, cleaned);
    speex_preprocess_run(speex_->preprocess, cleaned);
    std::copy(cleaned, cleaned + kBlock, block);
}

void EchoCanceller::resetCanceller() {
    // A fresh pair: the suppressor's estimates belong to the old filter too.
    speex_ = std::make_unique<Speex>();
}

void EchoCanceller::estimateDelay(std::uint64_t micEnd) {
    // Only what the reference surely holds by now, so that the estimate depends on the signals
    // alone, never on how they were split into deliveries.
    const std::uint64_t end = (micEnd - std::min<std::uint64_t>(micEnd, bulkDelay_)) / kBin;
    if (end < nextEstimate_ || end < kWindowBins + kMaxLag) return;
    const std::uint64_t firstSample = (end - kWindowBins - kMaxLag) * kBin;
    if (firstSample < referenceStart_) return;
    nextEstimate_ = end + kRate / kBin / 4;  // four times a second

    // Kept between estimates: no allocation on the delivery thread once the first is made.
    std::vector<double>& reference = referenceEnvelope_;
    reference.assign(kWindowBins + kMaxLag, 0.0);
    for (std::size_t bin = 0; bin < reference.size(); ++bin) {
        double sum = 0;
        const std::size_t from =
            static_cast<std::size_t>(firstSample - referenceStart_) + bin * kBin;
        for (std::size_t k = 0; k < kBin; ++k)
            sum += std::abs(static_cast<double>(reference_[from + k]));
        reference[bin] = sum / kBin;
    }
    const auto at = [](const Envelope& e, std::uint64_t bin) {
        return static_cast<double>(e.bins[bin % kEnvelopeBins]);
    };
    // reference[i] is bin end - kWindowBins - kMaxLag + i.
    const auto referenceAt = [&](std::uint64_t bin) {
        return reference[static_cast<std::size_t>(bin - (end - kWindowBins - kMaxLag))];
    };
    const std::uint64_t begin = end - kWindowBins;
    double micMean = 0;
    for (std::uint64_t b = begin; b < end; ++b) micMean += at(micEnvelope_, b);
    micMean /= kWindowBins;
    double micNorm = 0;
    for (std::uint64_t b = begin; b < end; ++b)
        micNorm += std::pow(at(micEnvelope_, b) - micMean, 2);

    // Nothing to go by while either is (nearly) silent: pauses in speech correlate by chance.
    constexpr double kQuiet = 30;  // mean magnitude, about -60 dBFS
    const double referenceMean = std::accumulate(reference.begin(), reference.end(), 0.0) /
                                 static_cast<double>(reference.size());
    if (micMean < kQuiet || referenceMean < kQuiet) return;

    double best = 0;
    std::size_t bestLag = 0;
    for (std::size_t lag = 0; lag < kMaxLag; ++lag) {
        double refMean = 0;
        for (std::uint64_t b = begin; b < end; ++b) refMean += referenceAt(b - lag);
        refMean /= kWindowBins;
        double cross = 0;
        double refNorm = 0;
        for (std::uint64_t b = begin; b < end; ++b) {
            const double r = referenceAt(b - lag) - refMean;
            cross += (at(micEnvelope_, b) - micMean) * r;
            refNorm += r * r;
        }
        if (micNorm <= 0 || refNorm <= 0) continue;
        const double correlation = cross / std::sqrt(micNorm * refNorm);
        if (correlation > best) {
            best = correlation;
            bestLag = lag;
        }
    }
    if (best < kMinCorrelation) {
        candidate_.reset();
        return;
    }
    const bool agrees =
        candidate_ && (bestLag + kAgree >= *candidate_ && bestLag <= *candidate_ + kAgree);
    candidate_ = bestLag;
    if (!agrees) return;

    const std::size_t delay = bestLag * kBin;
    // Within the modelled span, well clear of its ends, the canceller keeps what it learnt.
    if (delay >= bulkDelay_ + kLeadIn / 2 && delay + kTail / 2 <= bulkDelay_ + kTail) return;
    bulkDelay_ = delay > kLeadIn ? delay - kLeadIn : 0;
    fresh_ = true;
}

}  // namespace tavlo
