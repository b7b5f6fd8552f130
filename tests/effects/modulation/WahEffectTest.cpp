#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/modulation/WahEffect.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EffectRender.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

void Configure(EffectProcessor& e, std::initializer_list<std::pair<const char*, double>> params) {
    for (const auto& [k, v] : params) e.SetParam(k, v);
}

TEST(WahEffect, DefaultsCentreNearEightHundredHzWithTheirQAndPeak) {
    WahEffect w;  // as prepared at 44.1 kHz
    // Tapered position 0.5^(3^0.25) between 440 and 2000 Hz.
    const double p = std::pow(0.5, std::pow(3.0, 0.25));
    EXPECT_NEAR(w.GetParam("currentFrequency"), 440.0 * std::pow(2000.0 / 440.0, p), 1e-6);
    EXPECT_NEAR(w.GetParam("currentFrequency"), 808.26, 0.01);
    EXPECT_NEAR(w.GetParam("currentQ"), 4.584, 0.001);

    // With no saturation, low end or treble, the gain at the centre is the peak gain 2 sqrt(Q).
    Configure(w, {{"saturation", 0}, {"lowEnd", 0}});
    w.Reset();
    const double fc = w.GetParam("currentFrequency");
    const auto x = test::Sine<float>(fc, 44100.0, 44100, 0.01);
    const auto out = test::RenderStereo(w, x, x);
    EXPECT_NEAR(test::ToneAmplitude(out.left, fc, 44100.0, 22050, 44100) / 0.01, 4.282, 0.01);
}

TEST(WahEffect, PedalEndsGiveHeelAndToe) {
    WahEffect w;
    w.Prepare(48000.0, 128);
    w.SetParam("position", 0);
    w.Reset();
    EXPECT_NEAR(w.GetParam("currentFrequency"), 440.0, 1e-6);
    EXPECT_NEAR(w.GetParam("currentQ"), 8.0, 1e-9);
    w.SetParam("position", 1);
    w.Reset();
    EXPECT_NEAR(w.GetParam("currentFrequency"), 2000.0, 1e-6);
    EXPECT_NEAR(w.GetParam("currentQ"), 2.0, 1e-9);
}

TEST(WahEffect, PedalMovesGlideWithTheResponseTime) {
    WahEffect w;
    w.Prepare(48000.0, 128);
    w.SetParam("position", 0);
    w.Reset();
    w.SetParam("position", 1);
    const std::vector<float> silence(48, 0.0f);
    test::RenderStereo(w, silence, silence, 48);
    // Twelve ms at 12 ms response: log2 of the frequency has covered 1 - 1/e of the way.
    const double covered = std::log2(w.GetParam("currentFrequency") / 440.0) / std::log2(2000.0 / 440.0);
    EXPECT_NEAR(covered, 1.0 - std::exp(-48.0 / (0.012 * 48000.0)), 1e-3);
}

TEST(WahEffect, AutoEngageFadesToDryAfterTheHeelRests) {
    WahEffect w;
    w.Prepare(48000.0, 128);
    Configure(w, {{"autoEngage", 1}, {"position", 0.03}});
    std::vector<float> x(48000);
    std::uint32_t seed = 5;
    for (float& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<std::int32_t>(seed)) * 2e-10f;
    }
    const std::vector<float> first(x.begin(), x.begin() + 19200);
    test::RenderStereo(w, first, first);
    // The hold ends with the block that reaches 0.4 s: that block already fades.
    EXPECT_NEAR(w.GetParam("engaged"), std::exp(-128.0 / 1200.0), 1e-3);
    const std::vector<float> fade(x.begin(), x.begin() + 1200);
    test::RenderStereo(w, fade, fade);
    // 25 ms after the hold ended the wet share is down to about 1/e.
    EXPECT_NEAR(w.GetParam("engaged"), std::exp(-1.0), 0.05);
    const auto rest = test::RenderStereo(w, x, x);
    EXPECT_EQ(rest.left.back(), x.back());
    // Leaving the heel fades it back in.
    w.SetParam("position", 0.05);
    test::RenderStereo(w, fade, fade);
    EXPECT_GT(w.GetParam("engaged"), 0.6);
}

TEST(WahEffect, MixZeroIsTheInputExactly) {
    WahEffect w;
    w.Prepare(48000.0, 128);
    w.SetParam("mix", 0);
    w.Reset();
    const auto x = test::Sine<float>(700.0, 48000.0, 4800, 0.5);
    const auto out = test::RenderStereo(w, x, x);
    EXPECT_EQ(out.left, x);
    EXPECT_EQ(out.right, x);
}

TEST(WahEffect, AutoWahRestsAtThePositionInSilenceAndOpensWithPlaying) {
    WahEffect w;
    w.Prepare(48000.0, 128);
    Configure(w, {{"control", 0.6}, {"position", 0.2}});
    EXPECT_EQ(w.GetParam("control"), 1.0);
    const std::vector<float> silence(4800, 0.0f);
    test::RenderStereo(w, silence, silence);
    const double rest = 440.0 * std::pow(2000.0 / 440.0, std::pow(0.2, std::pow(3.0, 0.25)));
    EXPECT_NEAR(w.GetParam("currentFrequency"), rest, 1e-6);
    const auto loud = test::Sine<float>(300.0, 48000.0, 4800, 0.8);
    test::RenderStereo(w, loud, loud);
    EXPECT_GT(w.GetParam("currentFrequency"), 1500.0);
    EXPECT_GT(w.GetParam("envelope"), 0.5);
}

TEST(WahEffect, ParametersSnapAndIgnoreNonFinite) {
    WahEffect w;
    w.SetParam("autoEngage", 0.4);
    EXPECT_EQ(w.GetParam("autoEngage"), 0.0);
    w.SetParam("q", 100);
    EXPECT_EQ(w.GetParam("q"), 20.0);
    w.SetParam("q", std::numeric_limits<double>::infinity());
    EXPECT_EQ(w.GetParam("q"), 20.0);
    EXPECT_EQ(w.GetParam("nothing"), 0.0);
}

TEST(WahEffect, NonFiniteInputNeverReachesTheFilter) {
    WahEffect w;
    w.Prepare(48000.0, 128);
    std::vector<float> x(1280, 0.3f);
    x[9] = std::numeric_limits<float>::quiet_NaN();
    const auto out = test::RenderStereo(w, x, x);
    for (float v : out.left) ASSERT_TRUE(std::isfinite(v));
}

TEST(WahEffect, CreatedByTheRegistryUnderBothNames) {
    RegisterAllEffects();
    for (const char* type : {"wah", "auto_wah"}) {
        auto fx = EffectRegistry::Instance().Create(type);
        ASSERT_NE(fx, nullptr);
        EXPECT_EQ(fx->GetType(), "wah");
        fx->Prepare(48000.0, 128);
        std::vector<float> l(512, 0.25f), r(512, -0.25f);
        float* in[2] = {l.data(), r.data()};
        EXPECT_EQ(test::CountHeapOperations([&] { fx->Process(in, in, 512); }), 0u);
    }
}

}  // namespace
}  // namespace raredazo
