#include "platform/pulse/system/JitterMixer.hpp"

#include <algorithm>

namespace tavlo::platform::pulse {

JitterMixer::JitterMixer(std::uint32_t channels, std::size_t targetFrames, std::size_t maxFrames)
    : channels_(std::max<std::uint32_t>(channels, 1)),
      targetFrames_(targetFrames),
      maxFrames_(std::max(maxFrames, targetFrames)) {}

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
            const std::size_t available = std::min(frames(fifo), count);
            const float* from = fifo.samples.data() + fifo.head;
            for (std::size_t i = 0; i < available * channels_; ++i) {
                mixed[i] += from[i];
                clipped = clipped || mixed[i] > 1.0f || mixed[i] < -1.0f;
            }
            consume(fifo, available);
            if (available < count) fifo.playing = false;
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
