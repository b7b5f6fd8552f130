#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "engine/effects/time/AnalogDelayEffect.h"
#include "tests/support/EffectRender.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

constexpr double kFs = 48000.0;

void Configure(EffectProcessor& e, std::initializer_list<std::pair<const char*, double>> params) {
    for (const auto& [k, v] : params) e.SetParam(k, v);
}

// A linear BBD: no compander, noise, saturation or feedback, wet only.
void MakeLinear(AnalogDelayEffect& a) {
    Configure(a, {{"compander", 0}, {"noise", 0}, {"saturation", 0}, {"feedback", 0}, {"mix", 1}, {"glide", 0}});
}

TEST(AnalogDelayEffect, ClockFollowsStagesAndTime) {
    AnalogDelayEffect a;
    EXPECT_DOUBLE_EQ(a.GetParam("clockHz"), 6400.0);
    a.SetParam("stages", 0);
    EXPECT_DOUBLE_EQ(a.GetParam("clockHz"), 1600.0);
    a.SetParam("stages", 1.6);
    EXPECT_EQ(a.GetParam("stages"), 2.0);
    Configure(a, {{"syncMode", 1}, {"syncDivision", 2}, {"bpm", 60}});
    EXPECT_EQ(a.GetParam("effectiveTimeMs"), 800.0);
}

TEST(AnalogDelayEffect, LineReachesTheLongestTimePlusSpread) {
    AnalogDelayEffect a;
    a.Prepare(kFs, 128);
    MakeLinear(a);
    Configure(a, {{"time", 800}, {"spread", 50}, {"tone", 1}});
    const auto out = test::RenderStereo(a, test::Impulse(44000), test::Impulse(44000));
    int peakL = 0, peakR = 0;
    for (int i = 0; i < 44000; ++i) {
        if (std::fabs(out.left[i]) > std::fabs(out.left[peakL])) peakL = i;
        if (std::fabs(out.right[i]) > std::fabs(out.right[peakR])) peakR = i;
    }
    // The clock filters smear the echo by a few samples after the delay.
    EXPECT_GE(peakL, 38400);
    EXPECT_LT(peakL, 38400 + 200);
    EXPECT_GE(peakR, 38400 + 2400);
    EXPECT_LT(peakR, 38400 + 2400 + 200);
}

// Measured wet gain at hz (tone steady state after the echo has arrived).
double WetGain(double hz, int stages) {
    AnalogDelayEffect a;
    a.Prepare(kFs, 128);
    MakeLinear(a);
    Configure(a, {{"time", 320}, {"stages", static_cast<double>(stages)}, {"tone", 1}});
    const auto x = test::Sine<float>(hz, kFs, 48000, 0.1);
    const auto out = test::RenderStereo(a, x, x);
    return test::ToneAmplitude(out.left, hz, kFs, 24000, 48000) / 0.1;
}

// |H| of a one-pole low-pass y += c (x - y) with the cutoff f.
double OnePole(double f, double cutoff) {
    const double c = 1.0 - std::exp(-2.0 * std::numbers::pi * cutoff / kFs);
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / kFs);
    return c / std::abs(1.0 - (1.0 - c) * z1);
}

double DcBlocker(double f) {
    const double p = std::exp(-2.0 * std::numbers::pi * 30.0 / kFs);
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / kFs);
    return p * std::abs(1.0 - z1) / std::abs(1.0 - p * z1);
}

TEST(AnalogDelayEffect, ReconstructionFilterSitsAtTheClockCutoffs) {
    struct Case {
        int stages;
        double butterworth;
        double onePole;
    };
    for (const Case c : {Case{3, 2560.0, 2880.0}, Case{0, 640.0, 1440.0}}) {
        SCOPED_TRACE(c.stages);
        // The fourth-order Butterworth alone, once the one-pole, tone and DC
        // blocker are divided out: find its -3 dB point by bisection.
        auto butterworthGain = [&](double f) {
            return WetGain(f, c.stages) / (OnePole(f, c.onePole) * OnePole(f, 8000.0) * DcBlocker(f));
        };
        double lo = c.butterworth * 0.7, hi = c.butterworth * 1.3;
        for (int i = 0; i < 12; ++i) {
            const double mid = 0.5 * (lo + hi);
            (butterworthGain(mid) > std::sqrt(0.5) ? lo : hi) = mid;
        }
        EXPECT_NEAR(0.5 * (lo + hi), c.butterworth, 0.02 * c.butterworth);
        // Deep in the pass band the chain is flat.
        EXPECT_NEAR(butterworthGain(c.butterworth / 8.0), 1.0, 0.01);
    }
}

TEST(AnalogDelayEffect, NoiseFloorIsGatedBySilence) {
    AnalogDelayEffect a;
    a.Prepare(kFs, 128);
    Configure(a, {{"noise", 1}});
    const std::vector<float> silence(48000, 0.0f);
    const auto out = test::RenderStereo(a, silence, silence);
    for (float v : out.left) ASSERT_EQ(v, 0.0f);
    for (float v : out.right) ASSERT_EQ(v, 0.0f);
}

TEST(AnalogDelayEffect, RunawayFeedbackStaysBounded) {
    AnalogDelayEffect a;
    a.Prepare(kFs, 128);
    Configure(a, {{"feedback", 1.15}, {"saturation", 0}, {"mix", 1}, {"time", 40}});
    std::vector<float> x(48000 * 3, 0.0f);
    for (int i = 0; i < 200; ++i) x[i] = 0.9f;
    const auto out = test::RenderStereo(a, x, x);
    float peak = 0.0f;
    for (float v : out.left) peak = std::max(peak, std::fabs(v));
    EXPECT_LE(peak, 4.0f);
    EXPECT_GT(peak, 0.1f);
}

TEST(AnalogDelayEffect, CompanderOffLeavesALinearEcho) {
    // With the compander at 0, twice the input gives exactly twice the output.
    auto render = [](float gain) {
        AnalogDelayEffect a;
        a.Prepare(kFs, 128);
        MakeLinear(a);
        Configure(a, {{"time", 20}});
        const auto x = test::Sine<float>(440.0, kFs, 4800, gain);
        return test::RenderStereo(a, x, x).left;
    };
    const auto once = render(0.1f), twice = render(0.2f);
    for (int i = 0; i < 4800; ++i) ASSERT_NEAR(twice[i], 2.0f * once[i], 1e-6f);
}

}  // namespace
}  // namespace raredazo
