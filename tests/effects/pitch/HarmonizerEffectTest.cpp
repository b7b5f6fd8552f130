/*
 * Guitar phrases and sine tones run through a HarmonizerEffect, and the checks cover its scale
 * arithmetic, voice fades, panning, filtering and parameter handling. Configure applies parameters
 * and then prepares the effect; Render feeds the same mono signal to both inputs and returns the
 * two outputs. Its watch callback runs after each block, so with a block of 1 a test can record a
 * voice's envelope frame by frame. The effect keeps its state between Render calls, which the
 * fade-out check relies on.
 */
#include "engine/effects/pitch/HarmonizerEffect.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tests/effects/pitch/GuitarSignals.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

constexpr double kHarmonizerRate = 48000.0;

// The block given here is the size the effect is prepared for, and a test may pass more than that
// to Process. Parameters set after this call act on a running effect.
void Configure(HarmonizerEffect& fx, std::initializer_list<std::pair<const char*, double>> params, int block = 128,
               double rate = kHarmonizerRate) {
    for (const auto& [k, v] : params) fx.SetParam(k, v);
    fx.Prepare(rate, block);
}

// Feeds x (both channels) in blocks; calls watch(i) after each block ending at sample i.
template <typename Watch>
std::pair<std::vector<float>, std::vector<float>> Render(HarmonizerEffect& fx, const std::vector<float>& x, int block,
                                                         Watch&& watch) {
    std::vector<float> l(x.size()), r(x.size());
    // Process takes non-const pointers, so it works on a copy and x stays intact for comparison
    // with the output.
    std::vector<float> in(x);
    for (std::size_t start = 0; start < x.size(); start += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), x.size() - start));
        float* ins[2] = {in.data() + start, in.data() + start};
        float* outs[2] = {l.data() + start, r.data() + start};
        fx.Process(ins, outs, n);
        watch(static_cast<int>(start) + n - 1);
    }
    return {l, r};
}

std::pair<std::vector<float>, std::vector<float>> Render(HarmonizerEffect& fx, const std::vector<float>& x,
                                                         int block = 128) {
    return Render(fx, x, block, [](int) {});
}

TEST(Harmonizer, ScaleIntervalsLandOnScaleNotes) {
    struct Case {
        int note;
        int key;
        int scale;
        // Counted in scale steps from 0: 2 is a third, 7 an octave, and negative values go down.
        int interval;
        int shift;
    };
    // The shift depends on the played note: two steps up in C major is 3 semitones from E but 4
    // from F. A note outside the scale takes the shift of its scale neighbour, so C# moves by the
    // 4 semitones of C to E. Whole octaves stay at 12 even for F# (66).
    const Case cases[] = {
        {64, 0, 0, 2, 3},                                                                // E, 3rd up in C major: G
        {65, 0, 0, 2, 4},                                                                // F: A
        {61, 0, 0, 2, 4},                                                                // C# is taken as C: E
        {71, 0, 0, -7, -12},                                                             // B, octave down
        {64, 0, 0, 7, 12},   {66, 0, 0, 7, 12}, {64, 0, 0, -14, -24}, {60, 9, 1, 2, 4},  // C, 3rd up in A minor: E
        {59, 0, 0, -1, -2},                                                              // B, 2nd down: A
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HarmonizerEffect::ScaleShift(c.note, c.key, c.scale, c.interval), c.shift)
            << c.note << " key " << c.key << " scale " << c.scale << " interval " << c.interval;
    }
}

TEST(Harmonizer, DefaultOnASteadyE3PlaysAThirdUp) {
    HarmonizerEffect fx;
    Configure(fx, {});
    test::GuitarPhrase phrase(kHarmonizerRate);
    phrase.Silence(0.02).Pick(164.81, 0.3);
    Render(fx, phrase.Samples());
    // 164.81 Hz is E3, note 52; a third up in C major is G3, which gives the shift of 3.
    EXPECT_EQ(fx.GetParam("note"), 52.0);
    EXPECT_EQ(fx.GetParam("voice1Shift"), 3.0);
    EXPECT_TRUE(fx.VoiceSounding(0));
    EXPECT_EQ(fx.VoiceEnvelope(0), 1.0f);
    EXPECT_FALSE(fx.VoiceSounding(1));
}

TEST(Harmonizer, VoiceEnvelopeTimings) {
    // Plain start in Fixed mode: full after 240 frames; switched off: silent after 240.
    {
        HarmonizerEffect fx;
        Configure(fx, {{"mode", 1}}, 1);
        const auto x = test::Sine<float>(220.0, kHarmonizerRate, 600, 0.5);
        std::vector<float> envelope;
        // Entry i is the envelope after i + 1 frames, so index 238 holds 239 / 240 = 0.9958, just
        // under the limit of 0.996 below.
        Render(fx, x, 1, [&](int) { envelope.push_back(fx.VoiceEnvelope(0)); });
        // Single-precision steps of 1/240 sum to within 1e-5 of full at frame
        // 240 and are clamped to exactly full one frame later.
        EXPECT_LT(envelope[238], 0.996f);
        EXPECT_NEAR(envelope[239], 1.0f, 1e-5f);
        EXPECT_EQ(envelope[240], 1.0f);
        fx.SetParam("voice1On", 0);
        envelope.clear();
        // The same effect plays on from a full envelope, so the fall starts at the first frame;
        // after 239 frames 1 / 240 = 0.0042 is left.
        Render(fx, x, 1, [&](int) { envelope.push_back(fx.VoiceEnvelope(0)); });
        EXPECT_GT(envelope[238], 0.004f);
        EXPECT_NEAR(envelope[239], 0.0f, 1e-5f);
        EXPECT_EQ(envelope[240], 0.0f);
        EXPECT_FALSE(fx.VoiceSounding(0));
    }
    // Scale mode: the first picked note restarts the voice with the restart
    // lead, full in 48 frames; a new pick in Clean tracking mutes it in 96.
    {
        HarmonizerEffect fx;
        Configure(fx, {}, 1);
        test::GuitarPhrase phrase(kHarmonizerRate);
        phrase.Silence(0.02).Pick(164.81, 0.2).Pick(196.0, 0.01);
        const int secondPick = phrase.Picks()[1];
        std::vector<float> envelope;
        std::vector<bool> sounding;
        Render(fx, phrase.Samples(), 1, [&](int) {
            envelope.push_back(fx.VoiceEnvelope(0));
            sounding.push_back(fx.VoiceSounding(0));
        });
        const auto first =
            static_cast<std::size_t>(std::find(sounding.begin(), sounding.end(), true) - sounding.begin());
        ASSERT_LT(first, sounding.size());
        // 47 of 48 steps are done here, which is 0.979.
        EXPECT_LT(envelope[first + 46], 0.98f);
        EXPECT_NEAR(envelope[first + 47], 1.0f, 1e-5f);
        // The attack is seen within a few samples of the pick; from there 96 frames to silence.
        std::size_t muted = 0;
        // The search starts at the second pick, sample 960 + 9600 = 10560, so the fade-in of the
        // first note is not mistaken for muting. That also lets 0 mean that no muting was found.
        for (std::size_t i = static_cast<std::size_t>(secondPick); i < envelope.size(); ++i) {
            if (envelope[i] < 1.0f) {
                muted = i;
                break;
            }
        }
        ASSERT_GT(muted, 0u);
        // After 95 of 96 steps 1 / 96 = 0.0104 is left; the next frame reaches silence.
        EXPECT_GT(envelope[muted + 94], 0.009f);
        EXPECT_NEAR(envelope[muted + 95], 0.0f, 1e-5f);
    }
}

// 103 ms is about 4542, 4944 and 9888 samples at the three rates, and the expected lengths are the
// next powers of two.
TEST(Harmonizer, DelayLinesHold103ms) {
    for (const auto& [rate, length] :
         {std::pair{44100.0, 8192u}, std::pair{48000.0, 8192u}, std::pair{96000.0, 16384u}}) {
        HarmonizerEffect fx;
        Configure(fx, {}, 128, rate);
        EXPECT_EQ(fx.DelayLineLength(), length) << rate;
    }
}

// Skips the first samples so that fades and filter settling do not count. The start index must be
// below the size, since the divisor is the number of samples left.
double Rms(const std::vector<float>& y, std::size_t from) {
    double s = 0.0;
    for (std::size_t i = from; i < y.size(); ++i) s += static_cast<double>(y[i]) * y[i];
    return std::sqrt(s / static_cast<double>(y.size() - from));
}

TEST(Harmonizer, PanHardLeftPutsTheVoiceInTheLeftChannelAtSqrt2) {
    HarmonizerEffect fx;
    Configure(fx, {{"mode", 1}, {"voice1Semitones", 0}, {"voice1Pan", -1}, {"dry", 0}});
    const auto x = test::Sine<float>(440.0, kHarmonizerRate, 24000, 0.25);
    const auto [l, r] = Render(fx, x);
    // At a gain of the square root of 2 the left channel alone carries the power the input had in
    // both: 2 + 0 = 1 + 1. The right channel must be exactly zero.
    EXPECT_NEAR(Rms(l, 12000) / Rms(x, 12000), std::sqrt(2.0), 0.01);
    for (std::size_t i = 0; i < r.size(); ++i) ASSERT_EQ(r[i], 0.0f) << i;
}

TEST(Harmonizer, HighCutFiltersTheVoicesOnly) {
    // A 0-semitone voice alone through the 1 kHz high cut: 4 kHz is about
    // 24 dB down (second-order Butterworth, |H|^2 = 1 / (1 + (f/fc)^4)); the dry
    // path is untouched.
    const auto x = test::Sine<float>(4000.0, kHarmonizerRate, 24000, 0.25);
    HarmonizerEffect wet;
    Configure(wet, {{"mode", 1}, {"voice1Semitones", 0}, {"dry", 0}, {"highCut", 1000}});
    // At f/fc = 4 this is -10 log10(257), about -24.1 dB.
    const double expectedDb = -10.0 * std::log10(1.0 + std::pow(4.0, 4.0));
    EXPECT_NEAR(20.0 * std::log10(Rms(Render(wet, x).first, 12000) / Rms(x, 12000)), expectedDb, 1.0);
    HarmonizerEffect dry;
    Configure(dry, {{"mode", 1}, {"voice1On", 0}, {"highCut", 1000}});
    // The comparison is exact, so any filtering of the dry path would show.
    EXPECT_EQ(Render(dry, x).first, x);
}

TEST(Harmonizer, ScaleModeWithoutANoteIsDryAndUnpreparedPassesThrough) {
    HarmonizerEffect fx;
    Configure(fx, {{"dry", 0.5}});
    std::vector<float> x(4800, 0.0f);
    // One faint non-zero sample, too little to make a note, shows that the dry gain is applied and
    // not just that silence stays silent.
    x[100] = 0.001f;
    const auto [l, r] = Render(fx, x);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(l[i], 0.5f * x[i]) << i;

    HarmonizerEffect fresh;
    const auto tone = test::Sine<float>(220.0, kHarmonizerRate, 256, 0.5);
    // Without Prepare the input comes out unchanged.
    EXPECT_EQ(Render(fresh, tone).first, tone);
}

TEST(Harmonizer, OversizedBlockIsProcessedInPieces) {
    HarmonizerEffect fx;
    Configure(fx, {{"mode", 1}}, 64);
    const auto x = test::Sine<float>(220.0, kHarmonizerRate, 1000, 0.5);
    // Filled with NAN so that a sample the effect leaves unwritten fails the check. 1000 samples
    // at a prepared size of 64 make 15 full pieces and one of 40.
    std::vector<float> l(1000, NAN), r(1000, NAN);
    std::vector<float> in(x);
    float* ins[2] = {in.data(), in.data()};
    float* outs[2] = {l.data(), r.data()};
    fx.Process(ins, outs, 1000);
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i])) << i;
}

TEST(Harmonizer, ParametersSnapClampAndIgnoreNonFinite) {
    HarmonizerEffect fx;
    fx.SetParam("voice2Interval", 3.5);
    EXPECT_EQ(fx.GetParam("voice2Interval"), 4.0);
    fx.SetParam("highCut", 50000);
    EXPECT_EQ(fx.GetParam("highCut"), 20000.0);
    fx.SetParam("dry", NAN);
    EXPECT_EQ(fx.GetParam("dry"), 1.0);
    EXPECT_EQ(fx.GetParam("note"), -1.0);
    EXPECT_EQ(fx.GetParam("voice1Shift"), 0.0);
    // The default interval is a third, so the 0 comes from the lower-case i: names are
    // case-sensitive and an unknown one reads as 0.
    EXPECT_EQ(fx.GetParam("voice1interval"), 0.0);
}

}  // namespace
}  // namespace raredazo
