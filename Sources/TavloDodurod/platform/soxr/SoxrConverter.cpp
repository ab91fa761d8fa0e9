#include "platform/soxr/SoxrConverter.hpp"

#include <soxr.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace tavlo::platform {
namespace {

soxr_datatype_t soxrType(SampleType type, bool split) {
    soxr_datatype_t base = SOXR_FLOAT32_I;
    switch (type) {
        case SampleType::int16:
            base = SOXR_INT16_I;
            break;
        case SampleType::int32:
            base = SOXR_INT32_I;
            break;
        case SampleType::float32:
            base = SOXR_FLOAT32_I;
            break;
        case SampleType::float64:
            base = SOXR_FLOAT64_I;
            break;
    }
    // The split flag changes what soxr expects as a buffer: an array of pointers, one per channel,
    // instead of a pointer to samples.
    return split ? static_cast<soxr_datatype_t>(base | SOXR_SPLIT) : base;
}

// The factor that maps a sample onto [-1, 1), the same scale soxr uses for its integer types.
template <typename T>
constexpr float unitScale() {
    if constexpr (std::is_same_v<T, std::int16_t>) return 1.0f / 32768.0f;
    if constexpr (std::is_same_v<T, std::int32_t>) return 1.0f / 2147483648.0f;
    return 1.0f;
}

template <typename T>
void averageInterleaved(const std::byte* data, std::uint32_t frames, std::uint32_t channels,
                        float* out) {
    const T* in = reinterpret_cast<const T*>(data);
    const float scale = unitScale<T>() / static_cast<float>(channels);
    if (channels == 2) {  // the common case, kept simple enough to vectorise
        // A 64-bit index: 2 * i in 32 bits may wrap, which keeps the compiler from vectorising.
        const std::size_t count = frames;
        for (std::size_t i = 0; i < count; ++i)
            out[i] = (static_cast<float>(in[2 * i]) + static_cast<float>(in[2 * i + 1])) * scale;
        return;
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        const T* frame = in + std::size_t{i} * channels;
        float sum = 0;
        for (std::uint32_t c = 0; c < channels; ++c) sum += static_cast<float>(frame[c]);
        out[i] = sum * scale;
    }
}

template <typename T>
void averagePlanar(const PCMBuffer& buffer, std::uint32_t frames, float* out) {
    const std::uint32_t channels = buffer.format().channelCount;
    const float scale = unitScale<T>() / static_cast<float>(channels);
    const T* first = reinterpret_cast<const T*>(buffer.plane(0));
    // The first plane overwrites and the others add, so what an earlier call left in the scratch
    // buffer does not leak in.
    for (std::uint32_t i = 0; i < frames; ++i) out[i] = static_cast<float>(first[i]);
    for (std::uint32_t c = 1; c < channels; ++c) {
        const T* plane = reinterpret_cast<const T*>(buffer.plane(c));
        for (std::uint32_t i = 0; i < frames; ++i) out[i] += static_cast<float>(plane[i]);
    }
    for (std::uint32_t i = 0; i < frames; ++i) out[i] *= scale;
}

template <typename T>
void average(const PCMBuffer& buffer, std::uint32_t frames, float* out) {
    if (buffer.format().interleaved) {
        averageInterleaved<T>(buffer.plane(0), frames, buffer.format().channelCount, out);
    } else {
        averagePlanar<T>(buffer, frames, out);
    }
}

bool usableRate(double rate) {
    // Turns away zero, negative, infinite and NaN rates before they reach soxr.
    return std::isfinite(rate) && rate > 0;
}

struct SoxrDeleter {
    void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};
using SoxrHandle = std::unique_ptr<soxr, SoxrDeleter>;

// Several channels into one: the channels are averaged here, so soxr only ever filters one.
// Otherwise soxr reads and writes the buffers as they are.
class SoxrConverter final : public FormatConverter {
  public:
    SoxrConverter(const AudioFormat& from, const AudioFormat& to, SoxrHandle resampler,
                  bool downmix)
        : from_(from),
          to_(to),
          resampler_(std::move(resampler)),
          downmix_(downmix),
          inputPlanes_(splitInput() ? from.channelCount : 0),
          outputPlanes_(splitOutput() ? to.channelCount : 0) {}

    OutputStatus convert(const PCMBuffer& input, PCMBuffer& output,
                         std::optional<Error>& error) override {
        output.setFrameLength(0);
        // The samples are read and written through pointers cast by format, so a buffer of another
        // type or layout would be misread rather than converted.
        if (!(input.format() == from_) || !(output.format() == to_)) {
            error = Error{"soxr", 1, "buffer format does not match the converter"};
            return OutputStatus::error;
        }
        const std::uint32_t frames = input.frameLength();
        soxr_in_t in = nullptr;
        try {
            in = inputFor(input, frames);
        } catch (const std::bad_alloc&) {
            // Growing the scratch buffer is what can throw here. The resampler has not seen the
            // input yet, so its state is unchanged.
            error = Error{"soxr", 2, "out of memory"};
            return OutputStatus::error;
        }
        std::size_t done = 0;
        // No idone pointer: soxr then takes all of the input and keeps what it cannot emit yet.
        const soxr_error_t failure = soxr_process(resampler_.get(), in, frames, nullptr,
                                                  outputFor(output), output.frameCapacity(), &done);
        if (failure) {
            error = Error{"soxr", 3, failure};
            return OutputStatus::error;
        }
        output.setFrameLength(static_cast<std::uint32_t>(done));
        // A full output may mean that soxr holds more: with a capacity of 960, 960 frames give
        // haveData and 959 give inputRanDry. An exact fit also counts as haveData.
        return done == output.frameCapacity() ? OutputStatus::haveData : OutputStatus::inputRanDry;
    }

    // Counted by soxr in output samples, not in seconds.
    double delay() const override { return soxr_delay(resampler_.get()); }

    // soxr reads and writes one channel the same way whatever the layout.
    static bool split(const AudioFormat& format) {
        return !format.interleaved && format.channelCount > 1;
    }

  private:
    bool splitInput() const { return !downmix_ && split(from_); }
    bool splitOutput() const { return split(to_); }

    // Never null: a null input would tell soxr that the stream has ended.
    soxr_in_t inputFor(const PCMBuffer& input, std::uint32_t frames) {
        if (downmix_) {
            // Only grows, so steady buffer sizes stop allocating after the first call. Older
            // samples past frames are not read, as soxr is told the count.
            if (mono_.size() < frames) mono_.resize(frames);
            switch (from_.sampleType) {
                case SampleType::int16:
                    average<std::int16_t>(input, frames, mono_.data());
                    break;
                case SampleType::int32:
                    average<std::int32_t>(input, frames, mono_.data());
                    break;
                case SampleType::float32:
                    average<float>(input, frames, mono_.data());
                    break;
                case SampleType::float64:
                    average<double>(input, frames, mono_.data());
                    break;
            }
            // mono_ may never have grown, and the data of an empty vector can be null. With zero
            // frames the pointer is not read, so any non-null one will do.
            if (frames == 0) return input.plane(0);
            return mono_.data();
        }
        if (!splitInput()) return input.plane(0);
        // Refilled on each call, because each buffer brings its own plane addresses.
        for (std::size_t c = 0; c < inputPlanes_.size(); ++c) inputPlanes_[c] = input.plane(c);
        return inputPlanes_.data();
    }

    soxr_out_t outputFor(PCMBuffer& output) {
        if (!splitOutput()) return output.plane(0);
        for (std::size_t c = 0; c < outputPlanes_.size(); ++c) outputPlanes_[c] = output.plane(c);
        return outputPlanes_.data();
    }

    const AudioFormat from_;
    const AudioFormat to_;
    SoxrHandle resampler_;
    const bool downmix_;
    std::vector<float> mono_;  // scratch for the averaged input, grown to the largest buffer
    // Both lists stay empty when plane 0 is passed directly. They are sized in the constructor
    // from from_, to_ and downmix_, so they must be declared after those.
    std::vector<const void*> inputPlanes_;
    std::vector<void*> outputPlanes_;
};

}  // namespace

std::unique_ptr<FormatConverter> makeSoxrConverter(const AudioFormat& from, const AudioFormat& to) {
    if (!usableRate(from.sampleRate) || !usableRate(to.sampleRate)) return nullptr;
    if (from.channelCount == 0 || to.channelCount == 0) return nullptr;
    if (to.channelCount != 1 && to.channelCount != from.channelCount) return nullptr;

    const bool downmix = from.channelCount > 1 && to.channelCount == 1;
    const unsigned channels = downmix ? 1 : to.channelCount;
    const soxr_datatype_t inputType =
        downmix ? SOXR_FLOAT32_I : soxrType(from.sampleType, SoxrConverter::split(from));
    soxr_io_spec_t io = soxr_io_spec(inputType, soxrType(to.sampleType, SoxrConverter::split(to)));
    // Plain rounding to 16 bits: dither costs as much and only raises the noise floor.
    io.flags = SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // soxr hands its output back a whole transform block at a time, and at 3:1 its default
    // blocks hold 30 ms of it: what was heard waits in it 21 ms on average, 37 at most. Blocks of
    // 1024 halve that, for half again of its CPU (0.1 ms per second of audio).
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_large_dft_size = 10;

    soxr_error_t failure = nullptr;
    SoxrHandle resampler(
        soxr_create(from.sampleRate, to.sampleRate, channels, &failure, &io, &quality, &runtime));
    if (failure || !resampler) return nullptr;
    try {
        return std::make_unique<SoxrConverter>(from, to, std::move(resampler), downmix);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace tavlo::platform
