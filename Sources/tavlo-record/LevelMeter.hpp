#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavlo::record {

// The level of one channel: RMS in dBFS (a full-scale square wave is 0 dB, a full-scale sine
// about -3 dB) over the audio since the last reading.
class LevelMeter {
  public:
    static constexpr double floorDb = -90;

    // Takes s16le samples.
    void add(std::span<const std::byte> samples);

    // The level since the last call, at least floorDb; absent when no audio arrived.
    std::optional<double> take();

  private:
    double sumSquares_ = 0;
    std::uint64_t count_ = 0;
};

// One channel on the meter line: label, a bar from -60 to 0 dBFS, and the figure, e.g.
// "mic [#######-------]  -30.0 dB"; an empty bar and "--" when there is no reading.
std::string meterField(const std::string& label, std::optional<double> db, int barWidth = 14);

}  // namespace tavlo::record
