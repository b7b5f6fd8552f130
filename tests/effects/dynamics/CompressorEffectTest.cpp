/*
 * Measures the two feed-forward compressors through their output: the static curve, attack and
 * release timing, dry mix, soft clip, channel linking, parameter limits and non-finite input. Most
 * timing checks feed a constant level through ReductionForDc and compare the reduction with a
 * closed formula. Compressor state carries over from one render to the next, and the release
 * checks depend on that. Parameters that shape a measurement are set before Prepare.
 */
#include "engine/effects/dynamics/CompressorEffect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/effects/dynamics/DynamicsTestSupport.h"

namespace raredazo {
namespace {

// Sample counts in the tests assume this rate: 480 samples are 10 ms and 48000 are one second.
constexpr double kRate = 48000.0;

double Db(double x) {
    return 20.0 * std::log10(x);
}

// Reduction in dB seen at the output for a DC level, sample by sample.
std::vector<double> ReductionForDc(FeedForwardCompressor& c, double levelDb, std::size_t n) {
    // The level is converted to a linear amplitude that must not be zero, because the output is
    // divided by it below. This is why the release test uses a quiet level in place of silence.
    const float x = static_cast<float>(std::pow(10.0, levelDb / 20.0));
    const auto y = test::RenderLeft(c, std::vector<float>(n, x));
    std::vector<double> r(n);
    // With a constant input, output over input is the gain at each sample; the minus sign makes a
    // reduction positive.
    for (std::size_t i = 0; i < n; ++i) r[i] = -Db(y[i] / x);
    return r;
}

TEST(CompressorEffect, VcaStaticCurve) {
    struct Case {
        double knee, level, reduction;
    };
    // The numbers fit a threshold of -20 dB and a ratio of 4. Hard knee at -10: 10 dB over x 0.75
    // = 7.5. A 6 dB knee starts at -23, and at -20 it gives 0.75 x 3 x 3 / 12 = 0.5625.
    const Case cases[] = {{0, -10, 7.5}, {6, -20, 0.5625}, {6, -23, 0.0}, {6, -30, 0.0}, {0, -25, 0.0}};
    for (const Case& k : cases) {
        CompressorEffect c;
        c.SetParam("knee", k.knee);
        c.Prepare(kRate, 128);
        const auto r = ReductionForDc(c, k.level, 48000);
        EXPECT_NEAR(r.back(), k.reduction, 1e-3) << k.knee << " " << k.level;
    }
}

TEST(CompressorEffect, VcaBallistics) {
    CompressorEffect c;
    c.SetParam("knee", 0);
    c.Prepare(kRate, 128);
    // Attack 10 ms: 63.2 % of the 7.5 dB after 480 samples (the 480th step).
    const auto attack = ReductionForDc(c, -10, 48000);
    // The expected value is about 4.74 dB. The curve still rises by nearly 0.006 dB per sample
    // here, so the tolerance allows a slip of one sample but not two.
    EXPECT_NEAR(attack[479], 7.5 * (1 - std::exp(-1.0)), 0.01);
    // Release 100 ms: from 7.5 dB down to 36.8 % after 4800 samples of silence... of a quiet level.
    const auto release = ReductionForDc(c, -40, 9600);
    EXPECT_NEAR(release[4799], 7.5 * std::exp(-1.0), 0.01);
}

TEST(CompressorEffect, OptoStaticCurveAndProgramDependentRelease) {
    OptoCompressorEffect c;
    c.Prepare(kRate, 128);
    const auto r = ReductionForDc(c, -10, 96000);
    // A ratio of 3 and 10 dB over the threshold give 10 x 2/3.
    EXPECT_NEAR(r.back(), 20.0 / 3.0, 1e-3);

    // Release after a heavy reduction, with the wanted reduction at 0: the rate
    // is release x 0.2 from 40 dB up and release x (1 - 0.02 r) below, so the
    // time between two reductions follows from dr/dn = -k(r) r.
    const double release = 1 - std::exp(-1000.0 / (300.0 * kRate));
    struct Span {
        double from, to, samples;
    };
    // Above 40 dB the rate is constant, so the time is a plain logarithm, about 6860 samples.
    // Below it, integrating 1 / (r (1 - 0.02 r)) gives ln(r / (1 - 0.02 r)), about 4650 samples.
    // Both rates agree at 40 dB, where 1 - 0.8 = 0.2.
    const Span spans[] = {
        {44.0, 40.0, std::log(44.0 / 40.0) / (0.2 * release)},
        {29.0, 25.0, (std::log(29.0 / (1 - 0.02 * 29.0)) - std::log(25.0 / (1 - 0.02 * 25.0))) / release},
    };
    OptoCompressorEffect o;
    o.SetParam("ratio", 20);
    o.SetParam("threshold", -60);
    o.Prepare(kRate, 128);
    // Ratio 20 has a slope of 0.95, so 45 / 0.95 dB over the threshold earns 45 dB. Starting above
    // 44 lets the first crossing be seen.
    const float loud = static_cast<float>(std::pow(10.0, (-60.0 + 45.0 / 0.95) / 20.0));
    test::RenderLeft(o, std::vector<float>(96000, loud));
    ASSERT_NEAR(o.GainReductionDb(0), 45.0, 0.01);
    std::vector<double> reduction;
    // One sample per call lets the reduction be read after each step. Four seconds are ample: 25
    // dB is reached after roughly 28,400 samples.
    for (int i = 0; i < 48000 * 4; ++i) {
        test::RenderLeft(o, {0.0f}, 1);
        reduction.push_back(o.GainReductionDb(0));
    }
    auto firstAtOrBelow = [&](double level) {
        for (std::size_t i = 0; i < reduction.size(); ++i)
            if (reduction[i] <= level) return double(i);
        // Marks a level that was never reached.
        return -1.0;
    };
    for (const Span& span : spans) {
        const double measured = firstAtOrBelow(span.to) - firstAtOrBelow(span.from);
        EXPECT_NEAR(measured, span.samples, span.samples * 0.01) << span.from;
    }
}

TEST(CompressorEffect, MixZeroFromTheStartIsDryBitExact) {
    for (int opto : {0, 1}) {
        std::unique_ptr<FeedForwardCompressor> c;
        if (opto)
            c = std::make_unique<OptoCompressorEffect>();
        else
            c = std::make_unique<CompressorEffect>();
        c->SetParam("mix", 0);
        // Makeup would change the wet signal by 12 dB, so any trace of it in the output breaks the
        // exact comparison.
        c->SetParam("makeup", 12);
        c->Prepare(kRate, 128);
        std::vector<float> x(4800);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.9 * std::sin(double(i) * 0.05));
        EXPECT_EQ(test::RenderLeft(*c, x), x);
    }
}

TEST(CompressorEffect, SoftClipBendsAboveTheKneeAndNeverExceedsOne) {
    CompressorEffect c;
    c.SetParam("softClip", 1);
    c.SetParam("threshold", 0);
    // 24 dB lifts the 0.3 peak to about 4.75, well past the limit, while the threshold of 0 keeps
    // the signal below compression.
    c.SetParam("makeup", 24);
    c.Prepare(kRate, 128);
    std::vector<float> x(4800);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.3 * std::sin(double(i) * 0.01));
    float peak = 0;
    for (float v : test::RenderLeft(c, x)) peak = std::max(peak, std::fabs(v));
    EXPECT_LE(peak, 1.0f);
    EXPECT_GT(peak, 0.92f);
    CompressorEffect quiet;
    quiet.SetParam("softClip", 1);
    quiet.Prepare(kRate, 128);
    const std::vector<float> small(64, 0.05f);
    EXPECT_EQ(test::RenderLeft(quiet, small), small);  // below threshold and knee: untouched
}

TEST(CompressorEffect, LinkAndDualMono) {
    for (bool dualMono : {false, true}) {
        CompressorEffect c;
        c.Prepare(kRate, 128);
        c.SetDualMono(dualMono);
        // Left is at -40 dB, too quiet to be reduced by itself, and right is near full scale.
        // Linked, the right channel must pull the left down; in dual mono the left stays as it
        // was.
        std::vector<float> l(4800, 0.01f), r(4800, 0.9f), ol(4800), orr(4800);
        float* in[2] = {l.data(), r.data()};
        float* out[2] = {ol.data(), orr.data()};
        c.Process(in, out, 4800);
        if (dualMono)
            EXPECT_FLOAT_EQ(ol.back(), 0.01f);
        else
            EXPECT_LT(ol.back(), 0.009f);
    }
    CompressorEffect c;
    // A switch stores 0 for 0.49, the opto type keeps its knee at 0, and NaN leaves the ratio at
    // 3.
    c.SetParam("stereoLink", 0.49);
    EXPECT_EQ(c.GetParam("stereoLink"), 0.0);
    OptoCompressorEffect o;
    o.SetParam("knee", 12);
    EXPECT_EQ(o.GetParam("knee"), 0.0);
    o.SetParam("ratio", NAN);
    EXPECT_EQ(o.GetParam("ratio"), 3.0);
}

TEST(CompressorEffect, NonFiniteInputIsSilence) {
    OptoCompressorEffect c;
    c.Prepare(kRate, 4);
    std::vector<float> x = {0.5f, NAN, INFINITY, 0.5f};
    const auto y = test::RenderLeft(c, x, 4);
    EXPECT_EQ(y[1], 0.0f);
    EXPECT_EQ(y[2], 0.0f);
    // A NaN that entered the recursive level state would stay there, so the sample after the bad
    // ones is the one that matters.
    EXPECT_TRUE(std::isfinite(y[3]));
}

}  // namespace
}  // namespace raredazo
