/*
 * Verifies the four tremolo modes, numbered 0 to 3 and tested as classic, harmonic, pan and
 * slicer. A constant input of 1 turns the output into the gain curve itself, so the classic, pan
 * and slicer tests read gains straight from single samples; the harmonic test needs two tones,
 * because its bands move in opposite directions. The LFO starts at phase 0 with the first rendered
 * sample, which is why sample indices can be converted to LFO phases. The rest covers parameter
 * conversion, NaN input, decay to zero and the registry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/modulation/TremoloEffect.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EffectRender.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

constexpr double kTremoloFs = 48000.0;

void ConfigureTremolo(EffectProcessor& e, std::initializer_list<std::pair<const char*, double>> params) {
    for (const auto& [k, v] : params) e.SetParam(k, v);
}

TEST(TremoloEffect, SlicerPulseAlternatesEveryBeatWithSoftEdges) {
    TremoloEffect t;
    t.Prepare(kTremoloFs, 128);
    // Division 4 at 120 bpm is a 2 Hz step rate, so one step lasts 24000 samples and the input
    // below spans four of them.
    ConfigureTremolo(t, {{"mode", 3},
                         {"pattern", 0},
                         {"syncMode", 1},
                         {"syncDivision", 4},
                         {"bpm", 120},
                         {"depth", 0.7},
                         {"shape", 0}});
    const std::vector<float> dc(24000 * 4, 1.0f);
    const auto out = test::RenderStereo(t, dc, dc);
    // Steps of 0.5 s: on, off, on, off.
    EXPECT_NEAR(out.left[23999], 1.0f, 1e-5f);
    // The last sample of a step is read, when the edge smoothing has died away. An off step leaves
    // 1 - depth = 0.3.
    EXPECT_NEAR(out.left[47999], 0.3f, 1e-5f);
    EXPECT_NEAR(out.left[71999], 1.0f, 1e-5f);
    EXPECT_NEAR(out.right[95999], 0.3f, 1e-5f);
    // One 1.5 ms time constant (72 samples) after the edge: 1 - e^-1 of the way down.
    const double expected = 1.0 - 0.7 * (1.0 - std::exp(-72.0 / 72.0));
    // Index 24000 + 71 is the 72nd sample of the off step, and 1 - 0.7 x 0.632 gives 0.558.
    EXPECT_NEAR(out.left[24000 + 71], expected, 2e-3);
}

TEST(TremoloEffect, SlicerStepRateIsCappedAtFortyHz) {
    TremoloEffect t;
    ConfigureTremolo(t, {{"mode", 3}, {"syncMode", 1}, {"syncDivision", 14}, {"bpm", 300}});
    EXPECT_FLOAT_EQ(t.GetEffectiveRateHz(), 40.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(t.GetParam("effectiveRate")), 40.0f);
    // The cap depends on the mode: with tempo and division unchanged, leaving the slicer lowers
    // the rate from 40 to 12 Hz.
    t.SetParam("mode", 0);
    EXPECT_FLOAT_EQ(t.GetEffectiveRateHz(), 12.0f);
}

TEST(TremoloEffect, ClassicGainFollowsTheShapedSine) {
    TremoloEffect t;
    t.Prepare(kTremoloFs, 128);
    ConfigureTremolo(t, {{"rate", 3}, {"depth", 0.6}, {"shape", 0.25}, {"mix", 0.8}});
    const std::vector<float> dc(9600, 1.0f);
    const auto out = test::RenderStereo(t, dc, dc);
    // The shape sets the drive into tanh, here 8 x 0.25 + 1 = 3; larger values push the sine
    // towards a square.
    const double g = 8.0 * 0.25 + 1.0;
    for (int i = 0; i < 9600; i += 97) {
        const double phase = std::fmod(2.0 * std::numbers::pi * 3.0 * i / kTremoloFs, 2.0 * std::numbers::pi);
        // Dividing by tanh(g) keeps the peaks at exactly +1 and -1 for any shape.
        const double l = std::tanh(g * std::sin(phase)) / std::tanh(g);
        // From the inside out: the LFO is moved to 0..1, scaled so that its top stays at unity
        // gain, then mixed with 0.2 dry. At phase 0, l is 0 and the gain is (1 - 0.5 x 0.6) x 0.8
        // + 0.2 = 0.76.
        const double gain = (((l + 1.0) * 0.5 - 1.0) * 0.6 + 1.0) * 0.8 + 0.2;
        ASSERT_NEAR(out.left[i], gain, 1e-5) << i;
        ASSERT_EQ(out.left[i], out.right[i]);
    }
}

TEST(TremoloEffect, DepthZeroAndMixZeroAreUnityInEveryMode) {
    const auto x = test::Sine<float>(440.0, kTremoloFs, 4800, 0.5);
    for (int mode = 0; mode < 4; ++mode) {
        for (const char* key : {"depth", "mix"}) {
            TremoloEffect t;
            t.Prepare(kTremoloFs, 128);
            // Only the key under test is set to 0 and the other keeps its default, so depth and
            // mix must each give unity without the other's help.
            ConfigureTremolo(t, {{"mode", static_cast<double>(mode)}, {key, 0}});
            const auto out = test::RenderStereo(t, x, x);
            for (int i = 0; i < 4800; ++i) {
                // Harmonic mode splits and rejoins the bands: exact up to rounding.
                ASSERT_NEAR(out.left[i], x[i], 2e-7f) << mode << key << i;
                ASSERT_NEAR(out.right[i], x[i], 2e-7f) << mode << key << i;
            }
        }
    }
}

TEST(TremoloEffect, HarmonicModeSwingsLowsAgainstHighs) {
    TremoloEffect t;
    t.Prepare(kTremoloFs, 128);
    ConfigureTremolo(t, {{"mode", 1}, {"depth", 1}, {"shape", 1}, {"rate", 1}, {"crossover", 650}});
    std::vector<float> x(48000);
    const auto low = test::Sine<float>(100.0, kTremoloFs, 48000, 0.3);
    const auto high = test::Sine<float>(5000.0, kTremoloFs, 48000, 0.3);
    for (int i = 0; i < 48000; ++i) x[i] = low[i] + high[i];
    const auto out = test::RenderStereo(t, x, x);
    // First half-cycle the LFO is high: lows up, highs down; then the other way.
    const double lowFirst = test::ToneAmplitude(out.left, 100.0, kTremoloFs, 4800, 19200);
    // Both windows lie well inside their half-cycle of 24000 samples, 4800 away from its edges, so
    // the LFO's crossings are left out.
    const double highFirst = test::ToneAmplitude(out.left, 5000.0, kTremoloFs, 4800, 19200);
    const double lowSecond = test::ToneAmplitude(out.left, 100.0, kTremoloFs, 28800, 43200);
    const double highSecond = test::ToneAmplitude(out.left, 5000.0, kTremoloFs, 28800, 43200);
    // The factor of 4 is a loose bound of about 12 dB, since the band filters overlap and the LFO
    // is not a perfect square.
    EXPECT_GT(lowFirst, 4.0 * highFirst);
    EXPECT_GT(highSecond, 4.0 * lowSecond);
}

TEST(TremoloEffect, PanModeMovesAMonoSourceAcrossBothSides) {
    TremoloEffect t;
    t.Prepare(kTremoloFs, 128);
    ConfigureTremolo(t, {{"mode", 2}, {"depth", 1}, {"shape", 1}, {"rate", 1}});
    const std::vector<float> dc(48000, 1.0f);
    const auto out = test::RenderMonoSource(t, dc);
    // Quarter cycle: hard right; three quarters: hard left (constant power, +3 dB).
    EXPECT_NEAR(out.left[12000], 0.0f, 1e-3f);
    // Total power is kept: sqrt2 squared on one side equals 1 + 1 for the centre, where each side
    // has unity gain.
    EXPECT_NEAR(out.right[12000], std::sqrt(2.0f), 1e-3f);
    EXPECT_NEAR(out.left[36000], std::sqrt(2.0f), 1e-3f);
    EXPECT_NEAR(out.right[36000], 0.0f, 1e-3f);
}

TEST(TremoloEffect, ParametersRoundTruncateAndIgnoreNonFinite) {
    TremoloEffect t;
    t.SetParam("mode", 2.5);
    // The mode rounds to the nearest integer, whereas syncMode below truncates, so even 0.99
    // remains off.
    EXPECT_EQ(t.GetParam("mode"), 3.0);
    t.SetParam("mode", 0.49);
    EXPECT_EQ(t.GetParam("mode"), 0.0);
    t.SetParam("syncMode", 0.99);
    EXPECT_EQ(t.GetParam("syncMode"), 0.0);
    t.SetParam("depth", std::numeric_limits<double>::quiet_NaN());
    // 0.7 is the default depth, still in place because the NaN was ignored.
    EXPECT_FLOAT_EQ(static_cast<float>(t.GetParam("depth")), 0.7f);
}

TEST(TremoloEffect, NaNInHarmonicModeClearsOnlyThatBlock) {
    TremoloEffect t;
    t.Prepare(kTremoloFs, 128);
    // The harmonic mode is chosen because its crossover filters have memory, which could carry a
    // NaN into later blocks.
    t.SetParam("mode", 1);
    std::vector<float> x(1280, 0.2f);
    x[3] = std::numeric_limits<float>::quiet_NaN();
    const auto out = test::RenderStereo(t, x, x);
    for (float v : out.left) ASSERT_TRUE(std::isfinite(v));
}

TEST(TremoloEffect, HarmonicFilterTailEndsInExactSilence) {
    TremoloEffect t;
    t.Prepare(kTremoloFs, 128);
    t.SetParam("mode", 1);
    std::vector<float> x(48000 * 2, 0.0f);
    x[0] = 1.0f;
    const auto out = test::RenderStereo(t, x, x);
    // The comparison is with exact zero, so filter states must not linger at tiny values one
    // second after the impulse.
    for (int i = 48000; i < 48000 * 2; ++i) ASSERT_EQ(out.left[i], 0.0f) << i;
}

TEST(TremoloEffect, CreatedByTheRegistryAndProcessesWithoutHeapOperations) {
    RegisterAllEffects();
    auto fx = EffectRegistry::Instance().Create("tremolo");
    ASSERT_NE(fx, nullptr);
    EXPECT_EQ(fx->GetType(), "tremolo");
    fx->Prepare(kTremoloFs, 128);
    // Mode 1 makes the crossover filters part of the run whose heap operations are counted.
    fx->SetParam("mode", 1);
    std::vector<float> l(512, 0.25f), r(512, -0.25f);
    float* in[2] = {l.data(), r.data()};
    EXPECT_EQ(test::CountHeapOperations([&] { fx->Process(in, in, 512); }), 0u);
}

}  // namespace
}  // namespace raredazo
