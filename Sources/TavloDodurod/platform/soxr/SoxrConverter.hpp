#pragma once

#include <memory>

#include "platform/AudioFormat.hpp"

namespace tavlo::platform {

// Converts any linear PCM to any rate with libsoxr, averaging every channel into mono when the
// target has one channel. Null when the pair cannot be converted.
std::unique_ptr<FormatConverter> makeSoxrConverter(const AudioFormat& from, const AudioFormat& to);

}  // namespace tavlo::platform
