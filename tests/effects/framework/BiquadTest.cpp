#include "engine/effects/framework/Biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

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

}  // namespace
}  // namespace raredazo::biquad
