#include "ClockLock.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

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
constexpr double kMaxSkew = 0.01;
// How far real clocks are off: a fitted rate is trusted against this in the measure of its own
// uncertainty, so that a young fit on timing that jumps by tens of milliseconds (a busy server,
// a graph that runs in bursts) stays near the nominal rate instead of reading its noise as skew.
constexpr double kTypicalSkew = 0.005;
// Seconds over which timing errors hang together: a server's reports err in runs, not per read.
constexpr double kErrorSpan = 0.25;
// The least timing error assumed, so that clean timing never makes a fit overconfident; clean
// timing, dated by a server's earliest arrivals, scatters by tens of microseconds.
constexpr double kLeastError = 0.0001;

}  // namespace

void ClockLock::setOrigin(std::optional<double> origin) {
    origin_ = origin;
    forget();
    ratio_ = measured_ = 1;
}

void ClockLock::restart() {
    forget();
}

void ClockLock::lost(double seconds) {
    if (std::isfinite(seconds) && seconds > 0) pendingLoss_ += seconds;
}

void ClockLock::forget() {
    fresh_ = true;
    // A fresh start is placed by its own time, which covers any loss before it.
    pendingLoss_ = 0;
    frames_ = 0;
    points_ = 0;
    refX_ = refT_ = 0;
    s0_ = sx_ = st_ = sxx_ = sxt_ = stt_ = 0;
    error_ = 0;
}

void ClockLock::addPoint(double x, double t, double elapsed, double weight) {
    const double a = x - refX_;
    const double b = t - refT_;
    if (points_ > 0) {
        sxt_ += -a * st_ - b * sx_ + a * b * s0_;
        sxx_ += -2 * a * sx_ + a * a * s0_;
        stt_ += -2 * b * st_ + b * b * s0_;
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
            stt_ *= fade;
        }
    }
    refX_ = x;
    refT_ = t;
    s0_ += weight;
    ++points_;
    fit();
}

void ClockLock::fit() {
    slope_.reset();
    if (points_ < 3) return;
    const double spread = s0_ * sxx_ - sx_ * sx_;
    if (!(spread > 0)) return;
    const double fitted = (s0_ * sxt_ - sx_ * st_) / spread;
    // Weighted spread of times about the line, and what it leaves of the slope's certainty.
    const double residual =
        std::max(0.0, (s0_ * stt_ - st_ * st_ - fitted * fitted * spread)) / (s0_ * s0_);
    error_ = std::sqrt(residual);
    const double sigma = std::max(error_, kLeastError);
    const double variance = sigma * sigma * kErrorSpan * s0_ / spread * nominal_ * nominal_;
    const double trust = kTypicalSkew * kTypicalSkew / (kTypicalSkew * kTypicalSkew + variance);
    const double skew = (fitted * nominal_ - 1) * trust;
    if (!(std::abs(skew) < kMaxSkew)) return;
    slope_ = (1 + skew) / nominal_;
}

std::optional<double> ClockLock::predicted(double x) const {
    if (points_ == 0) return std::nullopt;
    const double slope = slope_.value_or(1 / (nominal_ * measured_));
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
    if (const double loss = std::exchange(pendingLoss_, 0.0); loss > 0 && !fresh_) {
        // Exactly once, and where it was: the line, and so where the next buffer is due, moves
        // on by the lost frames, so that the buffer's own time does not count the gap again.
        frames_ += loss * nominalRate;
        step.silence = static_cast<std::uint64_t>(std::llround(loss * outputRate_));
        position += static_cast<double>(step.silence);
    }
    const double x = frames_;
    frames_ += frames;
    const auto due = predicted(x);
    if (heard && !std::isfinite(*heard)) heard.reset();
    const auto at = heard ? heard : due;
    if (!at) return step;  // no time yet: run on at the nominal rate
    if (!origin_) origin_ = *at;
    const double target = (*at - *origin_) * outputRate_;  // where this frame belongs

    // Beyond the timing's own scatter: a busy server's reports can lag by more than kGap.
    const bool gap = heard && due && *heard - *due > kGap + 3 * error_;
    if (fresh_ || gap) {
        // Lines the source up with the time line at once: the only time it moves by more than
        // the smooth pull, and only ever forward over silence or past audio from before it.
        if (target > position) {
            step.silence += static_cast<std::uint64_t>(std::llround(target - position));
        } else if (fresh_) {
            const double early = (position - target) / outputRate_ * nominalRate;
            if (early >= frames) {
                // Wholly before the time line: left out, and the next buffer is placed afresh.
                // Placing that one after this would put it as late as this one was early.
                step.skip = frames;
                return step;
            }
            step.skip = static_cast<std::uint32_t>(std::floor(early + 0.5));
        }
        fresh_ = false;
        points_ = 0;
        s0_ = sx_ = st_ = sxx_ = sxt_ = stt_ = 0;
        error_ = 0;
        addPoint(x, *at, 0, frames / nominalRate);
        firstTime_ = *at;
        return step;
    }
    if (!heard) return step;

    addPoint(x, *heard, *heard - firstTime_, frames / nominalRate);
    if (slope_) measured_ = 1 / (*slope_ * nominalRate);
    const double line = *predicted(x);
    const double ahead = position / outputRate_ - (line - *origin_);
    const double pull = std::clamp(ahead / kPull, -kMaxPull, kMaxPull);
    const double seconds = frames / nominalRate;
    ratio_ += (measured_ * (1 + pull) - ratio_) * std::min(1.0, seconds / kSmoothing);
    step.ratio = ratio_;
    return step;
}

}  // namespace tavlo
