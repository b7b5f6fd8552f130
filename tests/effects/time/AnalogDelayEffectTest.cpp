#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <complex>
#include <limits>
#include <numbers>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/time/AnalogDelayEffect.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EffectRender.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

constexpr double kFs = 48000.0;

void Configure(EffectProcessor& e, std::initializer_list<std::pair<const char*, double>> params) {
    for (const auto& [k, v] : params) e.SetParam(k, v);
}

// A decaying two-tone phrase per channel, with a NaN in the left and an
// infinity in the right input.
void PhraseWithFaults(double fs, std::size_t frames, std::vector<float>& left, std::vector<float>& right) {
    left.resize(frames);
    right.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / fs;
        const double env = std::exp(-std::fmod(t, 0.25) * 12.0);
        left[i] = static_cast<float>(0.8 * env * std::sin(2.0 * std::numbers::pi * 220.0 * t));
        right[i] = static_cast<float>(0.6 * env * std::sin(2.0 * std::numbers::pi * 331.0 * t + 1.0));
    }
    left[frames / 3] = std::numeric_limits<float>::quiet_NaN();
    right[frames / 2] = std::numeric_limits<float>::infinity();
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

TEST(AnalogDelayEffect, ABlockLongerThanPreparedIsProcessedWhole) {
    AnalogDelayEffect a, b;
    a.Prepare(kFs, 64);
    b.Prepare(kFs, 64);
    Configure(a, {{"modDepth", 3}, {"time", 20}});
    Configure(b, {{"modDepth", 3}, {"time", 20}});
    std::vector<float> x(2048);
    std::uint32_t seed = 11;
    for (float& v : x) v = 0.5f * delay_line::SignedNoise(seed);
    const auto whole = test::RenderStereo(a, x, x, 1024);
    const auto pieces = test::RenderStereo(b, x, x, 64);
    EXPECT_EQ(whole.left, pieces.left);
    EXPECT_EQ(whole.right, pieces.right);
}

// Both channels connected run side by side; each channel alone runs on its
// own. The two must agree to the bit, over the settings that switch parts of
// the loop on and off: compander, noise, saturation, ducking, spread, the
// LFO, a gliding time, over-unity feedback, a low rate whose short reads
// shrink the passes to a few frames, and odd block lengths.
TEST(AnalogDelayEffect, BothChannelsTogetherMatchEachChannelAloneBitForBit) {
    struct Case {
        const char* name;
        double fs;
        int block;
        std::initializer_list<std::pair<const char*, double>> params;
        std::initializer_list<std::pair<const char*, double>> later;
    };
    const Case cases[] = {
        {"defaults, time change", kFs, 128, {}, {{"time", 200}}},
        {"modulated, ducking, spread, noise", kFs, 77,
         {{"time", 500}, {"modRate", 0.6}, {"modDepth", 6}, {"ducking", 0.5}, {"spread", 20}, {"noise", 1}},
         {{"compander", 1}}},
        {"linear runaway", kFs, 128, {{"compander", 0}, {"saturation", 0}, {"feedback", 1.15}, {"stages", 0}},
         {{"tone", 0.1}}},
        {"short time at a low rate", 2000.0, 51, {{"time", 20}, {"modRate", 8}, {"modDepth", 12}, {"noise", 1}},
         {{"time", 25}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> left, right;
        PhraseWithFaults(c.fs, static_cast<std::size_t>(c.fs * 1.5), left, right);
        AnalogDelayEffect both, leftAlone, rightAlone;
        for (AnalogDelayEffect* a : {&both, &leftAlone, &rightAlone}) {
            a->Prepare(c.fs, 128);
            Configure(*a, c.params);
        }
        const std::size_t half = left.size() / 2;
        const std::vector<float> left1(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(half));
        const std::vector<float> left2(left.begin() + static_cast<std::ptrdiff_t>(half), left.end());
        const std::vector<float> right1(right.begin(), right.begin() + static_cast<std::ptrdiff_t>(half));
        const std::vector<float> right2(right.begin() + static_cast<std::ptrdiff_t>(half), right.end());
        auto stereo = test::RenderStereo(both, left1, right1, c.block);
        auto l = test::RenderOneChannel(leftAlone, left1, 0, c.block);
        auto r = test::RenderOneChannel(rightAlone, right1, 1, c.block);
        for (AnalogDelayEffect* a : {&both, &leftAlone, &rightAlone}) Configure(*a, c.later);
        const auto stereo2 = test::RenderStereo(both, left2, right2, c.block);
        const auto l2 = test::RenderOneChannel(leftAlone, left2, 0, c.block);
        const auto r2 = test::RenderOneChannel(rightAlone, right2, 1, c.block);
        stereo.left.insert(stereo.left.end(), stereo2.left.begin(), stereo2.left.end());
        stereo.right.insert(stereo.right.end(), stereo2.right.begin(), stereo2.right.end());
        l.insert(l.end(), l2.begin(), l2.end());
        r.insert(r.end(), r2.begin(), r2.end());
        for (std::size_t i = 0; i < left.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(stereo.left[i]), std::bit_cast<std::uint32_t>(l[i])) << "left " << i;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(stereo.right[i]), std::bit_cast<std::uint32_t>(r[i])) << "right " << i;
        }
    }
}

TEST(AnalogDelayEffect, CreatedByTheRegistryAndProcessesWithoutHeapOperations) {
    RegisterAllEffects();
    auto fx = EffectRegistry::Instance().Create("delay_analog");
    ASSERT_NE(fx, nullptr);
    EXPECT_EQ(fx->GetType(), "delay_analog");
    fx->Prepare(kFs, 128);
    std::vector<float> l(512, 0.25f), r(512, -0.25f);
    float* in[2] = {l.data(), r.data()};
    EXPECT_EQ(test::CountHeapOperations([&] { fx->Process(in, in, 512); }), 0u);
}

}  // namespace
}  // namespace raredazo
