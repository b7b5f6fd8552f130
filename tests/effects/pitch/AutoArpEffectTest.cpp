/*
 * Checks an arpeggiating pitch effect by its output samples and by the step list and pitch state
 * it reports. Most tests set parameters and prepare the effect through one helper, push a
 * synthetic signal through another in host-sized blocks, then compare samples at positions worked
 * out from tempo and sample rate. The effect keeps its state between render calls, so a test can
 * feed a signal piecewise and look at the state after each piece. The step list test needs neither
 * helper, since it reads the list straight after setting parameters.
 */
#include "engine/effects/pitch/AutoArpEffect.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

// The sample positions in the tests assume this rate: a step of 0.25 s is 12000 samples.
constexpr double kRate = 48000.0;

// The block size given here must be at least the one later passed to Render; both default to 512.
void Configure(AutoArpEffect& fx, std::initializer_list<std::pair<const char*, double>> params, int block = 512) {
    for (const auto& [k, v] : params) fx.SetParam(k, v);
    fx.Prepare(kRate, block);
}

// Runs a mono signal (on both inputs) and returns the left output.
std::vector<float> Render(AutoArpEffect& fx, const std::vector<float>& x, int block = 512) {
    std::vector<float> y(x.size()), r(x.size());
    std::vector<float> in(x);
    for (std::size_t start = 0; start < x.size(); start += static_cast<std::size_t>(block)) {
        // The last block is shorter when the signal is not a multiple of the block size, as with
        // 48000 samples in blocks of 2048, which leaves 896.
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), x.size() - start));
        // Both channels read the same copy, because Process takes non-const pointers and x must
        // stay intact for comparison.
        float* ins[2] = {in.data() + start, in.data() + start};
        float* outs[2] = {y.data() + start, r.data() + start};
        fx.Process(ins, outs, n);
    }
    return y;
}

TEST(AutoArp, StepEnvelopeFollowsGateAttackAndRelease) {
    // Every step at 0 semitones plays the dry signal through the envelope, so
    // a DC input of 1 with mix 1 shows the envelope itself.
    struct Case {
        double gate, attack, release;
        std::vector<std::pair<int, double>> points;
    };
    // With 12000-sample steps, gate 0.8 closes at 9600, attack 0.05 lasts 600 samples and release
    // 0.08 lasts 960, so the level is half at 300 and 10080 and zero from 10560. In the second
    // case the gate closes at 10800 and a release of 0.3 would need 3600 samples, but it is
    // shortened to the 1200 left in the step, giving 1/1200 at the last sample.
    const std::vector<Case> cases = {
        {0.8,
         0.05,
         0.08,
         {{0, 0.0}, {300, 0.5}, {600, 1.0}, {9599, 1.0}, {10080, 0.5}, {10560, 0.0}, {11999, 0.0}, {12300, 0.5}}},
        {0.9, 0.0, 0.3, {{0, 1.0}, {10799, 1.0}, {11400, 0.5}, {11999, 1.0 / 1200.0}, {12001, 1.0}}},
    };
    for (const Case& c : cases) {
        AutoArpEffect fx;
        Configure(fx, {{"pattern", 4},
                       {"numSteps", 2},
                       {"step0", 0},
                       {"step1", 0},
                       {"mix", 1},
                       {"bpm", 120},
                       {"stepRate", 1},
                       {"gate", c.gate},
                       {"attack", c.attack},
                       {"release", c.release}});
        const auto y = Render(fx, std::vector<float>(24000, 1.0f));
        for (const auto& [i, v] : c.points)
            EXPECT_NEAR(y[static_cast<std::size_t>(i)], v, 2e-4) << c.gate << " at " << i;
    }
}

TEST(AutoArp, StepListsFollowPatternDirectionAndCustomSteps) {
    AutoArpEffect fx;
    fx.SetParam("direction", 2);
    // Up and down plays neither end twice, so the cycle has six entries, not eight.
    EXPECT_EQ(std::vector<int>(fx.StepList().begin(), fx.StepList().end()), (std::vector<int>{0, 4, 7, 12, 7, 4}));
    fx.SetParam("direction", 1);
    fx.SetParam("pattern", 2);
    EXPECT_EQ(std::vector<int>(fx.StepList().begin(), fx.StepList().end()), (std::vector<int>{12, 7, 0}));
    fx.SetParam("direction", 0);
    fx.SetParam("pattern", 4);
    fx.SetParam("numSteps", 3);
    fx.SetParam("step1", -5.4);
    // -5.4 rounds to -5, and step2, never set here, supplies the 7.
    EXPECT_EQ(std::vector<int>(fx.StepList().begin(), fx.StepList().end()), (std::vector<int>{0, -5, 7}));
    fx.SetParam("pattern", 0);
    fx.SetParam("step5", 9);
    // A custom step set while a fixed pattern is selected is stored but leaves the list unchanged.
    EXPECT_EQ(std::vector<int>(fx.StepList().begin(), fx.StepList().end()), (std::vector<int>{0, 4, 7, 12}));
    EXPECT_EQ(fx.GetParam("step5"), 9.0);
    fx.SetParam("pattern", 5);
    for (const int v : fx.StepList()) {
        EXPECT_GE(v, -12);
        EXPECT_LE(v, 12);
    }
    // The length still follows the numSteps of 3 set earlier.
    EXPECT_EQ(fx.StepList().size(), 3u);
    EXPECT_EQ(AutoArpEffect::CustomStepIndex("step7"), 7);
    EXPECT_EQ(AutoArpEffect::CustomStepIndex("step8"), -1);
}

TEST(AutoArp, PitchTriggerAboveStartsOnTheThirdEvaluation) {
    AutoArpEffect fx;
    Configure(fx, {{"pitchMode", 1}, {"pitchThreshold", 330}}, 2048);
    EXPECT_EQ(fx.GetLatencySamples(), 480);
    const auto tone = test::Sine<float>(440.0, kRate, 3 * 2048, 0.5);
    // Each evaluation moves the estimate 0.6 of the way to 440: 0.6 * 440 = 264, then 264 + 0.6 *
    // 176 = 369.6, then 369.6 + 0.6 * 70.4 = 411.84. The second value already exceeds 330, yet the
    // effect runs only after the third.
    const double expected[] = {264.0, 369.6, 411.84};
    const bool running[] = {false, false, true};
    for (int k = 0; k < 3; ++k) {
        std::vector<float> block(tone.begin() + k * 2048, tone.begin() + (k + 1) * 2048);
        Render(fx, block, 2048);
        EXPECT_NEAR(fx.SmoothedFrequency(), expected[k], 0.5) << k;
        EXPECT_EQ(fx.IsRunning(), running[k]) << k;
    }
    // Below the threshold it never starts.
    AutoArpEffect low;
    Configure(low, {{"pitchMode", 1}, {"pitchThreshold", 330}}, 2048);
    const auto x = test::Sine<float>(220.0, kRate, 48000, 0.5);
    // Exact equality: until it starts, the effect passes its input through unaltered.
    EXPECT_EQ(Render(low, x, 2048), x);
    EXPECT_FALSE(low.IsRunning());
}

// Frequency of the strongest component near `around`, from a Hann-windowed DFT
// evaluated on a quarter-cent grid.
double PeakFrequency(const std::vector<float>& y, std::size_t from, std::size_t n, double around) {
    // Starting below zero lets the first candidate win even on silence.
    double bestF = 0.0, bestP = -1.0;
    for (double cents = -150.0; cents <= 150.0; cents += 0.25) {
        const double f = around * std::exp2(cents / 1200.0);
        const double w = 2.0 * std::numbers::pi * f / kRate;
        double re = 0.0, im = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double hann =
                0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
            const double v = y[from + i] * hann;
            re += v * std::cos(w * static_cast<double>(i));
            im -= v * std::sin(w * static_cast<double>(i));
        }
        const double p = re * re + im * im;
        if (p > bestP) {
            bestP = p;
            bestF = f;
        }
    }
    return bestF;
}

TEST(AutoArp, EachStepSoundsAtItsInterval) {
    AutoArpEffect fx;
    Configure(fx,
              {{"pattern", 0}, {"mix", 1}, {"gate", 1}, {"attack", 0}, {"release", 0}, {"bpm", 120}, {"stepRate", 1}});
    const double dry = 220.0;
    const auto y = Render(fx, test::Sine<float>(dry, kRate, 4 * 12000, 0.5));
    const int steps[] = {0, 4, 7, 12};
    for (int k = 0; k < 4; ++k) {
        const double expected = dry * std::exp2(steps[k] / 12.0);
        // Skipping 2400 samples avoids the transition into the step, and 2400 + 8192 = 10592 keeps
        // the window inside its 12000 samples.
        const double f = PeakFrequency(y, static_cast<std::size_t>(k * 12000 + 2400), 8192, expected);
        EXPECT_NEAR(1200.0 * std::log2(f / expected), 0.0, 5.0) << "step " << k;
    }
}

TEST(AutoArp, ZeroStepAfterAShiftedOneFadesOutInsteadOfCutting) {
    AutoArpEffect fx;
    // Tempo and step rate stay at their defaults, which must also give 12000-sample steps for the
    // positions below.
    Configure(fx, {{"pattern", 3}, {"mix", 1}, {"gate", 1}, {"attack", 0}, {"release", 0}, {"direction", 1}});
    // Octaves, down: 12 then 0. At the step change the output moves from the
    // shifted signal to the dry one within 5 ms, without a jump.
    const auto x = test::Sine<float>(220.0, kRate, 24000 + 2000, 0.5);
    const auto y = Render(fx, x);
    float largestStep = 0.0f;
    for (std::size_t i = 12001; i < 12300; ++i) largestStep = std::max(largestStep, std::fabs(y[i] - y[i - 1]));
    // A 440 Hz sine at 0.5 moves by at most 0.029 per sample; a cut would jump further.
    EXPECT_LT(largestStep, 0.06f);
    // 5 ms is 240 samples; after 20 more as margin the output must equal the dry input exactly, so
    // no trace of the shifted signal may remain.
    for (std::size_t i = 12000 + 260; i < 13000; ++i) ASSERT_EQ(y[i], x[i]) << i;
}

}  // namespace
}  // namespace raredazo
