/*
 * Checks MeasureBlockLevels, which returns the peak, sum of squares and clip count of a float
 * block. Seeded random blocks are compared with a plain scalar loop, then NaN and infinity are
 * planted in short blocks. Peak and clip count must match exactly, while the sum may differ by
 * rounding.
 */
#include "engine/graph/BlockLevels.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace raredazo {
namespace {

// The obvious one-sample-at-a-time loop in double precision.
BlockLevels Reference(const std::vector<float>& x) {
    BlockLevels levels;
    double peak = 0.0;
    for (const float v : x) {
        const double a = std::fabs(static_cast<double>(v));
        if (a > peak) peak = a;
        levels.sumSquares += a * a;
        levels.clips += a > 1.0 ? 1 : 0;
    }
    levels.peak = static_cast<float>(peak);
    return levels;
}

TEST(BlockLevels, MatchAPlainLoopForEveryLengthAndTail) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1.5f, 1.5f);
    // Lengths below, on and just past multiples of 8 and 16 cover empty, full and leftover tails.
    for (const int n : {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 128, 1000, 2048}) {
        std::vector<float> x(static_cast<std::size_t>(n));
        for (float& v : x) v = sample(random);
        const BlockLevels fast = MeasureBlockLevels(x.data(), n);
        const BlockLevels slow = Reference(x);
        EXPECT_EQ(fast.peak, slow.peak) << n;
        EXPECT_EQ(fast.clips, slow.clips) << n;
        // The added 1.0 keeps the tolerance above zero for the empty block.
        EXPECT_NEAR(fast.sumSquares, slow.sumSquares, 1e-5 * (1.0 + slow.sumSquares)) << n;
    }
}

TEST(BlockLevels, NaNNeverBecomesThePeakButPoisonsTheSum) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{12}}) {
        std::vector<float> x(13, 0.25f);
        x[at] = nan;
        // With 13 samples, at = 12 wraps to index 2, so the true peak also gets to stand before
        // the NaN.
        x[(at + 3) % x.size()] = -0.75f;
        const BlockLevels levels = MeasureBlockLevels(x.data(), static_cast<int>(x.size()));
        EXPECT_EQ(levels.peak, 0.75f) << at;
        EXPECT_TRUE(std::isnan(levels.sumSquares)) << at;
        EXPECT_EQ(levels.clips, 0) << at;
    }
    std::vector<float> x(16, 0.0f);
    x[9] = -inf;
    const BlockLevels levels = MeasureBlockLevels(x.data(), 16);
    EXPECT_EQ(levels.peak, inf);
    EXPECT_EQ(levels.clips, 1);
}

}  // namespace
}  // namespace raredazo
