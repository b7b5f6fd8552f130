#include "engine/effects/framework/FractionalDelayLine.h"

#include <gtest/gtest.h>

#include <cmath>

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
    struct Case { std::size_t minLength; std::size_t length; };
    for (const Case c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 4}, Case{100, 128}, Case{128, 128}, Case{129, 256}}) {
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
