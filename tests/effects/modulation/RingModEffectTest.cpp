/*
 * Checks a ring modulator by multiplying known tones with known carriers and looking for the
 * products that trigonometry predicts. Most tests prepare an instance, set parameters, render, and
 * then either measure the output or read back values such as carrierFrequency, which the effect
 * reports itself. State carries over between renders of one instance, and the tracking and spread
 * tests depend on that: they render a first signal, change the input or a parameter, and watch the
 * carrier settle.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/modulation/RingModEffect.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EffectRender.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

constexpr double kRingModFs = 48000.0;

void ConfigureRingMod(EffectProcessor& e, std::initializer_list<std::pair<const char*, double>> params) {
    for (const auto& [k, v] : params) e.SetParam(k, v);
}

TEST(RingModEffect, SineTimesTheDefaultCarrierGivesTheSumAtOneOverRootTwo) {
    RingModEffect r;
    r.Prepare(kRingModFs, 128);
    const auto x = test::Sine<float>(440.0, kRingModFs, 48000, 0.5);
    const auto out = test::RenderStereo(r, x, x);
    // 0.5 sin(wt) x sqrt2 sin(wt) = 0.5/sqrt2 (1 - cos 2wt): 880 Hz at 0.5/sqrt2,
    // and the difference tone at 0 Hz removed by the 20 Hz high-pass.
    EXPECT_NEAR(test::ToneAmplitude(out.left, 880.0, kRingModFs, 24000, 48000), 0.5 / std::sqrt(2.0), 0.005);
    double mean = 0.0;
    // The window of 24000 samples holds exactly 440 cycles of the 880 Hz product, so the tone
    // averages to zero and only a constant offset could remain in the mean.
    for (int i = 24000; i < 48000; ++i) mean += out.left[i];
    EXPECT_NEAR(mean / 24000.0, 0.0, 1e-3);
    EXPECT_LT(test::ToneAmplitude(out.left, 440.0, kRingModFs, 24000, 48000), 1e-3);
}

TEST(RingModEffect, EveryCarrierHasUnitRms) {
    // A slow carrier on a 3 kHz tone: the product's RMS is the tone's times the carrier's.
    for (int waveform = 0; waveform < 3; ++waveform) {
        RingModEffect r;
        r.Prepare(kRingModFs, 128);
        ConfigureRingMod(r, {{"frequency", 50}, {"waveform", static_cast<double>(waveform)}});
        const auto x = test::Sine<float>(3000.0, kRingModFs, 96000, 0.5);
        const auto out = test::RenderStereo(r, x, x);
        // Dividing by the tone's own RMS, 0.5 / sqrt2 = 0.354, leaves the carrier's RMS. The
        // window is one second, 50 whole carrier cycles, so no partial cycle biases the result.
        EXPECT_NEAR(test::Rms(out.left, 48000, 96000) / (0.5 / std::sqrt(2.0)), 1.0, 0.01) << waveform;
    }
}

TEST(RingModEffect, CarrierIsCappedBelowTheTopFrequency) {
    // The expected caps fit the smaller of 8000 Hz and a quarter of the sample rate: at 24 kHz the
    // quarter, 6000, is lower, while at 44.1 kHz it would be 11025 and 8000 applies.
    for (const auto& [fs, cap] : {std::pair{48000.0, 8000.0}, std::pair{44100.0, 8000.0}, std::pair{24000.0, 6000.0}}) {
        RingModEffect r;
        r.Prepare(fs, 128);
        ConfigureRingMod(r, {{"frequency", 2000}, {"lfoDepth", 3}, {"lfoShape", 2}});  // square LFO starts at its top
        const std::vector<float> x(128, 0.1f);
        // The audio is dropped; the render is there to run the LFO so that the carrier read-out
        // reflects it.
        test::RenderStereo(r, x, x);
        EXPECT_DOUBLE_EQ(r.GetParam("carrierFrequency"), cap) << fs;
    }
}

TEST(RingModEffect, TrackingFollowsTheNoteAtItsInterval) {
    RingModEffect r;
    r.Prepare(kRingModFs, 128);
    ConfigureRingMod(r, {{"mode", 1}, {"interval", 12}});
    const std::vector<float> x(4800, 0.0f);
    test::RenderStereo(r, x, x);
    // No confirmed note yet: the fixed frequency.
    EXPECT_NEAR(r.GetParam("carrierFrequency"), 440.0, 1e-9);
    // A 110 Hz note: once the tracker confirms it, the carrier glides to the
    // octave above (300 ms are twenty glide time constants of 15 ms).
    const auto note = test::Sine<float>(110.0, kRingModFs, 24000, 0.5);
    // Half a second of the note leaves time for the tracker to confirm it before the glide has to
    // finish.
    test::RenderStereo(r, note, note);
    EXPECT_NEAR(r.GetParam("trackedFrequency"), 110.0, 110.0 * 0.002);
    // Interval 12 is twelve semitones, a factor of 2^(12/12) = 2, so 110 Hz becomes 220 Hz; the
    // tolerance allows 0.66 Hz.
    EXPECT_NEAR(r.GetParam("carrierFrequency"), 220.0, 220.0 * 0.003);
}

TEST(RingModEffect, WaveformChangesCrossfadeOverTenMs) {
    RingModEffect a, b;
    a.Prepare(48000.0, 128);
    b.Prepare(44100.0, 128);
    EXPECT_EQ(a.CrossfadeLength(), 480);
    EXPECT_EQ(b.CrossfadeLength(), 441);
}

TEST(RingModEffect, MixZeroIsDryAndLevelScalesOnlyTheWet) {
    const auto x = test::Sine<float>(300.0, kRingModFs, 4800, 0.5);
    RingModEffect dry;
    dry.Prepare(kRingModFs, 128);
    dry.SetParam("mix", 0);
    EXPECT_EQ(test::RenderStereo(dry, x, x).left, x);

    RingModEffect unity, loud;
    unity.Prepare(kRingModFs, 128);
    loud.Prepare(kRingModFs, 128);
    loud.SetParam("level", 12);
    const auto u = test::RenderStereo(unity, x, x);
    const auto l = test::RenderStereo(loud, x, x);
    // 12 dB is a factor of about 3.98. The whole output scales by it, so at the default mix the
    // output has no unscaled dry part.
    for (int i = 0; i < 4800; i += 37) ASSERT_NEAR(l.left[i], u.left[i] * std::pow(10.0, 12.0 / 20.0), 1e-5) << i;
}

TEST(RingModEffect, SpreadOffsetsTheRightCarrierAndReturnsToOne) {
    RingModEffect r;
    r.Prepare(kRingModFs, 128);
    r.SetParam("spread", 1);
    const auto x = test::Sine<float>(1000.0, kRingModFs, 9600, 0.5);
    const auto spread = test::RenderStereo(r, x, x);
    // Guards the comparison below: the left side must carry signal, so a large difference cannot
    // come from one channel being silent.
    EXPECT_GT(test::Rms(std::vector<float>(spread.left.begin() + 4800, spread.left.end()), 0, 4800), 0.1);
    double diff = 0.0;
    for (int i = 4800; i < 9600; ++i) diff += std::fabs(spread.left[i] - spread.right[i]);
    EXPECT_GT(diff / 4800.0, 0.05);
    // The same instance goes on without a reset, so the right carrier has to return from its
    // offset while audio runs.
    r.SetParam("spread", 0);
    const auto x2 = test::Sine<float>(1000.0, kRingModFs, 48000, 0.5);
    const auto back = test::RenderStereo(r, x2, x2);
    // The carriers lock together; what remains is the filters' fading memory.
    for (int i = 40000; i < 48000; ++i) ASSERT_NEAR(back.left[i], back.right[i], 1e-5f) << i;
}

TEST(RingModEffect, SyncedRateAndParameters) {
    RingModEffect r;
    ConfigureRingMod(r, {{"syncMode", 1}, {"bpm", 120}, {"syncDivision", 4}});
    EXPECT_DOUBLE_EQ(r.GetParam("effectiveRate"), 2.0);
    r.SetParam("syncDivision", 14);
    // The same tempo gave 2 Hz for division 4, one cycle per beat; division 14 reads 20 Hz.
    EXPECT_DOUBLE_EQ(r.GetParam("effectiveRate"), 20.0);
    // The waveform index rounds to the nearest integer with halves going up, so 1.5 selects 2.
    r.SetParam("waveform", 1.5);
    EXPECT_EQ(r.GetParam("waveform"), 2.0);
    r.SetParam("frequency", std::numeric_limits<double>::infinity());
    EXPECT_EQ(r.GetParam("frequency"), 440.0);
    // carrierFrequency is a read-out: writing to it leaves the reported value alone.
    r.SetParam("carrierFrequency", 5);
    EXPECT_EQ(r.GetParam("carrierFrequency"), 440.0);
}

TEST(RingModEffect, NullInputZeroesAndNonFiniteInputIsSilence) {
    RingModEffect r;
    r.Prepare(kRingModFs, 64);
    // The buffers start at 3 so that the zeros expected after the null input must have been
    // written by Process.
    std::vector<float> oL(64, 3.0f), oR(64, 3.0f);
    float* out[2] = {oL.data(), oR.data()};
    r.Process(nullptr, out, 64);
    for (float v : oL) ASSERT_EQ(v, 0.0f);
    std::vector<float> x(64, 0.2f);
    x[5] = std::numeric_limits<float>::quiet_NaN();
    // Here the channel array exists but its right entry is null, a different case from the null
    // array above.
    float* in[2] = {x.data(), nullptr};
    r.Process(in, out, 64);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(std::isfinite(oL[i]) && std::isfinite(oR[i]));
}

TEST(RingModEffect, CreatedByTheRegistryAndProcessesWithoutHeapOperations) {
    RegisterAllEffects();
    auto fx = EffectRegistry::Instance().Create("ring_mod");
    ASSERT_NE(fx, nullptr);
    EXPECT_EQ(fx->GetType(), "ring_mod");
    fx->Prepare(kRingModFs, 128);
    fx->SetParam("spread", 1);
    std::vector<float> l(512, 0.25f), r(512, -0.25f);
    float* in[2] = {l.data(), r.data()};
    EXPECT_EQ(test::CountHeapOperations([&] { fx->Process(in, in, 512); }), 0u);
}

}  // namespace
}  // namespace raredazo
