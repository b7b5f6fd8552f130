/*
 * Tests the allpass half-band oversampler one sample at a time, then in two-lane batches. The
 * batch tests copy the coefficients of a prepared Oversampler into a plain long double cascade and
 * run both on the same random values, so a mismatch points to the recursion or the lane handling
 * rather than the design. Filter memory carries over from call to call on both sides, so the two
 * must consume the same values in the same order.
 */
#include "engine/effects/amps/HalfbandOversampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "engine/effects/amps/LaneMath.h"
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
    // The expected counts round the factor down to a power of two, cap it at 8 and take the base-2
    // logarithm: 7 counts as 4 and gives two stages, 16 counts as 8 and gives three, and 0 gives
    // none.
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
            // The first 4800 samples let the filters settle and are discarded. The kept 0.1 s
            // spans exactly 500 cycles of the 5 kHz tone and 4300 of its 43 kHz image, so both fit
            // the window in whole periods.
            if (i >= n) {
                for (int j = 0; j < factor; ++j) up.push_back(static_cast<float>(buffer[j]));
                roundTrip.push_back(static_cast<float>(y));
            }
        }
        const double rate = fs * factor;
        const double tone = test::ToneAmplitude(up, 5000.0, rate);
        EXPECT_NEAR(tone, 1.0, 1e-3) << factor;
        // Doubling the rate from 48 kHz mirrors 5 kHz to 43 kHz, the image nearest the tone;
        // dividing by the measured tone makes the limit relative.
        EXPECT_LT(test::ToDb(test::ToneAmplitude(up, fs - 5000.0, rate) / tone), -90.0) << factor;
        EXPECT_NEAR(test::ToneAmplitude(roundTrip, 5000.0, fs), 1.0, 1e-3) << factor;
    }
}

TEST(HalfbandOversampler, ResetClearsMemoryButKeepsTheDesign) {
    Oversampler os;
    os.Prepare(4);
    double buffer[8];
    // The ones fill the interpolator memory, and the Down call then gives the decimators something
    // to store. On a freshly prepared stage the zero checks below would pass without Reset doing
    // anything.
    for (int i = 0; i < 10; ++i) os.Up(1.0, buffer);
    os.Down(buffer);
    const double coefficient = os.stages[0].interpolatorA.coefficients[0];
    os.stages[0].Reset();
    EXPECT_EQ(os.stages[0].interpolatorA.previousInput[0], 0.0);
    EXPECT_EQ(os.stages[0].decimatorDelay, 0.0);
    EXPECT_EQ(os.stages[0].interpolatorA.coefficients[0], coefficient);
    EXPECT_EQ(os.StageCount(), 2);
}

// ---- the two-channel batch forms against a textbook cascade ----------------

// The cascade written out plainly in long double: every section the direct
// recursion y = a (x - y1) + x1, branch A on even and branch B on odd
// values, the decimator's output half of A's and the previous pair's B.
struct TextbookCascade {
    struct Chain {
        std::vector<long double> a, x1, y1;
        // x1 and y1 must be read before they are overwritten, and each section's output becomes
        // the next one's input. With a = 0.5 and fresh memory, inputs 1 and 0 give 0.5, then 0.5 *
        // (0 - 0.5) + 1 = 0.75. An empty chain returns its input unchanged.
        long double Run(long double x) {
            for (std::size_t i = 0; i < a.size(); ++i) {
                const long double y = a[i] * (x - y1[i]) + x1[i];
                x1[i] = x;
                y1[i] = y;
                x = y;
            }
            return x;
        }
    };
    struct Stage {
        Chain upA, upB, downA, downB;
        long double delay = 0.0L;
    };
    std::vector<Stage> stages;

    // Copies the coefficients only and starts all memory at zero, so build it from an Oversampler
    // that has been prepared but not yet run.
    explicit TextbookCascade(const Oversampler& designed) {
        for (int s = 0; s < designed.StageCount(); ++s) {
            Stage stage;
            auto make = [](const AllpassChain& c) {
                Chain chain;
                for (int i = 0; i < c.count; ++i) chain.a.push_back(c.coefficients[i]);
                chain.x1.assign(chain.a.size(), 0.0L);
                chain.y1.assign(chain.a.size(), 0.0L);
                return chain;
            };
            stage.upA = make(designed.stages[s].interpolatorA);
            stage.upB = make(designed.stages[s].interpolatorB);
            stage.downA = make(designed.stages[s].decimatorA);
            stage.downB = make(designed.stages[s].decimatorB);
            stages.push_back(stage);
        }
    }

    std::vector<long double> Up(long double x) {
        std::vector<long double> values{x};
        for (Stage& stage : stages) {
            std::vector<long double> next;
            for (long double v : values) {
                next.push_back(stage.upA.Run(v));
                next.push_back(stage.upB.Run(v));
            }
            values = next;
        }
        return values;
    }

    long double Down(std::vector<long double> values) {
        // Stages run in reverse because the last one works at the highest rate: 8 values become 4,
        // then 2, then 1.
        for (int s = static_cast<int>(stages.size()) - 1; s >= 0; --s) {
            Stage& stage = stages[static_cast<std::size_t>(s)];
            std::vector<long double> next;
            for (std::size_t j = 0; j + 1 < values.size(); j += 2) {
                const long double a = stage.downA.Run(values[j]);
                // The delay is read before the next statement replaces it, so the very first pair
                // averages A with zero, and each B value counts only in the following output.
                next.push_back(0.5L * (a + stage.delay));
                stage.delay = stage.downB.Run(values[j + 1]);
            }
            values = next;
        }
        return values[0];
    }
};

using drive::Double2;

template <int Stages>
void RunBatches(Oversampler& a, Oversampler& b, bool storeB, const Double2* in, int m, Double2* up,
                const Double2* downIn, Double2* down) {
    Oversampler::UpBlock<Stages>(a, b, true, storeB, in, m, up);
    Oversampler::DownBlock<Stages>(a, b, true, storeB, downIn, m, down);
}

// The target attribute covers this function alone; flatten inlines the calls inside it so that
// their bodies are compiled for AVX2 and FMA too. A processor without those instructions would
// fault here, so the test checks HasAvx2Fma first.
template <int Stages>
[[gnu::target("avx2,fma"), gnu::flatten]] void RunBatchesAvx2(Oversampler& a, Oversampler& b, bool storeB,
                                                              const Double2* in, int m, Double2* up,
                                                              const Double2* downIn, Double2* down) {
    RunBatches<Stages>(a, b, storeB, in, m, up, downIn, down);
}

// Both lanes of UpBlock and DownBlock, in the plain and the AVX2/FMA copy,
// follow the textbook cascade to rounding over batches of every length
// (the decimator fed its own random stream, not the interpolator's output),
// and a lane that is not stored keeps its memory.
template <int Stages>
void CheckBatchesAgainstTextbook(bool avx2) {
    Oversampler a;
    Oversampler b;
    a.Prepare(1 << Stages);
    b.Prepare(1 << Stages);
    TextbookCascade slow[2] = {TextbookCascade(a), TextbookCascade(b)};
    // The seed depends only on the stage count, so the plain and AVX2 runs see identical batches
    // and a failure repeats.
    std::mt19937 random(7 + Stages);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::uniform_int_distribution<int> length(1, 16);
    constexpr int factor = 1 << Stages;
    double largest = 0.0;
    for (int batch = 0; batch < 120; ++batch) {
        const int m = length(random);
        Double2 in[16];
        Double2 downIn[16 * factor];
        for (int i = 0; i < m; ++i) in[i] = Double2{value(random), value(random)};
        for (int i = 0; i < m * factor; ++i) downIn[i] = Double2{value(random), value(random)};
        Double2 up[16 * factor];
        Double2 down[16];
        if (avx2) {
            RunBatchesAvx2<Stages>(a, b, true, in, m, up, downIn, down);
        } else {
            RunBatches<Stages>(a, b, true, in, m, up, downIn, down);
        }
        // Lane c belongs to one oversampler and its own slow cascade. The values made from input i
        // sit together from i * factor: with two stages, input 3 fills up[12] to up[15]. The slow
        // cascades keep their memory across batches, so inputs must be replayed in order.
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < m; ++i) {
                const std::vector<long double> expected = slow[c].Up(in[i][c]);
                for (int j = 0; j < factor; ++j) {
                    largest = std::max(largest, static_cast<double>(std::fabs(up[i * factor + j][c] - expected[j])));
                }
                std::vector<long double> values;
                for (int j = 0; j < factor; ++j) values.push_back(downIn[i * factor + j][c]);
                largest = std::max(largest, static_cast<double>(std::fabs(down[i][c] - slow[c].Down(values))));
            }
        }
    }
    EXPECT_LT(largest, 1e-13) << Stages << " stages, avx2 " << avx2;

    // Lane 1 not stored: b's memory stays as it was.
    const Oversampler before = b;
    Double2 in[16] = {};
    Double2 up[16 * factor];
    Double2 down[16];
    for (int i = 0; i < 16; ++i) in[i] = Double2{0.5, -0.25};
    // The nonzero -0.25 in lane 1 would change b's memory if it were stored. The up buffer doubles
    // as decimator input, which works because RunBatches finishes UpBlock before DownBlock reads
    // it.
    RunBatches<Stages>(a, b, false, in, 16, up, up, down);
    for (int s = 0; s < Stages; ++s) {
        EXPECT_EQ(b.stages[s].interpolatorA.previousOutput, before.stages[s].interpolatorA.previousOutput);
        EXPECT_EQ(b.stages[s].decimatorB.previousInput, before.stages[s].decimatorB.previousInput);
        EXPECT_EQ(b.stages[s].decimatorDelay, before.stages[s].decimatorDelay);
    }
}

TEST(HalfbandOversampler, BatchFormsFollowTheTextbookCascade) {
    for (const bool avx2 : {false, true}) {
        if (avx2 && !drive::HasAvx2Fma()) continue;
        CheckBatchesAgainstTextbook<1>(avx2);
        CheckBatchesAgainstTextbook<2>(avx2);
        CheckBatchesAgainstTextbook<3>(avx2);
    }
}

}  // namespace
}  // namespace raredazo::halfband
