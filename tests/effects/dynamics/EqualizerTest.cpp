/*
 * Drives two equalizers through their string-keyed parameters and judges them by what comes out:
 * the gain of a rendered sine in decibels, the value a parameter reads back, or an exact
 * comparison with the input. Where a frequency limit is at stake, Prepare runs before SetParam,
 * because that limit depends on the sample rate. SineGainDb resets the effect before it measures,
 * while RenderLeft does not, so back-to-back RenderLeft calls run on from the same filter state.
 * Comparisons with EXPECT_EQ on whole buffers are bit-exact and hold only if a flat equalizer
 * leaves the samples untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/effects/dynamics/GraphicEQEffect.h"
#include "engine/effects/dynamics/ParametricEQEffect.h"
#include "tests/effects/dynamics/DynamicsTestSupport.h"

namespace raredazo {
namespace {

using test::SineGainDb;

// One band at a time is set, the rest stay at their defaults, and the gain is measured from
// rendered audio instead of from coefficients. One effect can serve a whole row of points because
// SineGainDb clears its state before each sine while the parameters stay.
TEST(ParametricEQEffect, RenderedResponses) {
    struct Point {
        double hz, db;
    };
    struct Case {
        const char* gainKey;
        double gain;
        const char* freqKey;
        double freq;
        const char* qKey;
        double q;
        std::vector<Point> points;
    };
    // A bell has its full gain at the centre and is symmetric in octaves, so +6 dB at 400 Hz
    // leaves 1.88 dB at both 200 and 800 Hz. A shelf has half its decibels at its own frequency:
    // 12 gives 6.00 at 100 Hz, and -9 gives -4.50 at 8 kHz.
    const Case cases[] = {
        {"lowMidGain", 6, "lowMidFreq", 400, "lowMidQ", 1, {{400, 6.00}, {200, 1.88}, {800, 1.88}}},
        {"lowGain", 12, "lowFreq", 100, "lowQ", 0.707, {{20, 11.97}, {100, 6.00}, {200, 0.90}}},
        {"highGain", -9, "highFreq", 8000, "highQ", 0.707, {{8000, -4.50}, {16000, -8.87}}},
    };
    for (const Case& c : cases) {
        ParametricEQEffect eq;
        eq.Prepare(48000.0, 256);
        eq.SetParam(c.gainKey, c.gain);
        eq.SetParam(c.freqKey, c.freq);
        eq.SetParam(c.qKey, c.q);
        for (const Point& p : c.points)
            EXPECT_NEAR(SineGainDb(eq, p.hz, 48000.0), p.db, 0.05) << c.gainKey << " " << p.hz;
    }
}

// The first half pins where a band starts to act: at 0.0009 dB the output is still the input bit
// for bit, at 0.001 dB it no longer is. The second half sets one value on a fresh effect and reads
// back what was stored.
TEST(ParametricEQEffect, IdentityAndClamps) {
    ParametricEQEffect eq;
    eq.Prepare(48000.0, 128);
    std::vector<float> x(512);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(double(i) * 0.3));
    EXPECT_EQ(test::RenderLeft(eq, x), x);  // all gains 0
    eq.SetParam("highMidGain", 0.0009);
    EXPECT_EQ(test::RenderLeft(eq, x), x);
    eq.SetParam("highMidGain", 0.001);
    EXPECT_NE(test::RenderLeft(eq, x), x);

    // At a rate of 3000 the upper limit for highFreq is no longer 16000 but 0.49 of the rate, 0.49
    // * 3000 = 1470. The NaN rows read back 0 for a gain and 100 for lowFreq, and a key that does
    // not exist reads 0.
    const struct {
        double rate;
        const char* key;
        double value, stored;
    } cases[] = {{44100, "lowMidFreq", 30, 100}, {44100, "highFreq", 20000, 16000}, {3000, "highFreq", 20000, 1470},
                 {44100, "lowQ", 0, 0.1},        {44100, "highMidQ", 50, 10},       {44100, "lowGain", 20, 12},
                 {44100, "highGain", NAN, 0},    {44100, "lowFreq", NAN, 100},      {44100, "nothing", 5, 0}};
    for (const auto& c : cases) {
        ParametricEQEffect e;
        e.Prepare(c.rate, 64);
        e.SetParam(c.key, c.value);
        EXPECT_NEAR(e.GetParam(c.key), c.stored, 1e-9) << c.key << " at " << c.rate;
    }
}

// The low band is boosted so that a filter with memory is running. A NaN or infinity that got into
// that memory would come out again on later samples, which is why the finite 0.25 follows the two
// bad ones.
TEST(ParametricEQEffect, NonFiniteSamplesAreSilenceAndANullRightIsSilence) {
    ParametricEQEffect eq;
    eq.Prepare(48000.0, 8);
    eq.SetParam("lowGain", 12);
    std::vector<float> l = {0.5f, NAN, INFINITY, 0.25f}, out0(4), out1(4);
    // The right input is null while both outputs exist, so the right channel has to come out as
    // zeros.
    float* in[2] = {l.data(), nullptr};
    float* out[2] = {out0.data(), out1.data()};
    eq.Process(in, out, 4);
    for (float v : out0) EXPECT_TRUE(std::isfinite(v));
    for (float v : out1) EXPECT_EQ(v, 0.0f);
}

// The band count is raised first, since a band above the running count has no effect on the sound.
// One octave below the centre, 3.96 of the 12 dB are left.
TEST(GraphicEQEffect, RenderedPeak) {
    GraphicEQEffect eq;
    eq.Prepare(48000.0, 256);
    eq.SetParam("bandCount", 10);
    eq.SetParam("band6Gain", 12);  // 1 kHz
    EXPECT_NEAR(SineGainDb(eq, 1000, 48000.0), 12.00, 0.05);
    EXPECT_NEAR(SineGainDb(eq, 500, 48000.0), 3.96, 0.05);
}

TEST(GraphicEQEffect, KeysAndBounds) {
    // The band count rounds to a whole number and stays within 5 to 10, so 7.5 becomes 8 and 4
    // becomes 5; NaN reads back 10. The band frequency has two upper limits, and the lower one
    // wins: 20000 at 44.1 kHz, where 0.49 of the rate would be 21609, but 0.49 * 32000 = 15680 at
    // 32 kHz.
    const struct {
        double rate;
        const char* key;
        double value, stored;
    } cases[] = {{48000, "bandCount", 7.5, 8},
                 {48000, "bandCount", 4, 5},
                 {48000, "bandCount", 11, 10},
                 {48000, "bandCount", NAN, 10},
                 {48000, "band3Gain", 24, 18},
                 {48000, "band10Q", 0.1, 0.2},
                 {44100, "band2Freq", NAN, 62.5},
                 {44100, "band10Freq", 30000, 20000},
                 {32000, "band10Freq", 30000, 15680},
                 {48000, "band4Enabled", 0, 0},
                 {48000, "preset", 2.4, 2}};
    for (const auto& c : cases) {
        GraphicEQEffect e;
        e.Prepare(c.rate, 64);
        e.SetParam(c.key, c.value);
        EXPECT_NEAR(e.GetParam(c.key), c.stored, 1e-9) << c.key << " at " << c.rate;
    }
    // Keys that name no band change nothing and read as 0.
    for (const char* key :
         {"band0Gain", "band11Gain", "band99999999999Gain", "bandGain", "band3", "band3Loud", "band-1Gain"}) {
        // The long number does not fit a 32-bit int, so a parser that let it wrap could land on a
        // real band. The loop looks at the ten bands directly, because GetParam alone would not
        // show a write to the wrong one. BandAt counts from 0, the keys from 1.
        GraphicEQEffect e;
        e.Prepare(48000, 64);
        e.SetParam(key, 12);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(e.BandAt(i).gain, 0.0) << key;
        EXPECT_EQ(e.GetParam(key), 0.0) << key;
    }
    // Storing a preset number here leaves the ten band gains at 0, and it works without Prepare.
    GraphicEQEffect preset;
    preset.SetParam("preset", 2.4);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(preset.BandAt(i).gain, 0.0);
}

// Ten bells of 18 dB on the same frequency would add up to 180 dB, a factor of 10^9. The total has
// to stay at 36 dB, a factor of about 63.1, and the bound of 64 leaves a little room above it. The
// input peaks at 1, so the output level is the gain itself. A NaN would fail the check too,
// because it compares false.
TEST(GraphicEQEffect, StackedBoostsStayWithinThirtySixDecibels) {
    GraphicEQEffect eq;
    eq.Prepare(48000.0, 128);
    eq.SetParam("bandCount", 10);
    for (int b = 1; b <= 10; ++b) {
        eq.SetParam("band" + std::to_string(b) + "Gain", 18);
        eq.SetParam("band" + std::to_string(b) + "Freq", 1000);
        eq.SetParam("band" + std::to_string(b) + "Q", 8);
    }
    std::vector<float> x(48000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::sin(2 * M_PI * 1000.0 * double(i) / 48000.0));
    for (float v : test::RenderLeft(eq, x)) ASSERT_LE(std::fabs(v), 64.0f);
}

// The settings pile up on one effect: band 4 keeps its 12 dB but is switched off, then band 8 gets
// a gain while it lies outside the running count. After each change the output must still equal
// the input bit for bit, so a skipped band must not be run at all.
TEST(GraphicEQEffect, DefaultsPassAndDisabledBandsAreSkipped) {
    GraphicEQEffect eq;
    eq.Prepare(48000.0, 128);
    std::vector<float> x(512);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(double(i) * 0.2));
    EXPECT_EQ(test::RenderLeft(eq, x), x);
    eq.SetParam("band4Gain", 12);
    eq.SetParam("band4Enabled", 0);
    EXPECT_EQ(test::RenderLeft(eq, x), x);
    eq.SetParam("band8Gain", 12);  // band 8 lies above the five that run
    EXPECT_EQ(test::RenderLeft(eq, x), x);
}

}  // namespace
}  // namespace raredazo
