#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace tavlo::platform::pulse {

// Mixes several streams of interleaved float frames into one whose pace the caller sets. Each
// stream's frames wait in a FIFO until enough have gathered to ride out uneven arrival; a stream
// that runs dry is silent until it has gathered again, and one that holds far more than it needs
// (its clock runs fast, or the caller fell behind) drops its oldest frames. Not thread-safe.
//
// With steerFrames, a stream whose clock differs a little from the caller's is played slightly
// faster or slower instead, so that it neither runs dry nor is trimmed: each frame its queue
// holds beyond twice the target speeds it up by 1 / steerFrames, each frame short of the target
// slows it down as much.
class JitterMixer {
  public:
    JitterMixer(std::uint32_t channels, std::size_t targetFrames, std::size_t maxFrames,
                std::size_t steerFrames = 0);

    void push(std::uint32_t stream, const float* samples, std::size_t frames);
    // Streams not in live play out what they hold and are then forgotten.
    void retain(const std::vector<std::uint32_t>& live);
    // Appends exactly frames mixed frames to out; silence where no stream plays. dueNext frames
    // will be asked for right after this call (the caller catches up after a stall): a stream
    // that holds them is not running ahead, and none of them is dropped.
    void mix(std::size_t frames, std::vector<float>& out, std::size_t dueNext = 0);

    std::size_t streamCount() const { return fifos_.size(); }
    // Frames waiting in a stream's FIFO, 0 for an unknown stream.
    std::size_t queued(std::uint32_t stream) const;

  private:
    struct Fifo {
        std::vector<float> samples;
        std::size_t head = 0;  // first unplayed sample
        bool playing = false;  // gathered enough since it last ran dry
        bool ending = false;
        double level = -1;  // frames queued, smoothed; negative until measured
        double ratio = 1;   // input frames played per output frame
        double phase = 0;   // fraction of a frame already played of the frame at head
    };
    std::size_t frames(const Fifo& fifo) const {
        return (fifo.samples.size() - fifo.head) / channels_;
    }
    void consume(Fifo& fifo, std::size_t frames);
    // Adds what the stream plays over count frames to mixed; returns the frames it filled.
    std::size_t play(Fifo& fifo, float* mixed, std::size_t count);

    const std::uint32_t channels_;
    const std::size_t targetFrames_;
    const std::size_t maxFrames_;
    const std::size_t steerFrames_;
    std::map<std::uint32_t, Fifo> fifos_;
};

}  // namespace tavlo::platform::pulse
