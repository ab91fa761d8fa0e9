#include "platform/pulse/system/JitterMixer.hpp"

#include <algorithm>

namespace tavlo::platform::pulse {

namespace {
// Beyond any crystal: bounds the steer of a queue that is off for another reason (a stall).
constexpr double kMaxSteer = 0.01;
// Mix calls over which the queue's level is averaged, in units of the target: it rises and falls
// by whole fragments as they arrive, and only its mean says how the clocks differ.
constexpr double kLevelSpan = 25;
}  // namespace

JitterMixer::JitterMixer(std::uint32_t channels, std::size_t targetFrames, std::size_t maxFrames,
                         std::size_t steerFrames)
    : channels_(std::max<std::uint32_t>(channels, 1)),
      targetFrames_(targetFrames),
      maxFrames_(std::max(maxFrames, targetFrames)),
      steerFrames_(steerFrames) {}

void JitterMixer::push(std::uint32_t stream, const float* samples, std::size_t count) {
    Fifo& fifo = fifos_[stream];
    fifo.ending = false;
    fifo.samples.insert(fifo.samples.end(), samples, samples + count * channels_);
}

void JitterMixer::retain(const std::vector<std::uint32_t>& live) {
    for (auto& [stream, fifo] : fifos_) {
        fifo.ending = std::find(live.begin(), live.end(), stream) == live.end();
    }
}

std::size_t JitterMixer::queued(std::uint32_t stream) const {
    const auto found = fifos_.find(stream);
    return found == fifos_.end() ? 0 : frames(found->second);
}

void JitterMixer::consume(Fifo& fifo, std::size_t count) {
    fifo.head += count * channels_;
    // Compact once the played part outweighs the rest, so that pushes stay cheap.
    if (fifo.head >= fifo.samples.size() / 2) {
        fifo.samples.erase(fifo.samples.begin(),
                           fifo.samples.begin() + static_cast<std::ptrdiff_t>(fifo.head));
        fifo.head = 0;
    }
}

std::size_t JitterMixer::play(Fifo& fifo, float* mixed, std::size_t count) {
    const std::size_t available = frames(fifo);
    const float* from = fifo.samples.data() + fifo.head;
    if (steerFrames_ > 0 && !fifo.ending) {
        const double queued = static_cast<double>(available);
        if (fifo.level < 0) fifo.level = queued;
        const double span =
            kLevelSpan * static_cast<double>(std::max<std::size_t>(targetFrames_, 1));
        fifo.level += (queued - fifo.level) * std::min(1.0, static_cast<double>(count) / span);
        // Only a queue that leaves its usual range says the clocks differ: from the target,
        // where it starts, to twice it, it is the arrivals' own lumps, which steering would turn
        // into pitch.
        const double low = static_cast<double>(targetFrames_);
        const double high = 2 * low;
        const double off = fifo.level > high  ? fifo.level - high
                           : fifo.level < low ? fifo.level - low
                                              : 0.0;
        fifo.ratio = 1 + std::clamp(off / static_cast<double>(steerFrames_), -kMaxSteer, kMaxSteer);
    }
    if (fifo.ratio == 1 && fifo.phase == 0) {
        const std::size_t played = std::min(available, count);
        for (std::size_t i = 0; i < played * channels_; ++i) mixed[i] += from[i];
        consume(fifo, played);
        return played;
    }
    // Between two frames, linearly: what that leaves lies near multiples of the stream's rate,
    // far above what the 16 kHz channel keeps.
    std::size_t filled = 0;
    double at = fifo.phase;
    for (; filled < count; ++filled, at += fifo.ratio) {
        const auto frame = static_cast<std::size_t>(at);
        if (frame + 1 >= available) {
            // An ending stream's last frame plays as it is.
            if (!fifo.ending || frame >= available) break;
            for (std::uint32_t c = 0; c < channels_; ++c)
                mixed[filled * channels_ + c] += from[frame * channels_ + c];
            continue;
        }
        const auto weight = static_cast<float>(at - static_cast<double>(frame));
        const float* a = from + frame * channels_;
        const float* b = a + channels_;
        for (std::uint32_t c = 0; c < channels_; ++c)
            mixed[filled * channels_ + c] += a[c] + weight * (b[c] - a[c]);
    }
    const auto whole = std::min(static_cast<std::size_t>(at), available);
    consume(fifo, whole);
    fifo.phase = at - static_cast<double>(whole);
    if (fifo.phase >= 1) fifo.phase = 0;  // ran dry: the next frame starts afresh
    return filled;
}

void JitterMixer::mix(std::size_t count, std::vector<float>& out, std::size_t dueNext) {
    const std::size_t first = out.size();
    out.resize(first + count * channels_, 0.0f);
    float* mixed = out.data() + first;
    bool clipped = false;
    for (auto it = fifos_.begin(); it != fifos_.end();) {
        Fifo& fifo = it->second;
        // A stream that is ending plays out what it has without waiting to gather more.
        if (!fifo.playing && (fifo.ending || frames(fifo) >= targetFrames_)) fifo.playing = true;
        if (fifo.playing) {
            const std::size_t filled = play(fifo, mixed, count);
            for (std::size_t i = 0; i < filled * channels_; ++i)
                clipped = clipped || mixed[i] > 1.0f || mixed[i] < -1.0f;
            if (filled < count) fifo.playing = false;
        }
        if (frames(fifo) > maxFrames_ + dueNext) {
            consume(fifo, frames(fifo) - targetFrames_ - dueNext);
        }
        if (fifo.ending && frames(fifo) == 0) {
            it = fifos_.erase(it);
        } else {
            ++it;
        }
    }
    if (clipped) {
        for (std::size_t i = 0; i < count * channels_; ++i)
            mixed[i] = std::clamp(mixed[i], -1.0f, 1.0f);
    }
}

}  // namespace tavlo::platform::pulse
