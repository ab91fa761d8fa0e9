/*
 * Measures loudness by summing squared samples between readings, and draws a reading as a text
 * bar. add may run many times per interval; take turns the sum into decibels and starts the next
 * interval.
 */
#include "LevelMeter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tavlo::record {

void LevelMeter::add(std::span<const std::byte> samples) {
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        // The low byte comes first, and the cast restores the sign: 00 80 becomes -32768.
        const auto v =
            static_cast<std::int16_t>(std::to_integer<std::uint16_t>(samples[i]) |
                                      std::to_integer<std::uint16_t>(samples[i + 1]) << 8);
        sumSquares_ += static_cast<double>(v) * v;
        ++count_;
    }
}

std::optional<double> LevelMeter::take() {
    if (count_ == 0) return std::nullopt;
    // Samples of 16384 throughout give 0.5, which is about -6.0 dB.
    const double rms = std::sqrt(sumSquares_ / static_cast<double>(count_)) / 32768.0;
    sumSquares_ = 0;
    count_ = 0;
    return rms > 0 ? std::max(floorDb, 20 * std::log10(rms)) : floorDb;
}

std::string meterField(const std::string& label, std::optional<double> db, int barWidth) {
    constexpr double rangeDb = 60;
    // At -30 dB and width 14 this is 30 / 60 * 14 = 7 marks. The clamp keeps the count between 0
    // and barWidth, so the remainder below is not negative.
    const int filled = db ? static_cast<int>(std::lround(std::clamp(*db + rangeDb, 0.0, rangeDb) /
                                                         rangeDb * barWidth))
                          : 0;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(barWidth - filled), db ? '-' : ' ');
    char figure[16];
    if (db) {
        std::snprintf(figure, sizeof figure, "%6.1f dB", *db);
    } else {
        std::snprintf(figure, sizeof figure, "%6s dB", "--");
    }
    return label + " [" + bar + "] " + figure;
}

}  // namespace tavlo::record
