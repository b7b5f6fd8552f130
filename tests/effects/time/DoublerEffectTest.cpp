/*
 * Checks the doubler, which adds one delayed copy to the left channel and subtracts it from the
 * right. Impulses show where the copy lands and with which sign, while sine waves show when the
 * input must pass untouched. Other tests cover calls before Prepare, null inputs, non-finite
 * samples and heap use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/time/DoublerEffect.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EffectRender.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

constexpr double kDoublerFs = 48000.0;

// With default settings the copy arrives after 288 samples, or 6 ms, at a level of 0.3. The
// opposite signs mean it cancels when both sides are summed to mono: 0.3 - 0.3 = 0 at sample 288.
TEST(DoublerEffect, MonoImpulseAddsLeftAndSubtractsRight) {
    DoublerEffect d;
    d.Prepare(kDoublerFs, 128);
    const auto out = test::RenderMonoSource(d, test::Impulse(1000));
    for (int i = 0; i < 1000; ++i) {
        const float l = i == 0 ? 1.0f : (i == 288 ? 0.3f : 0.0f);
        const float r = i == 0 ? 1.0f : (i == 288 ? -0.3f : 0.0f);
        ASSERT_FLOAT_EQ(out.left[i], l) << i;
        ASSERT_FLOAT_EQ(out.right[i], r) << i;
    }
}

TEST(DoublerEffect, TimeIsClampedToOneHundredMs) {
    DoublerEffect d;
    d.Prepare(kDoublerFs, 128);
    // 250 ms is held at 100, so the copy must land at 100 * 48 = 4800, which the 6000-sample
    // render covers. Writing timeMs changes the same value as time, and setting an unknown key has
    // no effect.
    d.SetParam("time", 250);
    EXPECT_EQ(d.GetParam("time"), 100.0);
    d.SetParam("mix", 1);
    const auto out = test::RenderStereo(d, test::Impulse(6000), test::Impulse(6000));
    EXPECT_EQ(out.left[4800], 1.0f);
    EXPECT_EQ(out.right[4800], -1.0f);
    d.SetParam("timeMs", 10);
    EXPECT_EQ(d.GetParam("time"), 10.0);
    d.SetParam("detune", 5);
    EXPECT_EQ(d.GetParam("detune"), 0.0);
}

// Time 0 must bypass the copy altogether: an undelayed one would raise the left channel and lower
// the right. Using different tones per side also exposes swapped channels.
TEST(DoublerEffect, TimeZeroAndMixZeroPassTheInputExactly) {
    const auto x = test::Sine<float>(330.0, kDoublerFs, 2000, 0.7);
    const auto y = test::Sine<float>(550.0, kDoublerFs, 2000, 0.6);
    for (const char* key : {"time", "mix"}) {
        DoublerEffect d;
        d.Prepare(kDoublerFs, 128);
        d.SetParam(key, 0);
        const auto out = test::RenderStereo(d, x, y);
        EXPECT_EQ(out.left, x) << key;
        EXPECT_EQ(out.right, y) << key;
    }
}

TEST(DoublerEffect, BeforePrepareTheInputIsCopiedAndAMissingInputIsSilence) {
    DoublerEffect d;
    // The outputs start at 9 so that any sample Process fails to write shows up.
    std::vector<float> l(64, 0.5f), oL(64, 9.0f), oR(64, 9.0f);
    float* in[2] = {l.data(), nullptr};
    float* out[2] = {oL.data(), oR.data()};
    d.Process(in, out, 64);
    EXPECT_EQ(oL, l);
    EXPECT_EQ(oR, l);  // a mono source: the right dry channel is the left
    float* none[2] = {nullptr, nullptr};
    d.Process(none, out, 64);
    for (float v : oL) ASSERT_EQ(v, 0.0f);
    for (float v : oR) ASSERT_EQ(v, 0.0f);
}

TEST(DoublerEffect, NonFiniteInputNeverReachesTheLines) {
    DoublerEffect d;
    d.Prepare(kDoublerFs, 128);
    std::vector<float> x(1000, 0.1f);
    // The bad sample enters at 5 and its copy would come out at 293, inside the 1000 samples
    // checked.
    x[5] = std::numeric_limits<float>::infinity();
    const auto out = test::RenderMonoSource(d, x);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << i;
}

TEST(DoublerEffect, CreatedByTheRegistryAndProcessesWithoutHeapOperations) {
    RegisterAllEffects();
    auto fx = EffectRegistry::Instance().Create("delay_doubler");
    ASSERT_NE(fx, nullptr);
    EXPECT_EQ(fx->GetType(), "delay_doubler");
    fx->Prepare(kDoublerFs, 128);
    std::vector<float> l(512, 0.25f), r(512, -0.25f);
    float* in[2] = {l.data(), r.data()};
    // The same pointers serve as input and output, and 512 frames exceed the prepared 128.
    // Creation and Prepare stay outside the counted call because they may allocate.
    EXPECT_EQ(test::CountHeapOperations([&] { fx->Process(in, in, 512); }), 0u);
}

}  // namespace
}  // namespace raredazo
