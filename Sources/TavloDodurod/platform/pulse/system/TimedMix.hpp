#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace tavlo::platform::pulse {

// Mixes several streams of interleaved float frames onto one time line, each frame where it was
// heard: line position p is the moment origin + p / rate. A stream's audio runs on from where its
// last piece ended, so that arrival jitter never moves it; where its pieces say, on average, that
// it is a few milliseconds off (its first piece came early or late, or its clock drifts), it is
// drawn back by a frame now and then, and only when they say it is tens of milliseconds off is it
// placed anew. Audio for a part of the line already taken is dropped. Not thread-safe.
class TimedMix {
  public:
    // The ring starts at ringFrames (at most the span) and grows, up to the span, when a piece
    // lands beyond it.
    TimedMix(std::uint32_t channels, double rate, double origin, std::size_t spanFrames,
             std::size_t ringFrames = std::numeric_limits<std::size_t>::max());

    std::uint32_t channels() const { return channels_; }
    // The line position of a moment, never before the line's start.
    std::uint64_t positionOf(double heardAt) const;
    double heardAt(std::uint64_t position) const;

    // Where stream's frames first heard at heardAt go on the line.
    std::uint64_t placing(std::uint32_t stream, double heardAt, std::size_t frames) const;
    // Adds frames of stream, the first heard at heardAt, to the line; what lies a span or more
    // beyond next() is dropped (take first to keep it).
    void place(std::uint32_t stream, double heardAt, const float* samples, std::size_t frames);
    std::size_t span() const { return span_; }
    void forget(std::uint32_t stream);

    // The next position to take.
    std::uint64_t next() const { return next_; }
    // How far every stream that is running has placed its audio: the line up to there is
    // complete. next() when none runs.
    std::uint64_t complete() const;
    // The line from next() up to until, at most maxFrames of it and not past the ring's end, in
    // place: silence where no stream played. It stays as it is until advance().
    struct Ready {
        float* samples;
        std::size_t frames;
    };
    Ready ready(std::uint64_t until, std::size_t maxFrames);
    // Moves next() past frames of what ready() gave, clearing them for the line further on.
    void advance(std::size_t frames);
    // The line resumes at position, with nothing in between (audio that was lost).
    void skipTo(std::uint64_t position);

  private:
    struct Track {
        std::uint64_t end = 0;  // position after its last frame placed
        double offset = 0;      // how far its pieces say it is off, smoothed, in frames
        double credit = 0;      // frames it may be drawn back by, earned by frames placed
        bool drawing = false;   // being drawn back, until it is settled
    };
    struct Placement {
        std::uint64_t at;
        std::int64_t shift;  // frames drawn back by: later when positive
        Track track;         // the stream's track once the piece is placed
    };
    Placement where(std::uint32_t stream, double heardAt, std::size_t frames) const;
    // Makes the ring hold the line up to position (never past the span), keeping what it holds.
    void cover(std::uint64_t position);
    float* slot(std::uint64_t position) { return ring_.data() + (position % ringFrames_) * channels_; }

    const std::uint32_t channels_;
    const double rate_;
    const double origin_;
    const std::size_t span_;
    // Streams place their pieces a few tens of milliseconds ahead of what is taken, seldom the
    // whole span: the ring is only as long as that has needed.
    std::size_t ringFrames_;
    std::vector<float> ring_;  // ringFrames_ frames, position p at p % ringFrames_
    std::uint64_t next_ = 0;
    std::map<std::uint32_t, Track> tracks_;
};

}  // namespace tavlo::platform::pulse
