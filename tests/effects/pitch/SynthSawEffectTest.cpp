/*
 * Drives a synth effect with generated sine tones and checks what it plays, both from the audio it
 * returns and from the frequency and phase it reports while running. Most tests build a fresh
 * effect, set parameters and prepare it through one helper, then feed it a tone one frame at a
 * time, so a callback can read its state between samples. Pitch is measured from zero crossings of
 * the output. The last test bypasses the effect and compares the bare oscillator function with an
 * uncorrected waveform by spectrum.
 */
#include "engine/effects/pitch/SynthSawEffect.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

constexpr double kSynthRate = 48000.0;

// Runs a mono signal through the effect sample block by sample block; calls
// watch(i) after every sample with the effect in its state after sample i.
template <typename Watch>
std::vector<float> Render(SynthSawEffect& fx, const std::vector<float>& x, Watch&& watch) {
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        float l = x[i], r = x[i], ol = 0.0f, orr = 0.0f;
        float* in[2] = {&l, &r};
        float* out[2] = {&ol, &orr};
        fx.Process(in, out, 1);
        // Both inputs carry the same sample, but only the left output is kept, so a fault confined
        // to the right channel would not show in these tests.
        y[i] = ol;
        watch(static_cast<int>(i));
    }
    return y;
}

std::vector<float> Render(SynthSawEffect& fx, const std::vector<float>& x) {
    return Render(fx, x, [](int) {});
}

// Frequency from the rising zero crossings (linearly interpolated) of y[from..].
double ZeroCrossingFrequency(const std::vector<float>& y, std::size_t from) {
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (std::size_t i = from + 1; i < y.size(); ++i) {
        // Zero counts as the upper side, so a sample that lands exactly on zero yields one
        // crossing, not two.
        if (y[i - 1] < 0.0f && y[i] >= 0.0f) {
            // Linear interpolation between the two samples: from -0.25 to 0.75 gives -0.25 / -1.0
            // = 0.25, a quarter sample after i - 1. The result is never negative, which lets -1
            // mark "none yet" in first.
            const double t = static_cast<double>(i - 1) + y[i - 1] / (y[i - 1] - y[i]);
            if (first < 0.0) first = t;
            last = t;
            ++crossings;
        }
    }
    // N crossings span N - 1 periods. Fewer than two give no period, and the 0.0 returned then
    // also avoids dividing by zero.
    return crossings > 1 ? (crossings - 1) * kSynthRate / (last - first) : 0.0;
}

std::vector<float> Tone(double hz, double seconds) {
    return test::Sine<float>(hz, kSynthRate, static_cast<std::size_t>(seconds * kSynthRate), 0.5);
}

void Configure(SynthSawEffect& fx, std::initializer_list<std::pair<const char*, double>> params = {}) {
    for (const auto& [k, v] : params) fx.SetParam(k, v);
    fx.Prepare(kSynthRate, 128);
}

TEST(SynthSaw, SteadyToneJumpsFromSilenceToItsPitchWithPhaseZero) {
    SynthSawEffect fx;
    Configure(fx);
    const auto x = Tone(110.0, 0.3);
    int jumpAt = -1;
    double previous = 0.0;
    Render(fx, x, [&](int i) {
        if (jumpAt < 0 && fx.PlayingFrequency() > 0.0) {
            jumpAt = i;
            EXPECT_EQ(previous, 0.0);
            EXPECT_NEAR(fx.PlayingFrequency(), 110.0, 0.5);
            // Reset to 0, then advanced by one sample's increment.
            EXPECT_NEAR(fx.Phase1(), fx.PlayingFrequency() / kSynthRate, 1e-12);
        }
        previous = fx.PlayingFrequency();
    });
    // The checks in the callback run only once a pitch appears. An effect that stays silent would
    // leave jumpAt at -1 and pass without this line.
    EXPECT_GT(jumpAt, 0);
}

TEST(SynthSaw, OctaveDetuneAndCeilingSetTheOscillatorFrequency) {
    struct Case {
        double inputHz;
        double octave;
        double cents;
        double expected;
    };
    // The last case asks for 880 * 4 = 3520 Hz and expects the 2000 Hz ceiling instead. 100 cents
    // is one semitone, about 116.5 Hz from 110.
    for (const Case c : {Case{110.0, -1.0, 0.0, 55.0}, Case{110.0, 0.0, 100.0, 110.0 * std::exp2(1.0 / 12.0)},
                         Case{880.0, 2.0, 0.0, 2000.0}}) {
        SynthSawEffect fx;
        Configure(fx, {{"waveShape", 3}, {"octaveShift", c.octave}, {"detune", c.cents}, {"release", 1000}});
        const auto y = Render(fx, Tone(c.inputHz, 1.0));
        // Measuring starts half a second in, which keeps the onset out of the average.
        const double f = ZeroCrossingFrequency(y, 24000);
        // The error is taken in cents so that one tolerance suits every case; 1 cent is about 0.03
        // Hz at 55 Hz.
        EXPECT_NEAR(1200.0 * std::log2(f / c.expected), 0.0, 1.0) << c.inputHz << " " << c.octave << " " << c.cents;
    }
}

TEST(SynthSaw, SmallChangesGlideLargeOnesJump) {
    for (const double to : {130.0, 220.0}) {
        SynthSawEffect fx;
        Configure(fx, {{"glide", 30}});
        auto x = Tone(110.0, 0.3);
        auto second = test::Sine<float>(to, kSynthRate, 24000, 0.5);
        x.insert(x.end(), second.begin(), second.end());
        int between = 0;
        Render(fx, x, [&](int i) {
            const double f = fx.PlayingFrequency();
            // Sample 14400 is where the second tone begins (0.3 s at 48 kHz). The 2 Hz margins
            // keep small wobble around either settled pitch from counting as a glide.
            if (i >= 14400 && f > 112.0 && f < to - 2.0) ++between;
        });
        EXPECT_NEAR(fx.PlayingFrequency(), to, 0.5);
        if (to == 130.0) {
            EXPECT_GT(between, 100) << "a glide passes through the frequencies between";
        } else {
            EXPECT_EQ(between, 0) << "a jump skips them";
        }
    }
}

TEST(SynthSaw, SilentBelowTheGateAndBelow45Hz) {
    struct Case {
        double hz;
        double amplitude;
    };
    // Each case fails one condition alone: 0.0008 is about -62 dBFS at a playable pitch, while the
    // 40 Hz tone is loud but too low.
    for (const Case c : {Case{110.0, 0.0008}, Case{40.0, 0.5}}) {
        SynthSawEffect fx;
        Configure(fx);
        const auto x = test::Sine<float>(c.hz, kSynthRate, 24000, c.amplitude);
        const auto y = Render(fx, x);
        for (const float v : y) ASSERT_EQ(v, 0.0f) << c.hz;
    }
    // A note that falls to -66 dBFS: the default -60 dB gate silences its tail,
    // a -80 dB gate lets the held pitch sound on.
    for (const double gate : {-60.0, -80.0}) {
        SynthSawEffect fx;
        Configure(fx, {{"gate", gate}});
        auto x = Tone(110.0, 0.3);
        const auto tail = test::Sine<float>(110.0, kSynthRate, 48000, 0.0005);
        x.insert(x.end(), tail.begin(), tail.end());
        const auto y = Render(fx, x);
        float peak = 0.0f;
        // Looks at the last 0.1 s of the one-second tail, leaving 0.9 s for the note to die away
        // first.
        for (std::size_t i = y.size() - 4800; i < y.size(); ++i) peak = std::max(peak, std::fabs(y[i]));
        if (gate == -60.0) {
            EXPECT_EQ(peak, 0.0f);
        } else {
            EXPECT_GT(peak, 1e-4f);
        }
    }
}

TEST(SynthSaw, MixZeroPassesTheInputAndNonFiniteInputIsSilence) {
    SynthSawEffect fx;
    Configure(fx, {{"mix", 0}});
    const auto x = Tone(110.0, 0.2);
    // Exact equality: the dry path may neither delay the signal nor change a single sample by
    // rounding.
    EXPECT_EQ(Render(fx, x), x);

    SynthSawEffect poisoned;
    Configure(poisoned);
    std::vector<float> bad(256, std::nanf(""));
    bad[3] = INFINITY;
    Render(poisoned, bad);
    // The same instance goes on to a normal tone, so a NaN kept in its state would surface here.
    // The peak check below also rules out an effect that stays finite by falling silent for good.
    const auto y = Render(poisoned, Tone(110.0, 0.3));
    float peak = 0.0f;
    for (const float v : y) {
        ASSERT_TRUE(std::isfinite(v));
        peak = std::max(peak, std::fabs(v));
    }
    EXPECT_GT(peak, 0.05f);
}

TEST(SynthSaw, ParametersReadBackInTheirUnits) {
    SynthSawEffect fx;
    fx.SetParam("outputGain", -6.0);
    EXPECT_NEAR(fx.GetParam("outputGain"), -6.0, 1e-5);
    // Below the range, so the value reads back as the -80 dB minimum.
    fx.SetParam("gate", -100.0);
    EXPECT_NEAR(fx.GetParam("gate"), -80.0, 1e-4);
    fx.SetParam("waveShape", 2.5);
    EXPECT_EQ(fx.GetParam("waveShape"), 3.0);
    fx.SetParam("mix", NAN);
    // This is a fresh effect, so NaN must leave mix reading 1.0, not NaN.
    EXPECT_EQ(fx.GetParam("mix"), 1.0);
    EXPECT_EQ(fx.GetParam("nothing"), 0.0);
}

// Power of the partials that fold back below 5 kHz: everything in the band
// except the bins around the true harmonics, from a Blackman-Harris windowed DFT.
double AliasPowerBelow5k(const std::vector<double>& x, double f0) {
    const std::size_t n = x.size();
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double p = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1);
        w[i] = x[i] * (0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p));
    }
    const double binHz = kSynthRate / static_cast<double>(n);
    double total = 0.0;
    // Starts at bin 4 to stay clear of DC. The sum is not normalised, so results compare only
    // between signals of equal length.
    for (std::size_t k = 4; k * binHz < 5000.0; ++k) {
        const double f = static_cast<double>(k) * binHz;
        const double nearestHarmonic = std::round(f / f0) * f0;
        // The window spreads each harmonic over several bins, so 8 bins either side are left out,
        // about 47 Hz at n = 8192. With f0 = 1234.5, bin 410 (2402 Hz) is 67 Hz from the second
        // harmonic and counts.
        if (std::fabs(f - nearestHarmonic) < 8.0 * binHz) continue;
        double re = 0.0, im = 0.0;
        const double step = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i) {
            re += w[i] * std::cos(step * static_cast<double>(i));
            im -= w[i] * std::sin(step * static_cast<double>(i));
        }
        total += re * re + im * im;
    }
    return total;
}

TEST(SynthSaw, PolyBlepAliasesAtLeast12dBBelowTheNaiveWaveform) {
    // The pitch must not divide the sample rate evenly, or folded partials would land on true
    // harmonics and be skipped. Here partial 35 (43207.5 Hz) folds to 4792.5 Hz, 145.5 Hz from the
    // nearest harmonic.
    const double f0 = 1234.5;
    const double dt = f0 / kSynthRate;
    const std::size_t n = 8192;
    for (const int shape : {0, 1}) {
        std::vector<double> blep(n), naive(n);
        double t = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            t += dt;
            if (t >= 1.0) t -= 1.0;
            blep[i] = synth_voice::Oscillator(shape, t, dt, 0.5);
            // Both waveforms read the same phase t, so they differ in how the edges are shaped and
            // not in pitch or timing.
            naive[i] = shape == 0 ? 2.0 * t - 1.0 : (t < 0.5 ? 1.0 : -1.0);
        }
        // Naive over corrected, so a larger figure means weaker aliases; 12 dB is a power ratio of
        // about 16.
        const double ratioDb = 10.0 * std::log10(AliasPowerBelow5k(naive, f0) / AliasPowerBelow5k(blep, f0));
        EXPECT_GE(ratioDb, 12.0) << "shape " << shape;
        RecordProperty(shape == 0 ? "sawAliasReductionDb" : "squareAliasReductionDb", std::to_string(ratioDb));
        std::printf("shape %d: aliases below 5 kHz %.1f dB weaker than naive\n", shape, ratioDb);
    }
}

}  // namespace
}  // namespace raredazo
