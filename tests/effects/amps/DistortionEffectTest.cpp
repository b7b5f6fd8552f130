#include "engine/effects/amps/DistortionEffect.h"

#include "engine/effects/amps/DistortionCircuit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <iostream>
#include <numbers>
#include <optional>
#include <random>

#include "tests/effects/amps/PedalHarness.h"
#include "tests/effects/amps/SpectrumProbe.h"
#include "tests/support/AllocationCounter.h"

namespace raredazo::distortion {
namespace {

using drive::ClipCurve;
using drive::OnePoleCoefficient;

constexpr double kFs = 48000.0;
constexpr double kFo = kFs * 8.0;

// {model, drive, tone, tight, clipping, low, mid, midFreq, high, level, mix}
constexpr std::array<double, 11> kDefaults{0, 0.6, 0.5, 0.5, 0, 0, 0, 800, 0, 0, 1};

Traits::Coefficients DesignFor(std::array<double, 11> v) {
    Traits::Coefficients c;
    Traits::Design(c, v, kFs, kFo);
    return c;
}

TEST(DistortionDesign, RatWorkedValues) {
    auto rat = kDefaults;
    rat[1] = 1.0;
    const Traits::Coefficients c = DesignFor(rat);
    EXPECT_NEAR(c.gainLeg1Gain, 2127.66, 0.01);
    EXPECT_NEAR(c.gainLeg2Gain, 178.571, 0.001);
    EXPECT_NEAR(c.gainLeg1Coefficient, OnePoleCoefficient(1539.2, kFo), 1e-6);
    EXPECT_NEAR(c.gainLeg2Coefficient, OnePoleCoefficient(60.469, kFo), 1e-7);
    EXPECT_NEAR(c.feedbackLowPassCoefficient, OnePoleCoefficient(15915.5, kFo), 1e-6);
    EXPECT_NEAR(c.bandwidthLowPassCoefficient, OnePoleCoefficient(433.42, kFo), 1e-7);
    EXPECT_NEAR(c.makeupGain, std::pow(10.0, -4.1 / 20.0), 1e-12);

    rat[1] = 0.5;
    const Traits::Coefficients half = DesignFor(rat);
    EXPECT_NEAR(half.gainLeg1Gain * 47.0, 9090.91, 0.01);
    EXPECT_NEAR(half.bandwidthLowPassCoefficient, OnePoleCoefficient(4747.0, kFo), 1e-6);

    // Drive 0: no leg gain, the gain-bandwidth pole at its 0.45 fo limit, makeupDb[0].
    rat[1] = 0.0;
    const Traits::Coefficients zero = DesignFor(rat);
    EXPECT_EQ(zero.gainLeg1Gain, 0.0);
    EXPECT_EQ(zero.gainLeg2Gain, 0.0);
    EXPECT_DOUBLE_EQ(zero.bandwidthLowPassCoefficient, OnePoleCoefficient(0.45 * kFo, kFo));
    EXPECT_NEAR(zero.makeupGain, std::pow(10.0, 5.6 / 20.0), 1e-12);
}

TEST(DistortionDesign, TightToneClippingAndVoicings) {
    auto v = kDefaults;
    v[3] = 0.0;
    EXPECT_NEAR(DesignFor(v).gainLeg1Coefficient, OnePoleCoefficient(0.25 / (2 * std::numbers::pi * 2.2e-6 * 47), kFo),
                1e-12);
    v[3] = 1.0;
    EXPECT_NEAR(DesignFor(v).gainLeg1Coefficient, OnePoleCoefficient(4.0 / (2 * std::numbers::pi * 2.2e-6 * 47), kFo),
                1e-12);

    // RAT tone 0 / 0.5 / 1: about 475 Hz, 1820 Hz and 0.45 fs.
    auto tone = kDefaults;
    tone[2] = 0.0;
    EXPECT_NEAR(DesignFor(tone).toneLowPassCoefficient, OnePoleCoefficient(475.4, kFs), 1e-4);
    tone[2] = 0.5;
    EXPECT_NEAR(DesignFor(tone).toneLowPassCoefficient, OnePoleCoefficient(1820.0, kFs), 1e-3);
    tone[2] = 1.0;
    EXPECT_DOUBLE_EQ(DesignFor(tone).toneLowPassCoefficient, OnePoleCoefficient(0.45 * kFs, kFs));

    // RAT "Asymmetric": algebraic 1.2 / 0.6, makeup scaled by (2/3)^0.97.
    auto asym = kDefaults;
    asym[4] = 2;
    const Traits::Coefficients a = DesignFor(asym);
    EXPECT_EQ(a.clip.positiveThreshold, 1.2);
    EXPECT_EQ(a.clip.negativeThreshold, 0.6);
    EXPECT_NEAR(a.makeupGain / DesignFor(kDefaults).makeupGain, std::pow(1.2 * 0.5555555555555556, 0.97), 1e-12);

    // Distortion+ stock: arctangent at 0.35; "Open": hard 4 with r = 0.7 / 8.
    auto plus = kDefaults;
    plus[0] = 2;
    const Traits::Coefficients p = DesignFor(plus);
    EXPECT_EQ(p.clip.positiveCurve, ClipCurve::Arctangent);
    EXPECT_EQ(p.clip.positiveThreshold, 0.35);
    plus[4] = 6;
    EXPECT_NEAR(DesignFor(plus).makeupGain / p.makeupGain, std::pow(0.7 * 0.125, 0.71), 1e-12);

    // DS-1: a fixed 14 dB biased boost; Metal Zone: boost follows drive, pre-peak, third stage, voicing low-pass.
    auto ds1 = kDefaults;
    ds1[0] = 1;
    const Traits::Coefficients d = DesignFor(ds1);
    EXPECT_TRUE(d.boostEnabled);
    EXPECT_NEAR(d.boostGain, 5.0119, 1e-4);
    EXPECT_EQ(d.boostBias, 0.4);
    auto mz = kDefaults;
    mz[0] = 3;
    mz[1] = 1.0;
    const Traits::Coefficients m = DesignFor(mz);
    EXPECT_NEAR(m.boostGain, std::pow(10.0, 0.5), 1e-12);
    EXPECT_NEAR(m.stageThreeGain, 1.0593, 1e-4);
    EXPECT_EQ(m.preEq, biquad::Peaking(870.0, 0.6, 7.2, kFs));
    EXPECT_EQ(m.voicingLowPass, biquad::LowPass(9300.0, 0.7071067811865476, kFs));

    // EQ at 0 dB is the identity whatever the mid frequency.
    auto eq = kDefaults;
    eq[7] = 3000;
    const Traits::Coefficients e = DesignFor(eq);
    EXPECT_EQ(e.midPeak, biquad::Coeffs{});
    EXPECT_EQ(e.lowShelf, biquad::Coeffs{});
    EXPECT_EQ(e.highShelf, biquad::Coeffs{});
}

TEST(DistortionEffect, SilenceInGivesSilenceOutForEveryVoicing) {
    for (int model = 0; model < 4; ++model) {
        DistortionEffect pedal;
        pedal.SetParam("model", model);
        pedal.SetParam("drive", 1.0);
        pedal.Prepare(48000.0, 128);
        const std::vector<float> y = test::RenderStereo(pedal, std::vector<float>(1024, 0.0f), 128);
        for (float v : y) ASSERT_EQ(v, 0.0f) << kModelLabels[static_cast<std::size_t>(model)];
        EXPECT_EQ(pedal.channelState[0].gainLeg2State, 0.0);
    }
}

TEST(DistortionEffect, EqualiserShapesTheOutput) {
    // Measured: with the circuit quiet (drive 0), +12 dB "high" lifts an 8 kHz
    // tone against the flat setting by about the shelf's gain at 8 kHz.
    auto render = [](double high) {
        DistortionEffect pedal;
        pedal.SetParam("drive", 0.0);
        pedal.SetParam("tone", 1.0);
        pedal.SetParam("high", high);
        pedal.Prepare(48000.0, 128);
        const std::vector<float> y = test::RenderStereo(pedal, test::SineBlock(8000.0, 48000.0, 9600, 0.01), 128);
        return test::ToneAmplitude(std::vector<float>(y.begin() + 4800, y.end()), 8000.0, 48000.0);
    };
    const biquad::Coeffs shelf = biquad::HighShelf(5000.0, 0.7071067811865476, 12.0, 48000.0);
    const double w = 2.0 * std::numbers::pi * 8000.0 / 48000.0;
    const std::complex<double> z = std::polar(1.0, -w);
    const double expected =
        std::abs((shelf.b0 + shelf.b1 * z + shelf.b2 * z * z) / (1.0 + shelf.a1 * z + shelf.a2 * z * z));
    EXPECT_NEAR(render(12.0) / render(0.0), expected, 0.01 * expected);
}

// Full-scale input swings the op-amp stage hundreds of volts into its rails;
// the rails, the diode clipper and the third stage are anti-aliased as one
// curve, so every voicing stays below -60 dB both at full scale and at the
// nominal level (-18 dBFS).
TEST(DistortionEffect, AliasingBelowFourKilohertzAtFullDrive) {
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        for (int model = 0; model < 4; ++model) {
            const char* label = kModelLabels[static_cast<std::size_t>(model)];
            DistortionEffect pedal;
            pedal.SetParam("model", model);
            pedal.SetParam("drive", 1.0);
            test::ExpectAliasFloorsBelow60Db(pedal, std::string("distortion ") + label, rate);
        }
    }
}

// The one curve of rails, diode clipper and third stage is the chain of the
// plain curves, and its anti-aliased step is the mean of that chain over the
// segment (Simpson integration), for every voicing and clipping choice.
TEST(DistortionDesign, RailedClipIsTheChainOfRailsDiodeAndThirdStage) {
    for (int model = 0; model < 4; ++model) {
        for (int clipping = 0; clipping <= 6; ++clipping) {
            auto v = kDefaults;
            v[0] = model;
            v[1] = 1.0;
            v[4] = clipping;
            const Traits::Coefficients c = DesignFor(v);
            const auto chain = [&c](double u) {
                const double railed = std::clamp(u, -c.rails.negativeThreshold, c.rails.positiveThreshold);
                double y = c.clip.Value(railed);
                if (c.stageThreeGain > 0.0 && c.stageThreeMerged) y = c.stageThreeClip.Value(c.stageThreeGain * y);
                return y;
            };
            EXPECT_EQ(c.stageThreeMerged, model == 3 && clipping != 4 && clipping != 5);
            for (double u : {-400.0, -5.2, -4.0, -0.7, -0.1, 0.0, 0.05, 0.3, 1.1, 3.9, 4.9, 250.0}) {
                EXPECT_NEAR(c.railedClip.Value(u), chain(u), 1e-12) << model << " " << clipping << " " << u;
            }
            for (const auto& seg : {std::array<double, 2>{-300.0, 200.0}, std::array<double, 2>{-0.4, 0.9},
                                    std::array<double, 2>{3.0, 6.5}, std::array<double, 2>{-6.0, -2.0}}) {
                const int n = 40000;
                const double h = (seg[1] - seg[0]) / n;
                double integral = chain(seg[0]) + chain(seg[1]);
                for (int i = 1; i < n; ++i) integral += (i % 2 ? 4.0 : 2.0) * chain(seg[0] + i * h);
                integral *= h / 3.0;
                drive::AdaaClipper clipper;
                EXPECT_DOUBLE_EQ(clipper.Step(seg[0], c.railedClip), chain(seg[0]));
                EXPECT_NEAR(clipper.Step(seg[1], c.railedClip), integral / (seg[1] - seg[0]), 1e-6)
                    << model << " " << clipping;
            }
        }
    }
}

// The oversampled circuit, both lanes in batches of 128, against the scalar
// circuit value by value: every voicing at drive 0, 0.3 and 1, stock,
// "Germanium" and "Open" clipping, with the plain and the AVX2/FMA copies.
// Lane 0 swings far across both rails (many crossings, and the clippers far
// beyond their limits); lane 1 holds values for a few samples (the
// clippers' midpoint fallback) and steps by as little as 2e-7 (their
// antiderivatives near 0).
TEST(DistortionCircuit, BatchedCircuitMatchesTheScalarCircuit) {
    for (const bool plainOnly : {true, false}) {
        std::optional<test::PlainRenderOnly> plain;
        if (plainOnly) plain.emplace();
        for (int model = 0; model < 4; ++model) {
            for (double driveValue : {0.0, 0.3, 1.0}) {
                for (int clipping : {0, 4, 6}) {
                    auto v = kDefaults;
                    v[0] = model;
                    v[1] = driveValue;
                    v[4] = clipping;
                    const Traits::Coefficients c = DesignFor(v);
                    Traits::ChannelState fast[2]{}, slow[2]{};
                    std::mt19937 random(static_cast<unsigned>(model * 100 + clipping * 10 + driveValue * 3));
                    std::uniform_real_distribution<double> jump(-0.05, 0.05);
                    std::uniform_int_distribution<int> hold(1, 4);
                    double held = 0.0;
                    int left = 0;
                    double largest = 0.0;
                    long long t = 0;
                    for (int batch = 0; batch < 40; ++batch) {
                        drive::Double2 buffer[128];
                        double in[2][128];
                        for (int i = 0; i < 128; ++i, ++t) {
                            in[0][i] = 0.8 * std::sin(0.0021 * t) + 0.3 * std::sin(0.037 * t);
                            if (left-- <= 0) {
                                left = hold(random);
                                held += (t % 7 == 0) ? 2e-7 : jump(random);
                            }
                            in[1][i] = held;
                            buffer[i] = drive::Double2{in[0][i], in[1][i]};
                        }
                        Traits::Kernel kernel(c, fast[0], fast[1]);
                        kernel.Circuit(buffer, 128);
                        kernel.Store(fast[0], 0);
                        kernel.Store(fast[1], 1);
                        for (int lane = 0; lane < 2; ++lane) {
                            for (int i = 0; i < 128; ++i) {
                                const double expected = Traits::Circuit(c, slow[lane], in[lane][i]);
                                largest = std::max(largest, std::fabs(buffer[i][lane] - expected));
                            }
                        }
                    }
                    EXPECT_LT(largest, 1e-8) << "model " << model << " drive " << driveValue << " clipping " << clipping
                                             << " plain " << plainOnly;
                }
            }
        }
    }
}

TEST(DistortionEffect, ProcessDoesNotAllocate) {
    DistortionEffect pedal;
    pedal.Prepare(44100.0, 64);
    test::StereoBuffers b(300);
    b.left = test::SineBlock(440.0, 44100.0, 300, 0.8);
    b.right = b.left;
    pedal.SetParam("model", 3.0);
    pedal.SetParam("mid", 6.0);
    test::AllocationGuard guard;
    b.Run(pedal, 0, 300);
    EXPECT_EQ(guard.HeapOperations(), 0u);
    EXPECT_EQ(pedal.GetType(), "distortion");
}

}  // namespace
}  // namespace raredazo::distortion
