#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tavlo::record {

// Splits the helper's stdout into frames: channel byte (1 microphone, 2 system audio), payload
// length (u32 little-endian), payload (s16le samples). The stream has no sync mark, so one bad
// header means every later byte is misread: the demuxer then stops for good.
class FrameDemuxer {
  public:
    static constexpr std::uint8_t micChannel = 1;
    static constexpr std::uint8_t systemChannel = 2;
    // Frames carry a few kilobytes; a length beyond this is a misread header, not audio.
    static constexpr std::uint32_t maxPayload = 4 << 20;

    using FrameHandler = std::function<void(std::uint8_t channel, std::span<const std::byte>)>;

    explicit FrameDemuxer(FrameHandler onFrame) : onFrame_(std::move(onFrame)) {}

    // Takes the next bytes of the stream, in any split, and hands over each whole frame.
    // False once the stream is out of step (see error()); later calls do nothing.
    bool feed(std::span<const std::byte> bytes);

    bool outOfStep() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    // Bytes of an unfinished frame: at the end of the stream, a frame was cut off.
    std::size_t pendingBytes() const { return pending_.size(); }
    std::uint64_t framesSeen() const { return frames_; }

  private:
    FrameHandler onFrame_;
    std::vector<std::byte> pending_;
    std::uint64_t offset_ = 0;  // stream offset of pending_[0]
    std::uint64_t frames_ = 0;
    std::string error_;
};

}  // namespace tavlo::record
