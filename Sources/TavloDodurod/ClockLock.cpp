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
// A source's timing can step and stay: a PulseAudio sink that a low-latency stream joins hands
// its monitor over in smaller pieces, and its arrivals come milliseconds later from then on. In
// the fit such a step reads as a change of rate, and the line overshoots it by a third and
// more for seconds. Points further off the line than kStepScatter times its scatter (and
// kStepLeast) are held out of the fit; if they keep to one offset, within kStepSpread of it, for
// kStepHold, the line moves by that offset with its slope kept. Steps up to kStepMost, at most one
// in kStepEvery (a recording and then a player that join the sink a second apart step it twice);
// anything else goes into the fit as it came. The channel takes a step up at kStepPull (a twelfth
// of a semitone, unheard in speech): a step of milliseconds in a second or two, where the pull's
// pace left it off the other channel by a share of the step for ten seconds and more.
constexpr double kStepScatter = 4;
constexpr double kStepLeast = 0.0015;
constexpr double kStepSpread = 0.25;
constexpr double kStepHold = 0.25;
constexpr double kStepMost = 0.05;
constexpr double kStepEvery = 0.5;
constexpr double kStepPull = 0.005;
// Seconds of points after which the run's first buffer is checked against the line.
constexpr double kPlaceAfter = 0.5;

}  // namespace

void ClockLock::setOrigin(std::optional<double> origin) {
    origin_ = origin;
    forget();
    placed_ = false;
    ratio_ = measured_ = 1;
}

void ClockLock::restart() {
    forget();
    // A move already moved the channel by silence; the pull takes what is left smoothly, where
    // a step's pace right after the move would put the new device's pitch off for a second.
    placed_ = true;
}

void ClockLock::lost(double seconds) {
    if (std::isfinite(seconds) && seconds > 0) pendingLoss_ += seconds;
}

void ClockLock::forget() {
    fresh_ = true;
    held_.clear();
    lastStep_ = -1e300;
    stepLeft_ = 0;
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

void ClockLock::releaseHeld() {
    for (const Held& h : held_) addPoint(h.x, h.t, h.elapsed, h.weight);
    held_.clear();
}

void ClockLock::addOrHold(double x, double t, double elapsed, double weight, double residual) {
    const double limit = std::max(kStepScatter * error_, kStepLeast);
    const bool off = std::abs(residual) > limit && std::abs(residual) < kStepMost &&
                     t - lastStep_ > kStepEvery && slope_;
    if (off && held_.size() < kHeldMost &&
        (held_.empty() || (residual > 0) == (held_.front().residual > 0))) {
        held_.push_back({x, t, elapsed, weight, residual});
        if (t - held_.front().t < kStepHold) return;
        const auto level = [&](std::size_t from) -> std::optional<double> {
            double low = held_[from].residual, high = low, sum = 0;
            for (std::size_t i = from; i < held_.size(); ++i) {
                low = std::min(low, held_[i].residual);
                high = std::max(high, held_[i].residual);
                sum += held_[i].residual;
            }
            const double step = sum / static_cast<double>(held_.size() - from);
            if (high - low <= kStepSpread * std::abs(step) + 2 * error_) return step;
            return std::nullopt;
        };
        // The first points off the line may lie between the two lines: PipeWire's arrivals
        // stepped by a quantum, 20 ms, and the dates, the earliest of a quarter second, climbed
        // there by 2 and 3 ms first. Judged with them, the step read as a change of rate. Up to
        // half of the points are let go from the front for the rest to show the step, and are
        // left out of the fit.
        std::size_t from = 0;
        auto step = level(0);
        while (!step && from < held_.size() / 2) step = level(++from);
        if (step) {
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(from));
            // The times of every point so far move by the step; the slope stays. So does the
            // placing buffer's, which is otherwise checked against the moved line and found off
            // by the step, taken up twice.
            refT_ += *step;
            firstTime_ += *step;
            stepLeft_ += *step;
            lastStep_ = t;
        }
        releaseHeld();
        return;
    }
    releaseHeld();
    addPoint(x, t, elapsed, weight);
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
        stepLeft_ = 0;
        points_ = 0;
        s0_ = sx_ = st_ = sxx_ = sxt_ = stt_ = 0;
        error_ = 0;
        // The placing buffer stays out of the fit: dated off, it would tilt the young line
        // towards a rate it does not have.
        firstX_ = x;
        firstTime_ = *at;
        return step;
    }
    if (!heard) return step;

    addOrHold(x, *heard, *heard - firstTime_, frames / nominalRate, due ? *heard - *due : 0);
    if (slope_) measured_ = 1 / (*slope_ * nominalRate);
    if (!placed_ && *heard - firstTime_ >= kPlaceAfter && held_.empty()) {
        // The first buffer alone placed the run's start, and a stream's first hand-over can come
        // milliseconds late (PipeWire's, resampled). Once the line stands on half a second of
        // points, what that placement missed is taken up as a step is: the pull would take ten
        // seconds over it, a rate off by its share all the while.
        placed_ = true;
        const double missed = firstTime_ - *predicted(firstX_);
        if (std::abs(missed) > std::max(kStepScatter * error_, kStepLeast) &&
            std::abs(missed) < kStepMost) {
            stepLeft_ -= missed;
        }
    }
    const double seconds = frames / nominalRate;
    // Of a step, this buffer takes up its share; the pull follows the line less what is left.
    const double taken = std::clamp(stepLeft_, -kStepPull * seconds, kStepPull * seconds);
    stepLeft_ -= taken;
    const double line = *predicted(x) - stepLeft_;
    const double ahead = position / outputRate_ - (line - *origin_);
    const double pull = std::clamp(ahead / kPull, -kMaxPull, kMaxPull);
    // While the fit is young the ratio follows it within a quarter of the fit's age: a skew
    // learnt in the first second, followed half a second late, ran the channel milliseconds off
    // the line, and the pull took ten seconds to bring it back.
    const double smoothing = std::clamp((*heard - firstTime_) / 4, kSmoothing / 2, kSmoothing);
    ratio_ += (measured_ * (1 + pull) - ratio_) * std::min(1.0, seconds / smoothing);
    step.ratio = ratio_ * (1 - taken / seconds);
    return step;
}

}  // namespace tavlo
