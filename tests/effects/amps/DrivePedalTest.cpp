#include "engine/effects/amps/DrivePedal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/effects/amps/DistortionEffect.h"
#include "engine/effects/amps/DrivePedalRender.h"
#include "engine/effects/amps/FuzzEffect.h"
#include "engine/effects/amps/OverdriveEffect.h"
#include "engine/foundation/NominalOperatingLevel.h"
#include "tests/effects/amps/PedalHarness.h"
#include "tests/effects/amps/ReferenceDrivePedal.h"
#include "tests/effects/amps/SpectrumProbe.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/LockstepRender.h"

namespace raredazo::drive {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(DrivePedalFunctions, VoltsPerUnitAtWorkedLevels) {
    EXPECT_DOUBLE_EQ(VoltsPerUnit(-18.0), 1.985820586810704);
    EXPECT_DOUBLE_EQ(VoltsPerUnit(-40.0), 7.905694150420948);
    EXPECT_DOUBLE_EQ(VoltsPerUnit(-30.0), 7.905694150420948);
    EXPECT_DOUBLE_EQ(VoltsPerUnit(0.0), 0.49881557874221993);
    EXPECT_DOUBLE_EQ(VoltsPerUnit(kNaN), 1.985820586810704);
    EXPECT_DOUBLE_EQ(VoltsPerUnit(-kInf), 1.985820586810704);
    // The nominal level itself becomes 0.25 V.
    EXPECT_NEAR(std::pow(10.0, -12.0 / 20.0) * VoltsPerUnit(-12.0), 0.25, 1e-15);
}

TEST(DrivePedalFunctions, OnePoleCoefficientClampsItsCorner) {
    auto reference = [](double f, double fs) {
        const double g = std::tan(std::numbers::pi * f / fs);
        return g / (1.0 + g);
    };
    EXPECT_DOUBLE_EQ(OnePoleCoefficient(0.0, 48000.0), reference(1.0, 48000.0));
    EXPECT_DOUBLE_EQ(OnePoleCoefficient(30000.0, 48000.0), reference(21600.0, 48000.0));
    EXPECT_DOUBLE_EQ(OnePoleCoefficient(1000.0, 48000.0), reference(1000.0, 48000.0));
    // Measured: the one-pole low-pass is 3 dB down at its corner.
    const double g = OnePoleCoefficient(1000.0, 48000.0);
    double s = 0.0;
    std::vector<float> y;
    for (int i = 0; i < 9600; ++i) {
        const double out = OnePoleLowPass(std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0), s, g);
        if (i >= 4800) y.push_back(static_cast<float>(out));
    }
    EXPECT_NEAR(test::ToneAmplitude(y, 1000.0, 48000.0), std::sqrt(0.5), 1e-3);
}

// The anti-aliased step over a segment is the mean of the curve over it:
// compared with Simpson integration of the plain curve.
TEST(AdaaClipper, DifferenceQuotientIsTheMeanOfTheCurve) {
    const ClipShape shapes[] = {
        {0.55, ClipCurve::Algebraic, 0.55, ClipCurve::Algebraic},
        {1.6, ClipCurve::Arctangent, 0.9, ClipCurve::Arctangent},
        {4.0, ClipCurve::Hard, 3.0, ClipCurve::Hard},
        {1.4, ClipCurve::Arctangent, 0.35, ClipCurve::Hard},
    };
    const double segments[][2] = {{-3.0, 2.5}, {0.1, 0.7}, {-0.2, -5.0}, {4.5, 6.0}, {-7.0, 7.0}};
    for (const ClipShape& shape : shapes) {
        for (const auto& seg : segments) {
            const int n = 20000;
            const double h = (seg[1] - seg[0]) / n;
            double integral = shape.Value(seg[0]) + shape.Value(seg[1]);
            for (int i = 1; i < n; ++i) integral += (i % 2 ? 4.0 : 2.0) * shape.Value(seg[0] + i * h);
            integral *= h / 3.0;
            AdaaClipper clipper;
            EXPECT_DOUBLE_EQ(clipper.Step(seg[0], shape), shape.Value(seg[0]));  // first sample: plain curve
            EXPECT_NEAR(clipper.Step(seg[1], shape), integral / (seg[1] - seg[0]), 1e-6);
        }
    }
    // Nearly equal inputs fall back to the curve at the midpoint.
    AdaaClipper clipper;
    const ClipShape algebraic{0.6, ClipCurve::Algebraic, 0.6, ClipCurve::Algebraic};
    clipper.Step(0.5, algebraic);
    EXPECT_DOUBLE_EQ(clipper.Step(0.5 + 5e-8, algebraic), algebraic.Value(0.5 + 2.5e-8));
}

TEST(AdaaClipper, ClipChoicesReplaceTheStockClipper) {
    const ClipShape stock{0.55, ClipCurve::Algebraic, 0.55, ClipCurve::Algebraic};
    const ResolvedClip silicon = ResolveClipChoice(1, stock);
    EXPECT_EQ(silicon.shape.positiveThreshold, 0.6);
    EXPECT_NEAR(silicon.windowRatio, 1.1 / 1.2, 1e-12);
    const ResolvedClip open = ResolveClipChoice(9, stock);
    EXPECT_EQ(open.shape.positiveCurve, ClipCurve::Hard);
    EXPECT_EQ(open.shape.negativeThreshold, 4.0);
    EXPECT_NEAR(open.windowRatio, 1.1 / 8.0, 1e-12);
    const ResolvedClip negative = ResolveClipChoice(-3, stock);
    EXPECT_EQ(negative.windowRatio, 1.0);
    EXPECT_EQ(negative.shape.positiveThreshold, 0.55);
    const ResolvedClip asym = ResolveClipChoice(2, stock);
    EXPECT_EQ(asym.shape.positiveThreshold, 1.2);
    EXPECT_EQ(asym.shape.negativeThreshold, 0.6);
}

TEST(DrivePedalFrame, OversamplingFactorByRate) {
    const struct {
        double rate;
        int stages;
    } cases[] = {{44100, 3}, {48000, 3},  {59999, 3},  {60000, 2},  {88200, 2},
                 {96000, 2}, {119999, 2}, {120000, 1}, {176400, 1}, {192000, 1}};
    for (const auto& c : cases) {
        OverdriveEffect pedal;
        pedal.Prepare(c.rate, 128);
        EXPECT_EQ(pedal.wetOversampler[0].StageCount(), c.stages) << c.rate;
        EXPECT_EQ(pedal.dryOversampler[1].StageCount(), c.stages) << c.rate;
        EXPECT_DOUBLE_EQ(pedal.oversampledRate, c.rate * (1 << c.stages)) << c.rate;
    }
}

TEST(DrivePedalFrame, NewPedalAndInvalidPrepare) {
    OverdriveEffect pedal;
    for (const EffectParamSpec& row : overdrive::kParams) EXPECT_EQ(pedal.GetParam(row.key), row.defaultValue);
    EXPECT_EQ(pedal.oversampledRate, 192000.0);
    EXPECT_EQ(pedal.voltsPerUnit, 1.985820586810704);
    EXPECT_EQ(pedal.GetType(), "overdrive");
    EXPECT_EQ(pedal.GetCategory(), "drive");
    EXPECT_TRUE(pedal.SupportsMonoProcessing());
    EXPECT_FALSE(pedal.CanWiden());
    EXPECT_TRUE(pedal.KeepsChannelsSeparate());
    EXPECT_EQ(pedal.GetLatencySamples(), 0);

    pedal.Prepare(96000.0, 64);
    pedal.Prepare(0.0, 64);
    pedal.Prepare(-48000.0, 64);
    pedal.Prepare(48000.0, 0);
    pedal.Prepare(kNaN, 64);
    EXPECT_EQ(pedal.sampleRate, 96000.0);
    EXPECT_EQ(pedal.maxBlockSize, 64);
    EXPECT_EQ(pedal.oversampledRate, 384000.0);
}

TEST(DrivePedalFrame, SetParamClampsStepsAndIgnoresBadInput) {
    OverdriveEffect pedal;
    const struct {
        const char* key;
        double value;
        double stored;
    } cases[] = {{"model", 2.5, 3.0}, {"model", -1.0, 0.0},    {"model", 9.0, 6.0}, {"clipping", 3.4, 3.0},
                 {"drive", 1.5, 1.0}, {"level", -30.0, -24.0}, {"mix", 0.25, 0.25}};
    for (const auto& c : cases) {
        pedal.SetParam(c.key, c.value);
        EXPECT_EQ(pedal.GetParam(c.key), c.stored) << c.key << " " << c.value;
    }
    pedal.SetParam("drive", 0.3);
    pedal.SetParam("drive", kNaN);
    pedal.SetParam("drive", kInf);
    pedal.SetParam("Drive", 0.9);
    EXPECT_EQ(pedal.GetParam("drive"), 0.3);
    EXPECT_EQ(pedal.GetParam("nope"), 0.0);
    EXPECT_EQ(pedal.GetParam(""), 0.0);
}

TEST(DrivePedalFrame, SmoothingAndRedesignTiming) {
    OverdriveEffect pedal;
    pedal.SetParam("drive", 0.0);
    pedal.Prepare(48000.0, 2048);
    test::StereoBuffers b(4096);
    b.Run(pedal, 0, 16);
    EXPECT_EQ(pedal.smoothed[1], 0.0);
    const unsigned long designs = pedal.designCount;

    // Level and mix never redesign.
    pedal.SetParam("level", 6.0);
    pedal.SetParam("mix", 0.5);
    b.Run(pedal, 0, 160);
    EXPECT_EQ(pedal.designCount, designs);

    // A block of 37 samples is three sub-blocks, each redesigning while drive glides.
    pedal.SetParam("drive", 1.0);
    b.Run(pedal, 0, 37);
    EXPECT_EQ(pedal.designCount, designs + 3);
    // From 0 to 1 covers 1 - 1/e after 25 ms (75 full sub-blocks at 48 kHz).
    b.Run(pedal, 0, 1200 - 37 - 11);  // 72 sub-blocks more: 16 x 72 + the 5-sample one
    EXPECT_NEAR(pedal.smoothed[1], 1.0 - std::exp(-1.0), 1e-12);

    // After Reset the next sub-block takes every target at once.
    pedal.SetParam("drive", 0.2);
    pedal.Reset();
    b.Run(pedal, 0, 16);
    EXPECT_EQ(pedal.smoothed[1], 0.2);
}

TEST(DrivePedalFrame, ModelSwitchFadesOutSwitchesAndFadesIn) {
    OverdriveEffect pedal;
    pedal.Prepare(48000.0, 512);
    test::StereoBuffers b(4096);
    b.left = test::SineBlock(220.0, 48000.0, 4096, 0.3);
    b.right = b.left;
    b.Run(pedal, 0, 512);
    pedal.SetParam("model", 1.0);
    // 8 ms at 48 kHz is 384 samples (one more for the rounding of the summed
    // steps): 25 sub-blocks fade the wet path out, the model is still the old one.
    b.Run(pedal, 512, 400);
    EXPECT_EQ(pedal.fadeGain, 0.0);
    EXPECT_EQ(pedal.smoothed[0], 0.0);
    EXPECT_EQ(b.outLeft[512 + 399], 0.0f);
    b.Run(pedal, 912, 16);
    EXPECT_EQ(pedal.smoothed[0], 1.0);
    EXPECT_GT(pedal.fadeGain, 0.0);
    // A target that returns before the fade ends cancels the switch.
    b.Run(pedal, 928, 512);
    EXPECT_EQ(pedal.fadeGain, 1.0);
    pedal.SetParam("model", 2.0);
    b.Run(pedal, 1440, 64);
    EXPECT_TRUE(pedal.fadingOut);
    pedal.SetParam("model", 1.0);
    b.Run(pedal, 1504, 16);
    EXPECT_FALSE(pedal.fadingOut);
    EXPECT_EQ(pedal.smoothed[0], 1.0);

    // After Reset a pending switch applies at once, without a fade.
    pedal.SetParam("clipping", 4.0);
    pedal.Reset();
    b.Run(pedal, 1520, 16);
    EXPECT_EQ(pedal.smoothed[4], 4.0);
    EXPECT_EQ(pedal.fadeGain, 1.0);
}

TEST(DrivePedalFrame, DryPathAtMixZeroPassesTheInput) {
    OverdriveEffect pedal;
    pedal.SetParam("mix", 0.0);
    pedal.SetParam("drive", 1.0);
    pedal.Prepare(48000.0, 256);
    const std::vector<float> x = test::SineBlock(1000.0, 48000.0, 9600, 0.5);
    const std::vector<float> y = test::RenderStereo(pedal, x, 256);
    const std::vector<float> tail(y.begin() + 4800, y.end());
    EXPECT_NEAR(test::ToneAmplitude(tail, 1000.0, 48000.0), 0.5, 1e-3);
    EXPECT_TRUE(pedal.dryPathActive);
}

// ---- the frame against worked values ----------------------------------------
//
// Pedals whose circuit is a probe, so that the frame's own work shows in the
// output. With Probe::kSteadyWet the output stage gives kProbeVolts whatever
// comes in: the output is the wet gain itself (level, mix and fade over the
// volts per unit). With Probe::kPassThrough the circuit passes its values
// through: the wet path is the oversamplers' round trip of the input, as the
// dry path is. "model" is a stepped row whose change only fades.

constexpr double kProbeVolts = 0.25;

enum class Probe { kSteadyWet, kPassThrough };

template <Probe kind>
struct ProbeTraits {
    static constexpr std::array<EffectParamSpec, 3> kRows{{
        {"model", "Model", 0.0, 0.0, 1.0, "enum", "Pedal", false, 1.0},
        {"level", "Level", 0.0, -24.0, 24.0, "dB", "Output"},
        {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Output"},
    }};
    static constexpr const std::array<EffectParamSpec, 3>& kParams = kRows;
    static constexpr const char* kTypeName = "probe";
    struct Coefficients {};
    struct ChannelState {};
    static void Design(Coefficients&, const std::array<double, 3>&, double, double) {}
    class Kernel {
    public:
        Kernel(const Coefficients&, const ChannelState&, const ChannelState&) {}
        Double2 Input(Double2 u) { return u; }
        void Circuit(Double2*, int) {}
        Double2 Output(Double2 y) { return kind == Probe::kSteadyWet ? Splat(kProbeVolts) : y; }
        void Store(ChannelState&, int) const {}
    };
};

using SteadyWetPedal = DrivePedal<ProbeTraits<Probe::kSteadyWet>>;
using PassThroughPedal = DrivePedal<ProbeTraits<Probe::kPassThrough>>;

// The wet fade after a stepped change made at a sub-block boundary, k samples
// on: down by 125/fs a sample to 0 (8 ms), held there to the end of the
// sub-block in which it got there, then up again from the next one.
double WorkedFade(int k, double fs, int fadeInStart) {
    const double step = 125.0 / fs;
    if (k <= fadeInStart) return std::max(1.0 - k * step, 0.0);
    return std::min((k - fadeInStart) * step, 1.0);
}

// After a step of the target at a sub-block boundary, the smoothed value of a
// continuous row after j sub-blocks is target + (start - target)(1 - a)^j with
// a = 1 - e^(-640/fs); within sub-block j of m samples level and mix each go on
// a straight line from their values at the end of sub-block j - 1 to those at
// its end, reached at its last sample. Blocks of 37 samples are sub-blocks of
// 16, 16 and 5.
TEST(DrivePedalFrame, LevelAndMixGlideToTheirSmoothedValuesWithinEachSubBlock) {
    constexpr double fs = 48000.0;
    const double a = 1.0 - std::exp(-640.0 / fs);
    const double unit = kProbeVolts / VoltsPerUnit(-18.0);
    auto smoothed = [&](double start, double target, int j) {
        return target + (start - target) * std::pow(1.0 - a, j);
    };
    for (const test::RenderCopy copy : test::Copies()) {
        const test::RenderCopyOnly only(copy);
        SteadyWetPedal pedal;
        pedal.Prepare(fs, 64);
        constexpr int kBlocks = 40;
        test::StereoBuffers b(16 + 37 * kBlocks);
        b.Run(pedal, 0, 16);
        EXPECT_FLOAT_EQ(b.outLeft[15], unit);
        pedal.SetParam("level", 6.0);
        pedal.SetParam("mix", 0.5);
        double worst = 0.0;
        int j = 0;
        for (int block = 0; block < kBlocks; ++block) {
            const int offset = 16 + 37 * block;
            b.Run(pedal, offset, 37);
            for (const int start : {0, 16, 32}) {
                const int m = start == 32 ? 5 : 16;
                ++j;
                const double l0 = std::pow(10.0, smoothed(0.0, 6.0, j - 1) / 20.0);
                const double l1 = std::pow(10.0, smoothed(0.0, 6.0, j) / 20.0);
                const double m0 = smoothed(1.0, 0.5, j - 1), m1 = smoothed(1.0, 0.5, j);
                for (int k = 1; k <= m; ++k) {
                    const double expected = unit * (l0 + (l1 - l0) * k / m) * (m0 + (m1 - m0) * k / m);
                    const int i = offset + start + k - 1;
                    worst = std::max({worst, std::fabs(b.outLeft[i] - expected), std::fabs(b.outRight[i] - expected)});
                }
            }
        }
        EXPECT_LT(worst, 1e-7) << test::CopyName(copy);
    }
}

TEST(DrivePedalFrame, SteppedChangeFadesTheWetGainByTheWorkedSteps) {
    constexpr double fs = 48000.0;
    const double unit = kProbeVolts / VoltsPerUnit(-18.0);
    for (const test::RenderCopy copy : test::Copies()) {
        const test::RenderCopyOnly only(copy);
        SteadyWetPedal pedal;
        pedal.Prepare(fs, 512);
        test::StereoBuffers b(512 + 800);
        b.Run(pedal, 0, 512);
        pedal.SetParam("model", 1.0);
        // The fade reaches 0 in the 25th sub-block; the switch comes with the 26th.
        b.Run(pedal, 512, 800);
        double worst = 0.0;
        for (int k = 1; k <= 800; ++k) {
            const double expected = unit * WorkedFade(k, fs, 400);
            worst =
                std::max({worst, std::fabs(b.outLeft[511 + k] - expected), std::fabs(b.outRight[511 + k] - expected)});
        }
        EXPECT_LT(worst, 1e-7) << test::CopyName(copy);
        EXPECT_EQ(pedal.smoothed[0], 1.0);
    }
}

// The dry path runs through oversamplers of its own that match the wet
// path's phase: with the circuit passing its values through, a pedal at mix
// 0.25 and level -6 dB gives the wet-only pedal's output times
// 0.25 * 10^(-6/20) + 0.75, at every oversampling factor. Level and fade act
// on the wet share only: during a model switch the factor is
// 0.25 * 10^(-6/20) * fade + 0.75.
TEST(DrivePedalFrame, DryPathMatchesTheWetPathAndIsNeitherLevelledNorFaded) {
    const double level = std::pow(10.0, -6.0 / 20.0);
    for (const test::RenderCopy copy : test::Copies()) {
        const test::RenderCopyOnly only(copy);
        for (const double fs : {48000.0, 96000.0, 192000.0}) {
            PassThroughPedal wetOnly, blend;
            blend.SetParam("mix", 0.25);
            blend.SetParam("level", -6.0);
            wetOnly.Prepare(fs, 512);
            blend.Prepare(fs, 512);
            std::mt19937 random(7);
            std::uniform_real_distribution<float> noise(-0.3f, 0.3f);  // well below the limiter's knee
            test::StereoBuffers w(2048), d(2048);
            for (std::size_t i = 0; i < 2048; ++i) {
                w.left[i] = d.left[i] = noise(random);
                w.right[i] = d.right[i] = noise(random);
            }
            // The first sub-block glides from the defaults; from the second on
            // level and mix hold still.
            for (int offset = 0; offset < 2048; offset += 512) {
                if (offset == 1024) blend.SetParam("model", 1.0);
                w.Run(wetOnly, offset, 512);
                d.Run(blend, offset, 512);
            }
            // Up to the end of the fade-out (8 ms, or the end of the signal).
            const int end = 1024 + std::min(static_cast<int>(fs / 125.0), 1024);
            double worst = 0.0;
            for (int i = 16; i < end; ++i) {
                const double fade = i < 1024 ? 1.0 : WorkedFade(i - 1023, fs, end - 1023);
                const double factor = 0.25 * level * fade + 0.75;
                worst = std::max({worst, std::fabs(d.outLeft[i] - factor * w.outLeft[i]),
                                  std::fabs(d.outRight[i] - factor * w.outRight[i])});
            }
            EXPECT_LT(worst, 2e-7) << fs << " " << test::CopyName(copy);
        }
    }
}

// The dry path starts again from cleared memory: of two pedals whose dry
// paths stopped (mix back at 1) with different memory, one fed noise and one
// silence, and whose wet paths have long forgotten the difference, both give
// the same output once the mix comes down again.
TEST(DrivePedalFrame, DryPathRestartsFromClearedMemory) {
    for (const test::RenderCopy copy : test::Copies()) {
        const test::RenderCopyOnly only(copy);
        PassThroughPedal fed, quiet;
        for (PassThroughPedal* pedal : {&fed, &quiet}) {
            pedal->SetParam("mix", 0.5);
            pedal->Prepare(48000.0, 512);
        }
        std::mt19937 random(3);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        test::StereoBuffers f(512), q(512);
        // One block: noise to `fed` and silence to `quiet`, or the same to both.
        auto run = [&](bool withNoise, bool same) {
            for (std::size_t i = 0; i < 512; ++i) {
                f.left[i] = withNoise ? noise(random) : 0.0f;
                f.right[i] = withNoise ? noise(random) : 0.0f;
                q.left[i] = same ? f.left[i] : 0.0f;
                q.right[i] = same ? f.right[i] : 0.0f;
            }
            f.Run(fed, 0, 512);
            q.Run(quiet, 0, 512);
        };
        run(true, false);
        fed.SetParam("mix", 1.0);
        quiet.SetParam("mix", 1.0);
        for (int blocks = 0; fed.dryPathActive && blocks < 100; ++blocks) run(true, false);
        ASSERT_FALSE(fed.dryPathActive);
        ASSERT_FALSE(quiet.dryPathActive);
        for (int i = 0; i < 20; ++i) run(false, false);
        fed.SetParam("mix", 0.5);
        quiet.SetParam("mix", 0.5);
        double worst = 0.0;
        for (int block = 0; block < 4; ++block) {
            run(true, true);
            for (std::size_t i = 0; i < 512; ++i) {
                worst = std::max({worst, static_cast<double>(std::fabs(f.outLeft[i] - q.outLeft[i])),
                                  static_cast<double>(std::fabs(f.outRight[i] - q.outRight[i]))});
            }
        }
        EXPECT_LT(worst, 1e-9) << test::CopyName(copy);
    }
}

TEST(DrivePedalFrame, OutputIsLimitedBelowFullScale) {
    EXPECT_EQ(LimitOutput(0.5f), 0.5f);
    EXPECT_EQ(LimitOutput(-0.92f), -0.92f);
    EXPECT_LE(LimitOutput(100.0f), 1.0f);
    EXPECT_GT(LimitOutput(0.93f), 0.92f);
    OverdriveEffect pedal;
    pedal.SetParam("level", 24.0);
    pedal.SetParam("drive", 1.0);
    pedal.Prepare(44100.0, 128);
    const std::vector<float> y = test::RenderStereo(pedal, test::SineBlock(110.0, 44100.0, 8192, 1.0), 128);
    float peak = 0.0f;
    for (float v : y) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.92f);
    EXPECT_LE(peak, 1.0f);
}

TEST(DrivePedalFrame, NonFiniteInputIsSilenceAndNothingLatches) {
    OverdriveEffect pedal;
    pedal.Prepare(48000.0, 128);
    test::StereoBuffers b(512);
    b.left = test::SineBlock(440.0, 48000.0, 512, 0.5);
    b.right = b.left;
    b.left[10] = std::numeric_limits<float>::quiet_NaN();
    b.right[20] = std::numeric_limits<float>::infinity();
    b.Run(pedal, 0, 512);
    for (int i = 0; i < 512; ++i) {
        ASSERT_TRUE(std::isfinite(b.outLeft[i])) << i;
        ASSERT_TRUE(std::isfinite(b.outRight[i])) << i;
    }
}

TEST(DrivePedalFrame, MonoUsesChannelZeroAndNullPointersAreSafe) {
    OverdriveEffect pedal;
    pedal.Prepare(48000.0, 128);
    std::vector<float> x = test::SineBlock(440.0, 48000.0, 128, 0.5);
    std::vector<float> y(128);
    pedal.ProcessMono(x.data(), y.data(), 128);
    EXPECT_NE(pedal.channelState[0].outputClipper.previousInput, 0.0);
    EXPECT_FALSE(pedal.channelState[1].outputClipper.hasPrevious);

    // Null input array: silence; null right output: that channel is skipped.
    pedal.Reset();
    std::vector<float> left(128, 5.0f);
    float* out[2] = {left.data(), nullptr};
    pedal.Process(nullptr, out, 128);
    for (float v : left) EXPECT_EQ(v, 0.0f);
    EXPECT_FALSE(pedal.channelState[1].outputClipper.hasPrevious);
    pedal.Process(nullptr, nullptr, 128);
    pedal.ProcessMono(x.data(), nullptr, 128);
}

TEST(DrivePedalFrame, FollowsTheNominalOperatingLevel) {
    OverdriveEffect pedal;
    pedal.Prepare(48000.0, 128);
    NominalOperatingLevelStorage().store(-12.0);
    test::StereoBuffers b(128);
    b.Run(pedal, 0, 128);
    EXPECT_DOUBLE_EQ(pedal.voltsPerUnit, VoltsPerUnit(-12.0));
    NominalOperatingLevelStorage().store(-18.0);
    b.Run(pedal, 0, 128);
    EXPECT_DOUBLE_EQ(pedal.voltsPerUnit, VoltsPerUnit(-18.0));
}

}  // namespace
}  // namespace raredazo::drive

// ---- the vectorised pedals against the scalar reference --------------------

namespace raredazo::drive {
namespace {

struct Scenario {
    double rate;
    bool mono;
    test::ParamSettings settings;  // before the first block
    test::ParamSettings changes;   // half way through
};

// Random stereo input (noise over a loud sine, different per channel) in
// blocks of random length, with a parameter change half way; the largest
// difference of any output sample.
template <typename Effect, typename Traits>
double LargestDifferenceFromReference(const Scenario& scenario, unsigned seed) {
    Effect fast;
    drive::ReferencePedal<Traits> slow;
    const bool mono = scenario.mono;
    return test::LargestDifferenceInLockstep(fast, slow,
                                             {.rate = scenario.rate,
                                              .settings = scenario.settings,
                                              .changes = scenario.changes,
                                              .seed = seed,
                                              .blocks = 60,
                                              .longestBlock = 200,
                                              .noise = 0.3f,
                                              .leftPeak = 0.7f,
                                              .leftStep = 0.031,
                                              .rightPeak = 0.5f,
                                              .rightStep = 0.017,
                                              .monoBlock = [mono](int) { return mono; }});
}

TEST(DrivePedalFrame, VectorisedPedalsMatchTheScalarReference) {
    // Every voicing at full drive, at the three oversampling factors, stereo
    // and mono, with a glide, a model switch and the dry path half way; with
    // the plain copy of the render and with the AVX2/FMA copy, whose
    // multiply-adds round once (where the processor has it).
    constexpr double kTolerance = 1e-6;  // -120 dBFS: rounding only
    const double rates[] = {48000.0, 96000.0, 192000.0};
    for (const test::RenderCopy copy : test::Copies()) {
        const test::RenderCopyOnly only(copy);
        const char* name = test::CopyName(copy);
        unsigned seed = 1;
        for (int model = 0; model < 7; ++model) {
            for (int clipping : {0, 4, 6}) {
                const Scenario s{rates[(model + clipping) % 3],
                                 model % 3 == 2,
                                 {{"model", model}, {"drive", 1.0}, {"clipping", clipping}, {"level", -6.0}},
                                 {{"drive", 0.3}, {"mix", 0.5}, {"model", (model + 1) % 7}, {"tone", 0.9}}};
                const double d = LargestDifferenceFromReference<OverdriveEffect, overdrive::Traits>(s, seed++);
                EXPECT_LT(d, kTolerance) << "overdrive " << model << " clipping " << clipping << " copy " << name;
            }
        }
        for (int model = 0; model < 4; ++model) {
            for (int clipping : {0, 2, 4, 6}) {
                const Scenario s{
                    rates[(model + clipping) % 3],
                    model == 1,
                    {{"model", model}, {"drive", 1.0}, {"clipping", clipping}, {"mid", 6.0}, {"level", -6.0}},
                    {{"drive", 0.5}, {"mix", 0.4}, {"model", (model + 1) % 4}, {"tight", 0.1}}};
                const double d = LargestDifferenceFromReference<DistortionEffect, distortion::Traits>(s, seed++);
                EXPECT_LT(d, kTolerance) << "distortion " << model << " clipping " << clipping << " copy " << name;
            }
        }
        for (int model = 0; model < 5; ++model) {
            for (double bias : {0.2, 0.5, 0.9}) {
                const Scenario s{rates[model % 3],
                                 model == 3,
                                 {{"model", model}, {"drive", 1.0}, {"bias", bias}, {"level", -6.0}},
                                 {{"drive", 0.4}, {"mix", 0.7}, {"model", (model + 2) % 5}, {"bass", 0.0}}};
                const double d = LargestDifferenceFromReference<FuzzEffect, fuzz::Traits>(s, seed++);
                EXPECT_LT(d, kTolerance) << "fuzz " << model << " bias " << bias << " copy " << name;
            }
        }
    }
}

}  // namespace
}  // namespace raredazo::drive

namespace raredazo::drive {
namespace {

// The lane-wise arctangent of the clippers against the C library, over
// magnitudes from 1e-12 to 1e8: a few units in the last place.
TEST(LaneMath, ArctangentAgreesWithTheLibrary) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> exponent(-12.0, 8.0);
    double worst = 0.0;
    for (int k = 0; k < 200000; ++k) {
        const double x = std::pow(10.0, exponent(random));
        const Double2 a = AtanNonNegativeOf(Double2{x, 0.5 * x});
        worst = std::max({worst, std::fabs(a[0] / std::atan(x) - 1.0), std::fabs(a[1] / std::atan(0.5 * x) - 1.0)});
    }
    EXPECT_LT(worst, 1e-15);
    EXPECT_EQ(AtanNonNegativeOf(Double2{0.0, 0.0})[0], 0.0);
}

// The arctangent's four-lane form as the AVX2/FMA copies of the renders
// compile it (multiply-adds contracted). Through memory: a 32-byte vector
// passes differently into a function built for AVX. clang checks the callee's
// target where it is written, so under clang (the sanitizer builds, which use
// the plain copies) this is the plain form.
#if defined(__clang__)
[[gnu::noinline]] void AtanNonNegativeFused(const Double4& a, Double4& result) {
#else
[[gnu::target("avx2,fma"), gnu::noinline]] void AtanNonNegativeFused(const Double4& a, Double4& result) {
#endif
    result = AtanNonNegativeOf(a);
}

double AtanNonNegativeFused(double a) {
    Double4 result;
    AtanNonNegativeFused(Double4{a, a, a, a}, result);
    return result[0];
}

// The arctangent against the C library in long double where its reduction
// changes hands: at and beside every centre 2^e (1 + k/8) and every rounding
// boundary between two centres, for exponents from below the smallest centre
// (where the centre is 0) to above the largest (where atan(a) is pi/2 less
// 1/a), and over the tiny and huge ranges, in the two-lane, four-lane and
// fused forms: a few units in the last place. The centres' arctangents in
// the table are the library's, and with their low parts good to 2^-60.
TEST(LaneMath, ArctangentAgreesWithTheLibraryAtItsReductionEdges) {
    for (int i = 0; i < lanes_detail::kAtanCentres; ++i) {
        const double c = lanes_detail::kAtanCentreTable.centre[i];
        const double high = lanes_detail::kAtanCentreTable.atanHigh[i], low = lanes_detail::kAtanCentreTable.atanLow[i];
        EXPECT_EQ(high, std::atan(c)) << c;
        const long double exact = std::atan(static_cast<long double>(c));
        EXPECT_LE(std::fabs((static_cast<long double>(high) - exact) + low), 0x1p-60L * exact) << c;
        const int exponent = i / 8 - 7;
        const double written = std::ldexp(1.0 + (i % 8) / 8.0, exponent);
        if (exponent >= -6 && exponent <= 4) {
            EXPECT_EQ(c, written);
        }
    }
    std::vector<double> points;
    auto around = [&](double x) {
        double below = x, above = x;
        points.push_back(x);
        for (int step = 0; step < 3; ++step) {
            below = std::nextafter(below, 0.0);
            above = std::nextafter(above, std::numeric_limits<double>::infinity());
            points.push_back(below);
            points.push_back(above);
        }
    };
    for (int e = -10; e <= 8; ++e) {
        for (int k = 0; k < 8; ++k) {
            around(std::ldexp(1.0 + k / 8.0, e));
            around(std::ldexp(1.0 + (2 * k + 1) / 16.0, e));
            around(std::ldexp(1.0 + (4 * k + 1) / 32.0, e));
        }
    }
    for (double x = 1e-300; x < 1e-8; x *= 1.37) points.push_back(x);
    for (double x = 1e8; x < 1e300; x *= 1.37) points.push_back(x);
    for (const double x : {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(), 0x1p511,
                           0x1p512, std::numeric_limits<double>::max()}) {
        points.push_back(x);
    }
    const bool fused = HasAvx2Fma();
    double worst = 0.0, worstFused = 0.0;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const double x = points[i], y = points[i + 1];
        const Double2 two = AtanNonNegativeOf(Double2{x, y});
        const Double4 four = AtanNonNegativeOf(Double4{y, x, x, y});
        const double ex = static_cast<double>(std::atan(static_cast<long double>(x)));
        worst = std::max(worst, std::fabs(two[0] / ex - 1.0));
        ASSERT_EQ(four[1], two[0]) << x;
        ASSERT_EQ(four[2], two[0]) << x;
        ASSERT_EQ(four[0], two[1]) << y;
        if (fused) worstFused = std::max(worstFused, std::fabs(AtanNonNegativeFused(x) / ex - 1.0));
    }
    EXPECT_LT(worst, 1e-15);
    EXPECT_LT(worstFused, 1e-15);
    const Double2 zeros = AtanNonNegativeOf(Double2{0.0, -0.0});
    EXPECT_EQ(zeros[0], 0.0);
    EXPECT_EQ(zeros[1], 0.0);
    if (fused) {
        EXPECT_EQ(AtanNonNegativeFused(-0.0), 0.0);
    }
}

// ln(1 + a^2), the arctangent clipper's logarithm, against the C library in
// long double over magnitudes from 1e-12 to 1e8 (each bucket of its centre
// table, the centre 1 near a = 0, large exponents), both signs: a few units
// in the last place; the four-lane form gives the two-lane values.
TEST(LaneMath, LogOfOnePlusSquareAgreesWithTheLibrary) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> exponent(-12.0, 8.0);
    double worst = 0.0;
    for (int k = 0; k < 200000; ++k) {
        const double a = std::pow(10.0, exponent(random));
        const double b = -0.37 * a;
        const Double2 l = Log1pSquareOf(Double2{a, b});
        const Double4 wide = Log1pSquareOf(Double4{a, b, b, a});
        const long double la = a, lb = b;
        worst = std::max({worst, std::fabs(l[0] / static_cast<double>(std::log1p(la * la)) - 1.0),
                          std::fabs(l[1] / static_cast<double>(std::log1p(lb * lb)) - 1.0)});
        ASSERT_EQ(wide[0], l[0]);
        ASSERT_EQ(wide[1], l[1]);
        ASSERT_EQ(wide[2], l[1]);
        ASSERT_EQ(wide[3], l[0]);
    }
    EXPECT_LT(worst, 1e-15);
    EXPECT_EQ(Log1pSquareOf(Double2{0.0, -0.0})[0], 0.0);
    EXPECT_EQ(Log1pSquareOf(Double2{0.0, -0.0})[1], 0.0);
}

// The logarithm of positive values (the fuzz rectifier's asinh) against the
// C library over the whole normal range and close on both sides of 1, where
// the result is small; the four-lane form lane by lane as the two-lane one.
TEST(LaneMath, PositiveLogarithmAgreesWithTheLibrary) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> exponent(-300.0, 300.0);
    std::uniform_real_distribution<double> offset(-12.0, -0.3);
    double worst = 0.0;
    for (int k = 0; k < 200000; ++k) {
        const double w = std::pow(10.0, exponent(random));
        const double nearOne = 1.0 + (k % 2 ? -1.0 : 1.0) * std::pow(10.0, offset(random));
        const Double2 l = LogPositiveOf(Double2{w, nearOne});
        worst = std::max({worst, std::fabs(l[0] / std::log(w) - 1.0), std::fabs(l[1] / std::log(nearOne) - 1.0)});
        const Double4 l4 = LogPositiveOf(Double4{w, nearOne, nearOne, w});
        ASSERT_EQ(l4[0], l[0]);
        ASSERT_EQ(l4[1], l[1]);
        ASSERT_EQ(l4[2], l[1]);
        ASSERT_EQ(l4[3], l[0]);
    }
    EXPECT_LT(worst, 1e-15);
    EXPECT_EQ(LogPositiveOf(Double2{1.0, 1.0})[0], 0.0);
}

// The four-lane forms the clippers run over batches compute, lane by lane,
// what the two-lane forms do.
TEST(LaneMath, FourLaneTranscendentalsMatchTheTwoLaneForms) {
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> exponent(-12.0, 8.0);
    for (int k = 0; k < 50000; ++k) {
        double v[4];
        for (double& x : v) x = std::pow(10.0, exponent(random));
        const Double4 x4{v[0], v[1], v[2], v[3]};
        const Double2 low{v[0], v[1]};
        const Double2 high{v[2], v[3]};
        const Double4 atan4 = AtanNonNegativeOf(x4);
        const Double2 atanLow = AtanNonNegativeOf(low), atanHigh = AtanNonNegativeOf(high);
        for (int lane = 0; lane < 2; ++lane) {
            ASSERT_EQ(atan4[lane], atanLow[lane]);
            ASSERT_EQ(atan4[lane + 2], atanHigh[lane]);
        }
    }
}

// A clipper run over a batch (curves four lanes at a time) gives what it
// gives step by step, for every curve and for mixed and limited shapes.
TEST(AdaaClipper2, BatchRunMatchesSteps) {
    const ClipShape shapes[] = {
        {0.6, ClipCurve::Algebraic, 0.6, ClipCurve::Algebraic},
        {1.6, ClipCurve::Arctangent, 0.9, ClipCurve::Arctangent},
        {1.4, ClipCurve::Arctangent, 0.35, ClipCurve::Hard},
        {1.2, ClipCurve::Arctangent, 0.9, ClipCurve::Algebraic},
        {4.0, ClipCurve::Hard, 4.0, ClipCurve::Hard},
    };
    std::mt19937 random(11);
    std::uniform_real_distribution<double> value(-6.0, 6.0);
    for (const ClipShape& shape : shapes) {
        for (const bool limited : {false, true}) {
            const ClipKernel2 kernel =
                limited ? ClipKernel2(LimitedClipShape(shape, 2.5, 3.0, 0.8)) : ClipKernel2(shape);
            AdaaClipper2 batch;
            AdaaClipper2 steps;
            for (int round = 0; round < 20; ++round) {
                const int n = 1 + round * 6;  // odd and even batch lengths
                Double2 in[128];
                Double2 out[128];
                for (int i = 0; i < n; ++i) {
                    // Runs of equal values take the midpoint rule.
                    in[i] = i % 5 == 4 ? in[i - 1] : Double2{value(random), value(random)};
                }
                batch.Run(in, out, n, kernel);
                for (int i = 0; i < n; ++i) {
                    const Double2 y = steps.Step(in[i], kernel);
                    ASSERT_EQ(out[i][0], y[0]) << i;
                    ASSERT_EQ(out[i][1], y[1]) << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace raredazo::drive
