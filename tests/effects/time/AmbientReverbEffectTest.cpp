/*
 * Runs the ambient reverb on impulses, noise and a tone burst, then compares its targets, timing,
 * decay and level with known numbers. Most tests set parameters, call Prepare, render through
 * RenderStereo and measure the returned left and right signals; the conversion test needs neither
 * Prepare nor audio. Where the wet signal is measured alone, mix is set to 1 so the dry input
 * cannot hide it. Effects are built inside each test, so no reverb state passes from one test to
 * another.
 */
#include "engine/effects/time/AmbientReverbEffect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "tests/effects/time/ReverbTestSupport.h"

namespace raredazo {
namespace {

using test::Impulse;
using test::Noise;
using test::RenderStereo;

constexpr double kRate = 48000.0;

// Adds in double so that the decay and tone measurements do not pick up float rounding. The length
// comes from the left channel, so the right one must be at least as long.
std::vector<double> SumOf(const test::StereoSignal& s) {
    std::vector<double> sum(s.left.size());
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = double(s.left[i]) + double(s.right[i]);
    return sum;
}

TEST(AmbientReverbEffect, SizeAndFeedbackTargets) {
    struct Case {
        double decay, space;
        float sizeScale, feedback;
    };
    const Case cases[] = {
        {0.5, 0.72, 2.066f, 0.80267f},  // defaults
        {1.0, 0.0, 0.95f, 0.96f},       // ceiling
        {0.0, 1.0, 2.5f, 0.3f},         // 0.2645 raised to the floor
    };
    for (const Case& c : cases) {
        AmbientReverbEffect ambient;
        ambient.SetParam("decay", c.decay);
        ambient.SetParam("space", c.space);
        ambient.Prepare(kRate, 128);
        EXPECT_NEAR(ambient.CurrentTargets().sizeScale, c.sizeScale, 1e-5);
        EXPECT_NEAR(ambient.CurrentTargets().feedback, c.feedback, 1e-5);
    }
}

// Pitch choices go to the nearest whole index, with 2.5 going up to 3. Freeze is a switch that
// turns on at exactly 0.5. A NaN must not be stored: it reads back as 0 for freeze and as 200 for
// preDelay.
TEST(AmbientReverbEffect, ParameterConversions) {
    AmbientReverbEffect ambient;
    ambient.SetParam("shimmerPitch", 1.4);
    EXPECT_EQ(ambient.GetParam("shimmerPitch"), 1.0);  // a fifth up
    ambient.SetParam("shimmerPitch", 2.5);
    EXPECT_EQ(ambient.GetParam("shimmerPitch"), 3.0);  // an octave down
    ambient.SetParam("freeze", 0.5);
    EXPECT_EQ(ambient.GetParam("freeze"), 1.0);
    ambient.SetParam("freeze", 0.49);
    EXPECT_EQ(ambient.GetParam("freeze"), 0.0);
    ambient.SetParam("freeze", NAN);
    EXPECT_EQ(ambient.GetParam("freeze"), 0.0);
    ambient.SetParam("preDelay", NAN);
    EXPECT_EQ(ambient.GetParam("preDelay"), 200.0);
}

// With mix at 1 the dry impulse at sample 0 is absent, so the first nonzero sample is the reverb's
// own. The default predelay gives 26 ms * 48 samples per ms = 1248, and the comparison with
// exactly 0 also demands complete silence before it.
TEST(AmbientReverbEffect, FirstArrivalIsThePredelay) {
    AmbientReverbEffect ambient;
    ambient.SetParam("mix", 1.0);
    ambient.Prepare(kRate, 128);
    const auto out = RenderStereo(ambient, Impulse(2000), 128);
    // Starting at the length means a fully silent output reports 2000 and fails, instead of
    // looking like an arrival at sample 0.
    std::size_t first = out.left.size();
    for (std::size_t i = 0; i < out.left.size(); ++i)
        if (out.left[i] != 0.0f || out.right[i] != 0.0f) {
            first = i;
            break;
        }
    EXPECT_EQ(first, 1248u);  // 26 ms
}

// The fit uses only the stretch from -35 to -60 dB, where the slowest parts of the tail dominate.
// Twelve seconds is long enough that cutting off the render hardly bends the curve: even at 5.9 s
// per 60 dB, the tail has fallen about 122 dB by the end.
TEST(AmbientReverbEffect, LateDecayMatchesTheLongestCombs) {
    AmbientReverbEffect ambient;
    ambient.SetParam("mix", 1.0);
    ambient.Prepare(kRate, 256);
    const auto out = RenderStereo(ambient, Impulse(static_cast<std::size_t>(kRate * 12)));
    const double rt = test::SchroederRt60(SumOf(out), kRate, -35.0, -60.0);
    std::printf("ambient late RT60 (-35..-60 dB): %.3f s\n", rt);
    EXPECT_GT(rt, 4.8);
    EXPECT_LT(rt, 5.9);
}

TEST(AmbientReverbEffect, ShimmerOffAtPrepareNeverRunsTheShifters) {
    for (bool freeze : {false, true}) {
        AmbientReverbEffect ambient;
        // Each pass has one reason for the shifters to stay idle: shimmer at 0 without freeze,
        // then freeze on with shimmer at full. The noise lasts 9600 samples, well past the
        // 1248-sample predelay, so a zero count is not just a matter of sound not having arrived.
        ambient.SetParam("shimmer", freeze ? 1.0 : 0.0);
        ambient.SetParam("freeze", freeze ? 1.0 : 0.0);
        ambient.Prepare(kRate, 128);
        RenderStereo(ambient, Noise(9600, 0.5f), 128);
        EXPECT_EQ(ambient.ShimmerFramesRun(), 0u) << freeze;
    }
}

TEST(AmbientReverbEffect, FrozenTailHoldsAndIgnoresNewInput) {
    AmbientReverbEffect ambient;
    ambient.SetParam("mix", 1.0);
    ambient.Prepare(kRate, 256);
    // One second of noise fills the reverb before freeze is switched on; freezing an empty reverb
    // would leave no tail to measure.
    RenderStereo(ambient, Noise(static_cast<std::size_t>(kRate), 0.5f));
    ambient.SetParam("freeze", 1.0);
    RenderStereo(ambient, std::vector<float>(static_cast<std::size_t>(kRate), 0.0f));  // settle the freeze
    // Ten seconds of loud new input: the frozen tail keeps its level.
    const auto held = RenderStereo(ambient, Noise(static_cast<std::size_t>(kRate * 10), 0.9f, 11));
    const auto band = test::Band(SumOf(held), 100.0, 500.0, kRate);
    const double first = test::Rms(band, 0, static_cast<std::size_t>(kRate));
    const double last = test::Rms(band, static_cast<std::size_t>(kRate * 9), static_cast<std::size_t>(kRate * 10));
    std::printf("frozen tail 100-500 Hz: first s %.5f, tenth s %.5f (%.2f dB)\n", first, last,
                20.0 * std::log10(last / first));
    // Rules out a tail that holds its level only because it is close to silence. The 1 dB limit
    // below works both ways: growth fails as well as decay, so the ratio must stay between about
    // 0.89 and 1.12.
    EXPECT_GT(first, 1e-4);
    EXPECT_LT(std::fabs(20.0 * std::log10(last / first)), 1.0);
}

// Both instances get the same input and differ only in outputGain, so their samples can be divided
// one by one. At mix 1 the whole output is wet, and 12 dB is a factor of 10^(12/20) = 3.98107.
TEST(AmbientReverbEffect, OutputGainScalesOnlyTheWetPart) {
    AmbientReverbEffect plain, loud;
    for (AmbientReverbEffect* a : {&plain, &loud}) a->SetParam("mix", 1.0);
    loud.SetParam("outputGain", 12.0);
    plain.Prepare(kRate, 128);
    loud.Prepare(kRate, 128);
    const auto input = Noise(4800, 0.5f);
    const auto a = RenderStereo(plain, input, 128);
    const auto b = RenderStereo(loud, input, 128);
    // Starts after the first arrival at 1248, since earlier samples are 0 and have no ratio.
    // Samples below 1e-4 are skipped because dividing by them would magnify small rounding errors.
    for (std::size_t i = 1300; i < 4800; i += 97) {
        if (std::fabs(a.left[i]) < 1e-4f) continue;
        EXPECT_NEAR(b.left[i] / a.left[i], 3.98107, 1e-3) << i;
    }
}

TEST(AmbientReverbEffect, ShimmerOctaveUpBuildsAPartialAtTwiceTheNote) {
    AmbientReverbEffect ambient;
    ambient.SetParam("mix", 1.0);
    ambient.SetParam("shimmer", 1.0);
    ambient.SetParam("shimmerPitch", 0.0);
    ambient.Prepare(kRate, 256);
    std::vector<float> input(static_cast<std::size_t>(kRate * 4), 0.0f);
    // The 0.3 s burst holds 440 * 0.3 = 132 whole cycles, so it ends near a zero crossing and adds
    // no click that would spread energy over other frequencies.
    for (std::size_t i = 0; i < static_cast<std::size_t>(kRate * 0.3); ++i)
        input[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * double(i) / kRate));
    const auto out = RenderStereo(ambient, input);
    const auto sum = SumOf(out);
    // Analyses seconds 2 to 4, long after the burst has ended, so only the tail is measured. The
    // scan below starts at 600 Hz to keep the 440 Hz note itself from winning.
    const std::vector<double> tail(sum.begin() + long(kRate * 2), sum.begin() + long(kRate * 4));
    double best = 0.0, bestHz = 0.0;
    for (double f = 600.0; f <= 4000.0; f += 1.0) {
        const double m = test::ToneMagnitude(tail, f, kRate);
        if (m > best) {
            best = m;
            bestHz = f;
        }
    }
    std::printf("shimmer +12: strongest partial above 600 Hz at %.0f Hz\n", bestHz);
    // The shifter's 70 ms grains split a steady partial into lines one grain
    // rate (14.3 Hz) apart around the octave, and the combs' modes pick among
    // them: the octave shows within half a semitone.
    EXPECT_NEAR(bestHz, 880.0, 25.0);
}

// Drives the reverb for a minute at extreme settings so that slow growth has time to show.
// Subnormal samples count as bad too, because they can make processing much slower; exact zeros
// are accepted. Counting them gives one failure instead of one per sample.
TEST(AmbientReverbEffect, FullSettingsNoiseStaysFiniteAndNormal) {
    AmbientReverbEffect ambient;
    for (const char* key : {"decay", "space", "diffusion", "tone", "modDepth", "mix", "shimmer"})
        ambient.SetParam(key, 1.0);
    ambient.SetParam("modRate", 2.0);
    ambient.SetParam("outputGain", 12.0);
    ambient.SetParam("width", 1.25);
    ambient.Prepare(kRate, 512);
    const auto input = Noise(static_cast<std::size_t>(kRate * 60), 1.0f, 5);
    const auto out = RenderStereo(ambient, input, 512);
    std::size_t bad = 0;
    for (std::size_t i = 0; i < out.left.size(); ++i)
        for (float v : {out.left[i], out.right[i]})
            if (!std::isfinite(v) || std::fpclassify(v) == FP_SUBNORMAL) ++bad;
    EXPECT_EQ(bad, 0u);
}

}  // namespace
}  // namespace raredazo
