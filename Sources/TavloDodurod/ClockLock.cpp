#include "ClockLock.hpp"

#include <algorithm>
#include <cmath>

namespace tavlo {
namespace {

// Seconds of past buffers the rate is fitted over once the fit is old enough: long enough to
// average out timing jitter of milliseconds, short enough to follow a crystal warming up.
constexpr double kWindow = 20;
// Seconds in which a position error is pulled in, and the largest pull (a relative rate): a
// drifted time line comes back without a step and without an audible change of pitch.
constexpr double kPull = 5;
constexpr double kMaxPull = 0.002;
// Seconds over which the ratio follows its target; well under a quarter of kPull keeps the loop
// from overshooting.
constexpr double kSmoothing = 0.5;
// A buffer heard this much later than its frames were due follows a gap in the source (a
// stall, a suspend, lost audio): the time between is silence.
constexpr double kGap = 0.1;
// A fitted rate further off than this is no clock, just noise or a gap misread.
constexpr double kMaxSkew = 0.02;

}  // namespace

void ClockLock::setOrigin(std::optional<double> origin) {
    origin_ = origin;
    forget();
    ratio_ = measured_ = 1;
}

void ClockLock::restart() {
    forget();
}

void ClockLock::forget() {
    fresh_ = true;
    frames_ = 0;
    points_ = 0;
    refX_ = refT_ = 0;
    s0_ = sx_ = st_ = sxx_ = sxt_ = 0;
}

void ClockLock::addPoint(double x, double t, double elapsed) {
    const double a = x - refX_;
    const double b = t - refT_;
    if (points_ > 0) {
        sxt_ += -a * st_ - b * sx_ + a * b * s0_;
        sxx_ += -2 * a * sx_ + a * a * s0_;
        sx_ -= a * s0_;
        st_ -= b * s0_;
        // Older points fade over a window that grows with the fit, up to kWindow: a young fit
        // follows a source that is still settling, an old one averages jitter over many seconds.
        {
            const double window = std::clamp(elapsed / 2, 0.5, kWindow);
            const double fade = std::exp(-(a / nominal_) / window);
            s0_ *= fade;
            sx_ *= fade;
            st_ *= fade;
            sxx_ *= fade;
            sxt_ *= fade;
        }
    }
    refX_ = x;
    refT_ = t;
    s0_ += 1;
    ++points_;
}

std::optional<double> ClockLock::predicted(double x) const {
    if (points_ == 0) return std::nullopt;
    double slope = 1 / (nominal_ * measured_);
    if (points_ >= 3) {
        const double spread = s0_ * sxx_ - sx_ * sx_;
        if (spread > 0) {
            const double fitted = (s0_ * sxt_ - sx_ * st_) / spread;
            if (std::abs(fitted * nominal_ - 1) < kMaxSkew) slope = fitted;
        }
    }
    return refT_ + (st_ + slope * ((x - refX_) * s0_ - sx_)) / s0_;
}

ClockLock::Step ClockLock::next(std::optional<double> heard, std::uint32_t frames,
                                double nominalRate, double position) {
    Step step;
    step.ratio = ratio_;
    if (!(nominalRate > 0) || frames == 0) return step;
    if (nominalRate != nominal_) {
        forget();
        nominal_ = nominalRate;
    }
    const double x = frames_;
    frames_ += frames;
    const auto due = predicted(x);
    if (heard && !std::isfinite(*heard)) heard.reset();
    const auto at = heard ? heard : due;
    if (!at) return step;  // no time yet: run on at the nominal rate
    if (!origin_) origin_ = *at;
    const double target = (*at - *origin_) * outputRate_;  // where this frame belongs

    const bool gap = heard && due && *heard - *due > kGap;
    if (fresh_ || gap) {
        // Lines the source up with the time line at once: the only time it moves by more than
        // the smooth pull, and only ever forward over silence or past audio from before it.
        if (target > position) {
            step.silence = static_cast<std::uint64_t>(std::llround(target - position));
        } else if (fresh_) {
            const double early = (position - target) / outputRate_ * nominalRate;
            step.skip =
                static_cast<std::uint32_t>(std::min<double>(frames, std::floor(early + 0.5)));
        }
        fresh_ = false;
        points_ = 0;
        s0_ = sx_ = st_ = sxx_ = sxt_ = 0;
        addPoint(x, *at, 0);
        firstTime_ = *at;
        return step;
    }
    if (!heard) return step;

    addPoint(x, *heard, *heard - firstTime_);
    if (points_ >= 3) {
        const double spread = s0_ * sxx_ - sx_ * sx_;
        if (spread > 0) {
            const double rate = spread / ((s0_ * sxt_ - sx_ * st_) * nominalRate);
            if (std::abs(rate - 1) < kMaxSkew) measured_ = rate;
        }
    }
    const double line = *predicted(x);
    const double ahead = position / outputRate_ - (line - *origin_);
    const double pull = std::clamp(ahead / kPull, -kMaxPull, kMaxPull);
    const double seconds = frames / nominalRate;
    ratio_ += (measured_ * (1 + pull) - ratio_) * std::min(1.0, seconds / kSmoothing);
    step.ratio = ratio_;
    return step;
}

}  // namespace tavlo
