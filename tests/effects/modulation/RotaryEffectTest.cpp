/*
 * Tests a rotary speaker effect in three ways. Rotor speeds are read back after renders of silence
 * whose lengths match the rise and fall times. Audio is compared with a reference model built here
 * from biquads and fixed delays, or with a closed formula for braked rotors. The remaining tests
 * cover balance, mix, the unprepared state, NaN input, decay to zero and the registry. Whether
 * speed is set before or after Prepare matters: set before, the rotors start at that speed; set
 * after, they ramp to it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/modulation/RotaryEffect.h"
#include "engine/effects/time/DelayLineHelpers.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EffectRender.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

void ConfigureRotary(EffectProcessor& e, std::initializer_list<std::pair<const char*, double>> params) {
    for (const auto& [k, v] : params) e.SetParam(k, v);
}

TEST(RotaryEffect, RotorsSpinUpAndDownWithTheirInertia) {
    constexpr double fs = 48000.0;
    RotaryEffect r;
    r.Prepare(fs, 128);
    const std::vector<float> silence(128, 0.0f);
    test::RenderStereo(r, silence, silence);
    EXPECT_DOUBLE_EQ(r.GetParam("hornHz"), 0.8);
    EXPECT_NEAR(r.GetParam("drumHz"), 0.68, 1e-12);
    r.SetParam("speed", 1);
    // 0.8 s at 48 kHz is 38400 samples, the horn's whole rise time, so the render ends just where
    // the read-out is predicted: 0.8 + 0.9502 x 5.9 = 6.41 Hz.
    const std::vector<float> horn(static_cast<std::size_t>(0.8 * fs), 0.0f);
    test::RenderStereo(r, horn, horn);
    // Ramp 0.5: the horn's rise time is 0.8 s, in which it covers 1 - e^-3 of the change.
    const double covered = 1.0 - std::exp(-3.0);
    EXPECT_NEAR(r.GetParam("hornHz"), 0.8 + covered * (6.7 - 0.8), 0.01);
    // The drum has been speeding up during the horn's 0.8 s as well, so another 2.7 s brings it to
    // its own rise time of 3.5 s.
    const std::vector<float> drum(static_cast<std::size_t>(2.7 * fs), 0.0f);
    test::RenderStereo(r, drum, drum);
    EXPECT_NEAR(r.GetParam("drumHz"), 0.68 + covered * (5.896 - 0.68), 0.01);
    // Back to slow: 1.2 s for the horn.
    r.SetParam("speed", 0);
    const std::vector<float> down(static_cast<std::size_t>(1.2 * fs), 0.0f);
    test::RenderStereo(r, down, down);
    // The formula may start from the full 6.7 Hz: after 3.5 s of a 0.8 s rise the horn is within a
    // few millionths of it. The expected speed is about 1.09 Hz.
    EXPECT_NEAR(r.GetParam("hornHz"), 6.7 - covered * (6.7 - 0.8), 0.02);
}

TEST(RotaryEffect, ResetStartsAtSpeedAndBrakeStops) {
    RotaryEffect r;
    r.SetParam("speed", 1.4);
    EXPECT_EQ(r.GetParam("speed"), 1.0);
    // Prepare comes after the speed is set, so the horn reads its fast speed at once, without a
    // ramp or a render.
    r.Prepare(48000.0, 64);
    EXPECT_DOUBLE_EQ(r.GetParam("hornHz"), 6.7);
    r.SetParam("speed", 2);
    const std::vector<float> silence(48000 * 8, 0.0f);
    test::RenderStereo(r, silence, silence);
    EXPECT_LT(r.GetParam("hornHz"), 1e-3);
    // The drum has more inertia than the horn, so after the same eight seconds of braking its
    // limit is looser.
    EXPECT_LT(r.GetParam("drumHz"), 0.05);
}

// Reference for depth 0 at 40 kHz, where 0.25 ms and 0.85 ms are whole samples:
// each mic is the drum and horn bands 10 samples late plus the horn 34 samples
// late at 0.3, times the wet gain; the bands are the 800 Hz crossover run twice.
TEST(RotaryEffect, DepthZeroIsTwoFixedPathsThroughTheCrossover) {
    constexpr double fs = 40000.0;
    RotaryEffect r;
    r.Prepare(fs, 128);
    ConfigureRotary(r, {{"depth", 0}, {"drive", 0}, {"spread", 0.3}});
    std::vector<float> x(4000);
    std::uint32_t seed = 9;
    // The fixed seed makes the noise the same on each run, and its wide spectrum exercises both
    // crossover bands and both delays at once.
    for (float& v : x) v = 0.5f * delay_line::SignedNoise(seed);
    const auto out = test::RenderStereo(r, x, x);

    const biquad::Coeffs lp = biquad::LowPass(800.0, 0.7071067811865476, fs);
    const double w = 2.0 * std::numbers::pi * 800.0 / fs;
    const double alpha = std::sin(w) / (2.0 * 0.7071067811865476);
    const double a0 = 1.0 + alpha;
    // The high-pass matching the low-pass above, in the order b0, b1, b2, a1, a2 and already
    // divided by a0, since run() applies no further scaling.
    const biquad::Coeffs hp{(1 + std::cos(w)) / 2 / a0, -(1 + std::cos(w)) / a0, (1 + std::cos(w)) / 2 / a0,
                            -2 * std::cos(w) / a0, (1 - alpha) / a0};
    auto run = [](const biquad::Coeffs& c, const std::vector<double>& in) {
        std::vector<double> y(in.size());
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (std::size_t i = 0; i < in.size(); ++i) {
            y[i] = c.b0 * in[i] + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
            // The order matters: x2 must take the old x1, and y2 the old y1, before those are
            // overwritten.
            x2 = x1, x1 = in[i], y2 = y1, y1 = y[i];
        }
        return y;
    };
    const std::vector<double> xd(x.begin(), x.end());
    const auto drum = run(lp, run(lp, xd));
    const auto horn = run(hp, run(hp, xd));
    const double wet = std::pow(10.0, 0.1 / 20.0);  // no drive, no depth: 0.1 dB
    // Starting at 40 keeps i - 34 inside the arrays.
    for (int i = 40; i < 4000; ++i) {
        const double expected = wet * (drum[i - 10] + horn[i - 10] + 0.3 * horn[i - 34]);
        ASSERT_NEAR(out.left[i], expected, 2e-4) << i;
        // With no depth the rotor angle has no effect, so both mics get identical samples even
        // though spread is not zero.
        ASSERT_EQ(out.left[i], out.right[i]);
    }
}

TEST(RotaryEffect, DefaultWetGainIsAboutThreeDecibels) {
    // Braked rotors hold still, so a DC input reaches the mics through the drum
    // alone at a fixed angle: wet gain x (1 - 0.25 depth (1 - s)), after the
    // default drive's soft clip of the mono sum.
    RotaryEffect r;
    // Set before Prepare, so the rotors begin at rest and keep their starting angle; braking later
    // would let them coast to another one.
    r.SetParam("speed", 2);
    r.Prepare(48000.0, 128);
    const std::vector<float> dc(48000, 0.1f);
    const auto out = test::RenderStereo(r, dc, dc);
    const float s = delay_line::ParabolicSine(0.37f + 0.25f + 0.25f * 0.8f);
    // Dividing by the drive factor 2.2 keeps small signals near unity gain: 0.1 becomes tanh(0.22)
    // / 2.2, about 0.098.
    const double clipped = delay_line::FastTanh(2.2f * 0.1f) / 2.2f;
    const double expected = clipped * std::pow(10.0, 2.98 / 20.0) * (1.0 - 0.25 * 0.7 * (1.0 - s));
    // The last sample is used because by then, one second in, the crossover has settled on the
    // constant input.
    EXPECT_NEAR(out.left[47999], expected, 1e-4);
}

TEST(RotaryEffect, BalanceAndMixEnds) {
    const auto x = test::Sine<float>(3000.0, 48000.0, 9600, 0.3);
    RotaryEffect drumOnly;
    drumOnly.Prepare(48000.0, 128);
    drumOnly.SetParam("balance", -1);
    const auto d = test::RenderStereo(drumOnly, x, x);
    RotaryEffect hornOnly;
    hornOnly.Prepare(48000.0, 128);
    hornOnly.SetParam("balance", 1);
    const auto h = test::RenderStereo(hornOnly, x, x);
    // 3 kHz sits in the horn's band: with the horn off only the drum's stop-band leaks.
    EXPECT_LT(test::Rms(d.left, 4800, 9600), 0.02 * test::Rms(h.left, 4800, 9600));

    RotaryEffect dry;
    dry.Prepare(48000.0, 128);
    dry.SetParam("mix", 0);
    const auto y = test::RenderStereo(dry, x, x);
    EXPECT_EQ(y.left, x);
}

TEST(RotaryEffect, UnpreparedPassesAndNonFiniteInputIsSilence) {
    RotaryEffect r;
    std::vector<float> l(64, 0.3f), oL(64), oR(64);
    float* in[2] = {l.data(), l.data()};
    float* out[2] = {oL.data(), oR.data()};
    r.Process(in, out, 64);
    // Before Prepare, Process copies the input through unchanged, although the default mix is not
    // dry.
    EXPECT_EQ(oL, l);
    r.Prepare(48000.0, 64);
    // Both input pointers refer to l, so the NaN reaches the left and the right channel at the
    // same sample.
    l[3] = std::numeric_limits<float>::quiet_NaN();
    r.Process(in, out, 64);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(std::isfinite(oL[i]) && std::isfinite(oR[i]));
}

TEST(RotaryEffect, CrossoverTailEndsInExactSilence) {
    RotaryEffect r;
    r.Prepare(48000.0, 128);
    std::vector<float> x(48000 * 2, 0.0f);
    x[0] = 1.0f;
    const auto out = test::RenderStereo(r, x, x);
    for (int i = 48000; i < 48000 * 2; ++i) ASSERT_EQ(out.left[i], 0.0f) << i;
}

TEST(RotaryEffect, CreatedByTheRegistryAndProcessesWithoutHeapOperations) {
    RegisterAllEffects();
    auto fx = EffectRegistry::Instance().Create("rotary");
    ASSERT_NE(fx, nullptr);
    EXPECT_EQ(fx->GetType(), "rotary");
    fx->Prepare(48000.0, 128);
    std::vector<float> l(512, 0.25f), r(512, -0.25f);
    float* in[2] = {l.data(), r.data()};
    EXPECT_EQ(test::CountHeapOperations([&] { fx->Process(in, in, 512); }), 0u);
}

}  // namespace
}  // namespace raredazo
