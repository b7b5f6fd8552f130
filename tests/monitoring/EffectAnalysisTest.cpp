// Offline analysis of effect types: the frequency grid, the response the
// effect describes, and the rendered impulse (gain, fade, channel count)
// checked against direct computations.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/monitoring/EffectAnalysis.h"
#include "tests/support/AnalysisTestEffect.h"

namespace raredazo::test {
namespace {

using namespace effect_analysis;

class EffectAnalysis : public ::testing::Test {
protected:
    // The test effects must be registered before a test asks for one by its type name.
    void SetUp() override { RegisterAnalysisTestEffects(); }
};

TEST_F(EffectAnalysis, LogFrequenciesSpanTwentyHertzToTwentyKilohertzAtAConstantRatio) {
    // Counts below 2 are raised to 2, so the result still holds both ends of the range.
    for (const int count : {-5, 0, 1, 2}) {
        const auto pair = LogFrequencies(count);
        ASSERT_EQ(pair.size(), 2u) << count;
        EXPECT_EQ(pair[0], 20.0);
        EXPECT_NEAR(pair[1], 20000.0, 1e-9);
    }
    const auto grid = LogFrequencies(160);
    ASSERT_EQ(grid.size(), 160u);
    EXPECT_EQ(grid.front(), 20.0);
    EXPECT_NEAR(grid.back(), 20000.0, 1e-9);
    // 160 points have 159 steps between them and the range spans a factor of 1000, so each step is
    // the 159th root of 1000, about 1.044.
    const double ratio = std::pow(1000.0, 1.0 / 159.0);
    for (std::size_t i = 1; i < grid.size(); ++i) EXPECT_NEAR(grid[i] / grid[i - 1], ratio, 1e-12) << i;
}

TEST_F(EffectAnalysis, OnlyTypesThatDescribeTheirResponseAreAnalysed) {
    const auto grid = LogFrequencies(16);
    // Both entry points answer with no value for these types, not with a flat response or a silent
    // impulse.
    for (const char* type : {"no-such-effect", "input_analyzer", "spatial_3d", ""}) {
        EXPECT_FALSE(MagnitudeResponseDb(type, {}, grid).has_value()) << type;
        EXPECT_FALSE(RenderImpulse(type, {}, 256).has_value()) << type;
    }
    const auto cab = MagnitudeResponseDb("cab_simple", {}, grid);
    ASSERT_TRUE(cab.has_value());
    EXPECT_EQ(cab->size(), grid.size());
    // An empty grid is a valid question with an empty answer, which callers can tell apart from
    // the missing value of a type that cannot be analysed.
    const auto empty = MagnitudeResponseDb("cab_simple", {}, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // A render needs at least one frame; zero or a negative count gives no value even for a type
    // that can be analysed.
    EXPECT_FALSE(RenderImpulse("cab_simple", {}, 0).has_value());
    EXPECT_FALSE(RenderImpulse(kFixedStepType, {}, -3).has_value());
}

#if defined(__SSE__) || defined(__x86_64__)
TEST_F(EffectAnalysis, ImpulseRendersWithFlushToZeroWhateverTheCallersMode) {
    // A worker thread that never set flush-to-zero: the render sets it for the
    // effect and gives the caller its own mode back.
    const unsigned saved = _mm_getcsr();
    // Clears the flush-to-zero and denormals-are-zero bits, so a flushed run can come only from
    // the render itself.
    _mm_setcsr(saved & ~0x8040u);
    // The result is dropped on purpose: only the value read after the render counts.
    TakeFixedStepRanFlushed();
    const auto rendered = RenderImpulse(kFixedStepType, {}, 4096);
    const bool flushed = TakeFixedStepRanFlushed();
    // Read before the saved mode is put back. The mode is put back before the first assertion,
    // because a failed ASSERT leaves the test at once.
    const unsigned after = _mm_getcsr();
    _mm_setcsr(saved);
    ASSERT_TRUE(rendered.has_value());
    EXPECT_TRUE(flushed);
    EXPECT_EQ(after & 0x8040u, 0u);
}
#endif

TEST_F(EffectAnalysis, ParametersReachTheEffectInKeyOrder) {
    TakeFixedStepParamKeys();
    ParamSet params;
    // The keys go in unsorted. The expected order compares characters by their codes, which puts
    // the capital Z before the lower-case a.
    params["right"] = 1.0;
    params["Zeta"] = 1.0;
    params["gain"] = 1.0;
    params["alpha"] = 1.0;
    ASSERT_TRUE(CreateConfigured(kFixedStepType, params));
    EXPECT_EQ(TakeFixedStepParamKeys(), (std::vector<std::string>{"Zeta", "alpha", "gain", "right"}));
}

TEST_F(EffectAnalysis, ImpulseIsScaledBackAndItsLastTenthFaded) {
    const auto rendered = RenderImpulse(kFixedStepType, {}, 8192);
    ASSERT_TRUE(rendered.has_value());
    ASSERT_EQ(rendered->size(), 1u);  // both outputs equal
    const auto& out = rendered->front();
    ASSERT_EQ(out.size(), 8192u);
    // The step answer to a 0.001 impulse, scaled by 1/0.001, is 1 everywhere before the fade.
    const float unity = out[0];
    EXPECT_NEAR(unity, 1.0f, 1e-6f);
    // A tenth of 8192 is 819 whole frames, so the fade starts at 8192 - 819 = 7373. Its weight
    // there is still 1, and the first lowered sample is 7374.
    for (std::size_t i = 0; i <= 7373; ++i) ASSERT_EQ(out[i], unity) << i;
    for (std::size_t i = 7374; i < 8192; ++i) {
        const double k = static_cast<double>(i) - 7373.0;
        const double weight = 0.5 * (1.0 + std::cos(3.141592653589793 * k / 819.0));
        ASSERT_NEAR(out[i], weight, 2e-6) << i;
        ASSERT_LT(out[i], unity) << i;
    }
    // At the last frame k is 818 of 819, which leaves a weight of about 3.7e-6: the fade ends just
    // above zero.
    EXPECT_GT(out.back(), 0.0f);

    // Below 20 frames nothing is faded.
    const auto shortRender = RenderImpulse(kFixedStepType, {}, 19);
    ASSERT_TRUE(shortRender.has_value());
    for (const float sample : shortRender->front()) EXPECT_EQ(sample, unity);
}

TEST_F(EffectAnalysis, DifferingOutputsRenderTwoChannels) {
    // The second output gets a gain of -0.5, so the two outputs differ and cannot be merged into
    // one channel.
    const auto rendered = RenderImpulse(kFixedStepType, {{"right", -0.5}}, 1000);
    ASSERT_TRUE(rendered.has_value());
    ASSERT_EQ(rendered->size(), 2u);
    ASSERT_EQ((*rendered)[1].size(), 1000u);
    // The ratio also holds in the last tenth, because both channels are faded by the same weights.
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_FLOAT_EQ((*rendered)[1][i], -0.5f * (*rendered)[0][i]) << i;
}

// The designed cabinet's rendered impulse, transformed directly, matches the
// response it describes (the fade touches only the quiet tail).
TEST_F(EffectAnalysis, CabinetImpulseAgreesWithItsDescribedResponse) {
    const std::vector<double> frequencies = {150.0, 600.0, 1500.0, 3000.0};
    const auto described = MagnitudeResponseDb("cab_simple", {{"size", 0.3}}, frequencies);
    const auto rendered = RenderImpulse("cab_simple", {{"size", 0.3}}, 8192);
    ASSERT_TRUE(described && rendered);
    const auto& h = rendered->front();
    for (std::size_t f = 0; f < frequencies.size(); ++f) {
        // One Fourier sum per frequency, taken straight from its definition at 48 kHz, so the
        // check shares no transform code with the analysis.
        std::complex<double> sum = 0.0;
        for (std::size_t i = 0; i < h.size(); ++i)
            sum += static_cast<double>(h[i]) *
                   std::polar(1.0, -2.0 * 3.141592653589793 * frequencies[f] * static_cast<double>(i) / 48000.0);
        // The rendered impulse is already scaled back to unit input, so the magnitude of the sum
        // is the gain itself and needs no division by the length.
        EXPECT_NEAR(20.0 * std::log10(std::abs(sum)), (*described)[f], 0.5) << frequencies[f];
    }
}

}  // namespace
}  // namespace raredazo::test
