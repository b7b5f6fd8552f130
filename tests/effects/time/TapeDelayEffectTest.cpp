/*
 * Checks a tape-style delay by rendering known signals through it and measuring the result: echo
 * positions from impulses, head delays from the phase of a tone, and loop stability from the
 * energy of successive repeats. The rendering tests call Prepare first and then set parameters by
 * name. Where MakeClean is used, it runs before the test's own settings, which then override its
 * neutral values. Delays are set in milliseconds and checked in samples at 48 kHz, where 1 ms is
 * 48 samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "engine/effects/time/TapeDelayEffect.h"
#include "tests/support/EffectRender.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

constexpr double kTapeFs = 48000.0;

// Applies the pairs in list order, so a name that appears again in a later call replaces the
// earlier value.
void ConfigureTape(EffectProcessor& e, std::initializer_list<std::pair<const char*, double>> params) {
    for (const auto& [k, v] : params) e.SetParam(k, v);
}

// Clean transport and tape: no wow, flutter, hiss, dropouts or saturation.
void MakeClean(TapeDelayEffect& t) {
    ConfigureTape(t, {{"wow", 0},
                      {"flutter", 0},
                      {"age", 0},
                      {"saturation", 0},
                      {"headBump", 0},
                      {"mix", 1},
                      {"feedback", 0},
                      {"glide", 0}});
}

// Phase in radians of the `hz` component of x over [begin, end).
double PhaseOf(const std::vector<float>& x, double hz, std::size_t begin, std::size_t end) {
    // Correlates x with a sine and a cosine. For sin(wt + p) the sums are proportional to cos p
    // and sin p, so atan2(c, s) gives p. The range should span whole periods, or the two sums leak
    // into each other.
    double s = 0.0, c = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
        const double ph = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kTapeFs;
        s += x[i] * std::sin(ph);
        c += x[i] * std::cos(ph);
    }
    return std::atan2(c, s);
}

TEST(TapeDelayEffect, TapeHoldsAPowerOfTwoAboveOnePointFiveFiveEightSeconds) {
    TapeDelayEffect t;
    t.Prepare(kTapeFs, 128);
    MakeClean(t);
    // 1500 ms plus a 50 ms spread still reads inside the tape: the echo lands there.
    ConfigureTape(t, {{"time", 1500}, {"spread", 50}, {"highCut", 16000}, {"lowCut", 20}});
    const auto out = test::RenderStereo(t, test::Impulse(80000), test::Impulse(80000));
    int peak = 0;
    // Finds the loudest sample of the right channel, the one that spread delays: 1500 ms is 72000
    // samples and 50 ms adds 2400.
    for (int i = 0; i < 80000; ++i)
        if (std::fabs(out.right[i]) > std::fabs(out.right[peak])) peak = i;
    EXPECT_NEAR(peak, 72000 + 2400, 2);
}

TEST(TapeDelayEffect, HeadsSitAtTheirFractionsOfTheEchoTime) {
    // Each head alone against a 100 Hz tone: the phase differences between the
    // heads give their delays to well under a hundredth of a sample.
    const double hz = 100.0;
    const auto tone = test::Sine<float>(hz, kTapeFs, 96000, 0.3);
    double phase[3];
    const int modes[3] = {2, 1, 0};  // short, middle, long head
    for (int h = 0; h < 3; ++h) {
        TapeDelayEffect t;
        t.Prepare(kTapeFs, 128);
        MakeClean(t);
        ConfigureTape(t, {{"time", 400}, {"headMode", modes[h]}});
        const auto out = test::RenderStereo(t, tone, tone);
        // Starts after the longest delay of 19200 samples, so all heads already play the tone. The
        // 67200 samples measured are exactly 140 periods of 480 samples.
        phase[h] = PhaseOf(out.left, hz, 28800, 96000);
    }
    const double expected[3] = {6086.4, 12153.6, 19200.0};
    for (int h = 0; h < 2; ++h) {
        // A phase shows a lag only modulo one 480-sample period, so both sides are wrapped the
        // same way. The short head's lag of 13113.6 samples wraps to 153.6 and the middle head's
        // 7046.4 wraps to -153.6.
        const double lag = expected[2] - expected[h];
        const double expectedPhase =
            std::remainder(2.0 * std::numbers::pi * hz * lag / kTapeFs, 2.0 * std::numbers::pi);
        const double measured = std::remainder(phase[h] - phase[2], 2.0 * std::numbers::pi);
        EXPECT_NEAR(measured * kTapeFs / (2.0 * std::numbers::pi * hz),
                    expectedPhase * kTapeFs / (2.0 * std::numbers::pi * hz), 0.01)
            << "head " << h;
    }
}

TEST(TapeDelayEffect, AllThreeHeadsSumDividedByRootThree) {
    auto render = [](int mode) {
        TapeDelayEffect t;
        t.Prepare(kTapeFs, 128);
        MakeClean(t);
        ConfigureTape(t, {{"time", 400}, {"headMode", mode}});
        return test::RenderStereo(t, test::Impulse(20000), test::Impulse(20000)).left;
    };
    // Mode 6 plays the three heads together; modes 2, 1 and 0 play them singly. The longest echo,
    // at 19200, still fits into the 20000 samples.
    const auto all = render(6), h1 = render(2), h2 = render(1), h3 = render(0);
    for (int i = 0; i < 20000; ++i) {
        ASSERT_NEAR(all[i], (h1[i] + h2[i] + h3[i]) / std::sqrt(3.0f), 1e-6f) << i;
    }
}

TEST(TapeDelayEffect, FullFeedbackWithHeadBumpNeverGrows) {
    TapeDelayEffect t;
    t.Prepare(kTapeFs, 128);
    MakeClean(t);
    ConfigureTape(t, {{"time", 50}, {"headBump", 1}, {"feedback", 1.0}, {"lowCut", 20}, {"highCut", 16000}});
    // Pink-ish burst: a short noise burst keeps energy at every frequency.
    std::vector<float> x(2400 * 21, 0.0f);
    std::uint32_t seed = 1;
    for (int i = 0; i < 200; ++i) x[i] = 0.3f * delay_line::SignedNoise(seed);
    const auto out = test::RenderStereo(t, x, x);
    double previous = std::numeric_limits<double>::infinity();
    // One repeat lasts 50 ms, or 2400 samples, so block r holds the r-th echo. The first
    // comparison is against infinity and only sets the reference; later blocks may exceed their
    // predecessor by at most 1%.
    for (int r = 1; r <= 20; ++r) {
        double e = 0.0;
        for (int i = r * 2400; i < (r + 1) * 2400; ++i) e += static_cast<double>(out.left[i]) * out.left[i];
        EXPECT_LE(e, previous * 1.01) << "repeat " << r;
        previous = e;
    }
}

TEST(TapeDelayEffect, OverUnityFeedbackIsHeldBelowOneByTheSoftKnee) {
    TapeDelayEffect t;
    t.Prepare(kTapeFs, 128);
    ConfigureTape(t, {{"time", 30}, {"feedback", 1.1}, {"mix", 1}});
    // Three seconds hold 100 passes of the 30 ms loop. A plain gain of 1.1 per pass would grow
    // about 13780-fold, far over the limit checked below.
    std::vector<float> x(48000 * 3, 0.0f);
    for (int i = 0; i < 100; ++i) x[i] = 0.5f;
    const auto out = test::RenderStereo(t, x, x);
    for (float v : out.left) ASSERT_LT(std::fabs(v), 2.0f);
}

TEST(TapeDelayEffect, SpreadPutsTheRightHeadsFiftyMsFurtherBack) {
    TapeDelayEffect t;
    t.Prepare(kTapeFs, 128);
    MakeClean(t);
    ConfigureTape(t, {{"time", 400}, {"spread", 50}, {"headMode", 6}});
    const auto out = test::RenderStereo(t, test::Impulse(24000), test::Impulse(24000));
    // The right channel must equal the left one 2400 samples later, for all three heads at once.
    for (int i = 0; i + 2400 < 24000; ++i) ASSERT_NEAR(out.right[i + 2400], out.left[i], 1e-6f) << i;
}

TEST(TapeDelayEffect, RendersAfterResetAreBitIdentical) {
    TapeDelayEffect t;
    t.Prepare(kTapeFs, 128);
    ConfigureTape(t, {{"age", 0.9}, {"wow", 1}, {"flutter", 1}, {"time", 100}, {"feedback", 0.8}});
    std::vector<float> x(24000);
    std::uint32_t seed = 7;
    for (float& v : x) v = 0.5f * delay_line::SignedNoise(seed);
    const auto first = test::RenderStereo(t, x, x);
    // Only Reset runs between the renders, so it must also restore the state behind wow, flutter
    // and ageing for the exact comparison to hold.
    t.Reset();
    const auto second = test::RenderStereo(t, x, x);
    EXPECT_EQ(first.left, second.left);
    EXPECT_EQ(first.right, second.right);
}

TEST(TapeDelayEffect, StoresBySpecRowsAndReportsTheTimeInForce) {
    TapeDelayEffect t;
    t.SetParam("headMode", 2.6);
    EXPECT_EQ(t.GetParam("headMode"), 3.0);
    t.SetParam("headMode", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(t.GetParam("headMode"), 0.0);
    t.SetParam("timeMs", 250);
    EXPECT_EQ(t.GetParam("time"), 250.0);
    // Division 0 lasts four beats, which is 6000 ms at 40 bpm, yet the time in force is reported
    // as 1500 ms. The stored bpm stays 40.
    ConfigureTape(t, {{"syncMode", 1}, {"syncDivision", 0}, {"bpm", 40}});
    EXPECT_EQ(t.GetParam("effectiveTimeMs"), 1500.0);
    EXPECT_EQ(t.GetParam("bpm"), 40.0);
    EXPECT_EQ(t.GetParam("Time"), 0.0);
}

TEST(TapeDelayEffect, NaNInputIsSilenceForRecordAndDry) {
    TapeDelayEffect t;
    t.Prepare(kTapeFs, 128);
    std::vector<float> x(4800, 0.2f);
    // One bad sample is enough: if it were recorded, feedback could carry it round the loop into
    // later output.
    x[100] = std::numeric_limits<float>::quiet_NaN();
    const auto out = test::RenderStereo(t, x, x);
    for (float v : out.left) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace raredazo
