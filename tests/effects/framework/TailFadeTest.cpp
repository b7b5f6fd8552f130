#include "engine/effects/framework/TailFade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace raredazo {
namespace {

// The fade lasts 5 ms at every rate and follows the half cosine: it leaves 1
// and reaches 0 exactly on its last sample, falls all the way, is at one half
// halfway, and never steps by more than the cosine's steepest slope, pi / 2N.
TEST(TailFade, FallsFromOneToExactlyZeroOverFiveMilliseconds) {
    for (const double fs : {8000.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        SCOPED_TRACE(fs);
        TailFade fade;
        fade.Prepare(fs);
        const int n = fade.Length();
        EXPECT_EQ(n, static_cast<int>(std::lround(0.005 * fs)));
        EXPECT_FALSE(fade.Active());
        EXPECT_EQ(fade.Next(), 0.0f);

        fade.Start();
        double previous = 1.0, largestStep = 0.0;
        for (int k = 1; k <= n; ++k) {
            ASSERT_TRUE(fade.Active()) << k;
            const double g = fade.Next();
            ASSERT_LE(g, previous) << k;
            if (2 * k == n) {
                EXPECT_NEAR(g, 0.5, 1e-6);
            }
            largestStep = std::max(largestStep, previous - g);
            previous = g;
        }
        EXPECT_EQ(previous, 0.0);
        EXPECT_FALSE(fade.Active());
        EXPECT_EQ(fade.Next(), 0.0f);
        EXPECT_LE(largestStep, std::numbers::pi / (2.0 * n) + 1e-6);
    }
}

TEST(TailFade, StopEndsTheFadeAndARateThatIsNoNumberGivesOneSample) {
    TailFade fade;
    fade.Prepare(48000.0);
    fade.Start();
    fade.Next();
    fade.Stop();
    EXPECT_FALSE(fade.Active());
    EXPECT_EQ(fade.Next(), 0.0f);

    fade.Prepare(std::nan(""));
    EXPECT_EQ(fade.Length(), 1);
    fade.Start();
    EXPECT_EQ(fade.Next(), 0.0f);
    EXPECT_FALSE(fade.Active());
}

}  // namespace
}  // namespace raredazo
