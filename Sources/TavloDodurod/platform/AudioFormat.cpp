/*
 * Lays out memory for PCM frames: a buffer either owns one zeroed block cut into equally spaced
 * planes, or points at interleaved frames owned elsewhere.
 */
#include "platform/AudioFormat.hpp"

#include <algorithm>

namespace tavlo::platform {

std::size_t bytesPerSample(SampleType type) {
    switch (type) {
        case SampleType::int16:
            return 2;
        case SampleType::int32:
            return 4;
        case SampleType::float32:
            return 4;
        case SampleType::float64:
            return 8;
    }
    return 0;
}

PCMBuffer::PCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format),
      frameCapacity_(frameCapacity),
      planeCount_(format.interleaved ? 1 : std::max<std::uint32_t>(format.channelCount, 1)) {
    // An interleaved plane carries every channel, a planar one a single channel.
    const std::size_t samplesPerPlane =
        std::size_t{frameCapacity} * (format.interleaved ? format.channelCount : 1);
    planeBytes_ = samplesPerPlane * bytesPerSample(format.sampleType);
    // For example, 441 mono int16 frames take 882 bytes, so the stride becomes 896.
    planeStride_ = (planeBytes_ + 15) / 16 * 16;  // keeps every plane aligned for any sample type
    // At least 16 bytes, so plane(0) points at real storage even with zero capacity.
    storage_ = std::make_unique<std::byte[]>(std::max<std::size_t>(planeStride_ * planeCount_, 16));
    data_ = storage_.get();
}

PCMBuffer PCMBuffer::borrowing(const AudioFormat& format, std::byte* frames,
                               std::uint32_t frameCount) {
    AudioFormat interleaved = format;
    interleaved.interleaved = true;
    // Zero capacity, as this small allocation is dropped at once; the interleaved format fixes the
    // plane count at 1.
    PCMBuffer buffer(interleaved, 0);
    buffer.storage_.reset();
    buffer.frameCapacity_ = frameCount;
    buffer.frameLength_ = frameCount;
    buffer.planeBytes_ = buffer.planeStride_ =
        std::size_t{frameCount} * interleaved.channelCount * bytesPerSample(interleaved.sampleType);
    buffer.data_ = frames;
    return buffer;
}

void PCMBuffer::setFrameLength(std::uint32_t frames) {
    frameLength_ = std::min(frames, frameCapacity_);
}

// With interleaved stereo, channel 0 is every second sample from here.
const std::int16_t* PCMBuffer::int16ChannelData() const {
    if (format_.sampleType != SampleType::int16) return nullptr;
    return reinterpret_cast<const std::int16_t*>(plane(0));
}

}  // namespace tavlo::platform
