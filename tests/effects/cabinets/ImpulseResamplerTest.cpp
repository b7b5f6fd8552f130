/*
 * Checks the in-place impulse resampler against a plain reference computed in double precision.
 * SlowResample evaluates Kernel afresh for each pair of output and input, without tables, and the
 * two results must agree to 2e-6. The other tests pin values that can be worked out by hand, the
 * rates for which the impulse must stay exactly as it was, and the refusal of an output that would
 * be far too long.
 */
#include "engine/effects/cabinets/ImpulseResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "tests/effects/cabinets/ImpulseFiles.h"

namespace raredazo {
namespace {

// The kernel straight from its definition: Blackman window times ideal low-pass.
double Kernel(double x, double fc) {
    if (std::abs(x) >= 64.0) return 0.0;
    const double pi = std::numbers::pi;
    const double w = 0.42 + 0.5 * std::cos(pi * x / 64.0) + 0.08 * std::cos(2.0 * pi * x / 64.0);
    // At x = 0 the quotient would be 0 / 0; its limit is fc, so the centre is set directly.
    const double s = x == 0.0 ? fc : std::sin(pi * fc * x) / (pi * x);
    return w * s;
}

std::vector<double> SlowResample(const std::vector<float>& in, double from, double to) {
    const double ratio = to / from;
    const auto outLen = static_cast<std::size_t>(std::ceil(static_cast<double>(in.size()) * ratio));
    // Downsampling lowers the cut-off to half the output rate to prevent aliasing: 96000 to 48000
    // gives fc = 0.5, while upsampling stays at 1.
    const double fc = std::min(1.0, ratio);
    std::vector<double> out(outLen);
    for (std::size_t i = 0; i < outLen; ++i) {
        // Multiplying before dividing keeps whole positions exact: output 160 from 44100 to 48000
        // lies at 7056000 / 48000 = 147, which floor must not see as slightly less.
        const double p = static_cast<double>(i) * from / to;
        const double q = std::floor(p);
        double y = 0.0;
        for (long k = 0; k < 128; ++k) {
            // The 128 inputs run from q - 63 to q + 64, the kernel's full reach on both sides of
            // p; those outside the impulse count as zero.
            const long index = static_cast<long>(q) - 63 + k;
            if (index < 0 || index >= static_cast<long>(in.size())) continue;
            y += in[static_cast<std::size_t>(index)] * Kernel(p - q - static_cast<double>(k - 63), fc);
        }
        out[i] = y * from / to;
    }
    return out;
}

TEST(ImpulseResampler, MatchesTheKernelDefinition) {
    struct Case {
        double from, to;
        std::size_t taps, expectedLength;
    };
    const std::vector<Case> cases = {
        {44100, 48000, 1000, 1089},  // 160 per-phase kernels
        {96000, 48000, 1001, 501},   // one kernel, cut-off at a quarter of the input rate
        {44100, 96001, 300, 654},    // ratio too fine for phases: a kernel per output
        {44100, 48000.5, 300, 327}, {48000, 48002, 500, 501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        const auto in = test::DecayingNoise(c.taps, 4, 0.01f);
        auto out = in;
        ASSERT_TRUE(ResampleImpulseForConvolution(out, c.from, c.to));
        ASSERT_EQ(out.size(), c.expectedLength);
        const auto reference = SlowResample(in, c.from, c.to);
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], reference[i], 2e-6) << i;
    }
}

TEST(ImpulseResampler, UnitImpulseUpsampledAndDcGain) {
    std::vector<float> one{1.0f};
    ASSERT_TRUE(ResampleImpulseForConvolution(one, 48000, 96000));
    ASSERT_EQ(one.size(), 2u);
    // The kernel's centre value 1 times 48000 / 96000 gives 0.5. The next output lies half an
    // input sample on, where 2 / pi times the window, halved, gives 0.31823.
    EXPECT_FLOAT_EQ(one[0], 0.5f);
    EXPECT_NEAR(one[1], 0.31823, 1e-5);

    // Downsampling by two keeps the area: a constant becomes twice as large.
    std::vector<float> dc(2000, 1.0f);
    ASSERT_TRUE(ResampleImpulseForConvolution(dc, 96000, 48000));
    ASSERT_EQ(dc.size(), 1000u);
    EXPECT_NEAR(dc[500], 2.0, 2e-3);
}

TEST(ImpulseResampler, LeavesImpulseAloneForEqualOrInvalidRates) {
    const std::vector<float> original = test::DecayingNoise(100, 2);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 48001 still counts as equal to 48000, whereas 48002 is resampled in the table of the first
    // test. Leaving the impulse alone is reported as success.
    const std::vector<std::pair<double, double>> rates = {{48000, 48000}, {48000, 48000.5}, {48000, 48001},
                                                          {0, 48000},     {-44100, 48000},  {48000, inf},
                                                          {nan, 48000},   {48000, 0}};
    for (const auto& [from, to] : rates) {
        auto impulse = original;
        EXPECT_TRUE(ResampleImpulseForConvolution(impulse, from, to)) << from << " " << to;
        EXPECT_EQ(impulse, original) << from << " " << to;
    }
    std::vector<float> empty;
    EXPECT_TRUE(ResampleImpulseForConvolution(empty, 44100, 48000));
    EXPECT_TRUE(empty.empty());
}

TEST(ImpulseResampler, RefusesAnAbsurdOutputLength) {
    const std::vector<float> original = test::DecayingNoise(1000, 2);
    auto impulse = original;
    // The ratio is 5e8, so 1000 taps would need 5e11 output samples; the impulse must survive the
    // refusal.
    EXPECT_FALSE(ResampleImpulseForConvolution(impulse, 2.0, 1e9));
    EXPECT_EQ(impulse, original);
}

}  // namespace
}  // namespace raredazo
