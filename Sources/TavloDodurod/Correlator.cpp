#include "Correlator.hpp"

#include <bit>
#include <cassert>
#include <cmath>
#include <numbers>
#include <utility>

namespace tavlo {

Correlator::Correlator(std::size_t length, std::size_t lags)
    : length_(length), lags_(lags), size_(std::bit_ceil(length + lags - 1)) {
    cosines_.resize(size_);
    sines_.resize(size_);
    for (std::size_t half = 1; half < size_; half *= 2) {
        for (std::size_t k = 0; k < half; ++k) {
            const double angle =
                -std::numbers::pi * static_cast<double>(k) / static_cast<double>(half);
            cosines_[half + k] = static_cast<float>(std::cos(angle));
            sines_[half + k] = static_cast<float>(std::sin(angle));
        }
    }
    const int bits = std::countr_zero(size_);
    reversed_.resize(size_);
    for (std::size_t i = 0; i < size_; ++i) {
        std::uint32_t r = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (std::size_t{1} << b)) r |= std::uint32_t{1} << (bits - 1 - b);
        reversed_[i] = r;
    }
    real_.resize(size_);
    imaginary_.resize(size_);
}

void Correlator::transform() {
    for (std::size_t i = 0; i < size_; ++i) {
        if (i < reversed_[i]) {
            std::swap(real_[i], real_[reversed_[i]]);
            std::swap(imaginary_[i], imaginary_[reversed_[i]]);
        }
    }
    for (std::size_t half = 1; half < size_; half *= 2) {
        const float* __restrict c = cosines_.data() + half;
        const float* __restrict s = sines_.data() + half;
        for (std::size_t start = 0; start < size_; start += 2 * half) {
            float* __restrict ur = real_.data() + start;
            float* __restrict ui = imaginary_.data() + start;
            float* __restrict vr = ur + half;
            float* __restrict vi = ui + half;
            for (std::size_t k = 0; k < half; ++k) {
                const float xr = vr[k] * c[k] - vi[k] * s[k];
                const float xi = vr[k] * s[k] + vi[k] * c[k];
                const float ar = ur[k];
                const float ai = ui[k];
                ur[k] = ar + xr;
                ui[k] = ai + xi;
                vr[k] = ar - xr;
                vi[k] = ai - xi;
            }
        }
    }
}

void Correlator::correlate(std::span<const float> a, std::span<const float> b,
                           std::vector<float>& scores) {
    assert(a.size() == length_ && b.size() == length_ + lags_ - 1);
    // Both real, so one transform carries the two: a in the real part, b in the imaginary.
    for (std::size_t n = 0; n < size_; ++n) {
        real_[n] = n < a.size() ? a[n] : 0.0f;
        imaginary_[n] = n < b.size() ? b[n] : 0.0f;
    }
    transform();
    // The spectrum of c[m] = sum a[k] b[k + m] is conj(A) B, A = (Z[k] + conj Z[-k]) / 2 and
    // B = (Z[k] - conj Z[-k]) / 2i; c is real, so its spectrum at -k is the conjugate of that at
    // k. It is stored conjugated, so that the forward transform gives size * c back in the real
    // part. Shifts up to lags - 1 reach no further than b's end, which the size holds: none wraps.
    for (std::size_t k = 0; k <= size_ / 2; ++k) {
        const std::size_t mirror = (size_ - k) % size_;
        const float zr = real_[k], zi = imaginary_[k];
        const float mr = real_[mirror], mi = -imaginary_[mirror];  // conj Z[-k]
        const float ar = 0.5f * (zr + mr), ai = 0.5f * (zi + mi);
        const float br = 0.5f * (zi - mi), bi = -0.5f * (zr - mr);
        const float pr = ar * br + ai * bi;  // conj(A) B
        const float pi = ar * bi - ai * br;
        real_[k] = pr;
        imaginary_[k] = -pi;
        real_[mirror] = pr;
        imaginary_[mirror] = pi;
    }
    transform();
    const float scale = 1.0f / static_cast<float>(size_);
    scores.resize(lags_);
    for (std::size_t l = 0; l < lags_; ++l) scores[l] = real_[lags_ - 1 - l] * scale;
}

}  // namespace tavlo
