/*
 * Checks a binaural placement effect against a spherical-head model. Parameters such as azimuth
 * and distance go in, a render moves the effect's state, and the result is judged either through
 * read-outs (currentItdUs, currentIldDb, currentAzimuth) or from the level and arrival time of
 * tones and clicks at each ear. Several tests set roomAmount to 0, because the room makes the two
 * sides differ and would disturb the direct-path figures. The effect has latency, so the dry
 * comparison shifts the input by it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/modulation/Spatial3DEffect.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EffectRender.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

void ConfigureSpatial(EffectProcessor& e, std::initializer_list<std::pair<const char*, double>> params) {
    for (const auto& [k, v] : params) e.SetParam(k, v);
}

TEST(Spatial3DEffect, LatencyFollowsTheRate) {
    Spatial3DEffect s;
    // The latency depends on the sample rate, so it reads 0 until Prepare has supplied one.
    EXPECT_EQ(s.GetLatencySamples(), 0);
    // The values stay near 0.45 ms: 22 / 48000 is 0.458 ms and 43 / 96000 is 0.448 ms. One
    // instance is prepared repeatedly, so each Prepare must replace the previous latency.
    for (const auto& [fs, latency] : {std::pair{44100.0, 20}, std::pair{48000.0, 22}, std::pair{96000.0, 43}}) {
        s.Prepare(fs, 512);
        EXPECT_EQ(s.GetLatencySamples(), latency) << fs;
    }
}

TEST(Spatial3DEffect, MixZeroDelaysTheDryByExactlyTheLatency) {
    Spatial3DEffect s;
    s.Prepare(48000.0, 128);
    s.SetParam("mix", 0);
    const auto x = test::Sine<float>(500.0, 48000.0, 2000, 0.5);
    const auto y = test::Sine<float>(700.0, 48000.0, 2000, 0.4);
    const auto out = test::RenderStereo(s, x, y);
    for (int i = 0; i < 2000; ++i) {
        // The comparison is exact, so the dry path must be a whole-sample delay without filtering
        // or gain. Different tones on the two sides would expose swapped channels.
        ASSERT_EQ(out.left[i], i < 22 ? 0.0f : x[i - 22]) << i;
        ASSERT_EQ(out.right[i], i < 22 ? 0.0f : y[i - 22]) << i;
    }
}

TEST(Spatial3DEffect, HardRightGivesTheHeadModelCues) {
    Spatial3DEffect s;
    s.Prepare(48000.0, 128);
    ConfigureSpatial(s, {{"azimuth", 90}, {"roomAmount", 0}});
    const std::vector<float> x(4800, 0.0f);
    test::RenderStereo(s, x, x);
    // Head radius over speed of sound times (angle + sin angle), for 90 degrees: 0.0875 / 343 =
    // 255.1 us, times 2.5708 = 655.8 us.
    EXPECT_NEAR(s.GetParam("currentItdUs"), 0.0875 / 343.0 * (std::numbers::pi / 2.0 + 1.0) * 1e6, 1e-6);
    EXPECT_NEAR(s.GetParam("currentItdUs"), 656.0, 0.5);
    EXPECT_NEAR(s.GetParam("currentIldDb"), 9.0, 1e-9);
    ConfigureSpatial(s, {{"listenMode", 1}});
    test::RenderStereo(s, x, x);
    // In this mode the level difference grows from 9 to 16 dB and the time difference drops to
    // exactly zero, so the cue is carried by level alone.
    EXPECT_NEAR(s.GetParam("currentIldDb"), 16.0, 1e-9);
    EXPECT_EQ(s.GetParam("currentItdUs"), 0.0);
}

TEST(Spatial3DEffect, HardRightLevelsAndArrivalOrder) {
    // A low tone (below the head shadow, shelf and notch) carries the level split,
    // left -5.85 dB and right +3.15 dB, on top of what both ears share (the back
    // comb of a source at the side adds about 1 dB here); the right ear hears
    // it first.
    Spatial3DEffect s;
    s.Prepare(48000.0, 128);
    ConfigureSpatial(s, {{"azimuth", 90}, {"roomAmount", 0}});
    const auto x = test::Sine<float>(100.0, 48000.0, 48000, 0.5);
    const auto out = test::RenderStereo(s, x, x);
    const double left = test::ToneAmplitude(out.left, 100.0, 48000.0, 24000, 48000) / 0.5;
    const double right = test::ToneAmplitude(out.right, 100.0, 48000.0, 24000, 48000) / 0.5;
    EXPECT_NEAR(20.0 * std::log10(right / left), 9.0, 0.05);
    // The back comb as a factor: one echo at 0.125, 33 samples late. At 100 Hz that is 24.75
    // degrees of phase and a magnitude of 1.115, or 0.94 dB, which is divided out of both ears
    // below.
    const std::complex<double> comb = 1.0 + 0.125 * std::polar(1.0, -2.0 * std::numbers::pi * 100.0 * 33.0 / 48000.0);
    EXPECT_NEAR(20.0 * std::log10(left / std::abs(comb)), -5.85, 0.15);
    EXPECT_NEAR(20.0 * std::log10(right / std::abs(comb)), 3.15, 0.15);
    const auto click = test::Impulse(2000, 100);
    // A fresh instance, so the tail of the 100 Hz tone cannot cross the threshold before the click
    // does.
    Spatial3DEffect t;
    t.Prepare(48000.0, 128);
    ConfigureSpatial(t, {{"azimuth", 90}, {"roomAmount", 0}});
    const auto imp = test::RenderStereo(t, click, click);
    int firstL = 0, firstR = 0;
    // 0 stands for "not found yet", and the loop condition stops the scan at the first sample
    // above the threshold.
    for (int i = 0; i < 2000 && firstL == 0; ++i)
        if (std::fabs(imp.left[i]) > 1e-3f) firstL = i;
    for (int i = 0; i < 2000 && firstR == 0; ++i)
        if (std::fabs(imp.right[i]) > 1e-3f) firstR = i;
    EXPECT_LT(firstR, firstL);
}

TEST(Spatial3DEffect, DistanceGainNearAndFar) {
    // The gains fit 1.5 / distance with a ceiling of 2: 1.5 / 10 = 0.15, while 1.5 / 0.2 = 7.5 is
    // held at 2.
    for (const auto& [distance, gain] : {std::pair{0.2, 2.0}, std::pair{1.5, 1.0}, std::pair{10.0, 0.15}}) {
        Spatial3DEffect s;
        s.Prepare(48000.0, 128);
        ConfigureSpatial(s, {{"distance", distance}, {"roomAmount", 0}});
        s.Reset();
        const auto x = test::Sine<float>(100.0, 48000.0, 48000, 0.25);
        const auto out = test::RenderStereo(s, x, x);
        EXPECT_NEAR(test::ToneAmplitude(out.left, 100.0, 48000.0, 24000, 48000) / 0.25, gain, 0.01 * gain) << distance;
    }
}

TEST(Spatial3DEffect, DefaultsAreSymmetricApartFromTheRoom) {
    Spatial3DEffect dry;
    dry.Prepare(48000.0, 128);
    dry.SetParam("roomAmount", 0);
    const auto x = test::Sine<float>(1000.0, 48000.0, 4800, 0.5);
    const auto out = test::RenderStereo(dry, x, x);
    // Exact equality: a source at the default position must go through identical arithmetic for
    // both ears.
    EXPECT_EQ(out.left, out.right);
    Spatial3DEffect room;
    room.Prepare(48000.0, 128);
    const auto withRoom = test::RenderStereo(room, x, x);
    EXPECT_NE(withRoom.left, withRoom.right);
}

TEST(Spatial3DEffect, OrbitReadOutStaysWithinHalfATurn) {
    Spatial3DEffect s;
    s.Prepare(48000.0, 128);
    ConfigureSpatial(s, {{"motionMode", 1}, {"motionRate", 1}, {"motionSmooth", 0}});
    const std::vector<float> block(128, 0.0f);
    double previous = 0.0;
    int wraps = 0;
    for (int b = 0; b < 48000 * 3 / 128; ++b) {
        test::RenderStereo(s, block, block);
        const double az = s.GetParam("currentAzimuth");
        ASSERT_GE(az, -180.0);
        ASSERT_LT(az, 180.0);
        // At one turn per second a block of 128 samples moves the source by 0.96 degrees, so a
        // drop of more than 180 can only be the jump from the top of the range to its bottom.
        if (az < previous - 180.0) ++wraps;
        previous = az;
    }
    // Two are enough, since the start and end of the run need not line up with a wrap.
    EXPECT_GE(wraps, 2);  // three turns in three seconds
}

TEST(Spatial3DEffect, SyncedMotionRateIsClampedToFourHz) {
    Spatial3DEffect s;
    ConfigureSpatial(s, {{"syncMode", 1}, {"bpm", 120}, {"syncDivision", 4}});
    EXPECT_DOUBLE_EQ(s.GetParam("effectiveRate"), 2.0);
    s.SetParam("syncDivision", 14);
    EXPECT_DOUBLE_EQ(s.GetParam("effectiveRate"), 4.0);
}

TEST(Spatial3DEffect, NonFiniteParametersAreIgnoredAndNonFiniteInputIsSilence) {
    Spatial3DEffect s;
    s.Prepare(48000.0, 64);
    for (const char* key : {"azimuth", "distance", "motionRate", "outputTrim"}) {
        // The value is read first because a rejected write has to leave it as it was, whatever the
        // default is.
        const double before = s.GetParam(key);
        s.SetParam(key, std::numeric_limits<double>::quiet_NaN());
        s.SetParam(key, std::numeric_limits<double>::infinity());
        EXPECT_EQ(s.GetParam(key), before) << key;
    }
    std::vector<float> x(640, 0.3f);
    // The NaN falls in the first of ten 64-sample blocks, so the later blocks show whether delay
    // lines or filters kept it.
    x[10] = std::numeric_limits<float>::quiet_NaN();
    const auto out = test::RenderStereo(s, x, x, 64);
    for (int i = 0; i < 640; ++i) ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << i;
}

TEST(Spatial3DEffect, NullInputLetsTheTailsPlayOut) {
    Spatial3DEffect s;
    s.Prepare(48000.0, 128);
    const auto x = test::Sine<float>(300.0, 48000.0, 128, 0.5);
    test::RenderStereo(s, x, x);
    std::vector<float> oL(48000), oR(48000);
    // 48000 / 128 is exactly 375, so the last block ends at the end of the buffers.
    for (int b = 0; b < 48000; b += 128) {
        float* out[2] = {oL.data() + b, oR.data() + b};
        s.Process(nullptr, out, 128);
    }
    // The input has already stopped here; what sounds is signal still held inside the effect,
    // whose latency alone is 22 samples.
    EXPECT_GT(std::fabs(oL[10]), 0.0f);
    EXPECT_EQ(oL[47999], 0.0f);
}

TEST(Spatial3DEffect, CreatedByTheRegistryAndProcessesWithoutHeapOperations) {
    RegisterAllEffects();
    auto fx = EffectRegistry::Instance().Create("spatial_3d");
    ASSERT_NE(fx, nullptr);
    EXPECT_EQ(fx->GetType(), "spatial_3d");
    fx->Prepare(48000.0, 128);
    // Motion is switched on so that the moving path is also covered by the allocation count.
    fx->SetParam("motionMode", 5);
    std::vector<float> l(512, 0.25f), r(512, -0.25f);
    float* in[2] = {l.data(), r.data()};
    EXPECT_EQ(test::CountHeapOperations([&] { fx->Process(in, in, 512); }), 0u);
}

}  // namespace
}  // namespace raredazo
