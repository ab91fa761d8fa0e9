#include "PCMPipeline.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <span>
#include <string>

namespace tavlo {

std::string lostAudio(const std::string& source, double seconds) {
    return source + ": " + std::to_string(std::llround(seconds * 1000)) + " ms of audio lost";
}

platform::AudioFormat PCMPipeline::targetFormat() {
    return {platform::SampleType::int16, kTargetSampleRate, 1, true};
}

PCMPipeline::PCMPipeline(FrameWriter::Channel channel, FrameWriter& writer)
    : targetFormat_(targetFormat()), channel_(channel), writer_(writer) {}

std::optional<std::uint32_t> PCMPipeline::outputCapacity(std::uint32_t frames, double sampleRate) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::nullopt;
    const double capacity = std::ceil(frames * (kTargetSampleRate / sampleRate)) + 64;
    if (!(capacity <= std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
    return static_cast<std::uint32_t>(capacity);
}

void PCMPipeline::process(const platform::PCMBuffer& buffer) {
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0) return;

    std::lock_guard guard(lock_);
    const platform::AudioFormat& format = buffer.format();
    if (!converter_ || !sourceFormat_ || !(*sourceFormat_ == format)) {
        converter_.reset();  // its pending samples belong to the old format
        converter_ = platform::makeFormatConverter(format, targetFormat_);
        sourceFormat_ = format;
    }
    if (!converter_) return;  // stays absent, so the next buffer tries again

    const auto capacity = outputCapacity(frames, format.sampleRate);
    if (!capacity) return;
    if (!output_ || output_->frameCapacity() != *capacity) {
        try {
            output_ = std::make_unique<platform::PCMBuffer>(targetFormat_, *capacity);
        } catch (const std::bad_alloc&) {
            output_.reset();
            return;
        }
    }

    std::optional<platform::Error> error;
    const auto status = converter_->convert(buffer, *output_, error);
    if (status == platform::FormatConverter::OutputStatus::error) {
        const bool described = error && !error->description.empty();
        Status::emitObject({{"event", "error"},
                            {"detail", "audio convert: " + (described ? error->description
                                                                      : std::string("unknown"))}});
        return;
    }

    const std::int16_t* samples = output_->int16ChannelData();
    const std::uint32_t produced = output_->frameLength();
    if (produced == 0 || samples == nullptr) return;
    writer_.write(channel_, std::as_bytes(std::span(samples, produced)));
}

void PCMPipeline::reset() {
    std::lock_guard guard(lock_);
    converter_.reset();
    sourceFormat_.reset();
    stopped_ = false;
    writer_.open(channel_);
}

void PCMPipeline::close() {
    writer_.close(channel_);
}

void PCMPipeline::stopped(const std::string& source, const std::string& reason) {
    if (stopped_.exchange(true)) return;
    writer_.close(channel_);
    Status::emitEvent("error", source + " stream stopped: " + reason);
}

}  // namespace tavlo
