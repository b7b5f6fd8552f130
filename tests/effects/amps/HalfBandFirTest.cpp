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
    EXPECT_EQ(FirOversampler::LatencySamples(4), 48);
    EXPECT_EQ(FirOversampler::LatencySamples(2), 32);
    EXPECT_EQ(FirOversampler::LatencySamples(1), 0);
}

// Runs through InterpolateRun and DecimateRun, and pairs through UpPair and
// DownPair, give the floats of the one-sample forms at every ring position.
TEST(HalfBandFir, RunsMatchSampleBySampleInterpolation) {
    const std::array<float, kHalfBandTaps> taps = DesignHalfBandTaps();
    std::vector<float> input(301);
    for (std::size_t n = 0; n < input.size(); ++n) {
        input[n] = static_cast<float>(std::sin(0.37 * static_cast<double>(n)) + 0.25 * std::cos(1.9 * n));
    }
    for (int factor : {1, 2, 4}) {
        FirOversampler single;
        FirOversampler paired;
        single.SetTaps(taps);
        paired.SetTaps(taps);
        for (std::size_t n = 0; n + 1 < input.size(); n += 2) {
            float expected[8];
            single.Up(input[n], expected, factor);
            single.Up(input[n + 1], expected + factor, factor);
            float got[8];
            const float pair[2] = {input[n], input[n + 1]};
            paired.UpPair(pair, got, factor);
            for (int j = 0; j < 2 * factor; ++j) ASSERT_EQ(got[j], expected[j]) << factor << " " << n << " " << j;
            // The sub-samples back down, the same way.
            const float down[2] = {single.Down(expected, factor), single.Down(expected + factor, factor)};
            float pairDown[2];
            paired.DownPair(got, pairDown, factor);
            ASSERT_EQ(pairDown[0], down[0]) << factor << " " << n;
            ASSERT_EQ(pairDown[1], down[1]) << factor << " " << n;
        }
    }
    // Odd run lengths, so that runs start at every ring position.
    HalfBandFir single;
    HalfBandFir runs;
    HalfBandFir singleDown;
    HalfBandFir runsDown;
    single.SetTaps(taps);
    runs.SetTaps(taps);
    singleDown.SetTaps(taps);
    runsDown.SetTaps(taps);
    std::size_t n = 0;
    for (int length = 1; n + 4 <= input.size(); length = length % 4 + 1) {
        float expected[8];
        for (int q = 0; q < length; ++q) single.Interpolate(input[n + q], expected[2 * q], expected[2 * q + 1]);
        float got[8];
        switch (length) {
            case 1: runs.InterpolateRun<1>(&input[n], got); break;
            case 2: runs.InterpolateRun<2>(&input[n], got); break;
            case 3: runs.InterpolateRun<3>(&input[n], got); break;
            default: runs.InterpolateRun<4>(&input[n], got); break;
        }
        for (int j = 0; j < 2 * length; ++j) ASSERT_EQ(got[j], expected[j]) << length << " " << n << " " << j;
        // Runs of pairs through DecimateRun against Decimate, ring positions shifting the same way.
        float decimated[4];
        float runDecimated[4];
        for (int q = 0; q < length; ++q) decimated[q] = singleDown.Decimate(input[n + 2 * q % 7], input[n + q]);
        float pairs[8];
        for (int q = 0; q < length; ++q) {
            pairs[2 * q] = input[n + 2 * q % 7];
            pairs[2 * q + 1] = input[n + q];
        }
        switch (length) {
            case 1: runsDown.DecimateRun<1>(pairs, runDecimated); break;
            case 2: runsDown.DecimateRun<2>(pairs, runDecimated); break;
            case 3: runsDown.DecimateRun<3>(pairs, runDecimated); break;
            default: runsDown.DecimateRun<4>(pairs, runDecimated); break;
        }
        for (int q = 0; q < length; ++q) ASSERT_EQ(runDecimated[q], decimated[q]) << length << " " << n << " " << q;
        n += static_cast<std::size_t>(length);
    }
}

// Blocks of eight base samples through UpBlock and DownBlock, started at
// every ring position and mixed with one-sample steps, give the floats of
// the one-sample forms, and leave the rings so that the one-sample steps
// after them still do.
TEST(HalfBandFir, BlocksMatchSampleBySampleAtEveryRingPosition) {
    const std::array<float, kHalfBandTaps> taps = DesignHalfBandTaps();
    std::vector<float> input(900);
    for (std::size_t n = 0; n < input.size(); ++n) {
        input[n] = static_cast<float>(std::sin(0.37 * static_cast<double>(n)) + 0.25 * std::cos(1.9 * n));
    }
    for (int factor : {2, 4}) {
        FirOversampler single;
        FirOversampler blocks;
        single.SetTaps(taps);
        blocks.SetTaps(taps);
        std::size_t n = 0;
        // Between blocks, 0 to 32 one-sample steps: a block leaves the rings at
        // position 0, so blocks start at every ring position, and one-sample
        // steps and blocks follow blocks.
        for (int steps = 0; n + 8 + 32 <= input.size(); steps = (steps + 1) % 33) {
            for (int q = 0; q < steps; ++q, ++n) {
                float expected[4];
                float got[4];
                single.Up(input[n], expected, factor);
                blocks.Up(input[n], got, factor);
                for (int j = 0; j < factor; ++j) ASSERT_EQ(got[j], expected[j]) << factor << " " << n;
                // Decimate a stand-in for the chain's output: the sub-samples scaled.
                for (int j = 0; j < factor; ++j) expected[j] *= -0.75f;
                ASSERT_EQ(blocks.Down(expected, factor), single.Down(expected, factor)) << factor << " " << n;
            }
            float expected[32];
            for (int q = 0; q < 8; ++q) single.Up(input[n + q], expected + q * factor, factor);
            float got[32];
            blocks.UpBlock<8>(&input[n], got, factor);
            for (int j = 0; j < 8 * factor; ++j) ASSERT_EQ(got[j], expected[j]) << factor << " " << n << " " << j;
            for (int j = 0; j < 8 * factor; ++j) expected[j] *= -0.75f;
            float down[8];
            for (int q = 0; q < 8; ++q) down[q] = single.Down(expected + q * factor, factor);
            float blockDown[8];
            blocks.DownBlock<8>(expected, blockDown, factor);
            for (int q = 0; q < 8; ++q) ASSERT_EQ(blockDown[q], down[q]) << factor << " " << n << " " << q;
            n += 8;
        }
    }
}

}  // namespace
}  // namespace raredazo::builtin_amp
