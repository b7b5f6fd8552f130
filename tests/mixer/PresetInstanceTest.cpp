/*
 * Checks the gain arithmetic of a single voice, with no pool or threads around it. The voice tests
 * start a fade-in, fade-out or tail on a fresh PresetInstance, move it on with AdvanceRamps and
 * then read its gains and counters. AdvanceRamps takes the frames of a block and the length for a
 * fade-out that follows a tail hold. GetFadeGains describes the coming block, so it is asked
 * before the advance over that block.
 */
#include "engine/mixer/PresetInstance.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace raredazo {
namespace {

using FadeState = PresetInstance::FadeState;

// Both gains start at -1, which no ramp here reaches, so an output left unwritten fails the
// comparison.
std::pair<float, float> Gains(const PresetInstance& voice, int n) {
    float start = -1.0f;
    float end = -1.0f;
    voice.GetFadeGains(n, start, end);
    return {start, end};
}

// The commits' rounding stands in for std::lround: the same integer for
// halves, values just beside them and values as far as a fade length reaches.
TEST(PresetInstance, RoundingMatchesTheLibrary) {
    // 0.49999999999999994 is the largest double below one half: adding 0.5 and truncating would
    // give 1 where std::lround gives 0. The last value fits std::lround's result only where long
    // has 64 bits.
    std::vector<double> values = {0.0, 0.5, 1.5, 2.5, 1023.5, 0.49999999999999994, 1e-300, 2147483647.0, 4294967296.5};
    // The step alternates halves and whole numbers: 0.5, 2, 6.5, 20, 60.5 and so on.
    for (double half = 0.5; half < 1e7; half = half * 3.0 + 0.5)
        for (double v : {half, std::nextafter(half, 0.0), std::nextafter(half, 1e9)}) values.push_back(v);
    // Lengths times gains, as a fade-out start computes them.
    for (int length : {1, 1024, 12000, 96000})
        for (float gain = 0.0f; gain <= 1.0f; gain += 1.0f / 4096.0f)
            values.push_back(static_cast<double>(length) * static_cast<double>(gain));
    for (double v : values) {
        EXPECT_EQ(RoundHalfAwayFromZero(v), std::lround(v)) << v;
        EXPECT_EQ(RoundHalfAwayFromZero(-v), std::lround(-v)) << -v;
    }
}

TEST(PresetInstance, GainsInNoneAndTailHold) {
    PresetInstance voice;
    EXPECT_EQ(Gains(voice, 256), std::make_pair(1.0f, 1.0f));
    voice.BeginFadeIn(1024);
    voice.AdvanceRamps(256, 1024);
    // 256 of 1024 frames leave the fade-in at 0.25, and the tail freezes that gain.
    voice.BeginTail(1024, 4096);
    EXPECT_EQ(voice.State(), FadeState::TailHold);
    EXPECT_FLOAT_EQ(voice.heldGain, 0.25f);
    EXPECT_EQ(Gains(voice, 256), std::make_pair(0.25f, 0.25f));
}

// A fade-out scales its remaining frames by the current gain, 1024 x 0.5 = 512 here, so the level
// goes on from 0.5 without a jump.
TEST(PresetInstance, FadeOutStartsFromTheCurrentGain) {
    PresetInstance halfWay;
    halfWay.BeginFadeIn(1024);
    halfWay.AdvanceRamps(512, 1024);
    halfWay.BeginFadeOut(1024);
    EXPECT_EQ(halfWay.fadeRemaining, 512);
    EXPECT_FLOAT_EQ(halfWay.CurrentFadeGain(), 0.5f);

    PresetInstance full;
    full.BeginFadeOut(1024);
    EXPECT_EQ(full.fadeRemaining, 1024);
    EXPECT_EQ(full.fadeLength, 1024);

    PresetInstance instant;
    // A length of 0 becomes 1, so the voice still passes through FadingOut and finishes only at
    // the next advance.
    instant.BeginFadeOut(0);
    EXPECT_EQ(instant.fadeLength, 1);
    EXPECT_FALSE(instant.IsFinished());
    instant.AdvanceRamps(64, 1024);
    EXPECT_TRUE(instant.IsFinished());
}

TEST(PresetInstance, FadeInRampsAcrossBlocksAndEnds) {
    PresetInstance voice;
    voice.BeginFadeIn(1024);
    EXPECT_EQ(Gains(voice, 512), std::make_pair(0.0f, 0.5f));
    voice.AdvanceRamps(512, 1024);
    EXPECT_EQ(Gains(voice, 512), std::make_pair(0.5f, 1.0f));
    voice.AdvanceRamps(512, 1024);
    EXPECT_EQ(voice.State(), FadeState::None);
    EXPECT_EQ(voice.fadeLength, 0);
}

TEST(PresetInstance, TailKeepsTheGainItHadThroughHoldAndFadeOut) {
    PresetInstance voice;
    voice.BeginFadeIn(1000);
    voice.AdvanceRamps(400, 256);
    // The first argument is the length of the input's fade, the second the hold. Both count down
    // together: after 600 frames 1024 leaves 424 and 1000 leaves 400.
    voice.BeginTail(1024, 1000);
    EXPECT_TRUE(voice.tailing);
    EXPECT_TRUE(voice.IsRetiring());
    voice.AdvanceRamps(600, 256);
    EXPECT_EQ(voice.State(), FadeState::TailHold);
    EXPECT_EQ(voice.holdRemaining, 400);
    EXPECT_EQ(voice.tailInputRemaining, 424);
    voice.AdvanceRamps(400, 256);
    EXPECT_EQ(voice.State(), FadeState::FadingOut);
    EXPECT_EQ(voice.fadeLength, 256);
    EXPECT_EQ(voice.fadeRemaining, 102);  // 256 x 0.4
    EXPECT_EQ(voice.tailInputRemaining, 24);
    EXPECT_TRUE(voice.tailing);
}

TEST(PresetInstance, TailWithoutHoldStartsFadingAtTheFirstAdvance) {
    PresetInstance voice;
    voice.BeginTail(1024, 0);
    // The block that ends the hold takes nothing off the new ramp, so all 2048 frames remain.
    voice.AdvanceRamps(128, 2048);
    EXPECT_EQ(voice.State(), FadeState::FadingOut);
    EXPECT_EQ(voice.fadeRemaining, 2048);
}

TEST(PresetInstance, TailInputFadesOverTheWholeBlockThenSilence) {
    PresetInstance voice;
    voice.ResizeBuffers(256);
    voice.BeginTail(1024, 100000);
    // With fewer frames left than the block has, the ramp is stretched to reach zero at the
    // block's end, not at frame 100. The last sample therefore lies one step above zero.
    voice.tailInputRemaining = 100;
    std::vector<float> ones(256, 1.0f);
    voice.FillTailInput(ones.data(), ones.data(), 256);
    const float step = -100.0f / (256.0f * 1024.0f);
    EXPECT_FLOAT_EQ(voice.tailInL[0], 100.0f / 1024.0f);
    EXPECT_FLOAT_EQ(voice.tailInR[128], 100.0f / 1024.0f + 128.0f * step);
    EXPECT_NEAR(voice.tailInL[255], 100.0f / 1024.0f + 255.0f * step, 1e-7);
    EXPECT_GT(voice.tailInL[255], 0.0f);
    voice.AdvanceRamps(256, 1024);
    voice.FillTailInput(ones.data(), ones.data(), 256);
    for (float x : voice.tailInL) EXPECT_EQ(x, 0.0f);
}

TEST(PresetInstance, MissingTailChannelIsWrittenAsZeros) {
    PresetInstance voice;
    voice.ResizeBuffers(64);
    voice.BeginTail(1024, 10);
    std::vector<float> ones(64, 1.0f);
    // The sevens stand for stale samples that a skipped channel would leave behind.
    voice.tailInR.assign(64, 7.0f);
    voice.FillTailInput(ones.data(), nullptr, 64);
    EXPECT_FLOAT_EQ(voice.tailInL[0], 1.0f);
    for (float x : voice.tailInR) EXPECT_EQ(x, 0.0f);
}

TEST(PresetInstance, AdvanceInNoneChangesNothingAndBuffersResize) {
    PresetInstance voice;
    // An arbitrary mark: in None an advance must return without touching the counters.
    voice.fadeRemaining = 7;
    voice.AdvanceRamps(100000, 1);
    EXPECT_EQ(voice.State(), FadeState::None);
    EXPECT_EQ(voice.fadeRemaining, 7);

    voice.ResizeBuffers(512);
    voice.outL[3] = 1.0f;
    // Going through size 0 drops the old samples, so the 1.0 written above must not come back.
    voice.ResizeBuffers(0);
    EXPECT_TRUE(voice.outL.empty() && voice.outR.empty() && voice.tailInL.empty() && voice.tailInR.empty());
    voice.ResizeBuffers(512);
    for (const auto* buffer : {&voice.outL, &voice.outR, &voice.tailInL, &voice.tailInR}) {
        ASSERT_EQ(buffer->size(), 512u);
        EXPECT_EQ((*buffer)[3], 0.0f);
    }
}

}  // namespace
}  // namespace raredazo
