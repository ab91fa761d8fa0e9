#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "Correlator.hpp"

namespace tavlo {
namespace {

// Against the sum at each shift, in double, for sizes at and off a power of two, on noise with an
// echo in it so that one shift stands out.
TEST(Correlator, EqualsTheSumAtEveryShift) {
    struct Case {
        std::size_t length, lags, echoAt;
    };
    for (const Case c :
         {Case{4000, 2501, 700}, Case{16, 17, 3}, Case{1000, 24, 0}, Case{7, 1, 0}}) {
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0, 8000);
        std::vector<float> b(c.length + c.lags - 1);
        for (float& x : b) x = noise(rng);
        std::vector<float> a(c.length);
        // a hears b echoAt shifts late: it pairs best with b[k + lags - 1 - echoAt].
        for (std::size_t k = 0; k < a.size(); ++k)
            a[k] = 0.5f * b[k + c.lags - 1 - c.echoAt] + noise(rng);
        Correlator correlator(c.length, c.lags);
        std::vector<float> scores;
        correlator.correlate(a, b, scores);
        ASSERT_EQ(scores.size(), c.lags);
        double energyA = 0, energyB = 0;
        for (const float x : a) energyA += double(x) * x;
        for (const float x : b) energyB += double(x) * x;
        const double scale = std::sqrt(energyA * energyB);
        for (std::size_t l = 0; l < c.lags; ++l) {
            double sum = 0;
            for (std::size_t k = 0; k < c.length; ++k) sum += double(a[k]) * b[k + c.lags - 1 - l];
            EXPECT_NEAR(scores[l] / scale, sum / scale, 1e-5) << c.length << " " << l;
        }
        // Again, into the same buffers: nothing of the last call is left over.
        std::vector<float> again;
        correlator.correlate(a, b, again);
        EXPECT_EQ(again, scores);
    }
}

}  // namespace
}  // namespace tavlo
