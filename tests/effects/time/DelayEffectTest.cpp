/*
 * Checks the digital delay from its parameter rules through to its rendered sound. Most tests call
 * Prepare, set parameters through Configure, render an impulse or steady signal and look for
 * echoes at computed sample positions. Expected echo heights come from the same one-pole low-pass
 * and high-pass formulas, worked out in the tests. The last test instead obtains the effect by its
 * registry key and counts heap operations during Process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/time/DelayEffect.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EffectRender.h"

namespace raredazo {
namespace {

// At this rate one millisecond is 48 samples, so 10 ms puts an echo at sample 480 and 300 ms at
// 14400.
constexpr double kDelayFs = 48000.0;

// Applies the pairs in the order written, through the same SetParam call that clamps and snaps
// single values.
DelayEffect& Configure(DelayEffect& d, std::initializer_list<std::pair<const char*, double>> params) {
    for (const auto& [k, v] : params) d.SetParam(k, v);
    return d;
}

TEST(DelayEffect, SingleEchoArrivesAtTheDelayShapedByTheToneFilters) {
    DelayEffect d;
    d.Prepare(kDelayFs, 128);
    Configure(d, {{"time", 300}, {"mix", 1}, {"feedback", 0}});
    const auto out = test::RenderStereo(d, test::Impulse(20000), test::Impulse(20000));
    for (int i = 0; i < 14400; ++i) ASSERT_EQ(out.left[i], 0.0f) << i;
    // The echo's first sample is the impulse after both filters: a = 1 - e^(-1.0472) = 0.64908
    // from the 8000 Hz low-pass, times r = 0.99739 from the 20 Hz high-pass, which makes 0.64738.
    // Both cutoffs are left at their defaults here.
    const double a = 1.0 - std::exp(-2.0 * std::numbers::pi * 8000.0 / kDelayFs);
    const double r = std::exp(-2.0 * std::numbers::pi * 20.0 / kDelayFs);
    EXPECT_NEAR(out.left[14400], a * r, 1e-5);
    EXPECT_NEAR(out.left[14400], 0.64738, 1e-5);
    // The low-pass tail continues (1 - a) per sample, less the high-pass drift.
    double lp = a, lpPrev = a, hp = a * r;
    // lp must move on before hp is computed, while lpPrev keeps the older value, because the
    // high-pass works on the difference. In numbers, lp becomes 0.35092 * 0.64908 = 0.22778 and hp
    // about 0.2255.
    lp = (1.0 - a) * lp;
    hp = r * (hp - lpPrev + lp);
    EXPECT_NEAR(out.left[14401], hp, 1e-5);
    EXPECT_EQ(out.right[14400], out.left[14400]);
}

// The two switches convert differently: syncMode 0.9 stays off, while stereoMode 0.6 rounds up to
// 1. Reading timeMs gives the same value as time. An unknown key reads as 0.
TEST(DelayEffect, ParametersAreClampedAndSnapped) {
    DelayEffect d;
    Configure(d, {{"time", 5000}, {"syncMode", 0.9}, {"stereoMode", 0.6}, {"feedback", 2}});
    EXPECT_EQ(d.GetParam("time"), 2000.0);
    EXPECT_EQ(d.GetParam("timeMs"), 2000.0);
    EXPECT_EQ(d.GetParam("syncMode"), 0.0);
    EXPECT_EQ(d.GetParam("stereoMode"), 1.0);
    EXPECT_EQ(d.GetParam("feedback"), 0.95);
    d.SetParam("feedback", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(d.GetParam("feedback"), 0.95);
    EXPECT_EQ(d.GetParam("unknown"), 0.0);
}

// At 120 bpm a beat lasts 60000 / 120 = 500 ms, which is division 4. At 30 bpm a single beat
// already takes 2000 ms, so the longest division is held at that limit. Neither result needs
// Prepare.
TEST(DelayEffect, SyncedTimeFollowsTheTempoWithinTwoSeconds) {
    DelayEffect d;
    Configure(d, {{"syncMode", 1}, {"syncDivision", 4}, {"bpm", 120}});
    EXPECT_DOUBLE_EQ(d.GetParam("effectiveTimeMs"), 500.0);
    Configure(d, {{"syncDivision", 0}, {"bpm", 30}});
    EXPECT_DOUBLE_EQ(d.GetParam("effectiveTimeMs"), 2000.0);
}

TEST(DelayEffect, SpreadIsCutToTheLine) {
    DelayEffect d;
    d.Prepare(1000.0, 64);  // a 4200-sample line: 2000 ms is 2000 samples
    Configure(d, {{"time", 2000}, {"spread", 50}, {"mix", 1}, {"feedback", 0}, {"highCut", 20000}, {"lowCut", 20}});
    const auto out = test::RenderStereo(d, test::Impulse(2200), test::Impulse(2200));
    // Right delay 2050 samples: within the line, so the echo lands there.
    int peakL = 0, peakR = 0;
    // The strict comparison keeps the earliest of equal peaks. Spread lengthens only the right
    // delay, so the two channels must peak 50 samples apart.
    for (int i = 1; i < 2200; ++i) {
        if (std::fabs(out.left[i]) > std::fabs(out.left[peakL])) peakL = i;
        if (std::fabs(out.right[i]) > std::fabs(out.right[peakR])) peakR = i;
    }
    EXPECT_EQ(peakL, 2000);
    EXPECT_EQ(peakR, 2050);
}

// Comparing one side with the sum of both cancels the filter loss and the feedback gain, leaving
// only the panning. The echoes fall at 480 and 960, and the 0.8 share moves from left to right
// between them.
TEST(DelayEffect, PingPongSendsAMonoSourceEightyTwentyThenAlternates) {
    DelayEffect d;
    d.Prepare(kDelayFs, 128);
    Configure(d, {{"time", 10}, {"mix", 1}, {"feedback", 0.5}, {"stereoMode", 1}, {"highCut", 20000}, {"lowCut", 20}});
    const auto out = test::RenderMonoSource(d, test::Impulse(2000));
    // Echo peaks: the first repeat 0.8 left / 0.2 right, the second crosses sides.
    EXPECT_NEAR(out.left[480] / (out.left[480] + out.right[480]), 0.8, 1e-3);
    EXPECT_NEAR(out.right[960] / (out.left[960] + out.right[960]), 0.8, 2e-3);
}

TEST(DelayEffect, DualMonoTurnsPingPongIntoNormalStereo) {
    DelayEffect d;
    d.Prepare(kDelayFs, 128);
    d.SetDualMono(true);
    Configure(d, {{"time", 10}, {"mix", 1}, {"feedback", 0}, {"stereoMode", 1}});
    const auto out = test::RenderMonoSource(d, test::Impulse(1000));
    EXPECT_EQ(out.left[480], out.right[480]);
    // Equal sides alone would also hold for silence. The unpanned echo is about 0.647 with the
    // default filters, so 0.5 confirms it arrives whole.
    EXPECT_GT(out.left[480], 0.5f);
}

TEST(DelayEffect, DuckingSilencesTheWetUnderALoudSteadyInput) {
    DelayEffect d;
    d.Prepare(kDelayFs, 128);
    Configure(d, {{"time", 10}, {"mix", 0.5}, {"feedback", 0}, {"ducking", 1}});
    // The last sample comes after nearly a second of constant input, when the envelope has
    // settled. The dry share is then 0.8 * 0.5 = 0.4, and any remaining wet signal would shift it.
    const std::vector<float> loud(48000, 0.8f);
    const auto out = test::RenderStereo(d, loud, loud);
    // Envelope well above 0.25: the wet is gone, the dry half stays.
    EXPECT_NEAR(out.left[47999], 0.4f, 1e-6f);
}

TEST(DelayEffect, ReverseUsesAtLeast480SampleGrains) {
    DelayEffect d;
    d.Prepare(kDelayFs, 128);
    Configure(d, {{"time", 5}, {"mix", 1}, {"feedback", 0}, {"direction", 1}, {"highCut", 20000}});
    // A 240-sample delay still plays 480-sample grains: the second grain, half a
    // window behind the first, reaches the impulse 480 samples later at full weight.
    const auto out = test::RenderStereo(d, test::Impulse(2000), test::Impulse(2000));
    int peak = 0;
    for (int i = 0; i < 2000; ++i)
        if (std::fabs(out.left[i]) > std::fabs(out.left[peak])) peak = i;
    EXPECT_EQ(peak, 480);
    // The expected height has no window factor, only the filters: a is about 0.9270 at 20000 Hz,
    // and times r gives about 0.9246. A grain caught away from its window's centre would come out
    // lower.
    const double a = 1.0 - std::exp(-2.0 * std::numbers::pi * 20000.0 / kDelayFs);
    const double r = std::exp(-2.0 * std::numbers::pi * 20.0 / kDelayFs);
    EXPECT_NEAR(out.left[480], a * r, 1e-4);
}

TEST(DelayEffect, NonFiniteInputNeverReachesTheLines) {
    DelayEffect d;
    d.Prepare(kDelayFs, 128);
    // A 1 ms delay is 48 samples, so 4800 samples give about 100 trips round the loop. At feedback
    // 0.9 a NaN stored once would keep coming back, and mix 0.5 lets the dry path be checked as
    // well.
    Configure(d, {{"time", 1}, {"mix", 0.5}, {"feedback", 0.9}});
    std::vector<float> x(4800, 0.1f);
    x[10] = std::numeric_limits<float>::quiet_NaN();
    x[11] = std::numeric_limits<float>::infinity();
    const auto out = test::RenderStereo(d, x, x);
    for (float v : out.left) ASSERT_TRUE(std::isfinite(v));
    for (float v : out.right) ASSERT_TRUE(std::isfinite(v));
}

TEST(DelayEffect, TailsEndInExactSilence) {
    // The repeats and filter states are set to 0 as they fade, never left
    // circling in the denormal range.
    DelayEffect d;
    d.Prepare(kDelayFs, 128);
    Configure(d, {{"time", 10}, {"feedback", 0.5}, {"mix", 1}});
    std::vector<float> x(48000 * 4, 0.0f);
    x[0] = 1.0f;
    const auto out = test::RenderStereo(d, x, x);
    // After three seconds the impulse has made about 300 trips at half level each. 0.5^300 is far
    // below the smallest float, 2^-149, so exact zero is required here, not merely a small value.
    for (int i = 48000 * 3; i < 48000 * 4; ++i) ASSERT_EQ(out.left[i], 0.0f) << i;
}

TEST(DelayEffect, CreatedByTheRegistryAndProcessesWithoutHeapOperations) {
    // Registration has to come before Create, which looks the effect up by its key.
    RegisterAllEffects();
    auto fx = EffectRegistry::Instance().Create("delay_digital");
    ASSERT_NE(fx, nullptr);
    EXPECT_EQ(fx->GetType(), "delay_digital");
    EXPECT_EQ(fx->GetCategory(), "delay");
    fx->Prepare(kDelayFs, 128);
    std::vector<float> l(512, 0.25f), r(512, -0.25f);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {l.data(), r.data()};
    // Input and output share the same buffers, so in-place processing is covered. The 512 frames
    // are four times the block size given to Prepare, and even then Process may not touch the
    // heap.
    EXPECT_EQ(test::CountHeapOperations([&] { fx->Process(in, out, 512); }), 0u);
}

}  // namespace
}  // namespace raredazo
