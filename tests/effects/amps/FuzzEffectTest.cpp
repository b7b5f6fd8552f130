#include "engine/effects/amps/FuzzEffect.h"

#include "engine/effects/amps/FuzzCircuit.h"
#include "engine/effects/amps/FuzzKernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "tests/effects/amps/PedalHarness.h"
#include "tests/support/AllocationCounter.h"

namespace raredazo::fuzz {
namespace {

using drive::OnePoleCoefficient;

constexpr double kFs = 48000.0;

// {model, drive, tone, bias, bass, level, mix}
constexpr std::array<double, 7> kDefaults{0, 0.7, 0.5, 0.5, 0.5, 0, 1};

Traits::Coefficients DesignFor(std::array<double, 7> v) {
    Traits::Coefficients c;
    Traits::Design(c, v, kFs, kFs * 8.0);
    return c;
}

TEST(FuzzDesign, FuzzFaceDefaultsAreTheWorkedValues) {
    const Traits::Coefficients c = DesignFor(kDefaults);
    EXPECT_NEAR(c.stages[0].gain, 11.4815, 1e-4);
    EXPECT_NEAR(c.stages[1].gain, 11.4815, 1e-4);
    EXPECT_EQ(c.stages[1].bias, 0.0);
    EXPECT_NEAR(c.makeupGain, 0.379315, 1e-6);
    EXPECT_EQ(c.stageCount, 2u);
    EXPECT_EQ(c.feedbackAmount, 2.0);
    EXPECT_TRUE(c.inputLowPassEnabled);

    auto bias = kDefaults;
    bias[3] = 0.8;
    EXPECT_NEAR(DesignFor(bias).stages[1].bias, 0.9, 1e-12);

    // Bass 0 puts the input corner at four times 40 Hz, bass 1 at a quarter.
    auto bass = kDefaults;
    bass[4] = 0.0;
    EXPECT_DOUBLE_EQ(DesignFor(bass).inputHighPassCoefficient, OnePoleCoefficient(160.0, kFs));
    bass[4] = 1.0;
    EXPECT_DOUBLE_EQ(DesignFor(bass).inputHighPassCoefficient, OnePoleCoefficient(10.0, kFs));

    // Drive 1 gives the ninth makeup value; 0.0625 lies halfway between the first two.
    auto drive = kDefaults;
    drive[1] = 1.0;
    EXPECT_NEAR(DesignFor(drive).makeupGain, std::pow(10.0, -8.7 / 20.0), 1e-12);
    drive[1] = 0.0625;
    EXPECT_NEAR(DesignFor(drive).makeupGain, std::pow(10.0, -6.55 / 20.0), 1e-12);
}

TEST(FuzzDesign, OtherVoicings) {
    auto muff = kDefaults;
    muff[0] = 1;
    const Traits::Coefficients m = DesignFor(muff);
    EXPECT_NEAR(20.0 * std::log10(m.stages[0].gain), 13.2, 1e-12);
    EXPECT_NEAR(20.0 * std::log10(m.stages[1].gain), 24.0, 1e-12);
    EXPECT_NEAR(20.0 * std::log10(m.stages[2].gain), 24.0, 1e-12);
    EXPECT_EQ(m.stageCount, 3u);

    auto tone = kDefaults;
    tone[0] = 3;
    EXPECT_EQ(DesignFor(tone).midPeak, biquad::Peaking(1300.0, 1.2, 7.0, kFs));

    auto sf = kDefaults;
    sf[0] = 4;
    sf[2] = 0.0;
    EXPECT_EQ(DesignFor(sf).midPeak, biquad::Coeffs{});
    EXPECT_EQ(DesignFor(sf).toneHighPassGain, 1.0);
    sf[2] = 1.0;
    EXPECT_EQ(DesignFor(sf).midPeak, biquad::Peaking(800.0, 0.7, -24.0, kFs));
    EXPECT_EQ(DesignFor(sf).rectifierAmount, 0.75);
}

TEST(FuzzRectifier, DifferenceQuotientIsTheMeanOfTheCurve) {
    const double segments[][2] = {{-1.0, 0.8}, {0.01, 0.3}, {-2.0, -0.05}, {0.0, 0.02}};
    for (const auto& seg : segments) {
        const int n = 20000;
        const double h = (seg[1] - seg[0]) / n;
        auto q = [](double u) { return std::sqrt(u * u + 0.0025) - 0.05; };
        double integral = q(seg[0]) + q(seg[1]);
        for (int i = 1; i < n; ++i) integral += (i % 2 ? 4.0 : 2.0) * q(seg[0] + i * h);
        integral *= h / 3.0;
        Rectifier r;
        r.Step(seg[0]);
        EXPECT_NEAR(r.Step(seg[1]), integral / (seg[1] - seg[0]), 1e-9);
    }
    Rectifier fresh;
    EXPECT_EQ(fresh.Step(0.0), 0.0);
}

// The symmetric algebraic clipper's quotient against the plain anti-aliased
// clipper step by step, one value at a time as the feedback loop takes it:
// the first value after a reset, large jumps, steps within the 1e-7 near
// step and repeated values; each lane on its own signal.
TEST(FuzzClippers, FastQuotientsMatchThePlainClipperStep) {
    std::vector<double> signal;
    for (int i = 0; i < 101; ++i) signal.push_back(3.0 * std::sin(0.37 * i) + (i % 7 == 0 ? 2.5 : 0.0));
    for (double x : {0.4, 0.4 + 5e-8, 0.4 + 9e-8, 0.4, -0.3, -0.3 + 2e-7, 0.0, 0.0, 12.0, -12.0}) signal.push_back(x);
    const int n = static_cast<int>(signal.size());
    auto run = [&](const drive::ClipShape& shape) {
        const drive::ClipKernel2 kernel(shape);
        drive::AdaaClipper slow[2];
        drive::AdaaClipper2 fast;
        const drive::Double2 inverse = drive::Splat(kernel.positive.inverseThreshold);
        const drive::Double2 squared = drive::Splat(kernel.positive.threshold * kernel.positive.threshold);
        drive::Double2 root = AlgebraicQuotient::Root(drive::Double2{}, inverse);
        std::vector<drive::Double2> values(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = drive::Double2{signal[i], -0.7 * signal[i]};
        std::vector<drive::Double2> out = values;
        const bool quotient = AlgebraicQuotient::Applies(kernel);
        for (int i = 0; i < n; ++i) {
            const drive::Double2 x = values[i];
            out[i] = quotient ? AlgebraicQuotient::StepParts(fast, root, x, x * inverse, inverse, squared).Value()
                              : ClipStepParts(fast, x, x * kernel.positive.kappa, kernel).Value();
        }
        if (quotient) fast.previousAntiderivative = kernel.Antiderivative(fast.previousInput);
        double largest = 0.0;
        for (int i = 0; i < n; ++i) {
            for (int lane = 0; lane < 2; ++lane) {
                const double expected = slow[lane].Step(values[i][lane], shape);
                largest = std::max(largest, std::abs(out[i][lane] - expected));
            }
        }
        drive::AdaaClipper stored;
        fast.Store(stored, 1);
        EXPECT_EQ(stored.previousInput, slow[1].previousInput);
        EXPECT_NEAR(stored.previousAntiderivative, slow[1].previousAntiderivative, 1e-12);
        return largest;
    };
    const drive::ClipShape algebraic{1.5, drive::ClipCurve::Algebraic, 1.5, drive::ClipCurve::Algebraic};
    EXPECT_TRUE(AlgebraicQuotient::Applies(drive::ClipKernel2(algebraic)));
    // One at a time the quotient is T^2 (R(x) - R(p))/(x - p), which cancels:
    // about T^2 ulp(R)/|x - p|, 2.5e-9 at the 2e-7 step above.
    EXPECT_LT(run(algebraic), 1e-8);
    const drive::ClipShape mixed{1.4, drive::ClipCurve::Arctangent, 0.35, drive::ClipCurve::Hard};
    EXPECT_FALSE(AlgebraicQuotient::Applies(drive::ClipKernel2(mixed)));
    EXPECT_LT(run(mixed), 1e-9);
    const drive::ClipShape lopsided{1.2, drive::ClipCurve::Algebraic, 0.6, drive::ClipCurve::Algebraic};
    EXPECT_FALSE(AlgebraicQuotient::Applies(drive::ClipKernel2(lopsided)));
}

// The feedback loop's clipper step, its output in parts, against the plain
// clipper step by step, for shapes whose lanes take different polarities and
// curves (arctangent on both sides with their own constants, arctangent and
// algebraic, two algebraic thresholds): the parts summed, and the parts
// through an affine map as the loop takes them to the next stage.
TEST(FuzzClippers, LoopStepPartsMatchThePlainClipperStep) {
    std::vector<double> signal;
    for (int i = 0; i < 120; ++i) signal.push_back(2.5 * std::sin(0.29 * i) + (i % 9 == 0 ? -1.5 : 0.0));
    for (double x : {0.7, 0.7 + 4e-8, -0.2, -0.2 + 3e-7, 30.0, -30.0, 0.0}) signal.push_back(x);
    const drive::ClipShape shapes[] = {
        {1.2, drive::ClipCurve::Arctangent, 0.6, drive::ClipCurve::Arctangent},
        {1.2, drive::ClipCurve::Arctangent, 0.9, drive::ClipCurve::Algebraic},
        {1.2, drive::ClipCurve::Algebraic, 0.6, drive::ClipCurve::Algebraic},
    };
    const drive::Double2 scale{-0.8, 2.5}, offset{0.3, -1.1};
    for (const drive::ClipShape& shape : shapes) {
        const drive::ClipKernel2 kernel(shape);
        drive::AdaaClipper slow[2];
        drive::AdaaClipper2 fast;
        double largest = 0.0;
        for (double v : signal) {
            const drive::Double2 x{v, 0.45 - 0.8 * v};
            const LateSum parts = ClipStepParts(fast, x, x * kernel.positive.kappa, kernel);
            const drive::Double2 sum = parts.Value();
            const drive::Double2 mapped = parts.Into(scale, offset);
            for (int lane = 0; lane < 2; ++lane) {
                const double expected = slow[lane].Step(x[lane], shape);
                largest = std::max({largest, std::abs(sum[lane] - expected),
                                    std::abs(mapped[lane] - (scale[lane] * expected + offset[lane]))});
            }
        }
        EXPECT_LT(largest, 1e-9) << static_cast<int>(shape.positiveCurve) << " " << shape.negativeThreshold;
        drive::AdaaClipper stored;
        fast.Store(stored, 1);
        EXPECT_EQ(stored.previousInput, slow[1].previousInput);
        EXPECT_NEAR(stored.previousAntiderivative, slow[1].previousAntiderivative, 1e-12);
    }
}

// The two-lane rectifier (its antiderivative's asinh built on the curve's own
// root) against the scalar rectifier, one lane per signal.
TEST(FuzzRectifier, LaneWiseStepMatchesTheScalarStep) {
    std::vector<double> signal;
    for (int i = 0; i < 90; ++i) signal.push_back(2.0 * std::sin(0.41 * i) * std::exp(-0.03 * i));
    for (double x : {0.0, 0.0, 1e-9, -3e-8, 0.02, -0.02, 40.0, -40.0}) signal.push_back(x);
    Rectifier slow[2];
    Rectifier2 fast;
    std::vector<drive::Double2> values;
    for (double x : signal) values.push_back(drive::Double2{x, -0.6 * x + 0.01});
    for (drive::Double2& v : values) v = fast.Step(v);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        EXPECT_NEAR(values[i][0], slow[0].Step(signal[i]), 1e-10) << i;
        EXPECT_NEAR(values[i][1], slow[1].Step(-0.6 * signal[i] + 0.01), 1e-10) << i;
    }
}

// The circuit of every voicing, run by the kernel over batches of odd and
// even lengths (an odd one ends with a value on its own) and from a reset,
// against the scalar circuit value by value; the memory carries from batch to
// batch as between sub-blocks. Repeated values take the midpoint rules. Both
// copies of the render; the circuit's output is in volts.
TEST(FuzzCircuit, BatchesMatchTheScalarCircuitValueByValue) {
    for (const bool plainOnly : {true, false}) {
        std::optional<test::PlainRenderOnly> plain;
        if (plainOnly) plain.emplace();
        for (int model = 0; model < 5; ++model) {
            for (const double bias : {0.5, 0.85}) {
                const Traits::Coefficients c = DesignFor({static_cast<double>(model), 1.0, 0.5, bias, 0.5, 0, 1});
                std::array<Traits::ChannelState, 2> fast{};
                std::array<Traits::ChannelState, 2> slow{};
                std::mt19937 random(static_cast<unsigned>(17 + model));
                std::uniform_real_distribution<double> value(-0.6, 0.6);
                double largest = 0.0;
                for (const int n : {1, 7, 128, 16, 33, 2, 128, 5}) {
                    std::vector<drive::Double2> buffer(static_cast<std::size_t>(n));
                    for (int i = 0; i < n; ++i) {
                        buffer[i] = i % 6 == 5 ? buffer[i - 1] : drive::Double2{value(random), value(random)};
                    }
                    const std::vector<drive::Double2> in = buffer;
                    Traits::Kernel kernel(c, fast[0], fast[1]);
                    kernel.Circuit(buffer.data(), n);
                    kernel.Store(fast[0], 0);
                    kernel.Store(fast[1], 1);
                    for (int i = 0; i < n; ++i) {
                        for (int lane = 0; lane < 2; ++lane) {
                            const double expected = Traits::Circuit(c, slow[lane], in[i][lane]);
                            largest = std::max(largest, std::abs(buffer[i][lane] - expected));
                        }
                    }
                }
                EXPECT_LT(largest, 1e-9) << kModelLabels[static_cast<std::size_t>(model)] << " bias " << bias
                                         << " plain " << plainOnly;
            }
        }
    }
}

// One block of n values of two tones (one per channel, from sample t on,
// which it moves on) through the kernel, in the copy the render is held to,
// and through the scalar circuit. Returns the largest difference between the two;
// below[i] tells whether the scalar circuit's second clipper had its input and
// previous input below knee on both channels at value i.
double HeldToneBlock(const Traits::Coefficients& c, std::array<Traits::ChannelState, 2>& fast,
                     std::array<Traits::ChannelState, 2>& slow, int n, int& t, double knee, double (&previous)[2],
                     std::vector<bool>& below) {
    std::vector<drive::Double2> buffer(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i, ++t) {
        buffer[i] = drive::Double2{0.8 * std::sin(0.021 * t), 0.8 * std::sin(0.027 * t + 1.0)};
    }
    const std::vector<drive::Double2> in = buffer;
    Traits::Kernel kernel(c, fast[0], fast[1]);
    kernel.Circuit(buffer.data(), n);
    kernel.Store(fast[0], 0);
    kernel.Store(fast[1], 1);
    double largest = 0.0;
    below.assign(static_cast<std::size_t>(n), false);
    for (int i = 0; i < n; ++i) {
        bool both = true;
        for (int lane = 0; lane < 2; ++lane) {
            const double expected = Traits::Circuit(c, slow[lane], in[i][lane]);
            largest = std::max(largest, std::abs(buffer[i][lane] - expected));
            const double x = slow[lane].clippers[1].previousInput;
            both = both && x < knee && previous[lane] < knee;
            previous[lane] = x;
        }
        below[static_cast<std::size_t>(i)] = both;
    }
    return largest;
}

// The feedback loop of voicing 0 with two tones (one per channel, at full
// drive and a lowered second-stage bias) whose second-stage input stays below
// the hard knee on both channels for long stretches: those stretches start and
// end inside batches and across batch edges, and from a reset. Value by value
// against the scalar circuit, in every copy the processor runs, and the
// clippers' memory at the end.
TEST(FuzzCircuit, FeedbackLoopHeldBelowTheHardKneeMatchesTheScalarCircuit) {
    const double knee = -0.35;  // the second stage's negative threshold
    for (const test::RenderCopy copy : test::Copies()) {
        const test::RenderCopyOnly only(copy);
        for (const double bias : {0.5, 0.3}) {
            const Traits::Coefficients c = DesignFor({0, 1.0, 0.5, bias, 0.5, 0, 1});
            std::array<Traits::ChannelState, 2> fast{};
            std::array<Traits::ChannelState, 2> slow{};
            double largest = 0.0;
            int heldSteps = 0;
            int runs = 0;
            bool held = false;
            double previous[2] = {0.0, 0.0};
            int t = 0;
            std::vector<bool> below;
            for (const int n : {128, 128, 37, 128, 5, 128, 96, 128, 128, 61, 128, 128, 128, 128, 128}) {
                largest = std::max(largest, HeldToneBlock(c, fast, slow, n, t, knee, previous, below));
                for (const bool b : below) {
                    heldSteps += b ? 1 : 0;
                    runs += b && !held ? 1 : 0;
                    held = b;
                }
            }
            EXPECT_LT(largest, 1e-9) << "bias " << bias << " " << test::CopyName(copy);
            EXPECT_GT(heldSteps, 300) << "bias " << bias;
            EXPECT_GE(runs, 3) << "bias " << bias;
            for (int lane = 0; lane < 2; ++lane) {
                for (std::size_t j = 0; j < 2; ++j) {
                    EXPECT_NEAR(fast[lane].clippers[j].previousInput, slow[lane].clippers[j].previousInput, 1e-9);
                    EXPECT_NEAR(fast[lane].clippers[j].previousAntiderivative,
                                slow[lane].clippers[j].previousAntiderivative, 1e-9);
                }
            }
        }
    }
}

TEST(FuzzEffect, SilenceInGivesExactlyZeroForEveryVoicing) {
    for (int model = 0; model < 5; ++model) {
        // Many bias points: the curve's value at the bias point must be the
        // clipper's own to the last bit, wherever the point falls.
        for (int step = 0; step <= 100; ++step) {
            const double bias = 0.01 * step + 0.00037 * (step % 7);
            FuzzEffect pedal;
            pedal.SetParam("model", model);
            pedal.SetParam("drive", 1.0);
            pedal.SetParam("bias", bias);
            pedal.Prepare(48000.0, 128);
            const std::vector<float> y = test::RenderStereo(pedal, std::vector<float>(2048, 0.0f), 128);
            for (float v : y) ASSERT_EQ(v, 0.0f) << kModelLabels[static_cast<std::size_t>(model)] << " bias " << bias;
        }
    }
}

// Every voicing stays below -60 dB at full-scale input and at the nominal
// level (-18 dBFS). The Fuzz Face and Tone Bender need their first stage's
// bandwidth limit for it: without it the first stage's steps reach the second
// stage's clipper with energy up to the oversampled Nyquist frequency.
TEST(FuzzEffect, AliasingBelowFourKilohertzAtFullDrive) {
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        for (int model = 0; model < 5; ++model) {
            const char* label = kModelLabels[static_cast<std::size_t>(model)];
            FuzzEffect pedal;
            pedal.SetParam("model", model);
            pedal.SetParam("drive", 1.0);
            test::ExpectAliasFloorsBelow60Db(pedal, std::string("fuzz ") + label, rate);
        }
    }
}

TEST(FuzzEffect, ProcessDoesNotAllocateAndNothingLatches) {
    FuzzEffect pedal;
    pedal.Prepare(96000.0, 64);
    test::StereoBuffers b(512);
    b.left = test::SineBlock(440.0, 96000.0, 512, 1.0);
    b.right = b.left;
    b.left[3] = std::numeric_limits<float>::quiet_NaN();
    pedal.SetParam("model", 4.0);
    pedal.SetParam("mix", 0.3);
    test::AllocationGuard guard;
    b.Run(pedal, 0, 512);
    EXPECT_EQ(guard.HeapOperations(), 0u);
    for (float v : b.outLeft) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(pedal.GetType(), "fuzz");
}

}  // namespace
}  // namespace raredazo::fuzz
