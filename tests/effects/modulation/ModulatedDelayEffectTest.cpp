/*
 * These tests check the chorus and the flanger, which share ModulatedDelayEffect, by sending
 * pulses, sines and noise through them and examining where and how the sound comes back. Sweep
 * tests place pulses so that they are heard at a known LFO phase, then measure the arrival to a
 * fraction of a sample. Others cover parameter limits, bypass, bad input, feedback tails and heap
 * use. The broadest test drives Process and ProcessReference on twin effects with equal settings
 * and input, which must stay in step because both carry their delay lines and LFO phases from
 * block to block.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/modulation/ChorusEffect.h"
#include "engine/effects/modulation/FlangerEffect.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EffectRender.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

constexpr double kFs = 48000.0;

// Parameters are set in the order listed, each through SetParam, so the usual clamping applies.
void Configure(EffectProcessor& e, std::initializer_list<std::pair<const char*, double>> params) {
    for (const auto& [k, v] : params) e.SetParam(k, v);
}

// Centre of the pulse in x near `around` (weighted by magnitude), in samples.
double PulseCentre(const std::vector<float>& x, int around, int halfWidth) {
    double sum = 0.0, weighted = 0.0;
    // The window must lie inside x. A delay that falls between samples spreads the pulse over its
    // neighbours, and the weighting recovers the fraction: 0.2 at 4 and 0.8 at 5 give 4.8. A
    // silent window gives 0 / 0, a NaN, which fails EXPECT_NEAR.
    for (int i = around - halfWidth; i <= around + halfWidth; ++i) {
        sum += std::fabs(x[i]);
        weighted += std::fabs(x[i]) * i;
    }
    return weighted / sum;
}

TEST(ModulatedDelayEffect, LinesHoldTheLongestSweepPlusTwo) {
    ChorusEffect chorus;
    FlangerEffect flanger;
    EXPECT_EQ(chorus.LineLength(), 0);
    chorus.Prepare(kFs, 128);
    flanger.Prepare(kFs, 128);
    EXPECT_EQ(chorus.LineLength(), 2402);
    EXPECT_EQ(flanger.LineLength(), 482);
    // Both calls carry one invalid argument and are refused whole; had the doubled rate been taken
    // over, the line would have grown.
    chorus.Prepare(0.0, 128);
    chorus.Prepare(kFs * 2, 0);
    EXPECT_EQ(chorus.LineLength(), 2402);
}

TEST(ModulatedDelayEffect, FlangerSweepsUpwardFromItsDelay) {
    FlangerEffect f;
    f.Prepare(kFs, 128);
    // Without feedback and dry signal each pulse is heard once per channel. The delay sweeps from
    // 5 to 5 + 5 = 10 ms, and 5 Hz makes one cycle 9600 samples long.
    Configure(f, {{"depth", 5}, {"delay", 5}, {"rate", 5}, {"feedback", 0}, {"mix", 1}});
    // Read at the LFO's turning points the delay holds still: the left one peaks
    // (10 ms) at 2400 samples and dips (5 ms) at 7200, the right one dips at
    // 4800 and peaks at 9600. Pulses written that long before are heard there.
    std::vector<float> x(10000, 0.0f);
    // A pulse due at a peak is written 480 samples (10 ms) ahead, one due at a dip 240 samples (5
    // ms) ahead.
    x[2400 - 480] = x[4800 - 240] = x[7200 - 240] = x[9600 - 480] = 1.0f;
    const auto out = test::RenderStereo(f, x, x);
    EXPECT_NEAR(PulseCentre(out.left, 2400, 3), 2400.0, 0.05);
    EXPECT_NEAR(PulseCentre(out.left, 7200, 3), 7200.0, 0.05);
    EXPECT_NEAR(PulseCentre(out.right, 4800, 3), 4800.0, 0.05);
    EXPECT_NEAR(PulseCentre(out.right, 9600, 3), 9600.0, 0.05);
}

TEST(ModulatedDelayEffect, ChorusSweepIsClampedAtOneTenthOfAMs) {
    ChorusEffect c;
    c.Prepare(kFs, 128);
    Configure(c, {{"depth", 20}, {"delay", 1}, {"rate", 0.1}, {"feedback", 0}, {"mix", 1}});
    // The right LFO starts at +1 (21 ms); a quarter cycle later (2.5 s) the left
    // one is at +1 and the right at 0 (1 ms); at three quarters the left asks for
    // -19 ms and reads at 0.1 ms.
    const auto x = test::Impulse(48000 * 8, 48000 * 7 + 2500);
    const auto out = test::RenderStereo(c, x, x);
    // The pulse enters about 7.05 s into the 10 s cycle, where the sine is near -0.96 and the left
    // side asks for roughly 1 - 19.2 = -18.2 ms. The clamp turns that into 0.1 ms, or 4.8 samples,
    // hence 2500 + 4.8.
    EXPECT_NEAR(PulseCentre(out.left, 48000 * 7 + 2505, 4), 48000 * 7 + 2504.8, 0.05);
}

TEST(ModulatedDelayEffect, SyncedRatesAndClamps) {
    ChorusEffect c;
    FlangerEffect f;
    for (EffectProcessor* e : {static_cast<EffectProcessor*>(&c), static_cast<EffectProcessor*>(&f)}) {
        // At 120 bpm there are two beats a second, and division 4 gives one cycle per beat, 2 Hz.
        Configure(*e, {{"syncMode", 1}, {"bpm", 120}, {"syncDivision", 4}});
        EXPECT_FLOAT_EQ(static_cast<float>(e->GetParam("effectiveRate")), 2.0f);
        e->SetParam("syncDivision", 14);
        // Sync turns on only from 1 upwards; 0.99 switches it off, so it has to be set again for
        // the rates read after the loop.
        e->SetParam("syncMode", 0.99);
        EXPECT_EQ(e->GetParam("syncMode"), 0.0);
        e->SetParam("syncMode", 1);
    }
    // Division 14 at 120 bpm asks for more than either effect allows, so the synced rate stops at
    // each one's own maximum, 10 Hz and 5 Hz.
    EXPECT_FLOAT_EQ(static_cast<float>(c.GetParam("effectiveRate")), 10.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(f.GetParam("effectiveRate")), 5.0f);
    // The limits differ per effect. Later tests set feedback to 1 and so run at 0.95 for the
    // chorus and 0.85 for the flanger.
    Configure(c, {{"rate", 0}, {"feedback", 1}});
    Configure(f, {{"rate", 0}, {"feedback", 1}});
    EXPECT_FLOAT_EQ(static_cast<float>(c.GetParam("rate")), 0.1f);
    EXPECT_FLOAT_EQ(static_cast<float>(f.GetParam("rate")), 0.05f);
    EXPECT_FLOAT_EQ(static_cast<float>(c.GetParam("feedback")), 0.95f);
    EXPECT_FLOAT_EQ(static_cast<float>(f.GetParam("feedback")), 0.85f);
}

TEST(ModulatedDelayEffect, MixZeroIsTheInputExactly) {
    // The channels carry different tones so that swapped or merged channels would show.
    const auto x = test::Sine<float>(220.0, kFs, 4000, 0.8);
    const auto y = test::Sine<float>(330.0, kFs, 4000, 0.6);
    for (auto e : std::initializer_list<std::shared_ptr<EffectProcessor>>{std::make_shared<ChorusEffect>(),
                                                                          std::make_shared<FlangerEffect>()}) {
        e->Prepare(kFs, 128);
        e->SetParam("mix", 0);
        const auto out = test::RenderStereo(*e, x, y);
        EXPECT_EQ(out.left, x) << e->GetType();
        EXPECT_EQ(out.right, y) << e->GetType();
    }
}

TEST(ModulatedDelayEffect, DisabledFlangerPassesTheLeftToBothAndChorusIgnoresTheFlag) {
    FlangerEffect f;
    f.Prepare(kFs, 128);
    f.enabled = false;
    const auto x = test::Sine<float>(220.0, kFs, 512, 0.5);
    const auto out = test::RenderMonoSource(f, x);
    EXPECT_EQ(out.left, x);
    EXPECT_EQ(out.right, x);

    ChorusEffect c;
    c.Prepare(kFs, 128);
    c.enabled = false;
    c.SetParam("mix", 1);
    const auto wet = test::RenderStereo(c, x, x);
    // Had the chorus honoured `enabled`, its output would equal x here.
    EXPECT_NE(wet.left, x);
}

TEST(ModulatedDelayEffect, BeforePrepareTheInputIsCopied) {
    ChorusEffect c;
    std::vector<float> l(64, 0.5f), oL(64, 9.0f), oR(64, 9.0f);
    // There is no delay line yet, and the missing right input is replaced by the left, so both
    // outputs must lose their 9s.
    float* in[2] = {l.data(), nullptr};
    float* out[2] = {oL.data(), oR.data()};
    c.Process(in, out, 64);
    EXPECT_EQ(oL, l);
    EXPECT_EQ(oR, l);
}

TEST(ModulatedDelayEffect, NonFiniteInputNeverCirculates) {
    for (auto e : std::initializer_list<std::shared_ptr<EffectProcessor>>{std::make_shared<ChorusEffect>(),
                                                                          std::make_shared<FlangerEffect>()}) {
        e->Prepare(kFs, 128);
        e->SetParam("feedback", 1);
        std::vector<float> x(9600, 0.2f);
        x[50] = std::numeric_limits<float>::quiet_NaN();
        x[51] = -std::numeric_limits<float>::infinity();
        // The lines are at most 2400 samples long, so in 9600 samples a bad value would return
        // several times at this feedback. The check includes samples 50 and 51 themselves, so the
        // direct output must be finite as well.
        const auto out = test::RenderStereo(*e, x, x);
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << e->GetType() << " " << i;
    }
}

TEST(ModulatedDelayEffect, TailsEndInExactSilenceAtFullFeedback) {
    for (auto e : std::initializer_list<std::shared_ptr<EffectProcessor>>{std::make_shared<ChorusEffect>(),
                                                                          std::make_shared<FlangerEffect>()}) {
        e->Prepare(kFs, 128);
        e->SetParam("feedback", 1);
        e->SetParam("delay", 1);
        std::vector<float> x(48000 * 12, 0.0f);
        x[0] = 1.0f;
        const auto out = test::RenderStereo(*e, x, x);
        // The comparison with 0 is exact because plain decay need not get there: under
        // round-to-nearest the smallest denormal times 0.95 is that same denormal again.
        for (int i = 48000 * 11; i < 48000 * 12; ++i) ASSERT_EQ(out.left[i], 0.0f) << e->GetType() << " " << i;
    }
}

// Process against the readable frame-by-frame form kept beside it, on noise
// with a swept tone, in blocks that split its chunks unevenly, with settings
// changed between blocks and the buffers shared as ProcessMono shares them.
TEST(ModulatedDelayEffect, ProcessMatchesTheFrameByFrameReference) {
    struct Case {
        const char* name;
        std::initializer_list<std::pair<const char*, double>> params;
        int block;
        bool inPlace;
    };
    // The shortest sweep reads only 4.8 samples back, so feedback returns within the same block
    // and a chunked loop must not read ahead of what it has written. A block of 1 makes every
    // frame its own call.
    const Case cases[] = {
        {"defaults", {}, 128, false},
        {"shortest sweep, most feedback", {{"delay", 0.1}, {"depth", 0}, {"feedback", 1}, {"mix", 1}}, 37, false},
        {"widest sweep, fastest", {{"delay", 5}, {"depth", 20}, {"rate", 10}, {"feedback", 0.9}}, 300, false},
        {"synced", {{"syncMode", 1}, {"bpm", 300}, {"syncDivision", 14}, {"mix", 0.8}}, 1, false},
        {"in place", {{"feedback", 0.7}, {"depth", 4}}, 96, true},
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-0.6f, 0.6f);
    std::vector<float> l(24000), r(24000);
    for (std::size_t i = 0; i < l.size(); ++i) {
        // The quadratic phase raises the tone from about 150 Hz to about 520 Hz over the 24000
        // samples.
        const double ph = 0.02 * static_cast<double>(i) + 1e-6 * static_cast<double>(i * i);
        l[i] = 0.5f * noise(rng) + 0.4f * static_cast<float>(std::sin(ph));
        r[i] = noise(rng);
    }
    for (const bool flanger : {false, true}) {
        for (const Case& c : cases) {
            auto make = [flanger]() -> std::unique_ptr<ModulatedDelayEffect> {
                if (flanger) return std::make_unique<FlangerEffect>();
                return std::make_unique<ChorusEffect>();
            };
            auto fast = make();
            auto reference = make();
            std::vector<float> outFast[2] = {l, r}, outRef[2] = {l, r};
            for (auto* e : {fast.get(), reference.get()}) {
                // 512 covers the largest block of the table, 300.
                e->Prepare(kFs, 512);
                Configure(*e, c.params);
            }
            for (std::size_t start = 0; start < l.size(); start += static_cast<std::size_t>(c.block)) {
                // True for exactly one block, the first that starts in the second half: with
                // blocks of 37 that is the one at 12025. Both effects change there, at the same
                // sample.
                if (start >= l.size() / 2 && start < l.size() / 2 + static_cast<std::size_t>(c.block)) {
                    for (auto* e : {fast.get(), reference.get()}) Configure(*e, {{"delay", 2}, {"rate", 3}});
                }
                // The last block may be shorter: 24000 samples in blocks of 37 leave 24.
                const int n = static_cast<int>(std::min<std::size_t>(c.block, l.size() - start));
                auto run = [&](std::vector<float>* o, auto&& process) {
                    float* in[2] = {l.data() + start, r.data() + start};
                    float* out[2] = {o[0].data() + start, o[1].data() + start};
                    if (c.inPlace) {
                        // Both channels in one buffer, processed where they lie.
                        std::copy_n(l.data() + start, n, o[0].data() + start);
                        // The input is copied into the output first because l has to stay intact
                        // for the other effect. All four pointers then share o[0], while o[1]
                        // keeps its initial copy of r in both runs.
                        in[0] = in[1] = out[0] = out[1] = o[0].data() + start;
                    }
                    process(in, out, n);
                };
                run(outFast, [&](float** in, float** out, int k) { fast->Process(in, out, k); });
                run(outRef, [&](float** in, float** out, int k) { reference->ProcessReference(in, out, k); });
            }
            double worst = 0.0;
            for (int ch = 0; ch < 2; ++ch)
                for (std::size_t i = 0; i < l.size(); ++i)
                    worst = std::max(worst, std::fabs(static_cast<double>(outFast[ch][i]) - outRef[ch][i]));
            // The worst difference over the whole run counts, so states that slowly drift apart
            // are caught too; 1e-6 leaves room for rounding only.
            EXPECT_LE(worst, 1e-6) << fast->GetType() << ": " << c.name;
            EXPECT_EQ(fast->GetParam("effectiveRate"), reference->GetParam("effectiveRate"));
        }
    }
}

TEST(ModulatedDelayEffect, CreatedByTheRegistryAndProcessesWithoutHeapOperations) {
    RegisterAllEffects();
    for (const char* type : {"chorus", "flanger"}) {
        auto fx = EffectRegistry::Instance().Create(type);
        ASSERT_NE(fx, nullptr);
        EXPECT_EQ(fx->GetType(), type);
        EXPECT_EQ(fx->GetCategory(), "modulation");
        fx->Prepare(kFs, 128);
        std::vector<float> l(512, 0.25f), r(512, -0.25f);
        float* in[2] = {l.data(), r.data()};
        // Input and output are the same buffers, and 512 frames exceed the 128 given to Prepare,
        // so even a longer block must do without the heap.
        EXPECT_EQ(test::CountHeapOperations([&] { fx->Process(in, in, 512); }), 0u) << type;
    }
}

}  // namespace
}  // namespace raredazo
