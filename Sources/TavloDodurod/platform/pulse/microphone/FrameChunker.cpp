/*
 * Gathers interleaved audio from pieces of any size into one reused buffer and hands it on each
 * time it is full. append() copies straight into that buffer when the format is interleaved, else
 * into a staging area that emitFull() splits by channel. A remainder stays in place, with its
 * capture time, for the next call.
 */
#include "platform/pulse/microphone/FrameChunker.hpp"

#include <algorithm>
#include <cstring>

namespace tavlo::platform::pulse {

FrameChunker::FrameChunker(const AudioFormat& format, std::uint32_t framesPerBuffer)
    : buffer_(format, framesPerBuffer),
      sampleBytes_(bytesPerSample(format.sampleType)),
      frameBytes_(sampleBytes_ * format.channelCount),
      bufferBytes_(frameBytes_ * framesPerBuffer),
      staging_(format.interleaved ? 0 : bufferBytes_),
      fill_(format.interleaved ? buffer_.plane(0) : staging_.data()) {}

void FrameChunker::append(const std::byte* data, std::size_t bytes, const Emit& emit,
                          std::optional<double> heard) {
    // A buffer of zero bytes never takes any, so the loop below would not end.
    if (bufferBytes_ == 0) return;
    const double rate = buffer_.format().sampleRate;
    const auto secondsOf = [&](std::size_t count) {
        return static_cast<double>(count / frameBytes_) / rate;
    };
    // heard belongs to the first new byte, so a buffer already begun started earlier: with 480
    // frames waiting at 48000 Hz, 0.01 s earlier.
    if (heard && !bufferHeard_) bufferHeard_ = *heard - secondsOf(filled_);
    std::size_t offset = 0;
    while (bytes > 0) {
        const std::size_t take = std::min(bytes, bufferBytes_ - filled_);
        std::memcpy(fill_ + filled_, data, take);
        filled_ += take;
        data += take;
        bytes -= take;
        offset += take;
        if (filled_ == bufferBytes_) {
            buffer_.setCaptureTime(bufferHeard_);
            emitFull(emit);
            filled_ = 0;
            bufferHeard_.reset();
            if (heard) bufferHeard_ = *heard + secondsOf(offset);
        }
    }
}

void FrameChunker::emitFull(const Emit& emit) {
    const auto& format = buffer_.format();
    if (!format.interleaved) {
        for (std::uint32_t channel = 0; channel < format.channelCount; ++channel) {
            std::byte* out = buffer_.plane(channel);
            // With 16-bit stereo, channel 1 starts at byte 2 and steps 4 bytes per frame.
            const std::byte* in = staging_.data() + channel * sampleBytes_;
            for (std::uint32_t frame = 0; frame < buffer_.frameCapacity(); ++frame) {
                std::memcpy(out, in, sampleBytes_);
                out += sampleBytes_;
                in += frameBytes_;
            }
        }
    }
    buffer_.setFrameLength(buffer_.frameCapacity());
    emit(buffer_);
}

}  // namespace tavlo::platform::pulse
