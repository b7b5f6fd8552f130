/*
 * Checks a spring reverb's derived settings, its onset timing and how it treats dry, unprepared
 * and non-finite signals. Tests build their own instances, so no tail carries over between them.
 * Rendered tests feed one mono signal to both channels in blocks of 128 frames, and a further
 * render on the same instance continues from the state the previous one left.
 */
#include "engine/effects/time/SpringReverbEffect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/effects/time/ReverbTestSupport.h"

namespace raredazo {
namespace {

using test::Impulse;
using test::Noise;
using test::RenderStereo;

TEST(SpringReverbEffect, TankScaleAndFeedbackTargets) {
    struct Case {
        double decay, tone, drive;
        float tankScale;
        float feedback;
    };
    // In the first row the quotient is about 1.033, so the expected 1.02 is the upper limit, not
    // the formula's value.
    const Case cases[] = {
        {1.0, 0.0, 1.0, 0.83f, 1.02f},  // (0.92626 - 0.038) / 0.86 is clipped
        {0.0, 1.0, 0.0, 1.18f, 0.56075f},
        {0.42, 0.52, 0.18, 1.027f, 0.84527f},  // the defaults
    };
    for (const Case& c : cases) {
        SpringReverbEffect spring;
        spring.SetParam("decay", c.decay);
        spring.SetParam("tone", c.tone);
        spring.SetParam("drive", c.drive);
        spring.Prepare(48000.0, 128);
        EXPECT_NEAR(spring.CurrentTargets().tankScale, c.tankScale, 1e-5);
        EXPECT_NEAR(spring.CurrentTargets().feedback, c.feedback, 1e-5);
    }
    // g itself at the defaults: 10^(-0.2405 u 6^-0.42).
    EXPECT_NEAR(std::pow(10.0, -0.2405 * 1.027 * std::pow(6.0, -0.42)), 0.76493, 1e-5);
}

TEST(SpringReverbEffect, ChirpRingFollowsTheRate) {
    // The expected lengths equal rate / 12000 rounded to the nearest whole number: 44100 gives
    // 3.675 and so 4, 88200 gives 7.35 and so 7, 8000 gives 0.67 and so 1.
    const std::pair<double, std::uint64_t> cases[] = {{44100.0, 4}, {48000.0, 4},   {88200.0, 7},
                                                      {96000.0, 8}, {192000.0, 16}, {8000.0, 1}};
    for (const auto& [rate, ring] : cases) {
        SpringReverbEffect spring;
        spring.Prepare(rate, 64);
        EXPECT_EQ(spring.ChirpRingLength(), ring) << rate;
    }
}

TEST(SpringReverbEffect, FirstArrivalIsInputDelayPlusShortestTankLine) {
    SpringReverbEffect spring;
    // Fully wet, since any dry share would put the impulse itself at frame 0.
    spring.SetParam("mix", 1.0);
    spring.Prepare(48000.0, 128);
    const auto out = RenderStereo(spring, Impulse(3000), 128);
    // Starting at the length makes a silent render report 3000 and fail the comparison.
    std::size_t first = out.left.size();
    for (std::size_t i = 0; i < out.left.size(); ++i)
        if (out.left[i] != 0.0f || out.right[i] != 0.0f) {
            first = i;
            break;
        }
    EXPECT_EQ(first, 1423u);  // 102 + 1321
}

TEST(SpringReverbEffect, MixZeroSettledIsTheDryInputWithTinyValuesZeroed) {
    SpringReverbEffect spring;
    spring.Prepare(48000.0, 128);
    RenderStereo(spring, Noise(4800, 0.5f), 128);
    spring.SetParam("mix", 0.0);
    // One second of silence lets the mix reach zero before the compared render.
    RenderStereo(spring, std::vector<float>(48000, 0.0f), 128);
    auto input = Noise(512, 0.5f, 3);
    // Half the 1e-9 threshold. The 1e-6 tolerance in the loop cannot tell it from zero, so the
    // exact check after the loop is what proves the zeroing.
    input[7] = 5e-10f;
    const auto out = RenderStereo(spring, input, 128);
    for (std::size_t i = 0; i < input.size(); ++i) {
        const float expected = std::fabs(input[i]) < 1e-9f ? 0.0f : input[i];
        ASSERT_NEAR(out.left[i], expected, 1e-6f) << i;
        ASSERT_NEAR(out.right[i], expected, 1e-6f) << i;
    }
    EXPECT_EQ(out.left[7], 0.0f);
}

TEST(SpringReverbEffect, NonPositivePrepareKeepsTheEffectUnprepared) {
    SpringReverbEffect spring;
    spring.Prepare(0.0, 128);
    spring.Prepare(48000.0, 0);
    const auto input = Noise(128, 0.5f);
    const auto out = RenderStereo(spring, input, 128);
    EXPECT_EQ(out.left, input);
}

TEST(SpringReverbEffect, NonFiniteInputNeverLatches) {
    SpringReverbEffect spring;
    spring.SetParam("mix", 1.0);
    spring.SetParam("decay", 1.0);
    spring.SetParam("drive", 1.0);
    spring.Prepare(48000.0, 128);
    auto input = Noise(1024, 1.0f);
    input[5] = NAN;
    input[6] = INFINITY;
    const auto out = RenderStereo(spring, input, 128);
    const auto after = RenderStereo(spring, std::vector<float>(24000, 0.0f), 128);
    for (float v : out.left) ASSERT_TRUE(std::isfinite(v));
    for (float v : after.left) ASSERT_TRUE(std::isfinite(v));
    // Finite samples alone would also pass on a muted output; a nonzero one 3000 frames into the
    // silence shows the tail survived.
    EXPECT_NE(after.left[3000], 0.0f);
}

}  // namespace
}  // namespace raredazo
