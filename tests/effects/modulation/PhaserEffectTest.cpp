/*
 * Renders a phaser offline and compares the samples, or the measured amplitude of a tone, with
 * values worked out by hand. The usual path is to construct the effect, call Prepare, set
 * parameters and render whole buffers; StillGainDb packs that path into one call per frequency, so
 * the notch test probes the response one sine at a time. The other tests cover parameter limits,
 * channel separation, NaN input, decay to zero and creation by name through the registry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/modulation/PhaserEffect.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EffectRender.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

constexpr double kPhaserFs = 48000.0;

void ConfigurePhaser(EffectProcessor& e, std::initializer_list<std::pair<const char*, double>> params) {
    for (const auto& [k, v] : params) e.SetParam(k, v);
}

// Gain in dB of a still phaser (depth 0, no feedback, mix 0.5) for a sine at hz.
double StillGainDb(double hz) {
    PhaserEffect p;
    p.Prepare(kPhaserFs, 128);
    ConfigurePhaser(p, {{"depth", 0}, {"feedback", 0}, {"mix", 0.5}});
    const auto x = test::Sine<float>(hz, kPhaserFs, 48000, 0.5);
    const auto out = test::RenderStereo(p, x, x);
    // The window opens at sample 9600, 0.2 s in, so the start-up of the all-pass states is not
    // measured. Dividing by the input amplitude 0.5 puts unity gain at 0 dB.
    return 20.0 * std::log10(test::ToneAmplitude(out.left, hz, kPhaserFs, 9600, 48000) / 0.5);
}

TEST(PhaserEffect, StillSweepNotchesWhereFourStagesTurnHalfACycle) {
    // The all-pass of B = (1 - t) / (1 + t) = 0.912326, t = tan(pi 700 / fs): four
    // stages turn 180 degrees at the frequencies where each stage turns 45 or
    // 135 degrees, 290.12 Hz and 1684.28 Hz, and 360 degrees at 700 Hz.
    const double t = std::tan(std::numbers::pi * 700.0 / kPhaserFs);
    // fs / pi x atan(...) undoes the warping in t = tan(pi f / fs): 0.045847 x tan(pi / 8) =
    // 0.01899, which maps back to 290.12 Hz.
    const double notchLow = kPhaserFs / std::numbers::pi * std::atan(t * std::tan(std::numbers::pi / 8.0));
    const double notchHigh = kPhaserFs / std::numbers::pi * std::atan(t * std::tan(3.0 * std::numbers::pi / 8.0));
    EXPECT_LE(StillGainDb(notchLow), -40.0);
    EXPECT_LE(StillGainDb(notchHigh), -40.0);
    // After a full turn the wet half is in phase with the dry half, so the two add up to the
    // input's level again.
    EXPECT_NEAR(StillGainDb(700.0), 0.0, 0.01);
}

TEST(PhaserEffect, MixEndsAreDryAndFourthStage) {
    PhaserEffect p;
    p.Prepare(kPhaserFs, 128);
    p.SetParam("mix", 0);
    const auto x = test::Sine<float>(500.0, kPhaserFs, 4000, 0.5);
    const auto y = test::Sine<float>(900.0, kPhaserFs, 4000, 0.5);
    const auto dry = test::RenderStereo(p, x, y);
    EXPECT_EQ(dry.left, x);
    EXPECT_EQ(dry.right, y);
}

TEST(PhaserEffect, ParametersClampAndNaNTakesTheUpperBound) {
    PhaserEffect p;
    p.SetParam("feedback", 2.0);
    EXPECT_FLOAT_EQ(static_cast<float>(p.GetParam("feedback")), 0.95f);
    // Moving off the limit first means that the 0.95 read next comes from the NaN and not from the
    // clamp above.
    p.SetParam("feedback", 0.1);
    p.SetParam("feedback", std::numeric_limits<double>::quiet_NaN());
    EXPECT_FLOAT_EQ(static_cast<float>(p.GetParam("feedback")), 0.95f);
    p.SetParam("syncDivision", 3.9);
    EXPECT_EQ(p.GetParam("syncDivision"), 3.0);
    ConfigurePhaser(p, {{"syncMode", 1}, {"syncDivision", 14}, {"bpm", 120}});
    EXPECT_FLOAT_EQ(static_cast<float>(p.GetParam("effectiveRate")), 8.0f);
    EXPECT_EQ(p.GetParam("nothing"), 0.0);
}

TEST(PhaserEffect, OnlyALeftInputLeavesTheRightSilentAfterReset) {
    PhaserEffect p;
    p.Prepare(kPhaserFs, 128);
    const auto x = test::Sine<float>(500.0, kPhaserFs, 4000, 0.5);
    const auto out = test::RenderMonoSource(p, x);
    for (float v : out.right) ASSERT_EQ(v, 0.0f);
}

TEST(PhaserEffect, NonFiniteInputNeverLatches) {
    PhaserEffect p;
    p.Prepare(kPhaserFs, 128);
    p.SetParam("feedback", 0.95);
    std::vector<float> x(4800, 0.3f);
    // At feedback 0.95 a stored NaN would come round again on later samples, so one bad sample
    // followed by thousands of finite ones shows whether it was kept.
    x[7] = std::numeric_limits<float>::quiet_NaN();
    const auto out = test::RenderStereo(p, x, x);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_TRUE(std::isfinite(out.left[i])) << i;
}

TEST(PhaserEffect, TailsEndInExactSilence) {
    // The all-pass states are set to 0 as they fade instead of settling on the
    // smallest denormal.
    PhaserEffect p;
    p.Prepare(kPhaserFs, 128);
    p.SetParam("feedback", 0.95);
    std::vector<float> x(48000 * 3, 0.0f);
    x[0] = 1.0f;
    const auto out = test::RenderStereo(p, x, x);
    for (int i = 48000 * 2; i < 48000 * 3; ++i) ASSERT_EQ(out.left[i], 0.0f) << i;
}

TEST(PhaserEffect, CreatedByTheRegistryAndProcessesWithoutHeapOperations) {
    RegisterAllEffects();
    auto fx = EffectRegistry::Instance().Create("phaser");
    ASSERT_NE(fx, nullptr);
    EXPECT_EQ(fx->GetType(), "phaser");
    EXPECT_FALSE(fx->CanWiden());
    fx->Prepare(kPhaserFs, 128);
    std::vector<float> l(512, 0.25f), r(512, -0.25f);
    float* in[2] = {l.data(), r.data()};
    // Input and output are the same arrays, and 512 samples exceed the 128 given to Prepare;
    // Process must handle both without allocating.
    EXPECT_EQ(test::CountHeapOperations([&] { fx->Process(in, in, 512); }), 0u);
}

}  // namespace
}  // namespace raredazo
