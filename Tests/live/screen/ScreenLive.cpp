/*
 * Turns asynchronous listings and recordings into calls that wait for their answer up to a
 * deadline, and measures what was recorded. A Capture owns the recording and shares a Recorder
 * with it as listener. The callbacks append to the Recorder under its mutex and wake waitFor,
 * which tests its condition under the same mutex. Once Capture::stop has returned, the fields can
 * be read without the lock, and a callback that still comes is counted as late. The analysis
 * functions work on the samples and arrivals kept this way.
 */
#include "ScreenLive.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "live/LiveWaits.hpp"
#include "platform/AudioFormat.hpp"

namespace tavlo::test::live {

// --- content ---

namespace {
// The answer of an operation that must complete exactly once within 10 s.
template <typename T, typename Start>
T answerOf(const std::string& what, Start start) {
    // The name is captured by value because a second completion may come after this function has
    // returned.
    auto answer =
        awaitAnswer<T>(start, 10s, [what] { ADD_FAILURE() << what << " completed twice"; });
    if (!answer) throw std::runtime_error(what + " never completed");
    return std::move(*answer);
}
}  // namespace

platform::ShareableContentResult content(bool onScreenWindowsOnly) {
    return answerOf<platform::ShareableContentResult>("content", [&](auto done) {
        platform::getShareableContent(false, onScreenWindowsOnly, std::move(done));
    });
}

std::optional<platform::Display> displayNamed(const platform::ShareableContent& content,
                                              const std::string& name) {
    // Returns a copy, so the display may outlive the listing.
    for (const auto& display : content.displays) {
        if (display.name == name) return display;
    }
    return std::nullopt;
}

// --- Recorder ---

void Recorder::called() {
    // Takes no lock itself: each callback calls it with mutex_ held. stopped() calls it before
    // adding its error, so the first end does not count as a call after the end, but a second one
    // does.
    if (stopped_) ++lateCallbacks;
    if (!errors.empty()) ++afterEnd;
}

void Recorder::captured(const platform::PCMBuffer& block) {
    // Taken before the stall and the lock, so that neither shifts the arrival time.
    const auto now = Clock::now();
    std::optional<std::chrono::milliseconds> linger;
    {
        std::lock_guard guard(mutex_);
        if (stallAt_ && samples.size() >= *stallAt_) {
            // Cleared at once, so only one block lingers. With stallAt_ at 4800 and blocks of 480
            // frames, that is the eleventh.
            stallAt_.reset();
            linger = linger_;
        }
    }
    // As a host that stops reading: the call itself waits, with no lock of ours held.
    if (linger) std::this_thread::sleep_for(*linger);
    std::lock_guard guard(mutex_);
    if (linger) stallEnded = Clock::now();
    called();
    const auto& f = block.format();
    const std::uint32_t n = block.frameLength();
    if (f.sampleType != platform::SampleType::float32 || !f.interleaved || f.channelCount == 0 ||
        n == 0 || !block.captureTime()) {
        ++badBuffers;
        return;
    }
    format = f;
    const auto* data = reinterpret_cast<const float*>(block.plane(0));
    // Recorded before the samples are added, so framesBefore is also the index of the block's
    // first sample in samples.
    arrivals.push_back(Arrival{now, samples.size(), n, *block.captureTime(), f.sampleRate});
    // Keeps one sample per frame, so samples.size() counts frames. In stereo these are data[0],
    // data[2], data[4] and so on.
    for (std::uint32_t i = 0; i < n; ++i) samples.push_back(data[i * f.channelCount]);
    changed_.notify_all();
}

void Recorder::lost(double seconds) {
    std::lock_guard guard(mutex_);
    called();
    // The frame count places the loss: it equals framesBefore of the next block kept, which is how
    // expectShortConsecutiveBlocks pairs them.
    told.push_back({Told::Kind::lost, samples.size(), seconds});
    changed_.notify_all();
}

void Recorder::moved(Move how) {
    std::lock_guard guard(mutex_);
    called();
    told.push_back({Told::Kind::moved, samples.size(), 0, how});
    changed_.notify_all();
}

void Recorder::stopped(const platform::Error& error) {
    std::lock_guard guard(mutex_);
    called();
    errors.push_back(error);
    changed_.notify_all();
}

std::vector<double> Recorder::losses() const {
    std::vector<double> seconds;
    for (const auto& t : told)
        if (t.kind == Told::Kind::lost) seconds.push_back(t.seconds);
    return seconds;
}

void Recorder::markStopped() {
    std::lock_guard guard(mutex_);
    stopped_ = true;
}

void Recorder::stallAt(std::size_t atFrames, std::chrono::milliseconds linger) {
    std::lock_guard guard(mutex_);
    stallAt_ = atFrames;
    linger_ = linger;
}

bool Recorder::waitFor(const std::function<bool(const Recorder&)>& condition,
                       std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The condition runs with mutex_ held, so it must not call locked() or waitFor() on this
    // recorder. It is tested before any waiting, and a timeout returns its last result.
    return changed_.wait_for(lock, timeout, [&] { return condition(*this); });
}

void expectEndedOnce(const Recorder& recorder) {
    ASSERT_EQ(recorder.errors.size(), 1u);
    EXPECT_EQ(recorder.errors[0].domain, "pulse");
    EXPECT_FALSE(recorder.errors[0].description.empty());
    EXPECT_EQ(recorder.lateCallbacks, 0);
    EXPECT_EQ(recorder.afterEnd, 0);
}

// --- Capture ---

Capture::Capture(const platform::CaptureRequest& request)
    : recorder_(std::make_shared<Recorder>()),
      capture_(platform::makeAudioCapture(request, recorder_)) {
    // Throwing here means the destructor never runs, so stop() is not called on a null recording.
    if (!capture_) throw std::runtime_error("no recording for the request");
}

Capture::~Capture() {
    // Covers a test that leaves early through a failed ASSERT.
    if (!stopped_) stop();
}

std::optional<platform::Error> Capture::start() {
    return answerOf<std::optional<platform::Error>>(
        "start", [&](auto done) { capture_->start(std::move(done)); });
}

void Capture::stop() {
    // Set before the call, so the destructor does not try again if the stop fails to return
    // normally.
    stopped_ = true;
    mustReturn([&] { capture_->stop(); }, "stop");
    // Marked only after the stop has returned: callbacks during the stop are allowed and not late.
    recorder_->markStopped();
}

// --- analysis ---

namespace {
std::size_t clampCount(const std::vector<float>& samples, std::size_t from, std::size_t count) {
    // Keeps the subtraction below from wrapping. Of 1000 samples, from 900 with the default count
    // leaves 100, and from 1200 leaves none.
    if (from >= samples.size()) return 0;
    return std::min(count, samples.size() - from);
}
}  // namespace

double peakOf(const std::vector<float>& samples, std::size_t from, std::size_t count) {
    count = clampCount(samples, from, count);
    double peak = 0;
    for (std::size_t i = 0; i < count; ++i)
        peak = std::max(peak, std::fabs(double{samples[from + i]}));
    return peak;
}

std::size_t longestGap(const std::vector<float>& samples, std::size_t from, std::size_t count) {
    count = clampCount(samples, from, count);
    std::size_t longest = 0, run = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // A single louder sample ends the run, so the zero crossings of a steady tone give only
        // very short ones.
        run = std::fabs(samples[from + i]) < 1e-4f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

void expectShortConsecutiveBlocks(const Recorder& r, double tolerance) {
    std::size_t broken = 0;
    for (std::size_t i = 0; i < r.arrivals.size(); ++i) {
        const auto& a = r.arrivals[i];
        EXPECT_LE(static_cast<double>(a.frames) / a.rate, 0.1) << "block " << i;
        if (i == 0) continue;
        const auto& before = r.arrivals[i - 1];
        // A block of 480 frames at 48000 Hz heard at 2.00 s puts the next at 2.01 s, or at 2.51 s
        // if a loss of 0.5 s was told between them.
        double expected = before.heard + static_cast<double>(before.frames) / before.rate;
        bool moved = false;
        for (const auto& t : r.told) {
            if (t.framesBefore != a.framesBefore) continue;
            if (t.kind == Recorder::Told::Kind::lost) expected += t.seconds;
            moved = moved || t.kind == Recorder::Told::Kind::moved;
        }
        // A new device dates its blocks afresh, so after a move only the order is checked, not the
        // distance.
        if (moved) {
            EXPECT_GT(a.heard, before.heard) << "a new device's block dated before the old one's";
            continue;
        }
        // Every block off the line is counted, but only the first five are described, to keep a
        // bad run readable.
        if (std::abs(a.heard - expected) > tolerance && ++broken <= 5) {
            ADD_FAILURE() << "block " << i << " heard at " << a.heard << ", "
                          << (a.heard - expected) * 1000 << " ms off the line";
        }
    }
    EXPECT_EQ(broken, 0u);
}

double deliveredRate(const Recorder& recorder) {
    if (recorder.arrivals.size() < 2) return 0;
    const auto& first = recorder.arrivals.front();
    const auto& last = recorder.arrivals.back();
    const double seconds = std::chrono::duration<double>(last.when - first.when).count();
    // The first block's frames are left out because they had arrived when the time starts. With
    // 101 blocks of 480 frames, 10 ms apart, 48000 frames in 1 s give 48000.
    const auto frames = (last.framesBefore + last.frames) - (first.framesBefore + first.frames);
    return seconds > 0 ? static_cast<double>(frames) / seconds : 0;
}

}  // namespace tavlo::test::live
