#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Error.hpp"

namespace tavlo::platform {

enum class SampleType : std::uint8_t { int16, int32, float32, float64 };

std::size_t bytesPerSample(SampleType type);

// A linear PCM format. Samples are in the machine's byte order.
struct AudioFormat {
    SampleType sampleType = SampleType::float32;
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    bool interleaved = true;

    bool operator==(const AudioFormat&) const = default;
};

// A buffer of PCM frames in one format: one plane when interleaved, else one plane per channel.
class PCMBuffer {
  public:
    PCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity);
    // Interleaved frames that live elsewhere, handed on without a copy: the buffer owns nothing,
    // and frames must outlive it.
    static PCMBuffer borrowing(const AudioFormat& format, std::byte* frames,
                               std::uint32_t frameCount);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames);

    std::size_t planeCount() const { return planeCount_; }
    // Bytes one plane can hold at full capacity.
    std::size_t planeCapacityBytes() const { return planeBytes_; }
    std::byte* plane(std::size_t index) { return data_ + index * planeStride_; }
    const std::byte* plane(std::size_t index) const { return data_ + index * planeStride_; }

    // Channel 0 of a 16-bit buffer; null for any other sample type.
    const std::int16_t* int16ChannelData() const;

    // When the first frame was heard, in seconds of the monotonic clock (steady_clock); absent
    // when the source cannot tell.
    std::optional<double> captureTime() const { return captureTime_; }
    void setCaptureTime(std::optional<double> seconds) { captureTime_ = seconds; }

  private:
    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::size_t planeCount_;
    std::size_t planeBytes_;
    std::size_t planeStride_;
    std::unique_ptr<std::byte[]> storage_;
    std::byte* data_ = nullptr;  // storage_, or what it borrows
    std::optional<double> captureTime_;
};

// Streaming conversion between two formats; state (resampler history, pending samples) runs on
// from one call to the next, so consecutive buffers join without a seam.
class FormatConverter {
  public:
    enum class OutputStatus { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

    virtual ~FormatConverter() = default;

    // Consumes all of input and writes up to output.frameCapacity() frames into output, setting
    // its frame length. On OutputStatus::error, error may carry the reason.
    virtual OutputStatus convert(const PCMBuffer& input, PCMBuffer& output,
                                 std::optional<Error>& error) = 0;
    // Output frames the input taken so far still owes: held back, not yet written.
    virtual double delay() const { return 0; }
};

// Resamples mono float to mono 16-bit at a ratio that may change between calls; a change is
// spread over the following output so the pitch glides instead of stepping.
class VariableResampler {
  public:
    virtual ~VariableResampler() = default;

    // Input frames per output frame from the next call on, reached over slewFrames of output.
    virtual void setRatio(double ratio, std::size_t slewFrames) = 0;
    // Consumes all of input; returns the frames written to out, at most capacity.
    virtual std::size_t process(const float* input, std::size_t frames, std::int16_t* out,
                                std::size_t capacity) = 0;
    // Output frames the input taken so far still owes.
    virtual double delay() const = 0;
};

// A resampler whose ratio may range over [1 / maxRatio, maxRatio]; null when none can be made.
std::unique_ptr<VariableResampler> makeVariableResampler(double maxRatio);

// A converter from one format to another, or null when the platform has none for the pair.
std::unique_ptr<FormatConverter> makeFormatConverter(const AudioFormat& from,
                                                     const AudioFormat& to);

}  // namespace tavlo::platform
