/*
 * Checks the half-band FIR as designed taps, as one interpolation stage, and as a full up and down
 * path at factors 1, 2 and 4. The signal tests load the DesignHalfBandTaps result through SetTaps
 * before running, so a wrong tap also upsets their responses. Both feed a single 1.0 followed by
 * zeros, which lets delay and gain be read straight from the output.
 */
#include "engine/effects/amps/HalfBandFir.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace raredazo::builtin_amp {
namespace {

TEST(HalfBandFir, TapsAreTheWorkedValues) {
    const std::array<float, kHalfBandTaps> taps = DesignHalfBandTaps();
    double sum = 0.0;
    for (float t : taps) sum += t;
    EXPECT_NEAR(sum, 1.0, 1e-6);
    EXPECT_EQ(taps[32], 0.5f);
    EXPECT_NEAR(taps[31], 0.317049, 1e-6);
    EXPECT_NEAR(taps[29], -0.102387, 1e-6);
    EXPECT_NEAR(taps[27], 0.057639, 1e-6);
    EXPECT_NEAR(taps[1], -8.94e-6, 1e-8);
    for (int j = 0; j < kHalfBandTaps; ++j) {
        EXPECT_EQ(taps[j], taps[64 - j]) << j;
        if (j % 2 == 0 && j != 32) {
            EXPECT_EQ(taps[j], 0.0f) << j;
        }
    }
}

TEST(HalfBandFir, InterpolatorImpulseIsDelayAndOddTaps) {
    HalfBandFir fir;
    fir.SetTaps(DesignHalfBandTaps());
    std::vector<float> first, second;
    for (int n = 0; n < 40; ++n) {
        float a, b;
        fir.Interpolate(n == 0 ? 1.0f : 0.0f, a, b);
        first.push_back(a);
        second.push_back(b);
    }
    // Since the even taps other than the centre are zero, the first output sees only tap 32: 32 /
    // 2 = 16 inputs of delay, and 0.5 doubled to exactly 1.
    for (int n = 0; n < 40; ++n) EXPECT_EQ(first[n], n == 16 ? 1.0f : 0.0f) << n;
    for (int m = 0; m < 32; ++m) EXPECT_FLOAT_EQ(second[m], 2.0f * fir.taps[2 * m + 1]) << m;
}

// Up, identity, down: an impulse comes out whole after exactly the reported latency.
TEST(HalfBandFir, PathLatencyConfirmedByAnImpulse) {
    for (int factor : {1, 2, 4}) {
        FirOversampler os;
        os.SetTaps(DesignHalfBandTaps());
        os.Clear();
        std::vector<float> y;
        for (int n = 0; n < 128; ++n) {
            float sub[4];
            os.Up(n == 0 ? 1.0f : 0.0f, sub, factor);
            y.push_back(os.Down(sub, factor));
        }
        const int latency = FirOversampler::LatencySamples(factor);
        int peak = 0;
        for (int n = 1; n < 128; ++n) {
            if (std::fabs(y[n]) > std::fabs(y[peak])) peak = n;
        }
        EXPECT_EQ(peak, latency) << factor;
        // Nearly all of the impulse arrives at once; the rest is the filters'
        // band edge at the base Nyquist frequency ringing around it.
        EXPECT_GT(y[latency], 0.95f) << factor;
        double sum = 0.0;
        for (float v : y) sum += v;
        EXPECT_NEAR(sum, 1.0, 1e-5) << factor;
    }
    // Each stage delays by 32 samples going up and 32 coming down, at its own higher rate. Factor
    // 2 gives 64 / 2 = 32 base samples; the 4x stage adds 64 / 4 = 16, making 48.
    EXPECT_EQ(FirOversampler::LatencySamples(4), 48);
    EXPECT_EQ(FirOversampler::LatencySamples(2), 32);
    EXPECT_EQ(FirOversampler::LatencySamples(1), 0);
}

}  // namespace
}  // namespace raredazo::builtin_amp
