/*
 * Checks a peak limiter that answers a loud sample on that same sample and then lets its gain
 * climb back towards 1. RenderLeft feeds the audio and keeps the state between calls, so a test
 * can push the gain down with one call and watch the release in the next. The remaining tests
 * cover the ceiling under harsh input, exact passage of quiet input, and odd parameter values.
 */
#include "engine/effects/dynamics/LimiterEffect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/effects/dynamics/DynamicsTestSupport.h"

namespace raredazo {
namespace {

// A single sample is enough because there is no delay and no attack time: 2.0 comes out at the
// ceiling at once, with a gain of 0.98855 / 2 = 0.494277.
TEST(LimiterEffect, PeakMeetsTheCeilingAndTheGainRecovers) {
    LimiterEffect limiter;
    limiter.Prepare(48000.0, 128);
    const float h = static_cast<float>(std::pow(10.0, -0.1 / 20.0));  // the -0.1 dB ceiling, 0.98855
    const auto y = test::RenderLeft(limiter, {2.0f}, 1);
    EXPECT_FLOAT_EQ(y[0], h);
    EXPECT_NEAR(limiter.Gain(0), 0.494277, 1e-6);
    // Release 50 ms at 48 kHz: each sample closes 0.04166 % of the gap to 1.
    const float before = limiter.Gain(0);
    test::RenderLeft(limiter, {0.0f}, 1);
    // 50 ms is 2400 samples, and 1 - exp(-1 / 2400) is 0.0004166. Zero input asks for no
    // reduction, so the change in gain is the release alone.
    EXPECT_NEAR((limiter.Gain(0) - before) / (1.0f - before), 0.0004166, 1e-6);
}

TEST(LimiterEffect, NothingEverExceedsTheCeiling) {
    for (double softClip : {0.0, 1.0}) {
        LimiterEffect limiter;
        limiter.SetParam("softClip", softClip);
        limiter.SetParam("ceiling", -6.0);
        limiter.Prepare(48000.0, 64);
        const float h = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
        std::vector<float> x(4800);
        // The sign flips every 50 samples. At full scale the signal stays about 6 dB above the
        // ceiling of 0.501, so the limiter has no pause in which to recover.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i / 50) % 2 ? 1.0f : -1.0f;  // full-scale square
        x[100] = INFINITY;
        x[101] = -INFINITY;
        x[102] = NAN;
        for (float v : test::RenderLeft(limiter, x, 64)) {
            ASSERT_TRUE(std::isfinite(v));
            // The tiny factor allows for float rounding in the product of sample and gain, and
            // nothing more.
            ASSERT_LE(std::fabs(v), h * 1.000001f) << softClip;
        }
    }
}

TEST(LimiterEffect, QuietInputPassesAndKeysBehave) {
    LimiterEffect limiter;
    limiter.Prepare(48000.0, 64);
    const std::vector<float> quiet = {0.5f, -0.25f, 0.9f};
    // The loudest sample, 0.9, lies below the default ceiling of 0.98855, so the gain stays at
    // exactly 1 and the output can be compared bit for bit.
    EXPECT_EQ(test::RenderLeft(limiter, quiet, 3), quiet);
    limiter.SetParam("softClip", 2.0);
    EXPECT_EQ(limiter.GetParam("softClip"), 1.0);
    EXPECT_EQ(limiter.GetParam("attack"), 0.0);
    limiter.SetParam("ceiling", NAN);
    EXPECT_FLOAT_EQ(static_cast<float>(limiter.GetParam("ceiling")), -0.1f);
    limiter.Prepare(0.0, 64);  // ignored: the release keeps working
    EXPECT_GT(limiter.ReleaseCoefficient(), 0.0f);
}

}  // namespace
}  // namespace raredazo
