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
class JitterMixer {
  public:
    JitterMixer(std::uint32_t channels, std::size_t targetFrames, std::size_t maxFrames);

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
    };
    std::size_t frames(const Fifo& fifo) const {
        return (fifo.samples.size() - fifo.head) / channels_;
    }
    void consume(Fifo& fifo, std::size_t frames);

    const std::uint32_t channels_;
    const std::size_t targetFrames_;
    const std::size_t maxFrames_;
    std::map<std::uint32_t, Fifo> fifos_;
};

}  // namespace tavlo::platform::pulse
