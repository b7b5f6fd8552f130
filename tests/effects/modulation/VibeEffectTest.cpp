/*
 * Checks the vibe effect from outside, through parameter reads, its control step and rendered
 * audio. The stage tests call AdvanceControl directly and turn the all-pass coefficients it fills
 * in back into break frequencies. The gain tests render a constant signal until it settles and
 * read the last sample. The routing tests compare whole output buffers for exact equality, and the
 * last test goes through the registry and counts heap operations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/modulation/VibeEffect.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EffectRender.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

constexpr double kVibeFs = 48000.0;

// Break frequency of a first-order all-pass (z^-1 - c) / (1 - c z^-1).
double BreakHz(float c, double fs) {
    // With t = tan(pi f / fs) the coefficient is c = (1 - t) / (1 + t), so (1 - c) / (1 + c) gives
    // t back. At 48 kHz, c = 0 means t = 1 and a break at 12000 Hz.
    return fs / std::numbers::pi * std::atan((1.0 - c) / (1.0 + c));
}

TEST(VibeEffect, ResetPutsTheStagesWhereACellOfPointTwelveHoldsThem) {
    VibeEffect v;
    v.Prepare(kVibeFs, 128);
    std::array<float, 4> c{};
    v.AdvanceControl(0, c);  // no time passes: the reset state itself
    const double expected[4] = {601.306289811901, 40.9981561235387, 19190.626270592584, 1919.0626270592584};
    // A ratio is compared because the targets run from 41 Hz to 19 kHz: 2e-4 is 0.008 Hz on the
    // lowest and 3.8 Hz on the highest.
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(BreakHz(c[k], kVibeFs) / expected[k], 1.0, 2e-4) << k;
    EXPECT_FLOAT_EQ(static_cast<float>(v.GetParam("light")), 0.12f);
}

TEST(VibeEffect, StagesAreCappedAtPointFourFiveOfTheRate) {
    VibeEffect v;
    // The cap here is 0.45 * 8000 = 3600 Hz, far below the 19 kHz that the third stage holds at 48
    // kHz, so that stage must meet it.
    v.Prepare(8000.0, 128);
    v.SetParam("intensity", 1);
    std::array<float, 4> c{};
    for (int i = 0; i < 4000; ++i) {
        v.AdvanceControl(8, c);
        ASSERT_LE(BreakHz(c[2], 8000.0), 3600.0 * 1.0001);
    }
}

TEST(VibeEffect, ChorusMakeUpFollowsIntensity) {
    // A DC input passes every all-pass stage at unity: the output is the sum of
    // the dry and wet gains, the make-up gain itself.
    struct Case {
        double intensity;
        double makeupDb;
    };
    // The last case shows that the make-up is not linear: a straight line from 5.1 dB at 0.6 to
    // 6.6 dB at 1.0 would give 5.66 dB at 0.75, not 6.0.
    for (const Case c : {Case{0.0, 0.8}, Case{0.6, 5.1}, Case{1.0, 6.6}, Case{0.75, 6.0}}) {
        VibeEffect v;
        v.Prepare(kVibeFs, 128);
        v.SetParam("intensity", c.intensity);
        v.Reset();
        const std::vector<float> dc(48000, 0.25f);
        const auto out = test::RenderStereo(v, dc, dc);
        EXPECT_NEAR(20.0 * std::log10(out.left[47999] / 0.25), c.makeupDb, 0.01) << c.intensity;
    }
}

TEST(VibeEffect, VibratoIsTheShiftedSignalAtTheLevel) {
    VibeEffect v;
    v.Prepare(kVibeFs, 128);
    v.SetParam("mode", 0.5);
    EXPECT_EQ(v.GetParam("mode"), 1.0);
    v.SetParam("level", 6);
    v.Reset();
    const std::vector<float> dc(9600, 0.1f);
    const auto out = test::RenderStereo(v, dc, dc);
    // Level is the sole gain left on a settled DC input: 6 dB turns 0.1 into 0.1995, with no
    // chorus make-up on top.
    EXPECT_NEAR(out.left[9599], 0.1 * std::pow(10.0, 6.0 / 20.0), 1e-4);
}

TEST(VibeEffect, IntensityZeroStopsTheSweep) {
    VibeEffect v;
    v.Prepare(kVibeFs, 128);
    v.SetParam("intensity", 0);
    std::array<float, 4> c{};
    for (int i = 0; i < 48000 / 8; ++i) v.AdvanceControl(8, c);
    EXPECT_NEAR(v.GetParam("light"), 0.0144, 1e-6);
}

TEST(VibeEffect, ParametersSnapAndBpmFallsBack) {
    VibeEffect v;
    v.SetParam("mode", 0.4);
    EXPECT_EQ(v.GetParam("mode"), 0.0);
    v.SetParam("syncDivision", 3.5);
    EXPECT_EQ(v.GetParam("syncDivision"), 4.0);
    v.SetParam("bpm", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(v.GetParam("bpm"), 120.0);
    v.SetParam("rate", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(v.GetParam("rate"), 2.0);
    v.SetParam("syncMode", 1);
    v.SetParam("bpm", 300);
    v.SetParam("syncDivision", 14);
    // With syncMode on, the speed follows bpm and syncDivision; the rate parameter still stands at
    // the 2.0 read above.
    EXPECT_EQ(v.GetParam("effectiveRate"), 12.0);
}

TEST(VibeEffect, UnpreparedCopiesAndMonoWithoutInputClears) {
    VibeEffect v;
    std::vector<float> l(64, 0.3f), r(64, -0.2f), oL(64), oR(64);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {oL.data(), oR.data()};
    v.Process(in, out, 64);
    EXPECT_EQ(oL, l);
    EXPECT_EQ(oR, r);
    // oL still holds 0.3 from the copy above, so the zeros must have been written by this call.
    v.ProcessMono(nullptr, oL.data(), 64);
    for (float x : oL) ASSERT_EQ(x, 0.0f);
}

TEST(VibeEffect, OnlyChannelOneFeedsBothChains) {
    VibeEffect v;
    v.Prepare(kVibeFs, 128);
    const auto x = test::Sine<float>(300.0, kVibeFs, 4800, 0.5);
    std::vector<float> oL(4800), oR(4800);
    for (int s = 0; s < 4800; s += 128) {
        float* in[2] = {nullptr, const_cast<float*>(x.data() + s)};
        float* out[2] = {oL.data() + s, oR.data() + s};
        // 4800 is 37 blocks of 128 plus 64, so the last call is a short block.
        v.Process(in, out, std::min(128, 4800 - s));
    }
    EXPECT_EQ(oL, oR);
    // Two silent outputs would also compare equal, so the level is checked too.
    EXPECT_GT(test::Rms(oL, 0, 4800), 0.1);
}

TEST(VibeEffect, MonoChainMatchesTheLeftOfAStereoRun) {
    VibeEffect a, b;
    a.Prepare(kVibeFs, 128);
    b.Prepare(kVibeFs, 128);
    const auto x = test::Sine<float>(300.0, kVibeFs, 2048, 0.5);
    const auto stereo = test::RenderStereo(a, x, x);
    std::vector<float> mono(2048);
    for (int s = 0; s < 2048; s += 128) b.ProcessMono(const_cast<float*>(x.data() + s), mono.data() + s, 128);
    EXPECT_EQ(mono, stereo.left);
}

TEST(VibeEffect, CreatedByTheRegistryAndProcessesWithoutHeapOperations) {
    RegisterAllEffects();
    auto fx = EffectRegistry::Instance().Create("vibe");
    ASSERT_NE(fx, nullptr);
    EXPECT_EQ(fx->GetType(), "vibe");
    fx->Prepare(kVibeFs, 128);
    std::vector<float> l(512, 0.25f), r(512, -0.25f);
    float* in[2] = {l.data(), r.data()};
    // Processes in place, with 512 frames where Prepare was given 128.
    EXPECT_EQ(test::CountHeapOperations([&] { fx->Process(in, in, 512); }), 0u);
}

}  // namespace
}  // namespace raredazo
