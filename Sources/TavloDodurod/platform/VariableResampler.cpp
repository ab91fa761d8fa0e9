#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <vector>

#include "platform/AudioFormat.hpp"

// The clock lock's variable-rate stage runs at 16 kHz mono on a ratio within a fraction of a
// percent of 1, behind a fixed high-quality conversion that has already limited the band. A short
// windowed-sinc interpolator does that for about a third of the fixed stage's cost (libsoxr's own
// variable-rate mode cost three times the fixed stage here): 8 taps, Kaiser window, 66 to 70 dB
// signal-to-noise for tones up to 3 kHz off the unit ratio, less towards 8 kHz.
namespace tavlo::platform {
namespace {

constexpr int kTaps = 8;
constexpr int kPhases = 1024;  // phase steps of 1/1024 sample: a table that stays in L1
constexpr double kBeta = 7;

double besselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 30; ++k) {
        term *= (x / 2 / k) * (x / 2 / k);
        sum += term;
    }
    return sum;
}

// Row p holds the taps for an output kPhases-th p of a sample after input frame kTaps / 2 - 1,
// each row normalised to unit gain at DC.
const std::vector<float>& taps() {
    static const std::vector<float> table = [] {
        std::vector<float> rows((kPhases + 1) * kTaps);
        for (int p = 0; p <= kPhases; ++p) {
            const double fraction = static_cast<double>(p) / kPhases;
            double sum = 0;
            std::vector<double> row(kTaps);
            for (int j = 0; j < kTaps; ++j) {
                const double x = (j - (kTaps / 2 - 1)) - fraction;
                const double edge = x / (kTaps / 2.0);
                const double window =
                    besselI0(kBeta * std::sqrt(std::max(0.0, 1 - edge * edge))) / besselI0(kBeta);
                const double sinc =
                    x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
                row[j] = sinc * window;
                sum += row[j];
            }
            for (int j = 0; j < kTaps; ++j) rows[p * kTaps + j] = static_cast<float>(row[j] / sum);
        }
        return rows;
    }();
    return table;
}

// Positions are fixed point, 32 bits of fraction: the loop needs no floating-point conversions.
constexpr double kOne = 4294967296.0;
constexpr int kPhaseShift = 32 - 10;
static_assert(kPhases == 1 << 10);

// Four floats the compiler keeps in one vector register wherever the machine has them.
using Lanes = float __attribute__((vector_size(16)));
static_assert(kTaps == 8);

Lanes load(const float* from) {
    Lanes lanes;
    std::memcpy(&lanes, from, sizeof lanes);
    return lanes;
}

class SincResampler final : public VariableResampler {
  public:
    explicit SincResampler(double maxRatio)
        : maxRatio_(maxRatio), taps_(taps()), history_(kTaps / 2 - 1, 0.0f) {
        position_ = std::uint64_t{kTaps / 2 - 1} << 32;
    }

    void setRatio(double ratio, std::size_t slewFrames) override {
        double target = std::clamp(ratio, 1 / maxRatio_, maxRatio_);
        if (!std::isfinite(target)) target = 1;
        target_ = static_cast<std::int64_t>(std::llround(target * kOne));
        slewLeft_ = slewFrames;
        if (slewLeft_ == 0) step_ = target_;
        delta_ = slewLeft_ ? (target_ - step_) / static_cast<std::int64_t>(slewLeft_) : 0;
    }

    std::size_t process(const float* input, std::size_t frames, std::int16_t* out,
                        std::size_t capacity) override {
        history_.insert(history_.end(), input, input + frames);
        std::size_t done = 0;
        // An output reaches kTaps / 2 frames past its position: its whole reach must be in.
        // A fresh state holds less than that.
        const std::size_t reach = kTaps / 2;
        const std::uint64_t end =
            history_.size() > reach ? std::uint64_t{history_.size() - reach} << 32 : 0;
        const float* base = history_.data() - (kTaps / 2 - 1);
        const float* table = taps_.data();
        // Kept in registers: the members would be stored back on every output.
        std::uint64_t position = position_;
        std::int64_t step = step_;
        std::size_t slewLeft = slewLeft_;
        while (done < capacity && position < end) {
            const float* c = table + ((position >> kPhaseShift) & (kPhases - 1)) * kTaps;
            const float* x = base + (position >> 32);
            // Lane k sums taps k and k + 4, as four scalar sums would, in the same order.
            Lanes sum = load(c) * load(x);
            sum += load(c + 4) * load(x + 4);
            // Clamped and rounded half away from zero without a branch: the sign of audio is no
            // pattern a branch predictor learns.
            const float y = std::min(
                std::max(((sum[0] + sum[1]) + (sum[2] + sum[3])) * 32768.0f, -32768.0f), 32767.0f);
            out[done++] = static_cast<std::int16_t>(y + std::copysign(0.5f, y));
            position += static_cast<std::uint64_t>(step);
            if (slewLeft > 0) {
                step = --slewLeft > 0 ? step + delta_ : target_;
            }
        }
        position_ = position;
        step_ = step;
        slewLeft_ = slewLeft;
        // Keeps what the next outputs still reach back to.
        const std::size_t drop =
            std::min<std::size_t>(position_ >> 32, history_.size()) - (kTaps / 2 - 1);
        history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
        position_ -= std::uint64_t{drop} << 32;
        return done;
    }

    double delay() const override {
        const double position = static_cast<double>(position_) / kOne;
        return (static_cast<double>(history_.size()) - position) /
               (static_cast<double>(step_) / kOne);
    }

  private:
    const double maxRatio_;
    const std::vector<float>& taps_;
    std::vector<float> history_;  // input from kTaps / 2 - 1 frames before the position on
    std::uint64_t position_ = 0;  // of the next output, in input frames into history_
    std::int64_t step_ = std::int64_t{1} << 32;  // the ratio
    std::int64_t target_ = std::int64_t{1} << 32;
    std::int64_t delta_ = 0;
    std::size_t slewLeft_ = 0;
};

}  // namespace

std::unique_ptr<VariableResampler> makeVariableResampler(double maxRatio) {
    if (!std::isfinite(maxRatio) || maxRatio <= 1) return nullptr;
    try {
        return std::make_unique<SincResampler>(maxRatio);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace tavlo::platform
