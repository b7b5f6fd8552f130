#include "engine/effects/framework/Biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "engine/effects/framework/OnePole.h"
#include "engine/effects/framework/Smoother.h"

namespace raredazo::biquad {
namespace {

// Magnitude of the section's response at frequency f.
double Gain(const Coeffs& k, double f, double fs) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((k.b0 + k.b1 * z1 + k.b2 * z2) / (1.0 + k.a1 * z1 + k.a2 * z2));
}

TEST(Biquad, LowPassFollowsTheCookbookAndPassesDcAtUnity) {
    const Coeffs k = LowPass(1000.0, 0.7071, 48000.0);
    const double w0 = 2.0 * std::numbers::pi * 1000.0 / 48000.0;
    const double a0 = 1.0 + std::sin(w0) / (2.0 * 0.7071);
    EXPECT_DOUBLE_EQ(k.b0, (1.0 - std::cos(w0)) / 2.0 / a0);
    EXPECT_EQ(k.b2, k.b0);
    EXPECT_DOUBLE_EQ(k.b1, 2.0 * k.b0);
    EXPECT_NEAR(k.b0 + k.b1 + k.b2, 1.0 + k.a1 + k.a2, 1e-15);
    EXPECT_NEAR(Gain(k, 1000.0, 48000.0), 0.7071, 1e-3);  // -3 dB at the corner
}

TEST(Biquad, DesignFrequencyIsKeptBetweenOneHertzAndJustBelowNyquist) {
    EXPECT_EQ(LowPass(0.5, 0.7071, 48000.0), LowPass(1.0, 0.7071, 48000.0));
    EXPECT_EQ(Peaking(-20.0, 1.0, 3.0, 48000.0), Peaking(1.0, 1.0, 3.0, 48000.0));
    EXPECT_EQ(LowPass(30000.0, 0.7071, 48000.0), LowPass(0.49 * 48000.0, 0.7071, 48000.0));
    EXPECT_EQ(HighShelf(30000.0, 0.7071, 6.0, 48000.0), HighShelf(23520.0, 0.7071, 6.0, 48000.0));
    EXPECT_NE(LowPass(23000.0, 0.7071, 48000.0), LowPass(23520.0, 0.7071, 48000.0));
}

TEST(Biquad, ZeroDecibelsIsExactlyTheIdentity) {
    const Coeffs identity{1.0, 0.0, 0.0, 0.0, 0.0};
    for (double f : {1.0, 120.0, 3000.0, 40000.0}) {
        for (double q : {0.1, 0.7071, 12.0}) {
            EXPECT_EQ(LowShelf(f, q, 0.0, 48000.0), identity) << f << " " << q;
            EXPECT_EQ(HighShelf(f, q, 0.0, 48000.0), identity) << f << " " << q;
            EXPECT_EQ(Peaking(f, q, 0.0, 48000.0), identity) << f << " " << q;
            EXPECT_EQ(Peaking(f, q, -0.0, 48000.0), identity) << f << " " << q;
        }
    }
}

TEST(Biquad, ShelvesReachTheirGainAtTheirEnd) {
    const double sixDb = std::pow(10.0, 6.0 / 20.0);
    const Coeffs low = LowShelf(200.0, 0.7071, 6.0, 48000.0);
    EXPECT_NEAR((low.b0 + low.b1 + low.b2) / (1.0 + low.a1 + low.a2), sixDb, 1e-9);
    EXPECT_NEAR(Gain(low, 20000.0, 48000.0), 1.0, 1e-3);

    const Coeffs high = HighShelf(3000.0, 0.7071, 6.0, 48000.0);
    EXPECT_NEAR((high.b0 - high.b1 + high.b2) / (1.0 - high.a1 + high.a2), sixDb, 1e-9);
    EXPECT_NEAR(Gain(high, 10.0, 48000.0), 1.0, 1e-4);

    const Coeffs cut = LowShelf(200.0, 0.7071, -12.0, 48000.0);
    EXPECT_NEAR((cut.b0 + cut.b1 + cut.b2) / (1.0 + cut.a1 + cut.a2), std::pow(10.0, -12.0 / 20.0), 1e-9);
}

TEST(Biquad, PeakingHasItsGainAtTheCentre) {
    const Coeffs k = Peaking(1000.0, 2.0, -9.0, 44100.0);
    EXPECT_NEAR(Gain(k, 1000.0, 44100.0), std::pow(10.0, -9.0 / 20.0), 1e-12);
    EXPECT_NEAR(Gain(k, 0.0, 44100.0), 1.0, 1e-12);
}

// The cookbook's analog prototypes, taken to the unit circle by the bilinear
// transform warped so that w0 lands on the design frequency:
// s = j tan(w / 2) / tan(w0 / 2).
enum class Kind { LowPass, HighPass, BandPass, Notch, AllPass, Peaking, LowShelf, HighShelf };

double Prototype(Kind kind, double f, double f0, double q, double gainDb, double fs) {
    const std::complex<double> s(0.0, std::tan(std::numbers::pi * f / fs) / std::tan(std::numbers::pi * f0 / fs));
    const double A = std::pow(10.0, gainDb / 40.0);
    const double r = std::sqrt(A) / q;
    const std::complex<double> den = s * s + s / q + 1.0;
    switch (kind) {
        case Kind::LowPass: return std::abs(1.0 / den);
        case Kind::HighPass: return std::abs(s * s / den);
        case Kind::BandPass: return std::abs(s / q / den);
        case Kind::Notch: return std::abs((s * s + 1.0) / den);
        case Kind::AllPass: return std::abs((s * s - s / q + 1.0) / den);
        case Kind::Peaking: return std::abs((s * s + s * (A / q) + 1.0) / (s * s + s / (A * q) + 1.0));
        case Kind::LowShelf: return std::abs(A * (s * s + r * s + A) / (A * s * s + r * s + 1.0));
        case Kind::HighShelf: return std::abs(A * (A * s * s + r * s + 1.0) / (s * s + r * s + A));
    }
    return 0.0;
}

Coeffs Design(Kind kind, double f0, double q, double gainDb, double fs) {
    switch (kind) {
        case Kind::LowPass: return LowPass(f0, q, fs);
        case Kind::HighPass: return HighPass(f0, q, fs);
        case Kind::BandPass: return BandPass(f0, q, fs);
        case Kind::Notch: return Notch(f0, q, fs);
        case Kind::AllPass: return AllPass(f0, q, fs);
        case Kind::Peaking: return Peaking(f0, q, gainDb, fs);
        case Kind::LowShelf: return LowShelf(f0, q, gainDb, fs);
        case Kind::HighShelf: return HighShelf(f0, q, gainDb, fs);
    }
    return {};
}

// Amplitude of the steady-state output of `process` for a unit sine at f:
// one second to settle, then the sine and cosine parts over a whole number of periods.
double RenderedGain(const std::function<double(double)>& process, double f, double fs) {
    const int settle = static_cast<int>(fs);
    const int measure = static_cast<int>(fs) / 2;  // f is a whole number of hertz: whole periods
    double sc = 0.0, cc = 0.0;
    for (int n = 0; n < settle + measure; ++n) {
        const double phase = 2.0 * std::numbers::pi * f * n / fs;
        const double y = process(std::sin(phase));
        if (n >= settle) {
            sc += y * std::sin(phase);
            cc += y * std::cos(phase);
        }
    }
    return 2.0 * std::hypot(sc, cc) / measure;
}

TEST(BiquadSection, EveryDesignRendersTheTextbookMagnitude) {
    const double fs = 48000.0;
    struct Case {
        Kind kind;
        double f0, q, gainDb;
    };
    const Case cases[] = {
        {Kind::LowPass, 1000.0, 0.7071, 0.0},   {Kind::LowPass, 6000.0, 3.0, 0.0},
        {Kind::HighPass, 1000.0, 0.7071, 0.0},  {Kind::HighPass, 150.0, 1.5, 0.0},
        {Kind::BandPass, 2000.0, 2.0, 0.0},     {Kind::Notch, 1000.0, 4.0, 0.0},
        {Kind::AllPass, 700.0, 0.8, 0.0},       {Kind::Peaking, 1000.0, 2.0, 9.0},
        {Kind::Peaking, 3000.0, 0.7, -12.0},    {Kind::LowShelf, 200.0, 0.7071, 6.0},
        {Kind::LowShelf, 400.0, 1.2, -9.0},     {Kind::HighShelf, 3000.0, 0.7071, 6.0},
        {Kind::HighShelf, 5000.0, 0.5, -10.0},
    };
    for (const Case& c : cases) {
        for (double f : {40.0, 200.0, 700.0, 1000.0, 2000.0, 3000.0, 6000.0, 15000.0}) {
            Section section;
            section.coeffs = Design(c.kind, c.f0, c.q, c.gainDb, fs);
            const double rendered = RenderedGain([&](double x) { return section.Process(x); }, f, fs);
            EXPECT_NEAR(rendered, Prototype(c.kind, f, c.f0, c.q, c.gainDb, fs), 1e-6)
                << static_cast<int>(c.kind) << " at " << c.f0 << " Hz, heard at " << f << " Hz";
        }
    }
}

TEST(Biquad, ShelfQFollowsTheSlopeRelation) {
    // Slope 1 is the Butterworth-like shelf at every gain; the others are worked values.
    for (double g : {-15.0, -3.0, 4.0, 12.0}) EXPECT_NEAR(ShelfQ(1.0, g), std::sqrt(0.5), 1e-15) << g;
    EXPECT_NEAR(ShelfQ(0.5, 6.0), 0.49263574367414176, 1e-14);
    EXPECT_NEAR(ShelfQ(0.7, -12.0), 0.5707387950452335, 1e-14);
}

TEST(BiquadSection, FloatBlockMatchesTheSampleFormAndResetClearsTheState) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> block(257);
    for (float& x : block) x = noise(rng);

    Section byBlock, bySample;
    byBlock.coeffs = bySample.coeffs = Peaking(900.0, 1.4, 7.0, 44100.0);
    std::vector<float> out = block;
    byBlock.Process(out.data(), static_cast<int>(out.size()));
    for (std::size_t i = 0; i < block.size(); ++i)
        ASSERT_EQ(out[i], static_cast<float>(bySample.Process(block[i]))) << i;

    byBlock.Reset();
    Section fresh;
    fresh.coeffs = byBlock.coeffs;
    EXPECT_EQ(byBlock.Process(0.5), fresh.Process(0.5));
}

TEST(BiquadSection, StereoFormIsTwoMonoSections) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> left(300), right(300);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = noise(rng);
        right[i] = noise(rng);
    }
    StereoSection stereo;
    Section monoL, monoR;
    stereo.coeffs = monoL.coeffs = monoR.coeffs = HighShelf(2500.0, 0.9, -6.0, 48000.0);
    std::vector<float> outL = left, outR = right;
    stereo.Process(outL.data(), outR.data(), 100);
    for (int i = 100; i < 300; ++i) {  // the sample form continues the same state
        outL[i] = static_cast<float>(stereo.Process(left[i], 0));
        outR[i] = static_cast<float>(stereo.Process(right[i], 1));
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        ASSERT_EQ(outL[i], static_cast<float>(monoL.Process(left[i]))) << i;
        ASSERT_EQ(outR[i], static_cast<float>(monoR.Process(right[i]))) << i;
    }
}

TEST(BiquadSection, SmoothedFormGlidesOntoItsTargetAndThenFiltersLikeIt) {
    const double fs = 48000.0;
    SmoothedSection smoothed;
    smoothed.target = LowPass(500.0, 0.7071, fs);
    smoothed.Prepare(fs, 10.0);  // 480 samples
    ASSERT_EQ(smoothed.rampLength, 480);
    EXPECT_EQ(smoothed.current, smoothed.target);

    const Coeffs next = HighPass(3000.0, 0.7071, fs);
    smoothed.SetTarget(next);
    for (int n = 0; n < 479; ++n) smoothed.Process(0.0);
    EXPECT_TRUE(smoothed.Gliding());
    EXPECT_NE(smoothed.current, next);
    EXPECT_GT(std::abs(smoothed.current.b0 - next.b0), 0.0);
    smoothed.Process(0.0);
    EXPECT_FALSE(smoothed.Gliding());
    EXPECT_EQ(smoothed.current, next);

    // Halfway, each coefficient sits halfway between the two designs.
    SmoothedSection half;
    half.target = LowPass(500.0, 0.7071, fs);
    half.Prepare(fs, 10.0);
    half.SetTarget(next);
    for (int n = 0; n < 240; ++n) half.Process(0.0);
    EXPECT_NEAR(half.current.b0, 0.5 * (LowPass(500.0, 0.7071, fs).b0 + next.b0), 1e-12);

    // A path that is silent for a while still glides in time when Glide runs every sample.
    SmoothedSection muted;
    SmoothedSection heard;
    muted.target = heard.target = LowPass(500.0, 0.7071, fs);
    muted.Prepare(fs, 10.0);
    heard.Prepare(fs, 10.0);
    muted.SetTarget(next);
    heard.SetTarget(next);
    for (int n = 0; n < 600; ++n) {
        const double x = std::sin(0.05 * n);
        muted.Glide();
        const double y = heard.Process(x);
        if (n == 299) {  // mid-glide (480 samples): from here both filter from cleared states
            muted.Reset();
            heard.Reset();
        } else if (n >= 300) {
            ASSERT_EQ(muted.Run(x), y) << n;
        }
    }

    for (double f : {500.0, 3000.0, 12000.0}) {
        const double rendered = RenderedGain([&](double x) { return smoothed.Process(x); }, f, fs);
        EXPECT_NEAR(rendered, Prototype(Kind::HighPass, f, 3000.0, 0.7071, 0.0, fs), 1e-6) << f;
    }
}

TEST(OnePole, RendersTheOnePoleMagnitude) {
    const double fs = 48000.0;
    for (double corner : {100.0, 1000.0, 5000.0}) {
        OnePole<double> pole;
        pole.Prepare(corner, fs);
        const double a = 1.0 - std::exp(-2.0 * std::numbers::pi * corner / fs);
        for (double f : {50.0, 1000.0, 8000.0}) {
            const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
            const double low = std::abs(a / (1.0 - (1.0 - a) * z1));
            const double high = std::abs(1.0 - a / (1.0 - (1.0 - a) * z1));
            EXPECT_NEAR(RenderedGain([&](double x) { return pole.LowPass(x); }, f, fs), low, 1e-6) << corner << " " << f;
            pole.Reset();
            EXPECT_NEAR(RenderedGain([&](double x) { return pole.HighPass(x); }, f, fs), high, 1e-6) << corner << " " << f;
            pole.Reset();
        }
    }
}

TEST(Smoother, FollowsTheExponentialOfItsTimeConstant) {
    const double fs = 44100.0;
    Smoother<double> s;
    s.Reset(1.0);
    s.Prepare(fs, 20.0);
    s.SetTarget(0.25);
    // After n samples the distance left is 0.75 exp(-n / (tau fs)).
    for (int n = 1; n <= 4410; ++n) {
        s.Next();
        if (n % 441 == 0) {
            EXPECT_NEAR(s.current - 0.25, 0.75 * std::exp(-n / (0.020 * fs)), 1e-9) << n;
        }
    }
    for (int n = 0; n < 200000 && !s.Settled(); ++n) s.Next();
    EXPECT_TRUE(s.Settled());
    EXPECT_NEAR(s.current, 0.25, 1e-12);  // it stops where a step rounds away: ulp / coefficient

    Smoother<float> instant;
    instant.Prepare(fs, 0.0);
    instant.SetTarget(3.0f);
    EXPECT_EQ(instant.Next(), 3.0f);
}

}  // namespace
}  // namespace raredazo::biquad
