#include "engine/effects/amps/HalfbandOversampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tests/effects/amps/SpectrumProbe.h"

namespace raredazo::halfband {
namespace {

TEST(HalfbandOversampler, DesignsTheWorkedCoefficients) {
    Oversampler os;
    os.Prepare(8);
    ASSERT_EQ(os.StageCount(), 3);
    const Stage2x& s0 = os.stages[0];
    EXPECT_EQ(s0.interpolatorA.count, 5);
    EXPECT_EQ(s0.interpolatorB.count, 5);
    EXPECT_NEAR(s0.interpolatorA.coefficients[0], 0.0355675, 1e-7);
    EXPECT_NEAR(s0.interpolatorA.coefficients[1], 0.268189, 1e-6);
    EXPECT_NEAR(s0.interpolatorB.coefficients[0], 0.132773, 1e-6);
    EXPECT_EQ(os.stages[1].interpolatorA.count, 2);
    EXPECT_EQ(os.stages[1].interpolatorB.count, 2);
    const Stage2x& s2 = os.stages[2];
    ASSERT_EQ(s2.interpolatorA.count, 2);
    ASSERT_EQ(s2.interpolatorB.count, 1);
    EXPECT_NEAR(s2.interpolatorA.coefficients[0], 0.0833218, 1e-7);
    EXPECT_NEAR(s2.interpolatorA.coefficients[1], 0.713744, 1e-6);
    EXPECT_NEAR(s2.interpolatorB.coefficients[0], 0.320672, 1e-6);
    // The decimator holds identical copies.
    EXPECT_EQ(s0.decimatorA.coefficients, s0.interpolatorA.coefficients);
    EXPECT_EQ(s0.decimatorB.coefficients, s0.interpolatorB.coefficients);
}

TEST(HalfbandOversampler, StageCountFollowsTheFactor) {
    const struct {
        int factor;
        int stages;
    } cases[] = {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 3}, {16, 3}, {0, 0}};
    for (const auto& c : cases) {
        Oversampler os;
        os.Prepare(c.factor);
        EXPECT_EQ(os.StageCount(), c.stages) << c.factor;
    }
    Oversampler none;
    none.Prepare(1);
    double buffer[8];
    none.Up(0.37, buffer);
    EXPECT_EQ(buffer[0], 0.37);
    EXPECT_EQ(none.Down(buffer), 0.37);
}

// Measured: the upsampled stream of a 5 kHz tone carries its images far down,
// and up then down passes a passband tone at unity.
TEST(HalfbandOversampler, SuppressesImagesAndPassesThePassband) {
    constexpr double fs = 48000.0;
    for (int factor : {2, 4, 8}) {
        Oversampler os;
        os.Prepare(factor);
        const int n = 4800;
        std::vector<float> up;
        std::vector<float> roundTrip;
        for (int i = 0; i < 2 * n; ++i) {
            const double x = std::sin(2.0 * std::numbers::pi * 5000.0 * i / fs);
            double buffer[8];
            os.Up(x, buffer);
            const double y = os.Down(buffer);
            if (i >= n) {
                for (int j = 0; j < factor; ++j) up.push_back(static_cast<float>(buffer[j]));
                roundTrip.push_back(static_cast<float>(y));
            }
        }
        const double rate = fs * factor;
        const double tone = test::ToneAmplitude(up, 5000.0, rate);
        EXPECT_NEAR(tone, 1.0, 1e-3) << factor;
        EXPECT_LT(test::ToDb(test::ToneAmplitude(up, fs - 5000.0, rate) / tone), -90.0) << factor;
        EXPECT_NEAR(test::ToneAmplitude(roundTrip, 5000.0, fs), 1.0, 1e-3) << factor;
    }
}

TEST(HalfbandOversampler, ResetClearsMemoryButKeepsTheDesign) {
    Oversampler os;
    os.Prepare(4);
    double buffer[8];
    for (int i = 0; i < 10; ++i) os.Up(1.0, buffer);
    os.Down(buffer);
    const double coefficient = os.stages[0].interpolatorA.coefficients[0];
    os.stages[0].Reset();
    EXPECT_EQ(os.stages[0].interpolatorA.previousInput[0], 0.0);
    EXPECT_EQ(os.stages[0].decimatorDelay, 0.0);
    EXPECT_EQ(os.stages[0].interpolatorA.coefficients[0], coefficient);
    EXPECT_EQ(os.StageCount(), 2);
}

}  // namespace
}  // namespace raredazo::halfband
