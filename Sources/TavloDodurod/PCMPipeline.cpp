#include "PCMPipeline.hpp"

namespace tavlo {

platform::AudioFormat PCMPipeline::targetFormat() {
    return {platform::SampleType::int16, kTargetSampleRate, 1, true};
}

PCMPipeline::PCMPipeline(FrameWriter::Channel channel, FrameWriter& writer)
    : targetFormat_(targetFormat()), channel_(channel), writer_(writer) {}

void PCMPipeline::process(const platform::PCMBuffer&) {
    // not built yet
}

void PCMPipeline::reset() {
    std::lock_guard guard(lock_);
    converter_.reset();
    sourceFormat_.reset();
}

}  // namespace tavlo
