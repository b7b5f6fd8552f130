/*
 * Checks that PickAttackDetector reports one attack at the onset of a sound and stays quiet while
 * that sound goes on. Samples go in one at a time, Process returns true on the sample where an
 * attack is found, and Attacks collects those indices over a whole signal. Each test prepares its
 * own detector, because the hold-off carries over from sample to sample.
 */
#include "engine/effects/pitch/PickAttackDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace raredazo {
namespace {

TEST(PickAttackDetector, LengthsFollowTheRate) {
    const struct {
        double rate;
        int subWindow, holdOff;
    } cases[] = {{44100, 44, 1544}, {48000, 48, 1680}, {96000, 96, 3360}, {500, 1, 18}, {400, 1, 14}};
    // At 44100 Hz, 35 ms is 1543.5 samples, rounded to 1544, while 35 sub-windows of 44 would give
    // 1540, so the two lengths are rounded separately. At 400 Hz, 1 ms is only 0.4 samples, yet
    // the sub-window stays at 1.
    for (const auto& c : cases) {
        PickAttackDetector d;
        d.Prepare(c.rate);
        EXPECT_EQ(d.SubWindowLength(), c.subWindow) << c.rate;
        EXPECT_EQ(d.HoldOffLength(), c.holdOff) << c.rate;
    }
}

std::vector<int> Attacks(PickAttackDetector& d, const std::vector<float>& x) {
    std::vector<int> at;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (d.Process(x[i])) at.push_back(static_cast<int>(i));
    return at;
}

TEST(PickAttackDetector, ArmedAtOnceAfterPrepare) {
    PickAttackDetector d;
    d.Prepare(48000);
    // A rising tone: the first sample whose envelope reaches 1e-7 is an attack.
    std::vector<float> x(2000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(1e-2 * double(i) / 2000.0 *
                                  std::sin(2 * std::numbers::pi * 3000.0 * double(i) / 48000.0));
    // Reference envelope: the same high-pass and 1 ms smoother in double precision.
    const double fs = 48000.0, w = 2 * std::numbers::pi * 1500.0 / fs, alpha = std::sin(w) / std::numbers::sqrt2;
    const double a0 = 1 + alpha, cw = std::cos(w);
    // Second-order Butterworth high-pass at 1500 Hz, divided through by a0. Its b2 equals b0,
    // which is why b0 also multiplies x2 below.
    const double b0 = (1 + cw) / 2 / a0, b1 = -(1 + cw) / a0, a1 = -2 * cw / a0, a2 = (1 - alpha) / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0, env = 0, c = std::exp(-1000.0 / fs);
    int first = -1;
    for (std::size_t i = 0; i < x.size() && first < 0; ++i) {
        const double y = b0 * x[i] + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x[i];
        y2 = y1;
        y1 = y;
        // The squared output is smoothed, so the 1e-7 limit is a power, about -70 dB.
        env = (1 - c) * y * y + c * env;
        if (env >= 1e-7) first = static_cast<int>(i);
    }
    ASSERT_GT(first, 0);
    const auto at = Attacks(d, x);
    ASSERT_FALSE(at.empty());
    EXPECT_NEAR(at[0], first, 1);
}

TEST(PickAttackDetector, OnePluckAfterSilenceGivesOneAttackAtItsOnset) {
    PickAttackDetector d;
    d.Prepare(48000);
    std::vector<float> x(48000, 0.0f);
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    const int onset = 24000;
    // A pick: a noisy transient decaying into a 220 Hz tone that keeps rising
    // for a while, as a swelling string would.
    for (int i = onset; i < 48000; ++i) {
        const double t = (i - onset) / 48000.0;
        const double rise = std::min(1.0, t / 0.02);
        x[static_cast<std::size_t>(i)] = static_cast<float>(noise(rng) * std::exp(-t / 0.004) +
                                                            0.5 * rise * std::sin(2 * std::numbers::pi * 220.0 * t));
    }
    // Silence first: after Prepare it is armed, so start it with the silence.
    const auto at = Attacks(d, x);
    // The tone reaches full level after 20 ms, inside the 1680-sample (35 ms) hold-off, and its
    // rise must not count as a second attack.
    ASSERT_EQ(at.size(), 1u);
    EXPECT_GE(at[0], onset);
    EXPECT_LE(at[0], onset + 48);  // within 1 ms
}

TEST(PickAttackDetector, SteadyHighSineGivesOneAttackThenNone) {
    PickAttackDetector d;
    d.Prepare(48000);
    std::vector<float> x(96000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 5000.0 * double(i) / 48000.0));
    const auto at = Attacks(d, x);
    // Two seconds span about 57 hold-off lengths, so a single attack shows that the end of a
    // hold-off does not by itself trigger again on a sound that is still there.
    ASSERT_EQ(at.size(), 1u);
    EXPECT_LT(at[0], 48);
}

TEST(PickAttackDetector, ClearReArms) {
    PickAttackDetector d;
    d.Prepare(48000);
    EXPECT_TRUE(d.Process(0.5f));
    EXPECT_FALSE(d.Process(0.9f));  // held off
    d.Clear();
    // Without Clear the 1680-sample hold-off would still be running here, two samples after the
    // first attack.
    EXPECT_TRUE(d.Process(0.5f));
}

}  // namespace
}  // namespace raredazo
