// The resampling container and its Lanczos resampler, checked against worked
// design values, rendered impulses and sines, and slow reference filters.
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/effects/neural/LanczosResampler.h"
#include "engine/effects/neural/ResamplingContainer.h"
#include "tests/effects/neural/PhaseDelay.h"
#include "tests/support/SignalGenerators.h"

namespace dsp {
namespace {

using Phase = EAntiAliasFilterPhase;

// Sets (or clears, with nullptr) an environment variable for one scope.
class ScopedEnv {
public:
    // The old value must be saved before the change, so that the destructor can put it back. A
    // null `value` removes the variable, which is a different case from setting it to an empty
    // text. Several guards in one scope are undone in reverse order.
    ScopedEnv(const char* name, const char* value) : mName(name) {
        // The text is copied into a string at once, because the pointer getenv returns may no
        // longer be valid after setenv or unsetenv. mHad records that there was a value at all,
        // since an empty mOld alone could also mean an unset variable.
        if (const char* old = std::getenv(name)) mOld = old, mHad = true;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Leaves the environment as the constructor found it: the old text if there was one, otherwise
    // no variable. The environment belongs to the whole process, so a value left behind would
    // reach the tests that run later.
    ~ScopedEnv() {
        if (mHad)
            ::setenv(mName.c_str(), mOld.c_str(), 1);
        else
            ::unsetenv(mName.c_str());
    }

private:
    std::string mName, mOld;
    bool mHad = false;
};

// Runs a signal through a container with a pass-through callback in blocks.
std::vector<double> Render(ResamplingContainer& c, const std::vector<double>& input, int block) {
    // The output is as long as the input and is not shifted by the container's latency, so callers
    // compare it with the input at the original sample positions.
    std::vector<double> out(input.size(), 0.0);
    auto copy = [](double** in, double** o, int n) { std::copy(in[0], in[0] + n, o[0]); };
    const RenderCallback cb = RenderCallback::From(copy);
    // The last block may be shorter than `block`: 24576 samples in blocks of 37 give 664 full
    // blocks and one of 8.
    for (std::size_t at = 0; at < input.size(); at += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(block, input.size() - at));
        // ProcessBlock takes pointers to mutable samples while `input` is const, so each block is
        // copied instead of casting the const away.
        std::vector<double> in(input.begin() + at, input.begin() + at + n);
        double* ip[1] = {in.data()};
        double* op[1] = {out.data() + at};
        c.ProcessBlock(ip, op, n, cb);
    }
    return out;
}

// Level in dB of a windowed DFT bin (4-term Blackman-Harris) relative to a
// full-scale sine, computed directly.
double BinDb(const std::vector<double>& x, std::size_t start, std::size_t n, double freq, double rate) {
    // Correlates the windowed samples with a complex exponential at `freq`, which need not lie on
    // a DFT bin. The phase counts from `start`, not from the beginning of x, which is harmless
    // because only the magnitude is kept.
    std::complex<double> acc = 0.0;
    double wsum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1);
        const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        wsum += w;
        acc += w * x[start + i] * std::polar(1.0, -2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate);
    }
    // A real sine of amplitude A puts A/2 at the positive frequency, so 2/wsum gives A back:
    // amplitude 1 reads 0 dB and 0.5 reads -6.02 dB. The 1e-300 keeps the logarithm finite for
    // silence, which reads -6000 dB.
    return 20.0 * std::log10(std::abs(acc) * 2.0 / wsum + 1e-300);
}

// Needs n > 0 and start + n within x; neither is checked.
double Rms(const std::vector<double>& x, std::size_t start, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = start; i < start + n; ++i) s += x[i] * x[i];
    return std::sqrt(s / static_cast<double>(n));
}

// 44100 and 48000 share the factor 300, which leaves 147 and 160. One input sample is 160 phase
// units and one output step is 147, so positions stay exact integers and cannot drift.
TEST(LanczosResampler, WorkedCountsAndIncrements) {
    LanczosResampler r(44100.0, 48000.0);
    EXPECT_EQ(r.PhaseInIncrement(), 160);
    EXPECT_EQ(r.PhaseDenominator(), 160);
    EXPECT_EQ(r.PhaseOutIncrement(), 147);
    std::vector<double> in(441, 0.25), out(1000);
    r.PushInput(in.data(), 441);
    // 441 inputs are 10 ms, or 441 · 160 / 147 = 480 outputs. The first pop gives 35 fewer,
    // because the kernel needs later input around each output position. From then on each push
    // yields the full 480.
    EXPECT_EQ(r.PopOutput(out.data(), 1000), 445);
    for (int round = 0; round < 3; ++round) {
        r.PushInput(in.data(), 441);
        EXPECT_EQ(r.PopOutput(out.data(), 1000), 480);
    }
    LanczosResampler up(48000.0, 96000.0);
    // The same look-ahead seen from the other side: a fresh 48k to 96k resampler can't give its
    // first output before it holds 34 inputs.
    EXPECT_EQ(up.InputSamplesRequiredFor(1), 34u);
}

TEST(LanczosResampler, NonIntegralRateWarnsAndTruncates) {
    // Capturing has to start before the constructor runs, since that is where the warning is
    // printed.
    testing::internal::CaptureStderr();
    LanczosResampler r(44100.5, 48000.0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Expected long-like sample rate; got 44100.5 instead! Truncating...\n");
    // 44100.5 is cut to 44100, so the reduced ratio is again 147 to 160.
    EXPECT_EQ(r.PhaseOutIncrement(), 147);
}

// Two equal resamplers get the same input, and only b has its phases renormalised after each pop.
// The samples are compared with ==, not a tolerance, so renormalising may not change even the last
// bit of a position.
TEST(LanczosResampler, RenormalisingLeavesOutputsUnchanged) {
    const auto sig = raredazo::test::Sine<double>(1234.0, 44100.0, 4000);
    LanczosResampler a(44100.0, 48000.0), b(44100.0, 48000.0);
    // 100 inputs make about 109 outputs at this ratio, so 200 places never limit a pop and the
    // counts na and nb depend on the phases alone.
    std::vector<double> oa(200), ob(200);
    for (std::size_t at = 0; at + 100 <= sig.size(); at += 100) {
        a.PushInput(sig.data() + at, 100);
        b.PushInput(sig.data() + at, 100);
        const int na = a.PopOutput(oa.data(), 200);
        const int nb = b.PopOutput(ob.data(), 200);
        b.RenormalizePhases();
        ASSERT_EQ(na, nb);
        for (int i = 0; i < na; ++i) ASSERT_EQ(oa[static_cast<std::size_t>(i)], ob[static_cast<std::size_t>(i)]);
    }
}

TEST(LanczosResampler, InterpolatesABandLimitedSine) {
    // 48k → 96k: every output is the sine at its exact time, within the
    // kernel's ripple.
    const double f = 3000.0;
    // The frequency is far below both Nyquist limits, so the ideal output is known in closed form
    // and can be compared point by point.
    const auto sig = raredazo::test::Sine<double>(f, 48000.0, 4800, 0.5);
    LanczosResampler r(48000.0, 96000.0);
    r.PushInput(sig.data(), 4800);
    std::vector<double> out(9600);
    const int n = r.PopOutput(out.data(), 9600);
    ASSERT_GT(n, 9000);
    // Find the lag that best explains the output, then check the error.
    double best = 1e9;
    // The lag is counted in input samples and tried in half steps, which is one output sample at
    // 96 kHz. A lag wrong by half a sample shifts a 3 kHz sine by about 0.2 rad and gives an error
    // near 0.1, so only the right lag can pass the 1e-3 limit.
    for (double lag = 30.0; lag < 40.0; lag += 0.5) {
        double err = 0.0;
        // Outputs 2000 to 3999 lie well after the start, where the kernel no longer reaches into
        // the silence before the first input.
        for (int i = 2000; i < 4000; ++i) {
            const double t = i / 96000.0 - lag / 48000.0;
            err = std::max(err,
                           std::fabs(out[static_cast<std::size_t>(i)] - 0.5 * std::sin(2 * std::numbers::pi * f * t)));
        }
        best = std::min(best, err);
    }
    EXPECT_LT(best, 1e-3);
}

TEST(ResamplerDesign, WorkedCutoffs) {
    // Clears the variable so that a value set in the developer's shell can't move the default
    // cut-off expected below.
    ScopedEnv bias("NAM_MINPHASE_OUTPUT_IIR_CUTOFF_BIAS", nullptr);
    ResamplingContainer c(Phase::MinimumPhase, 96000.0, 48000.0);
    c.Reset(48000.0, 64);
    // The cut-off is a point between 20 kHz and the 24 kHz Nyquist, as a fraction of the render
    // rate: 20000 + 0.95 · 4000 = 23800 Hz, and 23800 / 96000 = 0.24791667. The next three values
    // follow the same way.
    EXPECT_NEAR(c.GetCascadedEdgeCutoff(0.95), 0.24791667, 1e-8);
    EXPECT_NEAR(c.GetCascadedEdgeCutoff(0.93), 0.24708333, 1e-8);
    EXPECT_NEAR(c.GetCascadedEdgeCutoff(0.9938), 0.24974167, 1e-8);
    EXPECT_NEAR(c.GetCascadedEdgeCutoff(0.9913), 0.2496375, 1e-8);
    EXPECT_NEAR(c.GetDownCutoff(), 0.23958333, 1e-8);
    // This one is a fraction of the host rate: 20000 + 0.4224 · 4000 = 21689.6 Hz, divided by
    // 48000. The container below has a 96 kHz host, so the same edge in Hz gives half the number.
    EXPECT_NEAR(c.GetMinimumPhaseOutputModelStrictIIRCutoff(), 0.45186667, 1e-8);
    // fs = M: neither the input nor the output guard is designed.
    EXPECT_TRUE(c.InputAntiImageSections().empty());

    ResamplingContainer hi(Phase::MinimumPhase, 192000.0, 48000.0);
    hi.Reset(96000.0, 64);
    EXPECT_NEAR(hi.GetMinimumPhaseOutputModelStrictIIRCutoff(), 0.22593333, 1e-8);
    // With the host at twice the model rate the input guard exists, and it is there right after
    // Reset, without the explicit design call that comes before the other two section lists are
    // read.
    EXPECT_EQ(hi.InputAntiImageSections().size(), 20u);
    hi.DesignMinimumPhaseIIRDownsampleFilter();
    EXPECT_EQ(hi.OutputIIRSections().size(), 20u);
    EXPECT_EQ(hi.DownIIRSections().size(), 8u);
}

TEST(ResamplerDesign, OrderAndBiasSettings) {
    struct Case {
        const char* order;
        std::size_t sections;
    };
    // Two orders make one section and odd orders round up: 3 gives 2 sections and 7 gives 4. Above
    // 64 the result stays at 32 sections, even for a number too long for an integer type. Below 2,
    // or unset, the default of 20 sections applies.
    for (const Case& c : {Case{"3", 2}, Case{"65", 32}, Case{"7", 4}, Case{"1000", 32}, Case{"1", 20},
                          Case{nullptr, 20}, Case{"-4", 20}, Case{"99999999999999999999", 32}}) {
        // The variable is set before the container is built, so the test holds whether the
        // constructor or Reset reads it. Its name speaks of the output filter, but the input guard
        // checked here takes its order from it too.
        ScopedEnv order("NAM_MINPHASE_OUTPUT_IIR_ORDER", c.order);
        ResamplingContainer rc(Phase::MinimumPhase, 192000.0, 48000.0);
        rc.Reset(96000.0, 32);
        EXPECT_EQ(rc.InputAntiImageSections().size(), c.sections) << (c.order ? c.order : "unset");
    }
    {
        ScopedEnv down("NAM_MINPHASE_DOWN_IIR_ORDER", nullptr);
        ResamplingContainer rc(Phase::MinimumPhase, 192000.0, 48000.0);
        rc.Reset(96000.0, 32);
        rc.DesignMinimumPhaseIIRDownsampleFilter();
        EXPECT_EQ(rc.DownIIRSections().size(), 8u);
    }
    // Bias: outside [0, 1] or not a number uses 0.4224; 0 and 1 put the edge at
    // E and at the model Nyquist.
    struct Bias {
        const char* text;
        double hz;
    };
    // The edge in Hz is 20000 + bias · 4000, so the default gives 21689.6. "nan" falls back to
    // that default, while "abc" behaves like "0" and gives 20000.
    for (const Bias& b : {Bias{"nan", 21689.6}, Bias{"1.5", 21689.6}, Bias{"-0.1", 21689.6}, Bias{nullptr, 21689.6},
                          Bias{"0", 20000.0}, Bias{"1", 24000.0}, Bias{"abc", 20000.0}}) {
        ScopedEnv bias("NAM_MINPHASE_OUTPUT_IIR_CUTOFF_BIAS", b.text);
        ResamplingContainer rc(Phase::MinimumPhase, 48000.0, 48000.0);
        rc.Reset(96000.0, 32);
        // The cut-off is a fraction of the host rate, so multiplying by 96000 turns it back into
        // Hz.
        EXPECT_NEAR(rc.GetMinimumPhaseOutputModelStrictIIRCutoff() * 96000.0, b.hz, 1e-6)
            << (b.text ? b.text : "unset");
    }
}

TEST(ResamplerDesign, SettingsFlags) {
    struct Case {
        const char* value;
        bool on;
    };
    // The flag is on unless the text is one of the words for no, and "off" is not one of them.
    // "No" shows that case doesn't matter for at least that word.
    for (const Case& c : {Case{"off", true}, Case{"1", true}, Case{"yes", true}, Case{"No", false}, Case{"", false},
                          Case{"0", false}, Case{"false", false}, Case{nullptr, false}}) {
        ScopedEnv fused("NAM_MINPHASE_IIR_CLEAN_FUSED", c.value);
        ResamplingContainer rc(Phase::MinimumPhase, 96000.0, 48000.0);
        rc.Reset(48000.0, 32);
        EXPECT_EQ(rc.CleanFusedIIR(), c.on) << (c.value ? c.value : "unset");
    }
    ScopedEnv profile("NAM_RESAMPLER_PROFILE", "1");
    ScopedEnv temp("TEMP", "");
    ScopedEnv tmp("TMP", "/tmp/qm-profile-dir");
    ResamplingContainer rc(Phase::MinimumPhase, 96000.0, 48000.0);
    rc.Reset(48000.0, 32);
    EXPECT_EQ(rc.ProfileLogDir(), "/tmp/qm-profile-dir");
}

TEST(ResamplerDesign, ChebyshevAndFirKernels) {
    const auto cheb = ResamplingContainer::DesignChebyshevAntiAlias(1.0);
    ASSERT_EQ(cheb.size(), 16u);
    // A section is stored as {b0, b1, b2, a1, a2} with a0 = 1. At z = 1 its gain is the sum of the
    // b terms over 1 + a1 + a2, so this checks that each section passes DC unchanged, not just the
    // cascade as a whole.
    for (const auto& s : cheb) EXPECT_NEAR((s[0] + s[1] + s[2]) / (1.0 + s[3] + s[4]), 1.0, 1e-9);
    // A render rate at the band edge takes the fixed edge 2 tan(1.398008730847458),
    // the limit of the prewarped one just above it: the two designs agree.
    const auto justAbove = ResamplingContainer::DesignChebyshevAntiAlias(1.0 + 1e-9);
    ASSERT_EQ(justAbove.size(), cheb.size());
    for (std::size_t i = 0; i < cheb.size(); ++i)
        for (std::size_t j = 0; j < 5; ++j) EXPECT_NEAR(cheb[i][j], justAbove[i][j], 1e-6) << i << " " << j;

    const auto k = ResamplingContainer::DesignKaiserLowpassFIR(129, 0.2479, 6.0);
    double sum = 0.0;
    for (double v : k) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-12);
    // Mirror symmetry around tap 64 is what makes the filter linear-phase with a delay of exactly
    // 64 samples. The reported latencies of the linear-phase modes build on that delay.
    for (int i = 0; i < 129; ++i)
        EXPECT_NEAR(k[static_cast<std::size_t>(i)], k[static_cast<std::size_t>(128 - i)], 1e-15);
    EXPECT_EQ(std::max_element(k.begin(), k.end()) - k.begin(), 64);

    const auto hb = ResamplingContainer::DesignHalfBand33();
    double hbSum = 0.0;
    for (double v : hb) hbSum += v;
    // In a half-band filter the taps an even distance from the centre vanish, apart from the
    // centre itself: 16 of the 33. They must be exactly 0.0, and not the tiny remainder that a
    // computed sin(kπ) leaves.
    for (int i = 0; i < 33; ++i) {
        if ((i - 16) % 2 == 0 && i != 16) {
            EXPECT_EQ(hb[static_cast<std::size_t>(i)], 0.0);
        }
    }
    EXPECT_NEAR(hbSum, 1.0, 1e-12);
    // Before normalisation the centre is 0.5 and tap 17 is sin(π/2)/π times the window.
    const double x17 = 17.0 / 16.0 - 1.0;
    const double tap17 = 1.0 / std::numbers::pi * ResamplingContainer::BesselI0(6.0 * std::sqrt(1.0 - x17 * x17)) /
                         ResamplingContainer::BesselI0(6.0);
    // Comparing a ratio of two taps cancels the normalisation factor, so the raw design values can
    // be used. The window at tap 17 is about 0.989, which makes the ratio about 1.588.
    EXPECT_NEAR(hb[16] / hb[17], 0.5 / tap17, 1e-12);

    // Butterworth sections: unit DC gain and the analytic −3 dB at the cut-off.
    const auto bw = ResamplingContainer::DesignButterworthLowpass(0.1, 8);
    ASSERT_EQ(bw.size(), 4u);
    std::complex<double> h = 1.0;
    // This is z⁻¹ at the cut-off, so the product below is the cascade's response there.
    // Butterworth filters of any order have half power at the cut-off, hence -3.0103 dB.
    const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * 0.1);
    for (const auto& s : bw) h *= (s[0] + s[1] * z + s[2] * z * z) / (1.0 + s[3] * z + s[4] * z * z);
    EXPECT_NEAR(20.0 * std::log10(std::abs(h)), -3.0103, 0.01);
    // An order below 2 has no second-order section to make, and the result is an empty list, not
    // an error.
    EXPECT_TRUE(ResamplingContainer::DesignButterworthLowpass(0.1, 1).empty());
}

// The rates are in Hz, and the latency is in samples at the host rate.
struct LatencyCase {
    double host, render, model;
    Phase phase;
    int latency;
};

TEST(ResamplerConfiguration, ReportedLatency) {
    // In the 2x linear-phase rows the filter delays 64 render samples on the way up and 64 on the
    // way down, 128 in all or 64 host samples; 1025 taps give 512. Each further doubling adds a
    // 33-tap half-band stage with 16 + 16 samples at its own rate: 8 host samples at 4x, then 4, 2
    // and 1. So 16x gives 64 + 8 + 4 + 2 = 78. The minimum-phase cascade reports 0.
    const LatencyCase cases[] = {
        {48000, 96000, 48000, Phase::MinimumPhase, 0},
        {48000, 96000, 48000, Phase::LinearPhase129, 64},
        {48000, 96000, 48000, Phase::LinearPhase1025, 512},
        {48000, 192000, 48000, Phase::LinearPhase129, 72},
        {48000, 192000, 48000, Phase::LinearPhase1025, 520},
        {48000, 768000, 48000, Phase::LinearPhase129, 78},
        {48000, 768000, 48000, Phase::LinearPhase1025, 526},
        {48000, 1536000, 48000, Phase::LinearPhase129, 79},
        {48000, 1536000, 48000, Phase::LinearPhase1025, 527},
        {44100, 48000, 48000, Phase::MinimumPhase, 66},
        // Lanczos with the linear-phase anti-alias FIR (127 render samples):
        // pushed + 1 + 128·fs/R, made whole by delaying the output by the
        // missing fraction: 66 + 1 + 117.6 → 185, 71 + 1 + 139.32 → 212,
        // 102 + 1 + 256 = 359, 50 + 1 + 58.8 → 110.
        {44100, 48000, 48000, Phase::LinearPhase129, 185},
        {48000, 44100, 44100, Phase::LinearPhase129, 212},
        {96000, 48000, 48000, Phase::LinearPhase1025, 359},
        {44100, 96000, 96000, Phase::LinearPhase129, 110},
        {16000, 48000, 48000, Phase::MinimumPhase, 35},
        {16000, 48000, 48000, Phase::LinearPhase129, 35 + 42},
    };
    for (const auto& c : cases) {
        // The constructor takes the render and model rates, and the host rate comes only with
        // Reset. The two calls thus read the table's columns in another order than they are
        // written.
        ResamplingContainer rc(c.phase, c.render, c.model);
        rc.Reset(c.host, 128);
        EXPECT_EQ(rc.GetLatency(), c.latency) << c.host << "→" << c.render << " phase " << static_cast<int>(c.phase);
    }
    ResamplingContainer rc(Phase::MinimumPhase, 48000.0, 48000.0);
    try {
        rc.Reset(44100.0, 0);
        // Reached only if Reset returns normally, so a missing exception fails the test instead of
        // passing unnoticed.
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ResamplingContainer::Reset() needs a positive block size.");
    }
}

TEST(ResamplerConfiguration, RatesFarApartAreRefusedBeforeAnythingIsSized) {
    // Render and host rates more than 1024 times apart (a model declaring
    // 2^32 + 1 Hz would make 89,478 render samples of each host sample) are
    // refused with an error before any buffer is sized from their ratio.
    struct Rates {
        double host, render;
    };
    // The cases cover both limits. 48000 / 46.8 is about 1026, just past 1024, while 1e300 and
    // 1.5e300 are only 1.5 times apart but far above 1 GHz. Infinity must also be caught before it
    // reaches an integer conversion.
    const Rates cases[] = {{48000, 4294967297.0},
                           {48000, 1e12},
                           {48000, 1e300},
                           {48000, 46.8},
                           {1.0, 48000},
                           {1e300, 1.5e300},
                           {48000, std::numeric_limits<double>::infinity()}};
    for (const Rates& r : cases) {
        for (Phase phase : {Phase::MinimumPhase, Phase::LinearPhase129}) {
            ResamplingContainer rc(phase, r.render, r.render);
            try {
                rc.Reset(r.host, 64);
                FAIL() << r.host << "→" << r.render << ": no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(
                    e.what(),
                    "ResamplingContainer::Reset() needs rates between 1 Hz and 1 GHz, at most 1024 times apart.")
                    << r.host << "→" << r.render;
            }
            // A render block of 0 shows that the refused Reset stopped before it set any size.
            EXPECT_EQ(rc.GetMaxRenderBlock(), 0);
        }
    }
    // 1024 times apart (and 1000 times, downwards) is served.
    for (const Rates& r : {Rates{48000, 48000 * 1024.0}, Rates{48000, 48}, Rates{8000, 1e6}}) {
        ResamplingContainer rc(Phase::LinearPhase129, r.render, r.render);
        EXPECT_NO_THROW(rc.Reset(r.host, 64)) << r.host << "→" << r.render;
    }
}

TEST(ResamplerConfiguration, ReportedLatencyIsTheMeasuredDelay) {
    // A pass-through callback: what comes out is the input delayed by the
    // container alone. Its phase delay at 1 and 5 kHz must be the latency it
    // reports, to a tenth of a sample, at every linear-phase ratio.
    struct Ratio {
        double host, render;
    };
    const Ratio ratios[] = {{44100, 48000}, {48000, 44100}, {96000, 48000},  {44100, 96000},
                            {48000, 88200}, {48000, 96000}, {48000, 192000}, {16000, 48000}};
    for (Phase phase : {Phase::LinearPhase129, Phase::LinearPhase1025}) {
        for (const Ratio& r : ratios) {
            // Both a round block size and an odd one are run, because at most of these ratios 37
            // host frames are no whole number of render frames. The delay must not depend on how
            // the stream is cut.
            for (int block : {128, 37}) {
                ResamplingContainer rc(phase, r.render, r.render);
                rc.Reset(r.host, block);
                const int latency = rc.GetLatency();
                // A sine shows its delay only up to whole periods, and the measurement picks the
                // one nearest the reported latency. On a 44.1 kHz host the period is 8.82 samples
                // at 5 kHz but 44.1 at 1 kHz, so the lower tone catches slips that the higher one
                // can't see.
                for (double f : {1000.0, 5000.0}) {
                    const auto in = raredazo::test::Sine<double>(f, r.host, 24576, 0.5);
                    const auto out = Render(rc, in, block);
                    // The first 8192 samples are left out so that the filters have settled; the
                    // 16384 measured ones then end exactly at the signal's end.
                    const double delay = raredazo::test::PhaseDelaySamples(in, out, f, r.host, 8192, 16384, latency);
                    EXPECT_NEAR(delay, latency, 0.1) << r.host << "→" << r.render << " phase "
                                                     << static_cast<int>(phase) << " block " << block << " at " << f;
                    // Clears the filter state, so that the tail of one tone doesn't leak into the
                    // start of the next.
                    rc.Reset(r.host, block);
                }
            }
        }
    }
}

TEST(ResamplerConfiguration, SecondResetOnlyClears) {
    ResamplingContainer rc(Phase::LinearPhase129, 48000.0, 48000.0);
    rc.Reset(44100.0, 64);
    const int latency = rc.GetLatency();
    const LanczosResampler* up = rc.UpResampler();
    const auto a = Render(rc, raredazo::test::Sine<double>(440.0, 44100.0, 640), 64);
    rc.Reset(44100.0, 64);
    // The same pointer means the resampler was kept and not rebuilt. Code that resets with
    // unchanged settings can rely on this.
    EXPECT_EQ(rc.UpResampler(), up);
    EXPECT_EQ(rc.GetLatency(), latency);
    rc.Reset(44100.0, 32);  // a new block size rebuilds
    EXPECT_NE(rc.UpResampler(), nullptr);
    // 32 host frames are 32 · 48000 / 44100 = 34.83 render frames, and rounding up to 35 covers
    // the fullest block.
    EXPECT_EQ(rc.GetMaxRenderBlock(), static_cast<int>(std::ceil(32 / (44100.0 / 48000.0))));
}

TEST(ResamplerConfiguration, LinearCascadeImpulsePeaksAtLatency) {
    for (Phase phase : {Phase::LinearPhase129, Phase::LinearPhase1025}) {
        for (double render : {96000.0, 192000.0, 768000.0, 1536000.0}) {
            ResamplingContainer rc(phase, render, 48000.0);
            rc.Reset(48000.0, 128);
            // The longest latency here is 527, so the peak appears at 627 at the latest and fits
            // well within 2048 samples.
            std::vector<double> in(2048, 0.0);
            in[100] = 1.0;
            const auto out = Render(rc, in, 128);
            const auto peak = std::max_element(out.begin(), out.end(),
                                               [](double a, double b) { return std::fabs(a) < std::fabs(b); }) -
                              out.begin();
            // The linear-phase response is symmetric, so its largest sample lies at the centre,
            // which is the delay itself.
            EXPECT_EQ(peak - 100, rc.GetLatency()) << render << " phase " << static_cast<int>(phase);
        }
    }
}

TEST(ResamplerBlocks, EveryModeWritesExactlyTheBlock) {
    struct Mode {
        double host, render;
        Phase phase;
        bool fused;
    };
    const Mode modes[] = {
        {48000, 96000, Phase::MinimumPhase, false},   {48000, 96000, Phase::MinimumPhase, true},
        {48000, 192000, Phase::MinimumPhase, false},  {48000, 192000, Phase::MinimumPhase, true},
        {48000, 96000, Phase::LinearPhase129, false}, {48000, 192000, Phase::LinearPhase1025, false},
        {44100, 48000, Phase::MinimumPhase, false},   {44100, 48000, Phase::LinearPhase129, false},
        {16000, 48000, Phase::MinimumPhase, false},   {48000, 44100, Phase::LinearPhase1025, false},
        {96000, 48000, Phase::MinimumPhase, false},
    };
    for (const auto& m : modes) {
        // The unfused modes clear the variable instead of leaving it alone, so a value from the
        // shell can't turn them into fused ones.
        ScopedEnv fused("NAM_MINPHASE_IIR_CLEAN_FUSED", m.fused ? "1" : nullptr);
        ResamplingContainer rc(m.phase, m.render, 48000.0);
        // 100 is the longest block sent below. The shorter and odd lengths that follow check that
        // a block may be smaller than the prepared size and may change from call to call.
        rc.Reset(m.host, 100);
        int calls = 0, frames = 0;
        auto cb = [&](double** in, double** out, int n) {
            ++calls;
            frames += n;
            std::copy(in[0], in[0] + n, out[0]);
        };
        const RenderCallback callback = RenderCallback::From(cb);
        for (int n : {100, 1, 37, 99, 100, 64}) {
            // -7.0 marks places not yet written, a value that a constant input of 0.1 won't
            // produce. The extra element at the end reveals a write past the block.
            std::vector<double> in(static_cast<std::size_t>(n), 0.1), out(static_cast<std::size_t>(n) + 1, -7.0);
            double* ip[1] = {in.data()};
            double* op[1] = {out.data()};
            testing::internal::CaptureStderr();
            rc.ProcessBlock(ip, op, n, callback);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(err.empty()) << err;
            for (int i = 0; i < n; ++i) ASSERT_NE(out[static_cast<std::size_t>(i)], -7.0) << m.host << "→" << m.render;
            EXPECT_EQ(out[static_cast<std::size_t>(n)], -7.0);
        }
        if (rc.IsCascade()) {
            // The blocks add up to 401 frames, so the callback must have seen exactly 802 at 2x
            // and 1604 at 4x. Only cascades are held to such an exact count.
            EXPECT_EQ(frames, (100 + 1 + 37 + 99 + 100 + 64) * rc.GetRatio());
        }
    }
}

TEST(ResamplerStages, IirUpsamplerCountsAndNaN) {
    ResamplingContainer rc(Phase::MinimumPhase, 96000.0, 48000.0);
    rc.Reset(48000.0, 64);
    std::vector<double> in(64, 0.25), render(200, 0.0), out(64, 0.0);
    double* ip[1] = {in.data()};
    double* rp[1] = {render.data()};
    double* op[1] = {out.data()};
    EXPECT_EQ(rc.CascadedIIRHalfBandUpsampleBlock(ip, 64, rp, 200), 128);
    // The decimator adds to this count over successive calls, so it has to be cleared before a
    // call is measured by itself.
    rc.ResetDecimatedCount();
    rc.CascadedMinimumPhaseIIRTruePolyphaseDecimateBlock(rp, 128, op, 64);
    EXPECT_EQ(rc.DecimatedCount(), 64u);
    // 64 inputs would make 128 samples, but the last argument limits the output to 100, and the
    // returned count is what was really written.
    EXPECT_EQ(rc.CascadedIIRHalfBandUpsampleBlock(ip, 64, rp, 100), 100);

    // A NaN gives two zeros and restarts the stage from rest: the next input
    // behaves as on a fresh container.
    ResamplingContainer fresh(Phase::MinimumPhase, 96000.0, 48000.0);
    fresh.Reset(48000.0, 64);
    std::vector<double> one = {std::numeric_limits<double>::quiet_NaN(), 0.5};
    double* p1[1] = {one.data()};
    std::vector<double> r1(4), r2(2);
    double* q1[1] = {r1.data()};
    // rc still holds state from the 0.25 blocks above. That its outputs after the NaN equal those
    // of the untouched container shows that all of this state was dropped, not just the bad
    // sample.
    rc.CascadedIIRHalfBandUpsampleBlock(p1, 2, q1, 4);
    EXPECT_EQ(r1[0], 0.0);
    EXPECT_EQ(r1[1], 0.0);
    std::vector<double> half = {0.5};
    double* ph[1] = {half.data()};
    double* q2[1] = {r2.data()};
    fresh.CascadedIIRHalfBandUpsampleBlock(ph, 1, q2, 2);
    EXPECT_EQ(r1[2], r2[0]);
    EXPECT_EQ(r1[3], r2[1]);
}

TEST(ResamplerStages, FusedDecimatorCarriesParityAcrossBlocks) {
    ScopedEnv fused("NAM_MINPHASE_IIR_CLEAN_FUSED", "1");
    ResamplingContainer rc(Phase::MinimumPhase, 96000.0, 48000.0);
    rc.Reset(48000.0, 8);
    rc.DesignMinimumPhaseIIRDownsampleFilter();
    const auto sections = rc.DownIIRSections();
    // Reference: the same Butterworth cascade run over the whole stream.
    const std::vector<double> stream = {0.3, -0.2, 0.9, 0.1, -0.5, 0.7};
    std::vector<double> filtered;
    std::vector<std::array<double, 2>> st(sections.size(), {0.0, 0.0});
    for (double x : stream) {
        for (std::size_t i = 0; i < sections.size(); ++i) {
            // The coefficients are {b0, b1, b2, a1, a2}. The two state updates must stay in this
            // order, because st[i][0] needs the old st[i][1]. The result y then becomes the input
            // of the next section through x.
            const auto& c = sections[i];
            const double y = c[0] * x + st[i][0];
            st[i][0] = c[1] * x + st[i][1] - c[3] * y;
            st[i][1] = c[2] * x - c[4] * y;
            x = y;
        }
        filtered.push_back(x);
    }
    std::vector<double> out(8, 0.0);
    double* op[1] = {out.data()};
    // Three samples per block is odd on purpose. Every second sample of the whole stream is kept,
    // so block one keeps stream samples 0 and 2, and block two must skip its first sample and keep
    // number 4.
    std::vector<double> a(stream.begin(), stream.begin() + 3), b(stream.begin() + 3, stream.end());
    double* pa[1] = {a.data()};
    double* pb[1] = {b.data()};
    rc.ResetDecimatedCount();
    rc.CascadedMinimumPhaseIIRFusedDecimateBlock(pa, 3, op, 8);
    ASSERT_EQ(rc.DecimatedCount(), 2u);
    // The same output pointer is passed again: the decimated count also serves as the write
    // position, so the new sample lands in out[2] behind the first two.
    rc.CascadedMinimumPhaseIIRFusedDecimateBlock(pb, 3, op, 8);
    ASSERT_EQ(rc.DecimatedCount(), 3u);
    EXPECT_NEAR(out[0], filtered[0], 1e-15);  // sample 1 of block one
    EXPECT_NEAR(out[1], filtered[2], 1e-15);  // sample 3 of block one
    EXPECT_NEAR(out[2], filtered[4], 1e-15);  // sample 2 of block two
}

TEST(ResamplerBlocks, LongerBlockThanPreparedFailsBeforeTheCallback) {
    ResamplingContainer rc(Phase::LinearPhase129, 192000.0, 48000.0);
    rc.Reset(48000.0, 32);
    bool called = false;
    auto cb = [&](double**, double**, int) { called = true; };
    std::vector<double> in(64, 0.0), out(64, 0.0);
    double* ip[1] = {in.data()};
    double* op[1] = {out.data()};
    try {
        // The container was prepared for 32 frames and gets 64. The error must come before the
        // model callback runs, so that the model doesn't advance on a block that is then given up.
        rc.ProcessBlock(ip, op, 64, RenderCallback::From(cb));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Preallocated cascaded FIR interpolation buffer is too small.");
    }
    EXPECT_FALSE(called);
}

TEST(ResamplerBlocks, NaNInRenderOutputStaysContained) {
    ResamplingContainer rc(Phase::MinimumPhase, 44100.0, 44100.0);
    rc.Reset(48000.0, 64);
    int block = 0;
    auto cb = [&](double** in, double** out, int n) {
        std::copy(in[0], in[0] + n, out[0]);
        // `block` is captured by reference and is the loop counter below, so only the third block
        // is poisoned. The test on n covers a block for which no render frame is due, where
        // out[0][0] would not exist.
        if (block == 2 && n > 0) out[0][0] = std::numeric_limits<double>::quiet_NaN();
    };
    const RenderCallback callback = RenderCallback::From(cb);
    std::vector<double> in(64, 0.3), out(64);
    double* ip[1] = {in.data()};
    double* op[1] = {out.data()};
    // Five more blocks follow the poisoned one, because a recursive filter that once took a NaN
    // into its state would go on giving NaN.
    for (block = 0; block < 8; ++block) {
        rc.ProcessBlock(ip, op, 64, callback);
        for (double v : out) ASSERT_TRUE(std::isfinite(v)) << block;
    }
}

struct QualityCase {
    double host;
    Phase phase;
};

TEST(ResamplerQuality, ModelAt48kOnOtherHosts) {
    for (const QualityCase& q :
         {QualityCase{44100, Phase::MinimumPhase}, QualityCase{44100, Phase::LinearPhase129},
          QualityCase{44100, Phase::LinearPhase1025}, QualityCase{96000, Phase::MinimumPhase},
          QualityCase{96000, Phase::LinearPhase129}, QualityCase{96000, Phase::LinearPhase1025}}) {
        ResamplingContainer rc(q.phase, 48000.0, 48000.0);
        rc.Reset(q.host, 128);
        const std::size_t total = 16384;
        const auto in = raredazo::test::Sine<double>(1000.0, q.host, total, 0.5);
        const auto out = Render(rc, in, 128);
        const std::size_t start = 8192, n = 8192;
        // Input and output are measured over the same range although the output is late. For a
        // steady sine the delay doesn't change the RMS value.
        const double gainDb = 20.0 * std::log10(Rms(out, start, n) / Rms(in, start, n));
        EXPECT_NEAR(gainDb, 0.0, 0.1) << q.host << " phase " << static_cast<int>(q.phase);
        const double tone = BinDb(out, start, n, 1000.0, q.host);
        double worst = -300.0, worstF = 0.0;
        for (double f = 100.0; f < q.host / 2; f += 50.0) {
            // Leaves out the tone's own main lobe. It reaches about four bins to each side, some
            // 22 Hz at 44.1 kHz and 47 Hz at 96 kHz, so 300 Hz is ample.
            if (std::fabs(f - 1000.0) < 300.0) continue;
            const double level = BinDb(out, start, n, f, q.host) - tone;
            if (level > worst) worst = level, worstF = f;
        }
        EXPECT_LT(worst, -80.0) << q.host << " phase " << static_cast<int>(q.phase) << " at " << worstF << " Hz";
    }
}

TEST(ResamplerQuality, IntegerRatioDecimationIsBandLimited) {
    // A 10 kHz tone made at the 48 kHz render rate must not fold to 6 kHz on a
    // 16 kHz host.
    for (Phase phase : {Phase::MinimumPhase, Phase::LinearPhase129, Phase::LinearPhase1025}) {
        ResamplingContainer rc(phase, 48000.0, 48000.0);
        rc.Reset(16000.0, 64);
        // Counts render samples across the blocks, so the tone goes on without a phase jump. A
        // jump at each block would spread energy over the spectrum and could hide or imitate the
        // fold at 6 kHz.
        std::size_t t = 0;
        auto cb = [&](double**, double** out, int n) {
            for (int i = 0; i < n; ++i, ++t)
                out[0][i] = 0.5 * std::sin(2.0 * std::numbers::pi * 10000.0 * static_cast<double>(t) / 48000.0);
        };
        const RenderCallback callback = RenderCallback::From(cb);
        std::vector<double> in(64, 0.0), out(8192, 0.0);
        for (std::size_t at = 0; at < out.size(); at += 64) {
            double* ip[1] = {in.data()};
            double* op[1] = {out.data() + at};
            rc.ProcessBlock(ip, op, 64, callback);
        }
        // On a 16 kHz host, 10 kHz folds to 16 - 10 = 6 kHz. The tone's amplitude of 0.5 is itself
        // -6.02 dB, so the limit asks for an image 60 dB below the tone.
        EXPECT_LT(BinDb(out, 4096, 4096, 6000.0, 16000.0), -60.0 - 6.02) << static_cast<int>(phase);
    }
}

}  // namespace
}  // namespace dsp

namespace dsp {
namespace {

// A file that doesn't exist gives an empty string and no error, which the waiting loop below
// relies on.
std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream f(p);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(ResamplerProfile, LinesGoToTheLogsOffTheAudioThreadAndNeverThroughLinks) {
    namespace fs = std::filesystem;
    // The process id keeps the folders of test runs going on at the same time apart.
    const fs::path root = fs::temp_directory_path() / ("qm-profile-" + std::to_string(::getpid()));
    const fs::path temp = root / "temp", work = root / "work";
    fs::create_directories(temp);
    fs::create_directories(work);
    const fs::path victim = root / "victim.txt";
    std::ofstream(victim) << "";
    // The link has the log's own name, so opening that path in the usual way would write into
    // victim.txt.
    fs::create_symlink(victim, temp / "NAM-Oversampler-resampler-profile.log");
    const fs::path oldCwd = fs::current_path();
    // One log goes to the current folder, so the test moves into its own. This setting belongs to
    // the whole process and must be put back before the test ends.
    fs::current_path(work);
    {
        ScopedEnv profile("NAM_RESAMPLER_PROFILE", "1");
        ScopedEnv tempEnv("TEMP", temp.c_str());
        ResamplingContainer rc(Phase::MinimumPhase, 96000.0, 48000.0);
        rc.Reset(48000.0, 64);
        std::vector<double> in(64, 0.1), out(64);
        double* ip[1] = {in.data()};
        double* op[1] = {out.data()};
        auto copy = [](double** i, double** o, int n) { std::copy(i[0], i[0] + n, o[0]); };
        testing::internal::CaptureStderr();
        rc.ProcessBlock(ip, op, 64, RenderCallback::From(copy));
        std::string line;
        // The line is written by another thread and may not be there when ProcessBlock returns.
        // The loop waits up to 100 · 20 ms = 2 s and stops as soon as there is text.
        for (int i = 0; i < 100 && line.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            line = ReadAll(work / "NAM-Oversampler-resampler-profile.log");
        }
        testing::internal::GetCapturedStderr();
        // rfind with position 0 tests only for a prefix. The comparison stops at the timing
        // because that number differs from run to run.
        EXPECT_EQ(line.rfind("[NAM Resampler Profile] mode=MinimumPhaseIIR_TRUE_POLYPHASE blocks=1 nFrames=64 "
                             "upsampledFrames=128 stages=1 preIIRSections=0 total_ms/block=",
                             0),
                  0u)
            << line;
    }
    // Leaves the work folder before it is deleted with the rest of root.
    fs::current_path(oldCwd);
    EXPECT_EQ(ReadAll(victim), "");  // the link in the log folder was not followed
    fs::remove_all(root);
}

}  // namespace
}  // namespace dsp
