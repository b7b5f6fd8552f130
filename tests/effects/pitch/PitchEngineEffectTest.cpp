#include "engine/effects/pitch/PitchEngineEffect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "engine/effects/pitch/OctaveEffect.h"
#include "engine/effects/pitch/PhaseVocoderStretcher.h"
#include "tests/effects/pitch/PitchTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace raredazo {
namespace {

using test::Cents;

std::vector<float> Sine(double hz, std::size_t n) {
    return test::PitchSine(hz, n);
}
test::StereoOut Render(EffectProcessor& e, const std::vector<float>& x, int block = 128) {
    return test::RenderBoth(e, x, block);
}
double PeakFrequency(const std::vector<float>& x, double lo, double hi) {
    return test::PeakFrequency(x, 48000.0, lo, hi);
}

constexpr double kEngineRate = 48000.0;

;

// The lag at which out best matches the input: the effect's delay.
int MeasuredDelay(const std::vector<float>& in, const std::vector<float>& out, int maxLag) {
    int bestLag = 0;
    double best = -1e30;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double c = 0;
        for (std::size_t i = static_cast<std::size_t>(lag); i < out.size(); ++i)
            c += double(out[i]) * in[i - std::size_t(lag)];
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

// Within its configured range the stretcher takes any factor, a new one for
// every call and jumps between the ends among them, without allocating or
// freeing: its buffers grew to the whole range while it was built. (Rubber
// Band allocates with malloc, which the counter sees in the sanitizer builds.)
TEST(PhaseVocoderStretcher, NewFactorsAllocateNothing) {
    for (int block : {1, 128, 2048, 8192}) {
        PhaseVocoderStretcher s;
        s.Configure(kEngineRate, 3840, 960, block, 1.0f, 0.125f, 2.0f);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> sample(-0.5f, 0.5f), octaves(-3.0f, 1.0f);
        std::vector<float> x(48000), y(48000), yr(48000);
        for (float& v : x) v = sample(rng);
        std::uint64_t heap = 0;
        for (std::size_t i = 0, call = 0; i < x.size(); i += std::size_t(block), ++call) {
            const float factor = call % 8 == 0 ? (call % 16 == 0 ? 0.125f : 2.0f) : std::exp2(octaves(rng));
            const int n = std::min<int>(block, int(x.size() - i));
            const float* in[2] = {x.data() + i, x.data() + i};
            float* out[2] = {y.data() + i, yr.data() + i};
            heap += test::CountHeapOperations([&] {
                s.SetFactor(factor);
                s.Process(in, n, out);
            });
        }
        EXPECT_EQ(heap, 0u) << "block " << block;
        EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](float v) { return std::isfinite(v); })) << "block " << block;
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

// A shift asked for while the node runs is heard once the engine is in, with
// no rebuild ever taken (no idle tick runs): the stretcher takes each new
// pitch on the audio thread. Measured by zero crossings over the last second.
TEST(PitchEngines, ShiftAskedWhileRunningIsHeardWithoutARebuild) {
    struct Case {
        const char* name;
        bool pitchShift;  // a free pitch shift, else a transpose
        double from, to;
    };
    const Case cases[] = {
        {"transpose 0 to +7", false, 0, 7},
        {"transpose +5 to +7", false, 5, 7},
        {"transpose +7 to -12", false, 7, -12},
        {"free pitch shift +3.3 to +7", true, 3.3, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PitchEngineEffect> effect;
        if (c.pitchShift) {
            effect = std::make_unique<PitchShiftEffect>();
            effect->SetParam("stepMode", 0);
        } else {
            effect = std::make_unique<TransposeEffect>();
        }
        effect->SetParam("semitones", c.from);
        effect->Prepare(kEngineRate, 128);
        const auto x = Sine(220, 48000 * 3);
        Render(*effect, std::vector<float>(x.begin(), x.begin() + 48000));
        effect->SetParam("semitones", c.to);
        const auto out = Render(*effect, std::vector<float>(x.begin() + 48000, x.end()));
        const double expected = 220.0 * std::exp2(c.to / 12.0);
        const double heard = test::ZeroCrossingFrequency(out.left, 48000, out.left.size(), kEngineRate);
        std::printf("%s: %.2f Hz, asked %.2f Hz (%+.1f cents)\n", c.name, heard, expected, Cents(heard, expected));
        EXPECT_NEAR(Cents(heard, expected), 0.0, 5.0);
    }
}

// A pedal sweeping a free shift from 0 to +12 semitones over one second, a new
// value every block, with no rebuild ever taken. Once the engine is in (after
// its warm-up, 0.25 s on), the pitch heard (zero crossings in 20 ms windows)
// follows the one asked less than the engine's latency later, without steps,
// and rests on +12 after. Nothing on the audio path allocates or frees.
TEST(PitchShiftEffect, FreeSweepIsFollowedBlockByBlock) {
    PitchShiftEffect p;
    p.SetParam("stepMode", 0);
    p.Prepare(kEngineRate, 128);
    const std::size_t frames = 48000 * 2;
    const auto x = Sine(220, frames);
    std::vector<float> outL(frames), outR(frames);
    std::uint64_t heap = 0;
    // The shift asked for at a time, as the block holding it set it.
    auto asked = [](double t) {
        return 12.0 * std::clamp(std::floor(t * kEngineRate / 128.0) * 128.0 / kEngineRate, 0.0, 1.0);
    };
    for (std::size_t at = 0; at < frames; at += 128) {
        p.SetParam("semitones", asked(double(at) / kEngineRate));
        float* in[2] = {const_cast<float*>(x.data() + at), const_cast<float*>(x.data() + at)};
        float* out[2] = {outL.data() + at, outR.data() + at};
        heap += test::CountHeapOperations([&] { p.Process(in, out, 128); });
    }
    EXPECT_EQ(heap, 0u);

    constexpr std::size_t kWindow = 960;
    struct Heard {
        double t, semitones;
    };
    std::vector<Heard> sweep, rest;
    for (std::size_t from = 0; from + kWindow <= frames; from += kWindow) {
        const double t = (double(from) + kWindow / 2.0) / kEngineRate;
        const double f = test::ZeroCrossingFrequency(outL, from, from + kWindow, kEngineRate);
        const Heard heard{t, 12.0 * std::log2(f / 220.0)};
        if (t >= 0.25 && t <= 1.0) sweep.push_back(heard);
        if (t >= 1.0) rest.push_back(heard);
    }
    // How long ago the pedal asked for what is heard, on average over the sweep.
    double lag = 0.0;
    for (const Heard& h : sweep) lag += (12.0 * h.t - h.semitones) / 12.0 / double(sweep.size());
    double wander = 0.0, step = 0.0;
    for (std::size_t i = 0; i < sweep.size(); ++i) {
        wander = std::max(wander, std::fabs(sweep[i].semitones - 12.0 * (sweep[i].t - lag)));
        if (i > 0) step = std::max(step, std::fabs(sweep[i].semitones - sweep[i - 1].semitones));
    }
    double arrival = NAN, settled = 0.0;
    for (const Heard& h : rest) {
        if (std::isnan(arrival) && std::fabs(h.semitones - 12.0) < 0.05) arrival = h.t;
        if (h.t >= 1.25) settled = std::max(settled, std::fabs(h.semitones - 12.0));
    }
    const double latency = p.GetLatencySamples() / kEngineRate;
    std::printf(
        "sweep: heard %.1f ms after it was asked (engine latency %.1f ms), at most %.3f semitones off that, "
        "largest step between 20 ms windows %.3f semitones; +12 reached %.1f ms after the pedal, then "
        "within %.2f cents\n",
        lag * 1000.0, latency * 1000.0, wander, step, (arrival - 1.0) * 1000.0, settled * 100.0);
    EXPECT_GT(lag, 0.0);
    EXPECT_LT(lag, latency);
    EXPECT_LT(wander, 0.25);
    EXPECT_LT(step, 0.4);  // the pedal moves 0.24 semitones in 20 ms
    EXPECT_LT(arrival - 1.0, latency);
    EXPECT_LT(settled, 0.05);
}

}  // namespace
}  // namespace raredazo
