#include "engine/effects/framework/FractionalDelayLine.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "tests/support/AllocationCounter.h"

namespace raredazo::delay_line {
namespace {

// Reads before each write, as the owners do.
FractionalDelayLine LineHolding(int count, std::size_t minLength) {
    FractionalDelayLine line;
    line.Prepare(minLength);
    for (int v = 0; v < count; ++v) {
        (void)line.ReadHermite(2.0);
        line.Write(static_cast<float>(v));
    }
    return line;
}

TEST(FractionalDelayLine, PrepareRoundsUpToAPowerOfTwo) {
    struct Case {
        std::size_t minLength;
        std::size_t length;
    };
    for (const Case c :
         {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 4}, Case{100, 128}, Case{128, 128}, Case{129, 256}}) {
        FractionalDelayLine line;
        line.Prepare(c.minLength);
        EXPECT_EQ(line.Length(), c.length) << c.minLength;
        EXPECT_EQ(line.mask, c.length - 1) << c.minLength;
        EXPECT_EQ(line.writeIndex, 0u);
    }
}

TEST(FractionalDelayLine, HermiteReadsOfARamp) {
    const FractionalDelayLine line = LineHolding(100, 100);
    ASSERT_EQ(line.Length(), 128u);
    EXPECT_EQ(line.ReadHermite(2.0), 98.0f);
    EXPECT_EQ(line.ReadHermite(2.5), 97.5f);
    EXPECT_EQ(line.ReadHermite(10.25), 89.75f);  // a straight line is interpolated exactly
}

TEST(FractionalDelayLine, DelayIsClampedToTheRing) {
    const FractionalDelayLine line = LineHolding(200, 100);  // wrapped once
    EXPECT_EQ(line.ReadHermite(0.5), line.ReadHermite(2.0));
    EXPECT_EQ(line.ReadHermite(-3.0), 198.0f);
    EXPECT_EQ(line.ReadHermite(124.0), 76.0f);  // length - 4: the oldest point still in the ring
    EXPECT_EQ(line.ReadHermite(1000.0), 76.0f);
}

TEST(FractionalDelayLine, EmptyOrTinyRingsReadSafely) {
    FractionalDelayLine empty;
    EXPECT_EQ(empty.ReadHermite(3.0), 0.0f);

    FractionalDelayLine tiny;
    tiny.Prepare(2);
    tiny.Write(1.0f);
    EXPECT_TRUE(std::isfinite(tiny.ReadHermite(5.0)));
}

// The four-lane read gives each lane exactly the scalar read: random contents,
// write positions all round the ring (the taps wrap at its ends), delays from
// below the lower clamp to beyond the upper one, fractional and whole, and
// four different lines (one of them tiny) in the lanes.
TEST(FractionalDelayLine, FourLaneReadsAreTheScalarReadsBitForBit) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    FractionalDelayLine lines[4];
    const std::size_t lengths[4] = {64, 64, 1024, 5};
    for (int i = 0; i < 4; ++i) lines[i].Prepare(lengths[i]);
    const FractionalDelayLine* const lanes[4] = {&lines[0], &lines[1], &lines[2], &lines[3]};
    std::uniform_real_distribution<double> delay(-3.0, 1100.0);
    for (int step = 0; step < 5000; ++step) {
        double delays[4];
        for (double& d : delays) d = delay(random);
        if (step % 7 == 0) delays[step % 4] = std::floor(delays[step % 4]);
        if (step == 100) delays[1] = std::numeric_limits<double>::quiet_NaN();
        alignas(16) float four[4];
        _mm_store_ps(four, ReadHermite4(lanes, delays));
        for (int i = 0; i < 4; ++i) {
            const double scalarDelay = std::isnan(delays[i]) ? 2.0 : delays[i];
            ASSERT_EQ(std::bit_cast<std::uint32_t>(four[i]),
                      std::bit_cast<std::uint32_t>(lines[i].ReadHermite(scalarDelay)))
                << "lane " << i << " delay " << delays[i] << " step " << step;
        }
        for (FractionalDelayLine& line : lines) line.Write(sample(random));
    }
}

TEST(FractionalDelayLine, ClearZeroesWithoutAllocating) {
    FractionalDelayLine line = LineHolding(50, 64);
    test::AllocationGuard guard;
    line.Clear();
    float read = line.ReadHermite(7.3);
    line.Write(1.0f);
    EXPECT_EQ(guard.HeapOperations(), 0u);
    EXPECT_EQ(read, 0.0f);
    EXPECT_EQ(line.writeIndex, 1u);
}

}  // namespace
}  // namespace raredazo::delay_line
