/*
 * Tests the built-in amplifier from its curves and filter designs up to whole renders. Early cases
 * call the voicing functions directly or read the targets that Prepare and SetParam leave in
 * State(); later ones run audio through the effect and check latency, fades, level tracking,
 * denormals and bounds. The last part runs the lane-wise render in lockstep with one that follows
 * the circuit as written and limits their difference. The nominal operating level is storage
 * shared by all amplifiers, so tests that change it put -18 dB back.
 */
#include "engine/effects/amps/BuiltinAmpEffect.h"

#include "engine/effects/amps/LaneMath.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/NominalOperatingLevel.h"
#include "tests/effects/amps/PedalHarness.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/LockstepRender.h"

namespace raredazo::builtin_amp {
namespace {

// Evaluates the transfer function on the unit circle, with z standing for a delay of one sample
// and the leading denominator coefficient taken as 1. Frequency and rate share a unit: frequency 0
// gives z = 1 and half the rate gives z = -1, the two points where shelves are measured below.
double Magnitude(const BiquadCoefficients& k, double frequency, double rate) {
    const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * frequency / rate);
    return std::abs((k.b0 + k.b1 * z + k.b2 * z * z) / (1.0 + k.a1 * z + k.a2 * z * z));
}

// For amplitude ratios, not powers: 0.5 gives about -6.02 dB. A ratio of 0 gives minus infinity.
double Db(double ratio) {
    return 20.0 * std::log10(ratio);
}

TEST(BuiltinAmpVoicing, TanhAgreesWithTheLibraryToFloatPrecision) {
    float worst = 0.0f;
    for (int i = -200000; i <= 200000; ++i) {
        const float x = static_cast<float>(i) * 6e-5f;  // -12 .. 12, dense near 0
        const float reference = static_cast<float>(std::tanh(static_cast<double>(x)));
        // The gap from |reference| to the next float above it. It is about 1.2e-7 at 1 and shrinks
        // towards 0, so the error is judged relative to the size of the result across the whole
        // range.
        const float ulp = std::nextafter(std::fabs(reference), 2.0f) - std::fabs(reference);
        worst = std::max(worst, std::fabs(Tanh(x) - reference) / (reference == 0.0f ? 1e-45f : ulp));
    }
    EXPECT_LE(worst, 1.0f);
    EXPECT_EQ(Tanh(0.0f), 0.0f);
    // Far out the result must be exactly 1, not merely close to it.
    EXPECT_EQ(Tanh(30.0f), 1.0f);
    EXPECT_EQ(Tanh(-30.0f), -1.0f);
}

TEST(BuiltinAmpVoicing, KneeBlendCurves) {
    // The three weights stand in the order soft, tanh, hard.
    const KneeBlend tanhOnly{0.0f, 1.0f, 0.0f};
    EXPECT_FLOAT_EQ(tanhOnly.Shape(0.7f), std::tanh(0.7f));
    const KneeBlend soft{1.0f, 0.0f, 0.0f};
    EXPECT_NEAR(soft.Shape(1.0f), 0.573384f, 1e-6f);
    // The soft curve is still short of 1 at an input of 10, whereas the hard one below is full at
    // 1.875 and stays there.
    EXPECT_NEAR(soft.Shape(10.0f), 0.934187f, 1e-6f);
    const KneeBlend hard{0.0f, 0.0f, 1.0f};
    EXPECT_NEAR(hard.Shape(1.0f), 0.826552f, 1e-6f);
    EXPECT_NEAR(hard.Shape(1.875f), 1.0f, 1e-6f);
    EXPECT_NEAR(hard.Shape(5.0f), 1.0f, 1e-6f);
    EXPECT_EQ(hard.Shape(-1.0f), -hard.Shape(1.0f));
    // The slope formula against a central difference of the curve.
    const KneeBlend mixed{0.3f, 0.5f, 0.2f};
    for (float x : {-2.0f, -0.4f, 0.0f, 0.15f, 1.2f}) {
        // The step trades truncation against float rounding. An error of about 6e-8 in a value
        // near 1, divided by 2h = 0.002, adds some 3e-5 to the slope, well inside the tolerance of
        // 2e-3.
        const double h = 1e-3;
        const double numeric =
            (mixed.Shape(x + static_cast<float>(h)) - mixed.Shape(x - static_cast<float>(h))) / (2 * h);
        EXPECT_NEAR(mixed.Slope(x), numeric, 2e-3) << x;
    }
}

TEST(BuiltinAmpVoicing, CharacterSetsWeightsAndOperatingPoints) {
    Clippers c;
    // Character 0.5 is pure tanh, 1 is pure hard and 0 is pure soft.
    c.SetCharacter(0.5f);
    EXPECT_EQ(c.tanhWeight, 1.0f);
    EXPECT_EQ(c.softWeight, 0.0f);
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_FLOAT_EQ(c.bias[k], kClipBias[k]);
        EXPECT_FLOAT_EQ(c.offset[k], std::tanh(kClipBias[k]));
        // The slope of tanh at the bias is 1 - tanh(bias)^2, and the norm is its reciprocal, which
        // brings the small-signal gain back to 1. For a bias of 0.15, tanh is 0.1489 and the norm
        // is 1 / (1 - 0.02217) = 1.0227.
        EXPECT_NEAR(c.slopeNorm[k], 1.0 / (1.0 - std::pow(std::tanh(kClipBias[k]), 2)), 1e-5);
    }
    c.SetCharacter(1.0f);
    EXPECT_EQ(c.hardWeight, 1.0f);
    // The bias moves with character too: 0.2 * 0.15 = 0.03 for clipper 1 at the hard end, and 2.4
    // * 0.07 = 0.168 for clipper 0 at the soft end.
    EXPECT_FLOAT_EQ(c.bias[1], 0.2f * 0.15f);
    c.SetCharacter(0.0f);
    EXPECT_EQ(c.softWeight, 1.0f);
    EXPECT_FLOAT_EQ(c.bias[0], 2.4f * 0.07f);
}

TEST(BuiltinAmpVoicing, LoudnessTablesAndCompensation) {
    EXPECT_NEAR(HeardGainDb(0, 2, 0.5f, 0.45f), 7.524f, 1e-4f);
    EXPECT_FLOAT_EQ(HeardGainDb(1, 4, 1.0f, 1.0f), 16.69f);
    EXPECT_FLOAT_EQ(HeardGainDb(0, 1, 0.0f, 0.0f), 2.18f);
    // Without trim the correction must be exactly zero, so an untrimmed sound is not shifted by
    // the table.
    for (int voice : {0, 1}) {
        for (int stages = 1; stages <= 4; ++stages) {
            for (float g : {0.0f, 0.3f, 1.0f}) EXPECT_EQ(TrimGainDb(voice, stages, g, 0.0f), 0.0f);
        }
    }
    // Gain point 8 (gain 1), trim +24: the table's corner.
    EXPECT_NEAR(TrimGainDb(0, 1, 1.0f, 24.0f), 7.11f, 1e-4f);
    EXPECT_NEAR(TrimGainDb(1, 4, -0.5f, -24.0f), -17.55f, 1e-4f);

    BuiltinAmpEffect amp;
    amp.Prepare(48000.0, 128);
    // The compensation undoes the heard gain of the default settings, which is the first value
    // tested above: 7.524 dB gives 10^(-7.524 / 20) = 0.4205.
    EXPECT_NEAR(amp.State().heardGainCompensation, 0.420533f, 1e-5f);
}

TEST(BuiltinAmpVoicing, FilterDesignsHaveTheirGains) {
    BuiltinAmpEffect amp;
    amp.Prepare(48000.0, 128);
    // The filters run at the oversampled rate, four times 48000. Measuring them against 48000
    // would put each corner in the wrong place.
    const double r = 192000.0;
    // Defaults: bass, middle, treble and presence flat; contour -2.4 dB at 600 Hz.
    for (int i : {kBassShelf, kMiddlePeak, kTrebleShelf, kPresencePeak, kVoicingPeak}) {
        for (double f : {50.0, 700.0, 5000.0})
            EXPECT_NEAR(Magnitude(amp.State().biquads[i].target, f, r), 1.0, 1e-9) << i;
    }
    EXPECT_NEAR(Db(Magnitude(amp.State().biquads[kContourPeak].target, 600.0, r)), -2.4, 1e-9);
    // The checks below read each filter's target, which SetParam updates at once, so no audio has
    // to run to let the coefficients glide there.
    amp.SetParam("bass", 1.0);
    amp.SetParam("middle", 0.0);
    amp.SetParam("treble", 1.0);
    amp.SetParam("presence", 1.0);
    amp.SetParam("depth", 1.0);
    amp.SetParam("damping", 1.0);
    // Low shelves are measured at 0 Hz and high shelves at half the rate, where each has reached
    // its full gain; peaks are measured at their centre.
    EXPECT_NEAR(Db(Magnitude(amp.State().biquads[kBassShelf].target, 0.0, r)), 9.0, 1e-9);
    EXPECT_NEAR(Db(Magnitude(amp.State().biquads[kMiddlePeak].target, 750.0, r)), -9.0, 1e-9);
    EXPECT_NEAR(Db(Magnitude(amp.State().biquads[kTrebleShelf].target, r / 2, r)), 9.0, 1e-6);
    EXPECT_NEAR(Db(Magnitude(amp.State().biquads[kPresencePeak].target, 4000.0, r)), 6.0, 1e-9);
    EXPECT_NEAR(Db(Magnitude(amp.State().biquads[kDepthShelf].target, 0.0, r)), 6.0, 1e-9);
    EXPECT_NEAR(Db(Magnitude(amp.State().biquads[kDampingShelf].target, r / 2, r)), -6.0, 1e-6);
    // High-passes: 3 dB down at their corners (60 Hz pre, 25 Hz output at character 0.5).
    EXPECT_NEAR(Db(Magnitude(amp.State().biquads[kPreHighPass].target, 60.0, r)), -3.01, 0.01);
    EXPECT_NEAR(Db(Magnitude(amp.State().biquads[kOutputHighPass].target, 25.0, r)), -3.01, 0.01);
    // Stage corners at character 0.5.
    EXPECT_FLOAT_EQ(amp.State().preampStageFilters[2].target.highPassPole,
                    static_cast<float>(std::exp(-2 * std::numbers::pi * 100.0 / r)));
    // At 192000 Hz the 12 kHz low-pass coefficient is 1 - exp(-0.3927) = 0.3248, and the 100 Hz
    // high-pass pole above is exp(-0.00327) = 0.9967.
    EXPECT_FLOAT_EQ(amp.State().preampStageFilters[0].target.lowPassCoefficient,
                    static_cast<float>(1.0 - std::exp(-2 * std::numbers::pi * 12000.0 / r)));
}

TEST(BuiltinAmpParams, SetParamStoresAndClamps) {
    BuiltinAmpEffect amp;
    // Runs before anything is set, so it compares the values of a new effect with the defaults in
    // the table.
    for (const EffectParamSpec& row : kParams) EXPECT_FLOAT_EQ(amp.GetParam(row.key), row.defaultValue) << row.key;
    // Stepped parameters round to the nearest step, halves upwards, and are then clamped: 2.5
    // stages become 3, 7 become 4, and voice switches between 0.49 and 0.5. Continuous ones are
    // only clamped, as with output 40 to 24.
    const struct {
        const char* key;
        double value;
        double stored;
    } cases[] = {{"stageCount", 2.5, 3}, {"stageCount", 0, 1}, {"stageCount", 7, 4},
                 {"voice", 0.49, 0},     {"voice", 0.5, 1},    {"bright", 0.7, 1},
                 {"output", 40, 24},     {"bias", -3, -1},     {"stage3Gain", 6, 6}};
    for (const auto& c : cases) {
        amp.SetParam(c.key, c.value);
        EXPECT_EQ(amp.GetParam(c.key), c.stored) << c.key << " " << c.value;
    }
    // Only stage3Gain was set above, and stageGain and stage5Gain read 6 as well.
    EXPECT_EQ(amp.GetParam("stageGain"), 6.0);
    EXPECT_EQ(amp.GetParam("stage5Gain"), 6.0);
    // Keys are case-sensitive and NaN is ignored, so neither call moves gain off its default of
    // 0.45.
    amp.SetParam("Gain", 0.9);
    amp.SetParam("gain", std::numeric_limits<double>::quiet_NaN());
    EXPECT_FLOAT_EQ(amp.GetParam("gain"), 0.45f);
    EXPECT_EQ(amp.GetParam(""), 0.0);
    EXPECT_EQ(amp.GetParam("level"), 0.0);
    // Power makeup is exactly 1 without power drive, whatever else is set.
    amp.SetParam("sag", 1.0);
    amp.SetParam("gain", 1.0);
    EXPECT_EQ(amp.State().powerMakeupGain, 1.0f);
    amp.SetParam("powerDrive", 0.8);
    EXPECT_GT(amp.State().powerMakeupGain, 0.0f);
    EXPECT_NE(amp.State().powerMakeupGain, 1.0f);
    const float makeup = amp.State().powerMakeupGain;
    // The output level must not feed into the makeup gain, hence the exact comparison with the
    // value saved before.
    amp.SetParam("output", -6.0);
    EXPECT_EQ(amp.State().powerMakeupGain, makeup);
}

TEST(BuiltinAmpRender, OversamplingAndLatencyByRate) {
    // The factor is 4 below 88200 Hz, 2 from there to just under 176400 Hz and 1 from that rate
    // up. Rates one hertz below each limit pin the switch points. Latency is counted in samples at
    // the outer rate.
    const struct {
        double rate;
        int factor;
        int latency;
    } cases[] = {{44100, 4, 48}, {48000, 4, 48},  {88199, 4, 48}, {88200, 2, 32},
                 {96000, 2, 32}, {176399, 2, 32}, {176400, 1, 0}, {192000, 1, 0}};
    for (const auto& c : cases) {
        BuiltinAmpEffect amp;
        amp.Prepare(c.rate, 128);
        EXPECT_EQ(amp.State().oversamplingFactor, c.factor) << c.rate;
        EXPECT_EQ(amp.GetLatencySamples(), c.latency) << c.rate;
        // An impulse small enough to keep every clipper linear peaks where the latency says,
        // give or take the few samples the chain's own filters add.
        std::vector<float> x(256, 0.0f);
        x[0] = 1e-3f;
        const std::vector<float> y = test::RenderStereo(amp, x, 256);
        int peak = 0;
        // The strict comparison keeps the earliest of equal peaks.
        for (int n = 1; n < 256; ++n) {
            if (std::fabs(y[n]) > std::fabs(y[peak])) peak = n;
        }
        EXPECT_GE(peak, c.latency) << c.rate;
        EXPECT_LE(peak, c.latency + 3) << c.rate;
    }
    BuiltinAmpEffect amp;
    amp.Prepare(96000.0, 64);
    // A rate of zero or less is ignored as a whole: the rate, factor and latency of the last valid
    // Prepare remain in force.
    amp.Prepare(0.0, 64);
    amp.Prepare(-1.0, 64);
    EXPECT_EQ(amp.State().baseRate, 96000.0);
    EXPECT_EQ(amp.GetLatencySamples(), 32);
}

TEST(BuiltinAmpRender, StageFadeTakes961SamplesAt48kHz) {
    // Both counts come to about 20 ms: 0.02 * 44100 = 882 and 0.02 * 48000 = 960, where 961
    // samples are needed to arrive at exactly 1.
    for (const auto& [rate, samples] : {std::pair{48000.0, 961}, std::pair{44100.0, 882}}) {
        BuiltinAmpEffect amp;
        amp.Prepare(rate, 2048);
        // Set after Prepare, so stages 3 and 4 fade in while audio runs.
        amp.SetParam("stageCount", 4.0);
        test::StereoBuffers b(2048);
        int done = 0;
        // Steps one sample per call so that the exact sample on which both levels reach 1 is seen.
        // If they never do, done stays 0 and the check below fails.
        for (int n = 1; n <= 2048 && done == 0; ++n) {
            b.Run(amp, n - 1, 1);
            if (n == 1) {
                EXPECT_GT(amp.State().stageLevels[2], 0.0f);
                EXPECT_LT(amp.State().stageLevels[2], 1.0f);
            }
            if (amp.State().stageLevels[2] == 1.0f && amp.State().stageLevels[3] == 1.0f) done = n;
        }
        EXPECT_EQ(done, samples) << rate;
    }
}

TEST(BuiltinAmpRender, HeardGainMovesSmoothlyWhileAStageFadesIn) {
    BuiltinAmpEffect amp;
    amp.Prepare(48000.0, 2048);
    const float two = amp.State().heardGainCompensation;
    amp.SetParam("stageCount", 3.0);
    test::StereoBuffers b(1024);
    float previous = two;
    // A thousand samples outlast the 961 of the fade, so the value read after the loop is the
    // settled one.
    for (int n = 0; n < 1000; ++n) {
        b.Run(amp, n, 1);
        // Jumping to the three-stage compensation at once would be heard as a click; the bound
        // applies to each single sample.
        EXPECT_LE(std::fabs(amp.State().heardGainCompensation - previous), 0.002f) << n;
        previous = amp.State().heardGainCompensation;
    }
    // 0.1660964 is log2(10) / 20, which makes this 10^(-dB / 20) written as a power of two.
    EXPECT_NEAR(amp.State().heardGainCompensation, std::exp2(-0.1660964f * HeardGainDb(0, 3, 0.5f, 0.45f)), 1e-6f);
}

TEST(BuiltinAmpRender, BlockSizeMonoStereoAndInPlaceAgree) {
    const std::vector<float> x = test::SineBlock(220.0, 48000.0, 4096, 0.3);
    BuiltinAmpEffect whole;
    BuiltinAmpEffect pieces;
    for (BuiltinAmpEffect* amp : {&whole, &pieces}) {
        amp->SetParam("gain", 0.8);
        amp->SetParam("powerDrive", 0.5);
        amp->SetParam("sag", 0.5);
        // Prepared for 256 samples, yet one of the two is then given all 4096 in a single call.
        // The outputs must still agree bit for bit.
        amp->Prepare(48000.0, 256);
    }
    const std::vector<float> a = test::RenderStereo(whole, x, 4096);
    const std::vector<float> b = test::RenderStereo(pieces, x, 256);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;

    // A mono block, then a stereo block of the same signal: identical channels.
    BuiltinAmpEffect amp;
    amp.Prepare(48000.0, 512);
    std::vector<float> mono(512);
    // The cast only satisfies the non-const parameter; x is read again further down and must come
    // back unchanged.
    amp.ProcessMono(const_cast<float*>(x.data()), mono.data(), 512);
    test::StereoBuffers s(512);
    // Carries on where the mono block stopped. The right channel has processed nothing so far, so
    // its state must be taken over from the left; starting from its own would make the two outputs
    // differ.
    std::copy(x.begin() + 512, x.begin() + 1024, s.left.begin());
    s.right = s.left;
    s.Run(amp, 0, 512);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(s.outLeft[i], s.outRight[i]) << i;

    // In place gives the same samples as separate buffers.
    BuiltinAmpEffect separate;
    BuiltinAmpEffect inPlace;
    separate.Prepare(48000.0, 512);
    inPlace.Prepare(48000.0, 512);
    const std::vector<float> ref = test::RenderStereo(separate, std::vector<float>(x.begin(), x.begin() + 512), 512);
    std::vector<float> l(x.begin(), x.begin() + 512), r = l;
    float* io[2] = {l.data(), r.data()};
    // Input and output share memory here, so a sample written before its input has been read would
    // spoil the result.
    inPlace.Process(io, io, 512);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(l[i], ref[i]) << i;
}

TEST(BuiltinAmpRender, ResetSnapsGlidesAndEmptyCallsChangeNothing) {
    BuiltinAmpEffect amp;
    amp.Prepare(48000.0, 128);
    amp.SetParam("gain", 0.9);
    amp.SetParam("treble", 1.0);
    amp.SetParam("output", -12.0);
    amp.Reset();
    // Reset alone brings the smoothed values to their targets; no audio has been processed since
    // the parameters changed.
    EXPECT_EQ(amp.State().gainSmoothed, 0.9f);
    EXPECT_EQ(amp.State().biquads[kTrebleShelf].current, amp.State().biquads[kTrebleShelf].target);
    EXPECT_EQ(amp.State().outputGainSmoothed, amp.State().outputGainLinear);

    // Changed so that a call which wrongly got past its early return would show up as a new cached
    // level.
    NominalOperatingLevelStorage().store(-10.0);
    test::StereoBuffers b(16);
    float* out[2] = {b.outLeft.data(), b.outRight.data()};
    amp.Process(nullptr, out, 0);
    amp.Process(nullptr, nullptr, 16);
    amp.ProcessMono(b.left.data(), nullptr, 16);
    EXPECT_EQ(amp.State().cachedOperatingLevelDb, -18.0);
    // The mono call with no output must not ask for the right channel to be copied from the left
    // either.
    EXPECT_FALSE(amp.State().syncRightFromLeft);
    // The storage outlives this test, and later ones rely on the level being -18 dB.
    NominalOperatingLevelStorage().store(-18.0);
}

TEST(BuiltinAmpRender, FollowsTheNominalOperatingLevel) {
    BuiltinAmpEffect amp;
    amp.Prepare(48000.0, 128);
    // Stored after Prepare, so the running effect has to notice it by itself. The scale is
    // 10^((-18 + 12) / 20) = 0.501187 on the way in and its reciprocal, about 1.995, on the way
    // out.
    NominalOperatingLevelStorage().store(-12.0);
    test::StereoBuffers b(4800);
    // 4800 samples are 100 ms, long enough for the smoothed gains to come within the tolerances.
    b.Run(amp, 0, 4800);
    EXPECT_NEAR(amp.State().levelScale, 0.501187f, 1e-6f);
    EXPECT_NEAR(amp.State().inputGainSmoothed, 0.501187f, 1e-4f);
    EXPECT_NEAR(amp.State().outputGainSmoothed, 1.0f / 0.501187f, 1e-3f);
    NominalOperatingLevelStorage().store(-18.0);
    b.Run(amp, 0, 128);
    // The scale follows within one block and returns to exactly 1; the smoothed gains may still be
    // on their way and are not checked.
    EXPECT_EQ(amp.State().levelScale, 1.0f);
}

TEST(BuiltinAmpRender, NonFiniteInputNeverLatchesAndNothingAllocates) {
    RegisterBuiltinAmpEffect();
    // Goes through the registry, so registration under "amp_builtin" is tested along with the
    // effect.
    std::unique_ptr<EffectProcessor> effect = EffectRegistry::Instance().Create("amp_builtin");
    ASSERT_NE(dynamic_cast<BuiltinAmpEffect*>(effect.get()), nullptr);
    EXPECT_EQ(effect->GetType(), "amp_builtin");
    EXPECT_EQ(effect->GetCategory(), "amp");
    effect->Prepare(44100.0, 128);
    test::StereoBuffers b(1024);
    b.left = test::SineBlock(330.0, 44100.0, 1024, 0.5);
    b.right = b.left;
    // One bad sample in each channel, early on, leaves hundreds of samples after it in which a
    // poisoned filter state would show.
    b.left[100] = std::numeric_limits<float>::quiet_NaN();
    b.right[200] = -std::numeric_limits<float>::infinity();
    effect->SetParam("stageCount", 4.0);
    effect->SetParam("character", 0.9);
    // Created after the setup, since preparing the effect and building the buffers may allocate;
    // only the two render calls are counted.
    test::AllocationGuard guard;
    b.Run(*effect, 0, 1024);
    // Writes over outLeft, so the loop below sees the mono render there and the stereo render in
    // outRight. The mono pass reads the NaN sample again.
    effect->ProcessMono(b.left.data(), b.outLeft.data(), 1024);
    EXPECT_EQ(guard.HeapOperations(), 0u);
    for (int i = 0; i < 1024; ++i) {
        ASSERT_TRUE(std::isfinite(b.outLeft[i])) << i;
        ASSERT_TRUE(std::isfinite(b.outRight[i])) << i;
    }
}

TEST(BuiltinAmpRender, DecayNeverLingersInTheDenormalRange) {
    BuiltinAmpEffect amp;
    amp.Prepare(48000.0, 4800);
    // The control bits (rounding, masks, flush modes) without the sticky status flags.
    const unsigned int mode = _mm_getcsr() & ~0x3Fu;
    test::RenderStereo(amp, test::SineBlock(110.0, 48000.0, 4800, 0.5), 4800);
    // Four seconds of silence let the filter tails decay so far that they would sink below the
    // smallest normal float if nothing flushed them.
    test::RenderStereo(amp, std::vector<float>(48000 * 4, 0.0f), 4800);
    // A render may change the flush modes for its own use but has to restore them, or the caller's
    // arithmetic would change too.
    EXPECT_EQ(_mm_getcsr() & ~0x3Fu, mode);
    // The limit is the smallest normal float, about 1.18e-38; a nonzero value below it is denormal
    // and can make arithmetic much slower.
    auto normalOrZero = [](float v) { return v == 0.0f || std::fabs(v) >= std::numeric_limits<float>::min(); };
    for (const PreampStageFilter& f : amp.State().preampStageFilters) {
        for (int c = 0; c < 2; ++c) {
            EXPECT_TRUE(normalOrZero(f.highPassOutput[c]));
            EXPECT_TRUE(normalOrZero(f.lowPassState[c]));
        }
    }
    EXPECT_TRUE(normalOrZero(amp.State().sagEnvelope[0]));
    EXPECT_TRUE(normalOrZero(amp.State().oversamplers[0].decimator2x.downSecondHistory[5]));
}

TEST(BuiltinAmpRender, ExtremeSettingsStayBounded) {
    // A fixed seed makes the noise the same on every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> x(48000);
    for (float& v : x) v = noise(rng);
    for (double setting : {0.0, 1.0}) {
        BuiltinAmpEffect amp;
        // Puts every parameter at one end of its range together, first the minimum and then the
        // maximum.
        for (const EffectParamSpec& row : kParams) amp.SetParam(row.key, setting == 0.0 ? row.min : row.max);
        amp.Prepare(48000.0, 512);
        const std::vector<float> y = test::RenderStereo(amp, x, 512);
        float peak = 0.0f;
        for (float v : y) {
            ASSERT_TRUE(std::isfinite(v));
            peak = std::max(peak, std::fabs(v));
        }
        // A peak of 64 is about 36 dB over full scale: the bound is there to catch runaway growth,
        // not to judge loudness.
        EXPECT_LE(peak, 64.0f) << setting;
    }
}

}  // namespace
}  // namespace raredazo::builtin_amp

// ---- the lane-wise render against the circuit as written -------------------

namespace raredazo::builtin_amp {
namespace {

using simd::Float4;
using simd::Float8;

// Random stereo input in blocks of random length through the amplifier and
// through a second one rendering the circuit as written, with parameter
// changes half way and a mono block now and then; the largest output
// difference.
double LargestDifferenceFromCircuit(double rate, const test::ParamSettings& settings,
                                    const test::ParamSettings& changes, unsigned seed) {
    BuiltinAmpEffect fast;
    // The reference: the same effect, with only the render form differing.
    BuiltinAmpEffect slow(RenderForm::kCircuit);
    // Both effects get the same blocks, so any difference comes from the render form. Blocks 3,
    // 10, 17 and so on are mono, which also covers the change between mono and stereo.
    return test::LargestDifferenceInLockstep(fast, slow,
                                             {.rate = rate,
                                              .settings = settings,
                                              .changes = changes,
                                              .seed = seed,
                                              .blocks = 50,
                                              .longestBlock = 150,
                                              .noise = 0.2f,
                                              .leftPeak = 0.6f,
                                              .leftStep = 0.023,
                                              .rightPeak = 0.4f,
                                              .rightStep = 0.041,
                                              .monoBlock = [](int block) { return block % 7 == 3; }});
}

// The lane tanh gives the scalar tanh's floats, on both of its branches, at
// the switch between them and at saturation, on four lanes and on eight.
TEST(BuiltinAmpVoicing, LaneTanhMatchesTheScalarTanh) {
    for (float x = -12.0f; x <= 12.0f; x += 0.00731f) {
        // The lanes hold arguments of very different size, so one vector often needs both branches
        // at once and a choice made for all lanes together would be caught.
        const Float4 t = TanhLanes(Float4{x, -x, 0.5f * x, 1e-5f * x});
        const Float8 w = TanhLanes(Float8{x, -x, 0.5f * x, 1e-5f * x, 0.3f * x, 2.0f * x, -0.1f * x, 0.0f});
        EXPECT_EQ(t[0], Tanh(x)) << x;
        EXPECT_EQ(t[1], Tanh(-x)) << x;
        EXPECT_EQ(t[2], Tanh(0.5f * x)) << x;
        EXPECT_EQ(t[3], Tanh(1e-5f * x)) << x;
        EXPECT_EQ(w[0], Tanh(x)) << x;
        EXPECT_EQ(w[3], Tanh(1e-5f * x)) << x;
        EXPECT_EQ(w[4], Tanh(0.3f * x)) << x;
        EXPECT_EQ(w[5], Tanh(2.0f * x)) << x;
        EXPECT_EQ(w[6], Tanh(-0.1f * x)) << x;
    }
    // Pairs of neighbouring floats sit on each side of the switch at 0.6 and of saturation at 9.1.
    // Zero of either sign compares equal here, so the sign of a zero result is not checked.
    for (float x : {0.6f, std::nextafter(0.6f, 0.0f), 9.1f, std::nextafter(9.1f, 10.0f), 0.0f, -0.0f, 1e-30f}) {
        const Float4 t = TanhLanes(Float4{x, -x, x, -x});
        EXPECT_EQ(t[0], Tanh(x)) << x;
        EXPECT_EQ(t[1], Tanh(-x)) << x;
        // Lanes left out of `used` never change the used lanes' values.
        const Float4 u = TanhLanes(Float4{x, -x, 30.0f, 0.0f}, 0b11);
        // The mask 0b11 marks lanes 0 and 1 as used; the 30 in lane 2 is far into saturation and
        // must not sway them.
        EXPECT_EQ(u[0], Tanh(x)) << x;
        EXPECT_EQ(u[1], Tanh(-x)) << x;
    }
}

TEST(BuiltinAmpEffect, LaneWiseRenderMatchesTheCircuit) {
    using Settings = std::vector<std::pair<std::string, double>>;
    const Settings heavy{{"stageCount", 4}, {"character", 0.7}, {"powerDrive", 0.5}, {"sag", 0.5}, {"gain", 0.85}};
    const Settings soft{{"character", 0.1}, {"voice", 1}, {"gain", 1.0}, {"bias", -0.6}, {"powerDrive", 1.0}};
    const Settings changes{{"stageCount", 3}, {"character", 0.95}, {"bass", 0.8}, {"presence", 0.1}, {"gain", 0.3}};
    unsigned seed = 7;
    // One rate for each oversampling factor: 4, 2 and 1.
    for (double rate : {48000.0, 96000.0, 192000.0}) {
        for (const Settings& settings : {Settings{}, heavy, soft}) {
            for (const test::RenderCopy copy : test::Copies()) {
                // Selects the render copy for as long as this object lives, so it needs a name; an
                // unnamed temporary would be gone before the render starts.
                const test::RenderCopyOnly only(copy);
                // The plain copy rounds as the circuit does: a tanh one unit in
                // the last place apart would move the output by about 1e-8. The
                // AVX2/FMA copy rounds each multiply-add once: float roundings
                // apart, about -110 dBFS.
                const double tolerance = copy == test::RenderCopy::kPlain ? 1e-7 : 2e-5;
                EXPECT_LT(LargestDifferenceFromCircuit(rate, settings, changes, seed), tolerance)
                    << rate << " " << test::CopyName(copy);
            }
            // Advances outside the loop over copies, so all copies meet the same input and block
            // lengths, and each pairing of rate and settings gets a seed of its own, from 7 to 15.
            ++seed;
        }
    }
}

}  // namespace
}  // namespace raredazo::builtin_amp
