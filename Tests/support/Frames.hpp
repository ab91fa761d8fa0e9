#pragma once

// The audio frames the product writes on stdout, decoded by the reference host's demuxer so that
// every test reads them the way a host does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "FrameDemuxer.hpp"

namespace tavlo::test {

struct Frame {
    std::uint8_t channel = 0;  // 1 microphone, 2 system audio
    std::vector<std::int16_t> samples;
    std::chrono::steady_clock::time_point arrived;
};

// Takes the stream in any split and keeps each whole frame until taken.
class FrameDecoder {
  public:
    FrameDecoder() = default;
    FrameDecoder(const FrameDecoder&) = delete;  // the demuxer holds this
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    // False once the stream is out of step (see error()); later bytes are ignored.
    bool feed(std::span<const std::byte> bytes) { return demuxer_.feed(bytes); }
    bool feed(const void* data, std::size_t size) {
        return feed(std::span(static_cast<const std::byte*>(data), size));
    }

    // Every whole frame since the last call.
    std::vector<Frame> take() { return std::exchange(frames_, {}); }
    // Every whole frame not taken yet.
    const std::vector<Frame>& frames() const { return frames_; }

    bool outOfStep() const { return demuxer_.outOfStep(); }
    const std::string& error() const { return demuxer_.error(); }
    // Bytes of a frame not yet whole.
    std::size_t pendingBytes() const { return demuxer_.pendingBytes(); }

  private:
    std::vector<Frame> frames_;
    record::FrameDemuxer demuxer_{[this](std::uint8_t channel, std::span<const std::byte> payload) {
        Frame frame{channel, std::vector<std::int16_t>(payload.size() / 2),
                    std::chrono::steady_clock::now()};
        std::memcpy(frame.samples.data(), payload.data(), frame.samples.size() * 2);
        frames_.push_back(std::move(frame));
    }};
};

}  // namespace tavlo::test
