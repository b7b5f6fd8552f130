#include "engine/effects/amps/OverdriveEffect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <memory>

#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "tests/effects/amps/PedalHarness.h"
#include "tests/effects/amps/SpectrumProbe.h"
#include "tests/support/AllocationCounter.h"

namespace raredazo::overdrive {
namespace {

using drive::ClipCurve;
using drive::OnePoleCoefficient;

Traits::Coefficients DesignFor(std::array<double, 7> p, double fs = 48000.0) {
    Traits::Coefficients c;
    Traits::Design(c, p, fs, fs * 8.0);
    return c;
}

constexpr std::array<double, 7> kDefaults{0, 0.5, 0.5, 0.5, 0, 0, 1};

TEST(OverdriveDesign, DefaultsAreTheWorkedValues) {
    const Traits::Coefficients c = DesignFor(kDefaults);
    EXPECT_NEAR(20.0 * std::log10(c.driveGain), 31.05, 1e-12);
    EXPECT_NEAR(c.driveGain, 35.686, 1e-3);
    EXPECT_DOUBLE_EQ(c.bassHighPass, OnePoleCoefficient(720.0, 384000.0));
    EXPECT_NEAR(c.gainLowPass, OnePoleCoefficient(std::sqrt(61000.0 * 5660.0), 384000.0), 1e-15);
    EXPECT_NEAR(c.toneHighGain, 0.33, 1e-15);
    EXPECT_DOUBLE_EQ(c.toneLowPass, OnePoleCoefficient(723.0, 48000.0));
    EXPECT_EQ(c.clip.positiveCurve, ClipCurve::Algebraic);
    EXPECT_EQ(c.clip.positiveThreshold, 0.55);
    EXPECT_EQ(c.clip.negativeThreshold, 0.55);
    EXPECT_NEAR(c.makeupGain, std::pow(10.0, -3.2 / 20.0), 1e-12);
    EXPECT_NEAR(c.makeupGain, 0.692, 1e-3);
    EXPECT_FALSE(c.feedbackClipEnabled);
    EXPECT_EQ(c.cleanBlend, 1.0);
}

TEST(OverdriveDesign, VoicingsAndClipChoices) {
    // TS-808 with "Silicon": R = 1.1 / 1.2, makeup factor R^0.73.
    auto silicon = kDefaults;
    silicon[4] = 1;
    EXPECT_NEAR(DesignFor(silicon).makeupGain / DesignFor(kDefaults).makeupGain, 0.93846, 1e-5);

    // Centaur: the only feedback limiter, clipped scale 2.8, clean blend falling with drive.
    auto centaur = kDefaults;
    centaur[0] = 1;
    const Traits::Coefficients c = DesignFor(centaur);
    EXPECT_TRUE(c.feedbackClipEnabled);
    EXPECT_EQ(c.feedbackClip.positiveThreshold, 4.2);
    EXPECT_EQ(c.feedbackClip.negativeThreshold, 3.6);
    EXPECT_EQ(c.feedbackClip.positiveCurve, ClipCurve::Hard);
    EXPECT_EQ(c.clippedScale, 2.8);
    EXPECT_NEAR(20.0 * std::log10(c.driveGain), 16.93, 0.01);
    EXPECT_NEAR(c.cleanBlend, 1.0 - 0.67 * 0.5, 1e-12);

    // Timmy's tone at 1 asks for 21 kHz, clamped to 0.45 fs at 44.1 kHz.
    auto timmy = kDefaults;
    timmy[0] = 3;
    timmy[2] = 1;
    const Traits::Coefficients t = DesignFor(timmy, 44100.0);
    EXPECT_DOUBLE_EQ(t.toneLowPass, OnePoleCoefficient(19845.0, 44100.0));
    EXPECT_EQ(t.toneHighGain, 0.0);
    EXPECT_EQ(t.cleanBlend, 0.0);

    // Rangemaster: asymmetric arctangent; "Open" makes it hard 4/4 with makeup (2.5/8)^0.3.
    auto range = kDefaults;
    range[0] = 6;
    const Traits::Coefficients r = DesignFor(range);
    EXPECT_EQ(r.clip.positiveCurve, ClipCurve::Arctangent);
    EXPECT_EQ(r.clip.positiveThreshold, 1.6);
    EXPECT_EQ(r.clip.negativeThreshold, 0.9);
    range[4] = 6;
    const Traits::Coefficients open = DesignFor(range);
    EXPECT_EQ(open.clip.negativeCurve, ClipCurve::Hard);
    EXPECT_EQ(open.clip.positiveThreshold, 4.0);
    EXPECT_NEAR(open.makeupGain / r.makeupGain, std::pow(2.5 / 8.0, 0.3), 1e-12);

    // Drive 1 lands on the last makeup point.
    auto full = kDefaults;
    full[1] = 1.0;
    EXPECT_NEAR(DesignFor(full).makeupGain, std::pow(10.0, -3.5 / 20.0), 1e-12);
}

TEST(OverdriveEffect, SmallSignalGainFollowsTheDriveStage) {
    // LPB-1 at drive 0 is a clean unity boost (0 dB, corner 60 kHz, clipping at 4 V):
    // a quiet 1 kHz tone comes out at its own level.
    OverdriveEffect pedal;
    pedal.SetParam("model", 5.0);
    pedal.SetParam("drive", 0.0);
    pedal.Prepare(48000.0, 128);
    const std::vector<float> y = test::RenderStereo(pedal, test::SineBlock(1000.0, 48000.0, 9600, 0.01), 128);
    const std::vector<float> tail(y.begin() + 4800, y.end());
    EXPECT_NEAR(test::ToneAmplitude(tail, 1000.0, 48000.0), 0.01, 0.0005);
}

// Every voicing at full drive and full-scale input; the boosters (LPB-1,
// Rangemaster) put that input over full scale at level 0 dB, and are measured
// at the level that keeps their output below the limiter's knee.
TEST(OverdriveEffect, AliasingBelowFourKilohertzAtFullDrive) {
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        for (int model = 0; model < 7; ++model) {
            const char* label = kModelLabels[static_cast<std::size_t>(model)];
            OverdriveEffect pedal;
            pedal.SetParam("model", model);
            pedal.SetParam("drive", 1.0);
            test::ExpectAliasFloorsBelow60Db(pedal, std::string("overdrive ") + label, rate);
        }
    }
}

TEST(OverdriveEffect, CatalogueCreatesItAndProcessDoesNotAllocate) {
    RegisterOverdriveEffect();
    std::unique_ptr<EffectProcessor> effect = EffectRegistry::Instance().Create("overdrive");
    ASSERT_NE(dynamic_cast<OverdriveEffect*>(effect.get()), nullptr);
    EXPECT_EQ(effect->GetType(), "overdrive");
    effect->Prepare(48000.0, 128);
    test::StereoBuffers b(512);
    b.left = test::SineBlock(440.0, 48000.0, 512, 0.8);
    b.right = b.left;
    effect->SetParam("drive", 0.9);
    effect->SetParam("mix", 0.5);
    effect->SetParam("model", 1.0);
    test::AllocationGuard guard;
    b.Run(*effect, 0, 512);
    effect->ProcessMono(b.left.data(), b.outLeft.data(), 512);
    EXPECT_EQ(guard.HeapOperations(), 0u);
}

}  // namespace
}  // namespace raredazo::overdrive
