#include "engine/effects/framework/OnePole.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <type_traits>

#include "engine/effects/framework/Lanes.h"
#include "tests/support/SampleTypes.h"

namespace raredazo {
namespace {

// The topology-preserving one-pole under every sample type, each lane with a
// corner of its own, against the analog one-pole 1 / (1 + s / wc) taken to
// the unit circle by the bilinear transform warped to the corner:
// |H_lp| = 1 / sqrt(1 + r^2), |H_hp| = r / sqrt(1 + r^2), r = tan(pi f / fs) / tan(pi fc / fs).
template <typename T>
class TptOnePoleSampleType : public ::testing::Test {};
TYPED_TEST_SUITE(TptOnePoleSampleType, test::SampleTypes);

TYPED_TEST(TptOnePoleSampleType, RendersTheBilinearOnePoleMagnitudeOnEveryLane) {
    using T = TypeParam;
    using E = test::LaneElement<T>;
    constexpr int kLanes = test::LaneCount<T>();
    const double fs = 48000.0;
    const double corners[4] = {1000.0, 120.0, 6000.0, 15000.0};
    T g{};
    for (int lane = 0; lane < kLanes; ++lane)
        test::SetLane(g, lane, static_cast<E>(TptOnePole<double>::Coefficient(corners[lane], fs)));
    const double tolerance = std::is_same_v<E, double> ? 1e-9 : 2e-4;
    for (double f : {50.0, 1000.0, 4000.0, 12000.0}) {
        TptOnePole<T> low, high;
        low.coefficient = high.coefficient = g;
        // One second to settle, then the sine and cosine parts over whole periods.
        const int settle = static_cast<int>(fs), measure = static_cast<int>(fs) / 2;
        double sl[4] = {}, cl[4] = {}, sh[4] = {}, ch[4] = {};
        for (int n = 0; n < settle + measure; ++n) {
            const double phase = 2.0 * std::numbers::pi * f * n / fs;
            T x{};
            for (int lane = 0; lane < kLanes; ++lane) test::SetLane(x, lane, static_cast<E>(std::sin(phase)));
            const T yl = low.LowPass(x), yh = high.HighPass(x);
            if (n < settle) continue;
            for (int lane = 0; lane < kLanes; ++lane) {
                const double a = test::GetLane(yl, lane), b = test::GetLane(yh, lane);
                sl[lane] += a * std::sin(phase), cl[lane] += a * std::cos(phase);
                sh[lane] += b * std::sin(phase), ch[lane] += b * std::cos(phase);
            }
        }
        for (int lane = 0; lane < kLanes; ++lane) {
            const double r = std::tan(std::numbers::pi * f / fs) / std::tan(std::numbers::pi * corners[lane] / fs);
            EXPECT_NEAR(2.0 * std::hypot(sl[lane], cl[lane]) / measure, 1.0 / std::sqrt(1.0 + r * r), tolerance)
                << "lane " << lane << " at " << f << " Hz";
            EXPECT_NEAR(2.0 * std::hypot(sh[lane], ch[lane]) / measure, r / std::sqrt(1.0 + r * r), tolerance)
                << "lane " << lane << " at " << f << " Hz";
        }
    }
}

}  // namespace
}  // namespace raredazo
