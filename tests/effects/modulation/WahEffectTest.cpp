/*
 * Checks the wah at three levels: its reported frequency, Q and engagement, its rendered audio,
 * and a sample-by-sample model of the whole signal path. Reset makes the filter jump to the set
 * pedal position, while a position set without Reset is reached by a glide; the tests choose
 * between the two by where they call it. ReferenceWah recomputes the sweep and filter with library
 * maths, and DifferenceDb measures how far the effect strays from it. The remaining tests cover
 * the fade to dry, limits on parameters, a NaN in the input and creation through the registry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/modulation/WahEffect.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EffectRender.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

// Sets the parameters in list order and does not call Reset, so a caller that needs the new values
// in force at once must do that itself.
void ConfigureWah(EffectProcessor& e, std::initializer_list<std::pair<const char*, double>> params) {
    for (const auto& [k, v] : params) e.SetParam(k, v);
}

TEST(WahEffect, DefaultsCentreNearEightHundredHzWithTheirQAndPeak) {
    WahEffect w;  // as prepared at 44.1 kHz
    // Tapered position 0.5^(3^0.25) between 440 and 2000 Hz.
    const double p = std::pow(0.5, std::pow(3.0, 0.25));
    EXPECT_NEAR(w.GetParam("currentFrequency"), 440.0 * std::pow(2000.0 / 440.0, p), 1e-6);
    EXPECT_NEAR(w.GetParam("currentFrequency"), 808.26, 0.01);
    // Q moves geometrically from 8 at the heel to a quarter of that at the toe: 8 * 0.25^0.4016 =
    // 4.584, and 2 sqrt(4.584) is the 4.282 expected below.
    EXPECT_NEAR(w.GetParam("currentQ"), 4.584, 0.001);

    // With no saturation, low end or treble, the gain at the centre is the peak gain 2 sqrt(Q).
    ConfigureWah(w, {{"saturation", 0}, {"lowEnd", 0}});
    w.Reset();
    const double fc = w.GetParam("currentFrequency");
    const auto x = test::Sine<float>(fc, 44100.0, 44100, 0.01);
    const auto out = test::RenderStereo(w, x, x);
    // The second half of the one-second tone is measured, after the filter has settled.
    EXPECT_NEAR(test::ToneAmplitude(out.left, fc, 44100.0, 22050, 44100) / 0.01, 4.282, 0.01);
}

TEST(WahEffect, PedalEndsGiveHeelAndToe) {
    WahEffect w;
    w.Prepare(48000.0, 128);
    w.SetParam("position", 0);
    // Without this Reset the frequency would still be gliding from the default position when it is
    // read.
    w.Reset();
    EXPECT_NEAR(w.GetParam("currentFrequency"), 440.0, 1e-6);
    EXPECT_NEAR(w.GetParam("currentQ"), 8.0, 1e-9);
    w.SetParam("position", 1);
    w.Reset();
    EXPECT_NEAR(w.GetParam("currentFrequency"), 2000.0, 1e-6);
    EXPECT_NEAR(w.GetParam("currentQ"), 2.0, 1e-9);
}

TEST(WahEffect, PedalMovesGlideWithTheResponseTime) {
    WahEffect w;
    w.Prepare(48000.0, 128);
    w.SetParam("position", 0);
    w.Reset();
    w.SetParam("position", 1);
    const std::vector<float> silence(48, 0.0f);
    test::RenderStereo(w, silence, silence, 48);
    // Twelve ms at 12 ms response: log2 of the frequency has covered 1 - 1/e of the way.
    const double covered = std::log2(w.GetParam("currentFrequency") / 440.0) / std::log2(2000.0 / 440.0);
    // One block of 48 samples against a time constant of 576 covers 1 - e^(-1/12), about 0.08 of
    // the way: from 440 to roughly 497 Hz. The share is taken in log2 because the glide is even in
    // octaves, not in hertz.
    EXPECT_NEAR(covered, 1.0 - std::exp(-48.0 / (0.012 * 48000.0)), 1e-3);
}

TEST(WahEffect, AutoEngageFadesToDryAfterTheHeelRests) {
    WahEffect w;
    w.Prepare(48000.0, 128);
    ConfigureWah(w, {{"autoEngage", 1}, {"position", 0.03}});
    std::vector<float> x(48000);
    // A fixed seed makes the noise repeat from run to run. The unsigned product wraps modulo 2^32,
    // and the cast to signed centres it on zero, with peaks of about 0.43.
    std::uint32_t seed = 5;
    for (float& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<std::int32_t>(seed)) * 2e-10f;
    }
    // 19200 samples are 0.4 s, or 150 blocks of 128.
    const std::vector<float> first(x.begin(), x.begin() + 19200);
    test::RenderStereo(w, first, first);
    // The hold ends with the block that reaches 0.4 s: that block already fades.
    EXPECT_NEAR(w.GetParam("engaged"), std::exp(-128.0 / 1200.0), 1e-3);
    // The fade has now run for 128 + 1200 samples, so the exact value is e^(-1328/1200) = 0.33
    // against e^-1 = 0.37. The 0.05 tolerance takes in that extra block.
    const std::vector<float> fade(x.begin(), x.begin() + 1200);
    test::RenderStereo(w, fade, fade);
    // 25 ms after the hold ended the wet share is down to about 1/e.
    EXPECT_NEAR(w.GetParam("engaged"), std::exp(-1.0), 0.05);
    const auto rest = test::RenderStereo(w, x, x);
    // Exact equality: once the fade is over, the output is the input itself, not a close mix of
    // the two.
    EXPECT_EQ(rest.left.back(), x.back());
    // Leaving the heel fades it back in.
    w.SetParam("position", 0.05);
    test::RenderStereo(w, fade, fade);
    // 1200 samples are one time constant of the fade, so about 1 - 1/e = 0.63 of the wet signal is
    // back.
    EXPECT_GT(w.GetParam("engaged"), 0.6);
}

TEST(WahEffect, MixZeroIsTheInputExactly) {
    WahEffect w;
    w.Prepare(48000.0, 128);
    w.SetParam("mix", 0);
    w.Reset();
    const auto x = test::Sine<float>(700.0, 48000.0, 4800, 0.5);
    const auto out = test::RenderStereo(w, x, x);
    EXPECT_EQ(out.left, x);
    EXPECT_EQ(out.right, x);
}

TEST(WahEffect, AutoWahRestsAtThePositionInSilenceAndOpensWithPlaying) {
    WahEffect w;
    w.Prepare(48000.0, 128);
    ConfigureWah(w, {{"control", 0.6}, {"position", 0.2}});
    EXPECT_EQ(w.GetParam("control"), 1.0);
    const std::vector<float> silence(4800, 0.0f);
    test::RenderStereo(w, silence, silence);
    const double rest = 440.0 * std::pow(2000.0 / 440.0, std::pow(0.2, std::pow(3.0, 0.25)));
    // The resting point is about 528 Hz. A 12 ms glide from the default position would still be
    // off by more than 1e-6 after these 100 ms, so the sweep has to follow the position directly
    // in this mode.
    EXPECT_NEAR(w.GetParam("currentFrequency"), rest, 1e-6);
    const auto loud = test::Sine<float>(300.0, 48000.0, 4800, 0.8);
    test::RenderStereo(w, loud, loud);
    EXPECT_GT(w.GetParam("currentFrequency"), 1500.0);
    EXPECT_GT(w.GetParam("envelope"), 0.5);
}

// A slow wah, sample by sample, with libm's pow, exp2 and tan for the sweep and
// its coefficients (the filter in single precision, as the effect runs it).
// Pedal mode (without auto-engage) or "Auto Wah"; stereo in and out.
struct ReferenceWah {
    // Must stay the first member: the test builds the struct as ReferenceWah{fs}, which fills
    // members in order.
    double fs;
    // The defaults below have to equal those of WahEffect, because the comparison sets just a few
    // parameters on both sides and leaves the others alone.
    double position = 0.5, response = 12, sensitivity = 0.25, attack = 5, release = 80;
    double heel = 440, toe = 2000, taper = -0.25, q = 8, toeQScale = 0.25, toeGain = 0;
    double lowEnd = 0.15, treble = 0, saturation = 0.2, level = 0, mix = 1;
    bool autoWah = false;

    // log2 of the frequency, log2 of Q and log2 of the peak gain, in that order. Gliding these
    // makes the sweep even in octaves and in decibels.
    double current[3] = {};
    // Per channel: the two integrators of the filter, its last scaled band-pass output, then the
    // low-end and treble low-passes.
    float state[2][5] = {};
    float envelope = 0.0f;

    // The constant is ln 3, so the exponent is 3^-taper. Taper 0 is linear; -0.25 gives an
    // exponent of 1.316 and takes 0.5 down to 0.4016; a positive taper lifts the middle instead.
    double Tapered(double p) const { return std::pow(std::clamp(p, 0.0, 1.0), std::exp(-1.0986122886681098 * taper)); }
    void Currents(double p, double out[3]) const {
        const double tp = Tapered(p);
        out[1] = std::log2(q) + tp * std::log2(toeQScale);
        // The upper limit keeps the argument of the tangent in Render at 0.45 pi or less, short of
        // its pole at pi / 2.
        out[0] = std::clamp(std::log2(heel) + tp * std::log2(toe / heel), std::log2(20.0), std::log2(0.45 * fs));
        // 0.1661 is log2(10) / 20 and turns decibels into log2 units. The rest, 1 + log2(Q) / 2,
        // is the log2 of 2 sqrt(Q).
        out[2] = tp * toeGain * 0.1660964047443681 + 1.0 + out[1] / 2.0;
    }
    // Coefficient of a trapezoidal one-pole low-pass: 300 Hz at 48 kHz gives t = 0.01964 and a
    // result of 0.01926.
    static float OnePole(double f, double fs) {
        const double t = std::tan(std::numbers::pi * f / fs);
        return static_cast<float>(t / (1.0 + t));
    }

    // Renders from the state a Reset leaves with the starting position.
    void Render(double startPosition, const std::vector<float>& inL, const std::vector<float>& inR,
                std::vector<float>& outL, std::vector<float>& outR) {
        Currents(startPosition, current);
        double target[3];
        Currents(position, target);
        // Times are in milliseconds. A response of 150 at 48 kHz is 7200 samples, so each sample
        // closes about 1/7200 of the gap.
        const double e = 1.0 - std::exp(-1000.0 / (response * fs));
        const auto step = [&](double ms) { return static_cast<float>(1.0 - std::exp(-1000.0 / (ms * fs))); };
        const float attackStep = step(attack), releaseStep = step(release);
        // Sensitivity 0 leaves the envelope as it is, 0.25 multiplies it by 3.16 and 1 by 100.
        const double sensitivityGain = std::pow(10.0, 2.0 * sensitivity);
        const float lowC = OnePole(300.0, fs), trebleC = OnePole(2500.0, fs);
        const auto levelGain = static_cast<float>(std::pow(10.0, level / 20.0));
        const auto trebleGain = static_cast<float>(std::pow(10.0, treble / 20.0));
        const auto low = static_cast<float>(lowEnd), satDrive = static_cast<float>(2.0 * saturation);
        outL.resize(inL.size());
        outR.resize(inR.size());
        for (std::size_t j = 0; j < inL.size(); ++j) {
            const float x[2] = {inL[j], inR[j]};
            if (autoWah) {
                // One envelope follows the louder channel, so both filters sweep together.
                const float peak = std::max(std::fabs(x[0]), std::fabs(x[1]));
                envelope += (peak - envelope) * (peak > envelope ? attackStep : releaseStep);
                const auto drive = static_cast<float>(std::min(envelope * sensitivityGain, 1.0));
                // The envelope can only open the filter from the pedal position: position 0.3 with
                // drive 0.5 gives 0.3 + 0.7 * 0.5 = 0.65, and full drive reaches the toe.
                Currents(std::clamp(position + (1.0 - position) * drive, 0.0, 1.0), current);
            } else {
                for (int i = 0; i < 3; ++i) current[i] += (target[i] - current[i]) * e;
            }
            const auto g = static_cast<float>(std::tan(std::numbers::pi * std::exp2(current[0]) / fs));
            const auto k = static_cast<float>(std::exp2(-current[1]));
            const auto peak = static_cast<float>(std::exp2(current[2]));
            float* y[2] = {&outL[j], &outR[j]};
            for (int c = 0; c < 2; ++c) {
                float* s = state[c];
                // Louder output raises the damping and so lowers the resonance. It uses the
                // previous sample's output, which avoids solving a nonlinear equation per sample.
                // The limit of 16 keeps d at 7.4 or less with the default saturation.
                const float d = 1.0f + satDrive * std::min(s[2] * s[2], 16.0f);
                // Solves the filter's delay-free feedback loop in one step, so the band-pass is
                // known before its integrators are updated.
                const float h = 1.0f / (1.0f + g * (g + k * d));
                const float bp = h * (s[0] + g * (x[c] - s[1]));
                const float lp = s[1] + g * bp;
                s[0] = 2.0f * bp - s[0];
                s[1] = 2.0f * lp - s[1];
                // The raw band-pass peaks at Q when unsaturated; multiplying by k = 1/Q brings
                // that to one, and peak then sets the gain at the centre.
                s[2] = bp * k * peak;
                const float a = (x[c] - s[3]) * lowC;
                const float lo = s[3] + a;
                s[3] = lo + a;
                const float sum = low * lo + s[2];
                const float at = (sum - s[4]) * trebleC;
                const float t = s[4] + at;
                s[4] = t + at;
                // A shelf: t is the part below about 2.5 kHz and sum - t the part above. With
                // treble at 0 dB the gain is 1 and sum comes back unchanged.
                const float wet = levelGain * (t + trebleGain * (sum - t));
                *y[c] = x[c] + static_cast<float>(mix) * (wet - x[c]);
            }
        }
    }
};

// Energy of a - b over the energy of b, in dB.
double DifferenceDb(const std::vector<float>& a, const std::vector<float>& b) {
    double diff = 0.0, ref = 0.0;
    // b must be at least as long as a. Identical signals give minus infinity, which passes an
    // upper bound, while two silent ones give NaN, which fails it.
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
        ref += static_cast<double>(b[i]) * b[i];
    }
    return 10.0 * std::log10(diff / ref);
}

// The sweep's coefficients come from polynomial exp2, log2 and tan: the output
// stays within -80 dB of the same wah computed with libm, while the envelope
// sweeps the filter on every sample and while the pedal glides.
TEST(WahEffect, FastSweepMathMatchesTheLibmReference) {
    constexpr double fs = 48000.0;
    constexpr std::size_t frames = 24000;
    // A plucked-note-like input: decaying chords with new attacks, so the
    // envelope moves through the whole range.
    std::vector<float> inL(frames), inR(frames);
    // The decay restarts after 6000 samples, or 125 ms, by when it has fallen from 0.9 to about
    // 0.29, so each restart is a sudden attack.
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i % 6000) / fs;
        const double env = 0.9 * std::exp(-t * 9.0);
        inL[i] = static_cast<float>(env * (std::sin(2 * std::numbers::pi * 196.0 * i / fs) +
                                           0.5 * std::sin(2 * std::numbers::pi * 587.0 * i / fs)));
        inR[i] = static_cast<float>(0.8 * env * std::sin(2 * std::numbers::pi * 247.0 * i / fs));
    }
    struct Case {
        const char* name;
        bool autoWah;
        double sensitivity, taper, start, position;
    };
    for (const Case& c : {Case{"auto wah following", true, 0.0, -0.25, 0.3, 0.3},
                          Case{"auto wah full sensitivity", true, 1.0, 0.7, 0.0, 0.0},
                          Case{"pedal glide heel to toe", false, 0.25, -1.0, 0.0, 1.0}}) {
        SCOPED_TRACE(c.name);
        WahEffect w;
        w.Prepare(fs, 128);
        ConfigureWah(w, {{"control", c.autoWah ? 1.0 : 0.0},
                         {"sensitivity", c.sensitivity},
                         {"taper", c.taper},
                         {"position", c.start},
                         {"response", 150}});
        // Reset puts the filter at the start position, which is what Render does with
        // startPosition. The position set after it begins the glide, so swapping the two lines
        // would remove the glide from the pedal case.
        w.Reset();
        w.SetParam("position", c.position);
        // Blocks of 100 frames do not match the prepared 128, so block edges fall elsewhere than
        // at the prepared size.
        const auto out = test::RenderStereo(w, inL, inR, 100);

        ReferenceWah ref{fs};
        ref.autoWah = c.autoWah;
        ref.sensitivity = c.sensitivity;
        ref.taper = c.taper;
        ref.position = c.position;
        ref.response = 150;
        std::vector<float> refL, refR;
        ref.Render(c.start, inL, inR, refL, refR);
        EXPECT_LT(DifferenceDb(out.left, refL), -80.0);
        EXPECT_LT(DifferenceDb(out.right, refR), -80.0);
    }
}

TEST(WahEffect, ParametersSnapAndIgnoreNonFinite) {
    WahEffect w;
    w.SetParam("autoEngage", 0.4);
    EXPECT_EQ(w.GetParam("autoEngage"), 0.0);
    w.SetParam("q", 100);
    EXPECT_EQ(w.GetParam("q"), 20.0);
    w.SetParam("q", std::numeric_limits<double>::infinity());
    EXPECT_EQ(w.GetParam("q"), 20.0);
    EXPECT_EQ(w.GetParam("nothing"), 0.0);
}

TEST(WahEffect, NonFiniteInputNeverReachesTheFilter) {
    WahEffect w;
    w.Prepare(48000.0, 128);
    std::vector<float> x(1280, 0.3f);
    // The filter is recursive: a NaN that got into its state would spoil the output from there on,
    // so ten blocks are checked and not just this sample.
    x[9] = std::numeric_limits<float>::quiet_NaN();
    const auto out = test::RenderStereo(w, x, x);
    for (float v : out.left) ASSERT_TRUE(std::isfinite(v));
}

TEST(WahEffect, CreatedByTheRegistryUnderBothNames) {
    RegisterAllEffects();
    for (const char* type : {"wah", "auto_wah"}) {
        auto fx = EffectRegistry::Instance().Create(type);
        ASSERT_NE(fx, nullptr);
        // Both names create the same effect, which reports "wah" whichever name was asked for.
        EXPECT_EQ(fx->GetType(), "wah");
        fx->Prepare(48000.0, 128);
        std::vector<float> l(512, 0.25f), r(512, -0.25f);
        float* in[2] = {l.data(), r.data()};
        EXPECT_EQ(test::CountHeapOperations([&] { fx->Process(in, in, 512); }), 0u);
    }
}

}  // namespace
}  // namespace raredazo
