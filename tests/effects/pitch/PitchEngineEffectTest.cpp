#include "engine/effects/pitch/PitchEngineEffect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "engine/effects/pitch/OctaveEffect.h"
#include "engine/effects/pitch/PhaseVocoderStretcher.h"
#include "tests/effects/pitch/PitchTestSupport.h"

namespace raredazo {
namespace {

using test::Cents;

std::vector<float> Sine(double hz, std::size_t n) { return test::PitchSine(hz, n); }
test::StereoOut Render(EffectProcessor& e, const std::vector<float>& x, int block = 128) {
    return test::RenderBoth(e, x, block);
}
double PeakFrequency(const std::vector<float>& x, double lo, double hi) { return test::PeakFrequency(x, 48000.0, lo, hi); }

constexpr double kEngineRate = 48000.0;

;

// The lag at which out best matches the input: the effect's delay.
int MeasuredDelay(const std::vector<float>& in, const std::vector<float>& out, int maxLag) {
    int bestLag = 0;
    double best = -1e30;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double c = 0;
        for (std::size_t i = static_cast<std::size_t>(lag); i < out.size(); ++i) c += double(out[i]) * in[i - std::size_t(lag)];
        if (c > best) {
            best = c;
            bestLag = lag;
        }
    }
    return bestLag;
}

TEST(TransposeEffect, SemitonesAreClampedThenRounded) {
    const std::pair<double, double> cases[] = {{12.4, 12}, {-36.5, -36}, {2.5, 3}, {-2.5, -3}, {NAN, -3}};
    TransposeEffect t;
    for (const auto& [value, stored] : cases) {
        t.SetParam("semitones", value);
        EXPECT_EQ(t.GetParam("semitones"), stored) << value;
    }
}

TEST(PitchShiftEffect, StepModeAndRange) {
    PitchShiftEffect p;
    p.SetParam("semitones", 4.4);
    EXPECT_EQ(p.EffectiveSemitones(), 4.0);
    EXPECT_EQ(p.GetParam("semitones"), 4.4);
    p.SetParam("stepMode", 0);
    EXPECT_EQ(p.EffectiveSemitones(), 4.4);

    PitchShiftEffect r;
    r.SetParam("minSemitones", 5);
    r.SetParam("maxSemitones", -3);
    r.SetParam("semitones", 7);
    EXPECT_EQ(r.EffectiveSemitones(), 5.0);
    ParamRange range;
    ASSERT_TRUE(r.GetAutomationRange("semitones", range));
    EXPECT_EQ(range.min, -3.0);
    EXPECT_EQ(range.max, 5.0);
    EXPECT_EQ(range.step, 1.0);
    EXPECT_FALSE(r.GetAutomationRange("mix", range));
}

TEST(TransposeEffect, NoShiftIsBitExactWithoutLatency) {
    TransposeEffect t;
    t.Prepare(kEngineRate, 128);
    const auto x = Sine(220, 4800);
    EXPECT_EQ(Render(t, x).left, x);
    EXPECT_EQ(t.GetLatencySamples(), 0);
}

TEST(TransposeEffect, EngineSwitchRunsBothForTenMilliseconds) {
    TransposeEffect t;
    t.SetParam("semitones", 5);
    t.Prepare(kEngineRate, 32);
    Render(t, Sine(220, 9600), 32);
    EXPECT_EQ(t.StretchWeight(), 1.0f);
    t.SetParam("engine", 1);
    EXPECT_EQ(t.GetLatencySamples(), 768);  // follows the selection at once
    Render(t, Sine(220, 448), 32);
    EXPECT_GT(t.StretchWeight(), 0.0f);
    EXPECT_GT(t.SpliceWeight(), 0.0f);
    Render(t, Sine(220, 32), 32);
    EXPECT_EQ(t.StretchWeight(), 0.0f);  // 480 frames after the switch
    EXPECT_EQ(t.SpliceWeight(), 1.0f);
}

TEST(TransposeEffect, MixZeroIsTheDryDelayedByTheEngineLatency) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> x(24000);
    for (float& v : x) v = dist(rng);
    for (int engine : {1, 0}) {
        TransposeEffect t;
        t.SetParam("semitones", -12);
        t.SetParam("mix", 0);
        t.SetParam("engine", engine);
        t.Prepare(kEngineRate, 128);
        const auto out = Render(t, x);
        const int latency = t.GetLatencySamples();
        if (engine == 1) {
            EXPECT_EQ(latency, 768);
        }
        for (std::size_t i = std::size_t(latency) + 1; i < x.size(); ++i)
            ASSERT_EQ(out.left[i], x[i - std::size_t(latency)]) << "engine " << engine << " frame " << i;
    }
}

// The stretcher's reported delay is the one its output shows: at factor 1 the
// output is the input, delayed.
TEST(PhaseVocoderStretcher, ReportedLatencyIsMeasured) {
    for (int block : {1, 128, 2048}) {
        PhaseVocoderStretcher s;
        s.Configure(kEngineRate, 3840, 960, block, 1.0f);
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
        std::vector<float> x(48000), y(48000), yr(48000);
        for (float& v : x) v = dist(rng);
        for (std::size_t i = 0; i < x.size(); i += std::size_t(block)) {
            const int n = std::min<int>(block, int(x.size() - i));
            const float* in[2] = {x.data() + i, x.data() + i};
            float* out[2] = {y.data() + i, yr.data() + i};
            s.Process(in, n, out);
        }
        const int reported = s.InputLatency() + s.OutputLatency();
        EXPECT_EQ(MeasuredDelay(x, y, reported + 2000), reported) << block;
    }
}

TEST(PitchEngines, ShiftedSineLandsWithinFiveCents) {
    for (int engine : {0, 1}) {
        for (int semitones : {7, -12, 12}) {
            SCOPED_TRACE(testing::Message() << "engine " << engine << ", " << semitones << " semitones");
            TransposeEffect t;
            t.SetParam("semitones", semitones);
            t.SetParam("engine", engine);
            t.Prepare(kEngineRate, 128);
            const auto out = Render(t, Sine(220, 96000));
            const std::vector<float> tail(out.left.begin() + 48000, out.left.end());
            const double expected = 220.0 * std::exp2(semitones / 12.0);
            EXPECT_NEAR(Cents(PeakFrequency(tail, expected * 0.97, expected * 1.03), expected), 0.0, 5.0);
        }
    }
}

TEST(PitchEngines, ReportedLatencyIsWhereTheShiftedNoteArrives) {
    // A tone under a Gaussian envelope: a pitch shift keeps the envelope, so
    // the centroid of the output's energy arrives one latency after the
    // input's. The phase vocoder's own delay figure holds to a couple of
    // milliseconds at a fifth up.
    const double centre = 48000.0, width = 0.015 * kEngineRate;
    std::vector<float> x(96000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double g = std::exp(-0.5 * std::pow((double(i) - centre) / width, 2));
        x[i] = static_cast<float>(g * 0.5 * std::sin(2 * std::numbers::pi * 330.0 * double(i) / kEngineRate));
    }
    for (int engine : {0, 1}) {
        TransposeEffect t;
        t.SetParam("semitones", 7);
        t.SetParam("engine", engine);
        t.Prepare(kEngineRate, 128);
        const auto out = Render(t, x);
        double num = 0, den = 0;
        for (std::size_t i = 0; i < out.left.size(); ++i) {
            num += double(i) * out.left[i] * out.left[i];
            den += double(out.left[i]) * out.left[i];
        }
        const double measured = num / den - centre;
        std::printf("engine %d: reported latency %d, measured %.1f samples\n", engine, t.GetLatencySamples(), measured);
        if (engine == 0) {
            EXPECT_NEAR(measured, t.GetLatencySamples(), 120.0);
        } else {
            // The splice head moves between the minimum delay and the segment
            // length by design; the reported figure is the middle of that range.
            EXPECT_GE(measured, 96.0);
            EXPECT_LE(measured, 1440.0);
        }
    }
}

TEST(OctaveEffect, ToneAndBypass) {
    OctaveEffect o;
    o.Prepare(kEngineRate, 128);
    EXPECT_NEAR(o.ToneCoefficient(), 0.25022, 1e-5);
    o.SetParam("tone", 1);
    EXPECT_NEAR(o.ToneCoefficient(), 0.40762, 1e-5);
    const auto x = Sine(220, 4800);
    for (const char* off : {"mix", "levels"}) {
        OctaveEffect b;
        if (std::string(off) == "mix") {
            b.SetParam("mix", 0);
        } else {
            b.SetParam("octaveUp", 0);
            b.SetParam("octaveDown", 0);
        }
        b.Prepare(kEngineRate, 128);
        EXPECT_EQ(Render(b, x).left, x) << off;
        EXPECT_EQ(b.GetLatencySamples(), 0) << off;
    }
}

TEST(OctaveEffect, EachVoiceSitsAnOctaveAway) {
    for (bool up : {true, false}) {
        OctaveEffect o;
        o.SetParam("octaveUp", up ? 1 : 0);
        o.SetParam("octaveDown", up ? 0 : 1);
        o.SetParam("tone", 1);
        o.Prepare(kEngineRate, 128);
        const auto out = Render(o, Sine(220, 96000));
        const std::vector<float> tail(out.left.begin() + 48000, out.left.end());
        const double expected = up ? 440.0 : 110.0;
        EXPECT_NEAR(Cents(PeakFrequency(tail, expected * 0.97, expected * 1.03), expected), 0.0, 5.0) << up;
        EXPECT_EQ(out.left, out.right);  // a mono input on both channels
    }
}

}  // namespace
}  // namespace raredazo

namespace raredazo {
namespace {

// A new shift for the stretcher arrives through the deferred rebuild, as the
// idle tick runs it: taken under the lock, built outside it, committed.
// A transpose that lets the test see whether its splice transposer was fed.
class ProbedTranspose : public TransposeEffect {
public:
    std::int64_t SplicerWrites() const { return transposer_.writeCount; }
};

// At 0 semitones the node is a copy: neither engine nor their histories run
// (the global chain's transpose sits in every signal path at 0).
TEST(TransposeEffect, NoShiftRunsNoEngine) {
    ProbedTranspose t;
    t.Prepare(kEngineRate, 128);
    const auto x = Sine(220, 48000);
    EXPECT_EQ(Render(t, x).left, x);
    EXPECT_EQ(t.SplicerWrites(), 0);
    // Also after a shift has been on and faded out again.
    t.SetParam("engine", 1);
    t.SetParam("semitones", 5);
    Render(t, x);
    t.SetParam("semitones", 0);
    Render(t, Sine(220, 4800));
    const std::int64_t written = t.SplicerWrites();
    EXPECT_EQ(Render(t, x).left, x);
    EXPECT_EQ(t.SplicerWrites(), written);
}

// Turned on after a long idle stretch, each engine first fills its history
// from the dry signal, then fades in: the shifted pitch arrives, and (for the
// splice engine) no step in the output is larger than the shifted sine's own
// steepest step allows. The stretcher's primed start still steps once about
// 50 ms in, whether or not the node was idle before: not checked here.
TEST(TransposeEffect, TurnedOnFromIdleEngagesCleanly) {
    for (int engine : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "engine " << engine);
        TransposeEffect t;
        t.SetParam("engine", engine);
        t.Prepare(kEngineRate, 128);
        const auto x = Sine(220, 48000 * 3);
        const std::vector<float> before(x.begin(), x.begin() + 48000);
        Render(t, before);
        t.SetParam("semitones", 12);
        if (auto rebuild = t.TakeDeferredRebuild()) {
            rebuild->Build();
            t.CommitDeferredRebuild(*rebuild);
        }
        const std::vector<float> after(x.begin() + 48000, x.end());
        const auto out = Render(t, after);
        const std::vector<float> tail(out.left.begin() + 48000, out.left.end());
        EXPECT_NEAR(Cents(PeakFrequency(tail, 440.0 * 0.97, 440.0 * 1.03), 440.0), 0.0, 5.0);
        float peak = 0.0f, steepest = 0.0f;
        for (std::size_t i = 1; i < out.left.size(); ++i) {
            peak = std::max(peak, std::fabs(out.left[i]));
            steepest = std::max(steepest, std::fabs(out.left[i] - out.left[i - 1]));
        }
        // A sine of the output's peak at 440 Hz steps by at most peak * 2 pi 440 / fs.
        if (engine == 1) {
            EXPECT_LT(steepest, 1.5f * peak * 2.0f * std::numbers::pi_v<float> * 440.0f / 48000.0f);
        }
    }
}

TEST(PitchEngines, RetuneTakesEffectThroughTheDeferredRebuild) {
    TransposeEffect t;
    t.Prepare(kEngineRate, 128);
    Render(t, Sine(220, 4800));
    t.SetParam("semitones", 7);
    auto rebuild = t.TakeDeferredRebuild();
    ASSERT_NE(rebuild, nullptr);
    rebuild->Build();
    t.CommitDeferredRebuild(*rebuild);
    EXPECT_EQ(t.TakeDeferredRebuild(), nullptr);
    const auto out = Render(t, Sine(220, 96000));
    const std::vector<float> tail(out.left.begin() + 48000, out.left.end());
    const double expected = 220.0 * std::exp2(7.0 / 12.0);
    EXPECT_NEAR(Cents(PeakFrequency(tail, expected * 0.97, expected * 1.03), expected), 0.0, 5.0);
}

}  // namespace
}  // namespace raredazo
