#include "platform/pulse/system/TimedMix.hpp"

#include <algorithm>
#include <cmath>

namespace tavlo::platform::pulse {

namespace {
// Pieces arrive up to tens of milliseconds early or late (PipeWire hands them over in lumps, and
// its first seconds of latency reports move their dates by as much): only their mean over seconds
// says where a stream lies, and only a mean this far off moves it.
constexpr double kSmoothingSeconds = 2;
constexpr double kReplaceSeconds = 0.04;
// Within this the mean is jitter; beyond it the stream is drawn back, by at most a frame in 500:
// more than real clocks drift apart, and too little to hear as a change of pitch. Once drawn, it
// is drawn all the way, to within kSettledSeconds: pieces dated by their earliest arrivals scatter
// by tenths of a millisecond, and PipeWire's first resampled piece, 8-9 ms late, left a stream
// standing at the band's edge, 5 ms late, for the whole run.
constexpr double kSteadySeconds = 0.005;
constexpr double kSettledSeconds = 0.0005;
constexpr double kDrawRate = 0.002;
constexpr double kMaxDraw = 8;  // frames at once
}  // namespace

TimedMix::TimedMix(std::uint32_t channels, double rate, double origin, std::size_t spanFrames,
                   std::size_t ringFrames)
    : channels_(std::max<std::uint32_t>(channels, 1)),
      rate_(rate),
      origin_(origin),
      span_(std::max<std::size_t>(spanFrames, 1)),
      ringFrames_(std::clamp<std::size_t>(ringFrames, 1, span_)),
      ring_(ringFrames_ * channels_, 0.0f) {}

void TimedMix::cover(std::uint64_t position) {
    const std::uint64_t end = std::min(position, next_ + span_);
    if (end <= next_ + ringFrames_) return;
    std::size_t frames = ringFrames_;
    while (next_ + frames < end) frames = std::min(frames * 2, span_);
    std::vector<float> ring(frames * channels_, 0.0f);
    for (std::uint64_t p = next_; p < next_ + ringFrames_; ++p) {
        std::copy_n(slot(p), channels_, ring.data() + (p % frames) * channels_);
    }
    ring_ = std::move(ring);
    ringFrames_ = frames;
}

std::uint64_t TimedMix::positionOf(double heardAt) const {
    const double frames = std::round((heardAt - origin_) * rate_);
    return frames > 0 ? static_cast<std::uint64_t>(frames) : 0;
}

double TimedMix::heardAt(std::uint64_t position) const {
    return origin_ + static_cast<double>(position) / rate_;
}

TimedMix::Placement TimedMix::where(std::uint32_t stream, double heardAt,
                                    std::size_t frames) const {
    const auto found = tracks_.find(stream);
    if (found == tracks_.end()) {
        const std::uint64_t at = positionOf(heardAt);
        return {at, 0, Track{at + frames, 0, 0, false}};
    }
    Track track = found->second;
    const double off = (heardAt - origin_) * rate_ - static_cast<double>(track.end);
    track.offset +=
        (off - track.offset) * std::min(1.0, static_cast<double>(frames) / rate_ / kSmoothingSeconds);
    if (std::abs(track.offset) > kReplaceSeconds * rate_) {
        const std::uint64_t at = positionOf(heardAt);
        return {at, 0, Track{at + frames, 0, 0, false}};
    }
    track.credit = std::min(track.credit + static_cast<double>(frames) * kDrawRate, kMaxDraw);
    std::int64_t shift = 0;
    const double beyond =
        std::abs(track.offset) - (track.drawing ? kSettledSeconds : kSteadySeconds) * rate_;
    track.drawing = beyond > 0;
    if (beyond > 0) {
        shift = static_cast<std::int64_t>(std::min({std::floor(track.credit), std::ceil(beyond),
                                                    static_cast<double>(frames)}));
        if (track.offset < 0) shift = -std::min<std::int64_t>(shift, track.end);
        track.credit -= static_cast<double>(std::abs(shift));
        track.offset -= static_cast<double>(shift);
    }
    const std::uint64_t at = track.end + static_cast<std::uint64_t>(shift);
    track.end = at + frames;
    return {at, shift, track};
}

std::uint64_t TimedMix::placing(std::uint32_t stream, double heardAt, std::size_t frames) const {
    return where(stream, heardAt, frames).at;
}

void TimedMix::place(std::uint32_t stream, double heardAt, const float* samples,
                     std::size_t frames) {
    const Placement placement = where(stream, heardAt, frames);
    const std::uint64_t at = placement.at;
    tracks_[stream] = placement.track;
    if (frames == 0) return;
    cover(at + frames);
    // Drawn later, the frames left open hold the piece's first, not a click of silence.
    for (std::int64_t i = placement.shift; i > 0; --i) {
        const std::uint64_t p = at - static_cast<std::uint64_t>(i);
        if (p < next_ || p >= next_ + span_) continue;
        float* into = slot(p);
        for (std::uint32_t c = 0; c < channels_; ++c) into[c] += samples[c];
    }
    // Drawn earlier, its first frames land on the previous piece's last: those are kept.
    const std::uint64_t first =
        at + static_cast<std::uint64_t>(placement.shift < 0 ? -placement.shift : 0);
    const std::uint64_t from = std::max(first, next_);
    const std::uint64_t to = std::min(at + frames, next_ + span_);
    for (std::uint64_t p = from; p < to; ++p) {
        float* into = slot(p);
        const float* sample = samples + (p - at) * channels_;
        for (std::uint32_t c = 0; c < channels_; ++c) into[c] += sample[c];
    }
}

void TimedMix::forget(std::uint32_t stream) {
    tracks_.erase(stream);
}

std::uint64_t TimedMix::complete() const {
    std::uint64_t until = 0;
    bool running = false;
    for (const auto& [stream, track] : tracks_) {
        // A stream behind the line has stopped delivering (corked, or gone quiet): it holds
        // nothing up.
        if (track.end <= next_) continue;
        until = running ? std::min(until, track.end) : track.end;
        running = true;
    }
    return running ? until : next_;
}

TimedMix::Ready TimedMix::ready(std::uint64_t until, std::size_t maxFrames) {
    const std::size_t at = next_ % ringFrames_;
    const auto frames = static_cast<std::size_t>(std::min<std::uint64_t>(
        {until > next_ ? until - next_ : 0, maxFrames, ringFrames_ - at}));
    float* samples = ring_.data() + at * channels_;
    for (std::size_t i = 0; i < frames * channels_; ++i) {
        samples[i] = std::clamp(samples[i], -1.0f, 1.0f);
    }
    return {samples, frames};
}

void TimedMix::advance(std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) std::fill_n(slot(next_ + i), channels_, 0.0f);
    next_ += frames;
    // A stream quiet for a whole span is placed afresh when it returns.
    std::erase_if(tracks_, [this](const auto& entry) { return entry.second.end + span_ < next_; });
}

void TimedMix::skipTo(std::uint64_t position) {
    while (next_ < position) {
        const auto frames =
            static_cast<std::size_t>(std::min<std::uint64_t>(position - next_, ringFrames_));
        for (std::size_t i = 0; i < frames; ++i) std::fill_n(slot(next_ + i), channels_, 0.0f);
        next_ += frames;
    }
}

}  // namespace tavlo::platform::pulse
