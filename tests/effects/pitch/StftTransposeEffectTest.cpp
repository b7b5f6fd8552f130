/*
 * Renders tones, noise and impulses through two spectral pitch shifters, one that shifts either
 * way and one that shifts down, and checks latency, pitch, parameter handling and restarts. The
 * helpers run a mono signal through both inputs and keep the left output, so an effect's result
 * can be compared directly with its input. Latency is the thread that joins the tests: the
 * predicted figure, the measured delay of an impulse and the delay of the dry path have to agree.
 * Some tests go past the effect to its channel, where geometry and coefficients can be read.
 */
#include "engine/effects/pitch/StftTransposeEffect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "engine/effects/pitch/HybridTransposeEffect.h"
#include "tests/effects/pitch/PitchTestSupport.h"

namespace raredazo {
namespace {

using test::Cents;

// The helpers assume this rate, so effects measured with them must be prepared at 48 kHz.
constexpr double kRateForHelpers = 48000.0;
std::vector<float> StftSine(double hz, std::size_t n) {
    return test::PitchSine(hz, n, kRateForHelpers);
}
std::vector<float> RenderLeft(EffectProcessor& e, const std::vector<float>& x, int block = 128) {
    return test::RenderBoth(e, x, block).left;
}
double StftPeakFrequency(const std::vector<float>& x, double lo, double hi) {
    return test::PeakFrequency(x, kRateForHelpers, lo, hi);
}

constexpr double kStftRate = 48000.0;

TEST(StftTransposeEffect, ExpectedLatencies) {
    using detail::StftTransposeChannel;
    // No shift costs no delay. In mode 0 a small shift such as +2 needs 384 samples and a larger
    // one 768; mode 1 takes 1536 at both shifts listed.
    EXPECT_EQ(StftTransposeChannel::GetExpectedLatencySamples(0, 0), 0);
    EXPECT_EQ(StftTransposeChannel::GetExpectedLatencySamples(2, 0), 384);
    EXPECT_EQ(StftTransposeChannel::GetExpectedLatencySamples(7, 0), 768);
    EXPECT_EQ(StftTransposeChannel::GetExpectedLatencySamples(7, 1), 1536);
    EXPECT_EQ(StftTransposeChannel::GetExpectedLatencySamples(-12, 1), 1536);
    EXPECT_EQ(StftTransposeChannel::GetExpectedLatencySamples(-20, 0), 768);
}

TEST(StftTransposeEffect, ParameterConversions) {
    StftTransposeEffect e;
    // Semitones round to whole steps, with 2.5 going to 3, and are limited to 12. The mode and the
    // switch round to 0 or 1, and timbre stops at 2.
    e.SetParam("semitones", 2.5);
    EXPECT_EQ(e.GetParam("semitones"), 3);
    e.SetParam("semitones", 20);
    EXPECT_EQ(e.GetParam("semitones"), 12);
    e.SetParam("mode", 0.4);
    EXPECT_EQ(e.GetParam("mode"), 0);
    e.SetParam("normalize", 0.7);
    EXPECT_EQ(e.GetParam("normalize"), 1);
    e.SetParam("timbre", 5);
    EXPECT_EQ(e.GetParam("timbre"), 2);
}

TEST(StftTransposeEffect, NoShiftIsBitExact) {
    StftTransposeEffect e;
    e.SetParam("mix", 0.3);
    e.Prepare(kStftRate, 128);
    const auto x = StftSine(330, 4800);
    // With no shift the mix must not matter: 0.3 still returns the input sample for sample.
    EXPECT_EQ(RenderLeft(e, x), x);
    EXPECT_EQ(e.GetLatencySamples(), 0);
}

// Our unit's delay, measured: an impulse through a unit shift comes out
// A - S samples later. A factor of 1 is asked of the channel directly.
TEST(StftTransposeChannel, ImpulseDelayIsAnalysisMinusSynthesis) {
    for (int mode : {0, 1}) {
        for (int semitones : {2, 7}) {
            detail::StftTransposeChannel c;
            c.Prepare(kStftRate, 128);
            c.semitones = semitones;
            c.mode = mode;
            c.normalize = false;
            // The semitones and mode have to be in place before the rebuild, as they pick the
            // geometry. The factor is overwritten after it and before the options are applied, so
            // the shift of 1 is the one in force.
            c.RebuildPipeline();
            c.pitchFactor = 1.0;  // geometry of the shift, no change of pitch
            c.ApplyCoreOptions();
            std::vector<float> x(8192, 0.0f), y(8192);
            x[1000] = 1.0f;
            // One call with 8192 samples, although 128 were announced: the channel must take
            // longer blocks. The impulse at 1000 comes out by 2536 at the latest, well inside the
            // buffer.
            c.Process(x.data(), y.data(), 8192);
            std::size_t peak = 0;
            for (std::size_t i = 0; i < y.size(); ++i)
                if (std::fabs(y[i]) > std::fabs(y[peak])) peak = i;
            EXPECT_EQ(int(peak) - 1000, c.Latency()) << "mode " << mode << ", " << semitones;
            EXPECT_NEAR(y[peak], 1.0f, 1e-3f);
        }
    }
}

TEST(StftTransposeEffect, ShiftedSineLandsWithinFiveCents) {
    const struct { int semitones, mode; } cases[] = {{7, 0}, {-12, 0}, {12, 0}, {7, 1}, {-12, 1}};
    for (const auto& c : cases) {
        StftTransposeEffect e;
        e.SetParam("semitones", c.semitones);
        e.SetParam("mode", c.mode);
        e.Prepare(kStftRate, 128);
        const auto out = RenderLeft(e, StftSine(220, 48000));
        const std::vector<float> tail(out.begin() + 24000, out.end());
        const double expected = 220.0 * std::exp2(c.semitones / 12.0);
        // The search spans about 50 cents to either side in steps of 0.05 Hz. At 110 Hz a step is
        // 0.8 cents, fine enough for a limit of five.
        EXPECT_NEAR(Cents(StftPeakFrequency(tail, expected * 0.97, expected * 1.03), expected), 0.0, 5.0)
            << c.semitones << " mode " << c.mode;
    }
}

TEST(StftTransposeEffect, TimbreChangeRestartsFromSilence) {
    StftTransposeEffect e;
    e.SetParam("semitones", 5);
    e.SetParam("quefrencyMs", 1.0);
    e.Prepare(kStftRate, 64);
    // Fills the pipeline with sound first, so that leftovers of the old state would show up in the
    // zeros checked below.
    RenderLeft(e, StftSine(220, 9600), 64);
    e.SetParam("timbre", 1.5);
    const auto out = RenderLeft(e, StftSine(220, 1024), 64);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(out[std::size_t(i)], 0.0f) << i;  // S = 256 at +5, mode 0
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.01f);
}

}  // namespace
}  // namespace raredazo

namespace raredazo {
namespace {

TEST(HybridTransposeEffect, SemitonesAndLatency) {
    const struct {
        double value;
        double stored;
        int latency;
    } cases[] = {{5, 0, 0}, {-20, -15, 1536}, {-2.5, -2.5, 768}, {-3.5, -3.5, 1536}, {-1, -1, 384}};
    for (const auto& c : cases) {
        HybridTransposeEffect e;
        e.Prepare(kStftRate, 128);
        e.SetParam("semitones", c.value);
        EXPECT_EQ(e.GetParam("semitones"), c.stored) << c.value;
        EXPECT_EQ(e.GetLatencySamples(), c.latency) << c.value;
    }
    HybridTransposeEffect e;
    e.SetParam("semitones", -2.5);
    // The channel is read after Prepare, which hands it the new setting. Halves round away from
    // zero, and the mode changes between -3 and -4.
    e.Prepare(kStftRate, 128);
    EXPECT_EQ(e.Channel(0).Semitones(), -3);
    EXPECT_EQ(e.Channel(0).Mode(), 0);
    e.SetParam("semitones", -3.5);
    e.Prepare(kStftRate, 128);
    EXPECT_EQ(e.Channel(0).Semitones(), -4);
    EXPECT_EQ(e.Channel(0).Mode(), 1);
}

TEST(HybridTransposeEffect, MixZeroIsAnExactDelay) {
    HybridTransposeEffect e;
    e.SetParam("semitones", -12);
    e.SetParam("mix", 0);
    e.Prepare(kStftRate, 128);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> x(9600);
    for (float& v : x) v = dist(rng);
    const auto out = RenderLeft(e, x);
    // The dry signal is delayed by the latency of the shift, so it stays aligned with the wet one
    // at any mix. Noise makes an offset of even one sample visible.
    for (std::size_t i = 1536; i < x.size(); ++i) ASSERT_EQ(out[i], x[i - 1536]) << i;
}

TEST(HybridTransposeEffect, NoShiftIsBitExactAndRatesPlaceTheFilters) {
    HybridTransposeEffect e;
    e.Prepare(kStftRate, 128);
    const auto x = StftSine(220, 2400);
    EXPECT_EQ(RenderLeft(e, x), x);

    HybridTransposeEffect low;
    // At 3000 Hz the cutoffs are 900 and 1350 Hz, both below the Nyquist limit of 1500. The first
    // coefficient is 1 - exp(-1.885), about 0.848.
    low.Prepare(3000.0, 64);
    const auto onePole = [](double fc, double fs) {
        return static_cast<float>(1.0 - std::exp(-2 * std::numbers::pi * fc / fs));
    };
    EXPECT_FLOAT_EQ(low.Channel(0).BandSplitCoefficient(), onePole(900, 3000));
    EXPECT_FLOAT_EQ(low.Channel(0).SmootherCoefficient(), onePole(1350, 3000));
}

TEST(HybridTransposeEffect, ChangeFadesFromTheDryAfterTheRestart) {
    HybridTransposeEffect e;
    e.SetParam("semitones", -5);
    e.Prepare(kStftRate, 64);
    RenderLeft(e, StftSine(196, 19200), 64);
    e.SetParam("semitones", -7);
    // A changed shift is taken up while rendering, not in SetParam, so one block has to run before
    // the fade can be read. Its 288 samples are 6 ms.
    RenderLeft(e, StftSine(196, 64), 64);  // applies the change
    EXPECT_EQ(e.Channel(0).CrossfadeLength(), 288);
}

TEST(HybridTransposeEffect, ShiftedSineLandsWithinFiveCents) {
    for (int semitones : {-12, -7}) {
        HybridTransposeEffect e;
        e.SetParam("semitones", semitones);
        // Transient assist is switched off, so the measurement concerns the plain shifted tone:
        // 165 Hz at -12 and about 220.2 Hz at -7.
        e.SetParam("transientAssist", 0);
        e.Prepare(kStftRate, 128);
        const auto out = RenderLeft(e, StftSine(330, 48000));
        const std::vector<float> tail(out.begin() + 24000, out.end());
        const double expected = 330.0 * std::exp2(semitones / 12.0);
        EXPECT_NEAR(Cents(StftPeakFrequency(tail, expected * 0.97, expected * 1.03), expected), 0.0, 5.0) << semitones;
    }
}

}  // namespace
}  // namespace raredazo
