#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "engine/effects/framework/FastMath.h"

namespace raredazo::fast_math {
namespace {

// Each function against libm on a dense random sweep of its working range, two
// different values per call so that both lanes are checked.
TEST(FastMath, StaysWithinItsErrorBoundOfLibm) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double exp2Error = 0.0, log2Error = 0.0, powError = 0.0, tanError = 0.0;
    for (int i = 0; i < 200000; ++i) {
        const Double2 x{-40.0 + 60.0 * unit(random), -1000.0 + 2000.0 * unit(random)};
        const Double2 e = Exp2(x);
        const Double2 y{std::exp2(-300.0 * unit(random)), 1.0 + 1e6 * unit(random)};
        const Double2 l = Log2(y);
        const Double2 base{unit(random), unit(random)};
        const Double2 exponent{1.0 / 3.0 + 2.6 * unit(random), 1.0 / 3.0 + 2.6 * unit(random)};
        const Double2 p = PowUnit(base, exponent);
        const Double2 angle{0.45 * std::numbers::pi * unit(random), 1.5 * unit(random)};
        const Double2 t = TanQuarterCycle(angle);
        for (int lane = 0; lane < 2; ++lane) {
            exp2Error = std::max(exp2Error, std::fabs(e[lane] / std::exp2(x[lane]) - 1.0));
            log2Error = std::max(log2Error, std::fabs(l[lane] - std::log2(y[lane])));
            powError = std::max(powError, std::fabs(p[lane] / std::pow(base[lane], exponent[lane]) - 1.0));
            tanError = std::max(tanError, std::fabs(t[lane] / std::tan(angle[lane]) - 1.0));
        }
    }
    EXPECT_LT(exp2Error, 3e-10);
    EXPECT_LT(log2Error, 3e-11);
    EXPECT_LT(powError, 1e-9);
    EXPECT_LT(tanError, 1e-12);
}

TEST(FastMath, EdgesOfTheRanges) {
    // Powers of two are exact; the range ends are held.
    const Double2 e = Exp2(Double2{10.0, -3.0});
    EXPECT_EQ(e[0], 1024.0);
    EXPECT_EQ(e[1], 0.125);
    EXPECT_EQ(Exp2(Double2{-5000.0, 0.0})[0], std::exp2(-1022.0));
    EXPECT_TRUE(std::isfinite(Exp2(Double2{5000.0, 0.0})[0]));
    // 0^y is 0, anything at or above 1 gives 1, a NaN base 0.
    const Double2 p = PowUnit(Double2{0.0, 1.0}, Double2{0.5, 3.0});
    EXPECT_EQ(p[0], 0.0);
    EXPECT_EQ(p[1], 1.0);
    EXPECT_EQ(PowUnit(Double2{std::numeric_limits<double>::quiet_NaN(), 2.0}, Double2{1.0, 1.0})[0], 0.0);
    EXPECT_EQ(PowUnit(Double2{0.5, 2.0}, Double2{1.0, 1.0})[1], 1.0);
    // Near the pole the tangent keeps its relative accuracy.
    const double nearPole = std::numbers::pi / 2.0 - 1e-6;
    EXPECT_NEAR(TanQuarterCycle(Double2{nearPole, 0.0})[0] / std::tan(nearPole), 1.0, 1e-9);
    EXPECT_EQ(TanQuarterCycle(Double2{0.0, 0.0})[0], 0.0);
}

}  // namespace
}  // namespace raredazo::fast_math
