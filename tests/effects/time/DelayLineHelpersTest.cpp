/*
 * Pins down the small building blocks used by the delays: parameter lookup and conversion, fast
 * curves, the time glide and the compander. The parameter tests read the tape and analog tables
 * directly, so they depend on the order of the rows. The helper tests call functions with chosen
 * inputs or set public fields by hand, so no audio has to be rendered.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "engine/effects/time/DelayLineHelpers.h"
#include "engine/effects/time/DelayParams.h"

namespace raredazo {
namespace {

using delay_line::Compander;
using delay_line::FastTanh;
using delay_line::GlideRamp;
using delay_line::ParabolicSine;
using delay_line::SoftKnee;

// The table row supplies the limits: the same synced setting at 60 bpm stops at 1500 ms for tape
// and 800 ms for analog. Sync needs a full 1, since 0.99 still returns the unsynced 400. An
// out-of-range division of -3 still gives a usable time, 1000 ms, or four beats of 250 ms at 240
// bpm.
TEST(DelayParams, ResolveDelayMsUsesTheTimeRowRange) {
    const auto& tape = tape_delay::kParams[0];
    const auto& analog = analog_delay::kParams[0];
    EXPECT_DOUBLE_EQ(delay_params::ResolveDelayMs(tape, 400, 0, 4, 120), 400.0);
    EXPECT_DOUBLE_EQ(delay_params::ResolveDelayMs(tape, 400, 0.99, 4, 120), 400.0);
    EXPECT_DOUBLE_EQ(delay_params::ResolveDelayMs(tape, 400, 1, 4, 120), 500.0);
    EXPECT_DOUBLE_EQ(delay_params::ResolveDelayMs(tape, 400, 1, 2, 60), 1500.0);
    EXPECT_DOUBLE_EQ(delay_params::ResolveDelayMs(analog, 320, 1, 2, 60), 800.0);
    EXPECT_DOUBLE_EQ(delay_params::ResolveDelayMs(tape, 400, 1, -3, 240), 1000.0);
    EXPECT_DOUBLE_EQ(delay_params::ResolveDelayMs(tape, 400, 1, 0, 40), 1500.0);
}

// A failed lookup returns the table size, so callers must compare with it before indexing.
// Matching is case-sensitive, and "time" is accepted as a second name for row 0. Moving rows in
// either table changes these indices.
TEST(DelayParams, FindParamMatchesExactKeysAndTheOldTimeName) {
    constexpr std::size_t n = tape_delay::kParams.size();
    EXPECT_EQ(delay_params::FindParam(tape_delay::kParams, "timeMs"), 0u);
    EXPECT_EQ(delay_params::FindParam(tape_delay::kParams, "time"), 0u);
    EXPECT_EQ(delay_params::FindParam(tape_delay::kParams, "Time"), n);
    EXPECT_EQ(delay_params::FindParam(tape_delay::kParams, ""), n);
    EXPECT_EQ(delay_params::FindParam(tape_delay::kParams, "headMode"), 5u);
    EXPECT_EQ(delay_params::FindParam(analog_delay::kParams, "ducking"), 15u);
}

// Stepped rows round to the nearest index, halves upwards, while the time row is only clamped.
// Infinity counts as an ordinary out-of-range value and lands on the 20 ms limit; a NaN for
// headMode becomes 0.
TEST(DelayParams, StoredValueClampsAndSnaps) {
    const auto& headMode = tape_delay::kParams[5];
    EXPECT_EQ(delay_params::StoredValue(headMode, 2.6), 3.0);
    EXPECT_EQ(delay_params::StoredValue(headMode, 2.5), 3.0);
    EXPECT_EQ(delay_params::StoredValue(headMode, -0.4), 0.0);
    EXPECT_EQ(delay_params::StoredValue(headMode, std::numeric_limits<double>::quiet_NaN()), 0.0);
    EXPECT_EQ(delay_params::StoredValue(tape_delay::kParams[0], 1e9), 1500.0);
    EXPECT_EQ(delay_params::StoredValue(tape_delay::kParams[0], -std::numeric_limits<double>::infinity()), 20.0);
}

TEST(DelayLineHelpers, FastTanhAndSoftKneeWorkedValues) {
    EXPECT_EQ(FastTanh(0.0f), 0.0f);
    EXPECT_NEAR(FastTanh(1.0f), 0.7615942f, 1e-7f);
    // Large inputs level off at 0.99934 rather than 1, with the same size for either sign. The
    // loop checks the range from -4 to 4, where the error must stay within 7e-4.
    EXPECT_NEAR(FastTanh(100.0f), 0.99934423f, 1e-7f);
    EXPECT_NEAR(FastTanh(-100.0f), -0.99934423f, 1e-7f);
    for (float x = -4.0f; x <= 4.0f; x += 0.05f) EXPECT_NEAR(FastTanh(x), std::tanh(x), 7e-4f) << x;

    // Up to 0.5 the signal passes unchanged. Above that only the remaining half is compressed, so
    // a large input ends near 0.5 + 0.5 * 0.99934 = 0.99967.
    EXPECT_EQ(SoftKnee(0.5f), 0.5f);
    EXPECT_EQ(SoftKnee(-0.3f), -0.3f);
    EXPECT_NEAR(SoftKnee(-10.0f), -0.99967f, 1e-5f);
    // Continuous with slope 1 at the knee, rising and bounded below 1.
    EXPECT_NEAR((SoftKnee(0.5001f) - SoftKnee(0.5f)) / 0.0001f, 1.0f, 1e-2f);
    float previous = 0.5f;
    for (float x = 0.51f; x < 20.0f; x += 0.01f) {
        const float y = SoftKnee(x);
        // Equality is allowed because the curve goes flat once it saturates, where neighbouring
        // inputs give the same output.
        EXPECT_GE(y, previous);
        EXPECT_LT(y, 1.0f);
        previous = y;
    }
}

// The phase is counted in cycles, not radians, so 0.25 is the positive peak. The quarter points
// must be exact; between them an error of 1.2e-3 is accepted.
TEST(DelayLineHelpers, ParabolicSineFollowsTheSine) {
    EXPECT_EQ(ParabolicSine(0.0f), 0.0f);
    EXPECT_EQ(ParabolicSine(0.25f), 1.0f);
    EXPECT_EQ(ParabolicSine(0.75f), -1.0f);
    EXPECT_EQ(ParabolicSine(0.5f), 0.0f);
    for (int i = 0; i < 1000; ++i) {
        const float p = static_cast<float>(i) / 1000.0f;
        EXPECT_NEAR(ParabolicSine(p), std::sin(2.0 * std::numbers::pi * p), 1.2e-3) << p;
    }
}

TEST(DelayLineHelpers, GlideRampJumpsOrGlidesAtAtMostHalfASamplePerSample) {
    GlideRamp jump;
    jump.SetSampleRate(48000.0);
    jump.SetGlideMs(0.0);
    jump.target = 1000.0;
    EXPECT_EQ(jump.Advance(), 1000.0);

    GlideRamp glide;
    glide.SetSampleRate(48000.0);
    glide.SetGlideMs(120.0);
    glide.target = 1000.0;
    // Counts the calls that return less than 999. At half a sample per call the distance alone
    // takes 999 / 0.5 = 1998 steps, and the 100000 limit stops the loop if the ramp never gets
    // there.
    int samples = 0;
    while (glide.Advance() < 999.0 && samples < 100000) ++samples;
    EXPECT_GE(samples, 1998);
}

TEST(DelayLineHelpers, CompanderAtAmountZeroIsBitExact) {
    Compander c;
    c.Prepare(48000.0);
    c.SetAmount(0.0);
    c.Reset();
    EXPECT_FALSE(c.enabled);
    // The users skip a disabled compander; its gains stay exactly 1.
    EXPECT_EQ(c.compressorGain, 1.0f);
    EXPECT_EQ(c.expanderGain, 1.0f);
}

TEST(DelayLineHelpers, CompanderIsUnityAtTheReferenceLevel) {
    for (double amount : {0.1, 0.5, 0.7, 1.0}) {
        Compander c;
        c.Prepare(48000.0);
        c.SetAmount(amount);
        c.Reset();
        // The envelopes are set by hand after Reset, standing in for a signal exactly at the
        // reference level. UpdateTargets then derives both gains from them. A level ratio of 1
        // gives a gain of exactly 1 whatever the amount, hence the exact comparison.
        c.compressorEnvelope.envelope = Compander::kReference;
        c.expanderEnvelope.envelope = Compander::kReference;
        c.UpdateTargets();
        EXPECT_EQ(c.compressorTarget, 1.0f) << amount;
        EXPECT_EQ(c.expanderTarget, 1.0f) << amount;
    }
}

TEST(DelayLineHelpers, CompanderAtFullAmountIsTwoToOneAndOneToTwo) {
    Compander c;
    c.Prepare(48000.0);
    c.SetAmount(1.0);
    c.Reset();
    // 6 dB above the reference: the compressor takes 3 dB off, the expander adds 6 dB.
    c.compressorEnvelope.envelope = Compander::kReference * 2.0f;
    c.expanderEnvelope.envelope = Compander::kReference * 2.0f;
    c.UpdateTargets();
    // The level ratio is 2, so the compressor gain is 2^-0.5 = 0.7071 and the expander gain is 2.
    // In series they cancel: 2 is compressed to 1.414, and the expander's gain of 1.414 at that
    // level brings it back to 2.
    EXPECT_NEAR(c.compressorTarget, 0.70710678f, 1e-6f);
    EXPECT_NEAR(c.expanderTarget, 2.0f, 1e-6f);
}

}  // namespace
}  // namespace raredazo
