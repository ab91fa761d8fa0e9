#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavlo {

// The correlation of a window with a longer sequence at every shift at once, through their
// spectra: two transforms of the power of two at or above the longer sequence, where summing each
// shift costs the window's length times the shifts. Sized once; correlate() does not allocate.
class Correlator {
  public:
    // A window of `length` against a sequence of length + lags - 1.
    Correlator(std::size_t length, std::size_t lags);

    // scores[l] = sum over k of a[k] * b[k + lags - 1 - l], for l < lags.
    void correlate(std::span<const float> a, std::span<const float> b, std::vector<float>& scores);

  private:
    // The forward transform of (real_, imaginary_), in place.
    void transform();

    std::size_t length_;
    std::size_t lags_;
    std::size_t size_;
    // Each stage's factors in a row, so that its butterflies run in step: the stage that joins
    // halves of h takes e^(-i pi k / h), k < h, from [h, 2h).
    std::vector<float> cosines_, sines_;
    std::vector<std::uint32_t> reversed_;  // each index with its bits reversed
    std::vector<float> real_, imaginary_;
};

}  // namespace tavlo
