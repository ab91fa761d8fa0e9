#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavlo {

// Puts a source's frames on one time line of the monotonic clock: output frame n of a channel is
// the moment origin + n / outputRate, whatever the source's own clock does. The source's rate is
// estimated from the times its buffers were heard (a line fitted over the last seconds, so that
// timing jitter averages out), and the resampling ratio follows that rate plus a slow, bounded
// pull on the position error; both are smoothed, so the pitch never audibly wobbles. Timing that
// steps and stays moves the line, not the rate, and the channel takes the step up at a fixed 0.5 %
// off the rate. Time the source did not cover is silence of its length; nothing is ever cut out
// of the time line. Not thread-safe.
class ClockLock {
  public:
    // Sized once, so that a buffer never allocates.
    explicit ClockLock(double outputRate) : outputRate_(outputRate) { held_.reserve(kHeldMost); }

    // Starts a new time line at origin (seconds of the monotonic clock). Without one, the first
    // buffer's time is the origin.
    void setOrigin(std::optional<double> origin);
    // The source starts over (a new stream, maybe another device): its clock is learnt afresh,
    // and the gap since its last frame becomes silence.
    void restart();
    // The source lost this much audio right before its next buffer, on its own clock: the next
    // step puts silence of that length in its place, and the fitted line runs on across it.
    void lost(double seconds);

    struct Step {
        std::uint64_t silence = 0;  // output frames of silence to write before the buffer
        std::uint32_t skip = 0;     // leading input frames that lie before the time line
        double ratio = 1;           // input frames per output frame, relative to nominal
    };
    // For a buffer of frames at nominalRate whose first frame was heard at `heard` (absent: when
    // it was due). position is where its first frame lands on the output if nothing changes: the
    // output frames written so far plus those the converters still owe.
    Step next(std::optional<double> heard, std::uint32_t frames, double nominalRate,
              double position);

    // The moment output frame 0 stands for, once known.
    std::optional<double> origin() const { return origin_; }
    // The source's measured rate against the monotonic clock, relative to nominal; 1 until known.
    double measuredRate() const { return measured_; }

  private:
    void forget();
    void addPoint(double x, double t, double elapsed, double weight);
    void fit();
    // Takes the point into the fit, or holds it while it may be part of a step in the timing.
    void addOrHold(double x, double t, double elapsed, double weight, double residual);
    void releaseHeld();
    std::optional<double> predicted(double x) const;

    const double outputRate_;
    std::optional<double> origin_;
    bool fresh_ = true;

    // The fitted line: heard time against frame index, in sums weighted towards recent points,
    // taken about the latest point so that they stay small.
    double frames_ = 0;  // input frames since the restart
    double refX_ = 0;
    double refT_ = 0;
    double s0_ = 0, sx_ = 0, st_ = 0, sxx_ = 0, sxt_ = 0, stt_ = 0;
    std::optional<double> slope_;  // seconds per frame, the fit weighed against the nominal rate
    double error_ = 0;             // the timing's scatter about the fitted line, seconds
    std::uint64_t points_ = 0;
    double firstX_ = 0;  // the frame the line began at, and when
    double firstTime_ = 0;
    double nominal_ = 0;

    // Points that left the line by more than its scatter, held out of the fit until they show
    // whether the timing stepped (then the line moves by the step, its slope kept) or the rate
    // changed (then they go into the fit as they came).
    struct Held {
        double x, t, elapsed, weight, residual;
    };
    static constexpr std::size_t kHeldMost = 256;  // a quarter second of points, and more
    std::vector<Held> held_;
    double lastStep_ = -1e300;  // when the line last moved by a step
    double stepLeft_ = 0;       // seconds of it the channel has still to take up
    bool placed_ = false;       // the run's first buffer has been checked against the line

    double pendingLoss_ = 0;  // seconds lost before the next buffer

    double measured_ = 1;  // source rate / nominal
    double ratio_ = 1;     // smoothed ratio handed out
};

}  // namespace tavlo
