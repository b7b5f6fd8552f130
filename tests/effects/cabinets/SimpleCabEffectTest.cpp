/*
 * Checks a speaker cabinet simulation, first as a calculation and then as an audio effect. A
 * Voicer turns Settings into a Design of gains, delays and filters and measures its loudness;
 * SimpleCabEffect takes the same choices as keyed parameters and renders sound from them. The
 * effect ramps gains and slews delays, so tests that compare settled audio prepare it, set
 * parameters and let it run before they measure. MatchResponse goes the other way, from a wanted
 * response back to parameters. A value of -200 dB stands for complete cancellation throughout.
 */
#include "engine/effects/cabinets/SimpleCabEffect.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "tests/effects/cabinets/CabTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace raredazo {
namespace {

using simple_cab::Design;
using simple_cab::Settings;
using simple_cab::Voicer;
using test::Render;
using test::UnitImpulse;

TEST(SimpleCabVoicer, ReferenceAndTrims) {
    Voicer voicer;
    voicer.Prepare(44100);
    // Cabinet 0 is the one the others are trimmed against, so its own trim has to be zero; the
    // loop below therefore starts at 1.
    EXPECT_NEAR(voicer.cabinetTrimDb[0], 0.0, 1e-12);
    Settings reference;
    EXPECT_DOUBLE_EQ(voicer.referenceLoudnessDb, voicer.WetLoudnessDb(voicer.BuildShape(reference)));
    for (int c = 1; c < 5; ++c) {
        Settings s = reference;
        s.cabinet = c;
        Design d = voicer.BuildShape(s);
        // With the trim every cabinet at its defaults is as loud as the reference.
        EXPECT_NEAR(voicer.WetLoudnessDb(d) + voicer.cabinetTrimDb[static_cast<std::size_t>(c)],
                    voicer.referenceLoudnessDb, 1e-9);
    }
}

TEST(SimpleCabVoicer, MicrophoneGainsDelaysAndCancellation) {
    Voicer voicer;
    // The voicer is used here without Prepare, and the delay expected further down shows that it
    // then works at 48000 Hz.
    Settings s;
    Design d = voicer.BuildShape(s);
    EXPECT_FALSE(d.useMic2);
    EXPECT_EQ(d.left.mic.gain, 1.0);
    EXPECT_EQ(d.left.mic2.gain, 0.0);
    EXPECT_EQ(d.left.mic.reflectionGain, 0.0);  // distance 0: no reflection

    // At full blend only the second microphone is left, and its inverted polarity is carried as
    // the sign of its gain, hence -1 and not 1.
    s.mic2Blend = 1.0;
    s.mic2Invert = true;
    d = voicer.BuildShape(s);
    EXPECT_EQ(d.left.mic.gain, 0.0);
    EXPECT_EQ(d.left.mic2.gain, -1.0);

    // Only the farther microphone is delayed, by its time of flight.
    s.mic2Blend = 0.5;
    s.mic2Invert = false;
    s.mic.distance = 0.5;
    d = voicer.BuildShape(s);
    // The path grows with the square of the distance setting: 0.5 gives 0.25 m, and 0.25 * 48000 /
    // 343 is about 35 samples at the speed of sound.
    EXPECT_NEAR(d.left.mic.directDelay, 0.25 * 48000 / 343.0, 1e-9);
    EXPECT_EQ(d.left.mic2.directDelay, 0.0);

    // Two identical microphones in opposite polarity cancel.
    s.mic.distance = 0.0;
    // The whole microphone is copied, since any difference in type, position or distance would
    // leave a remainder. The blend is still 0.5, which weights both equally.
    s.mic2 = s.mic;
    s.mic2Invert = true;
    EXPECT_EQ(voicer.WetLoudnessDb(voicer.BuildShape(s)), -200.0);

    s.spread = 0.5;
    s.mic2Blend = 0.0;
    d = voicer.BuildShape(s);
    EXPECT_TRUE(d.stereo);
    EXPECT_NE(d.left.lowPass1, d.right.lowPass1);
}

TEST(SimpleCab, ParametersSnapClampAndDisabledBypass) {
    SimpleCabEffect cab;
    EXPECT_EQ(cab.GetType(), "cab_simple");
    EXPECT_EQ(cab.GetCategory(), "cab");
    // Before Prepare the ramp is that of 44100 Hz: 15 ms is 661.5 samples, rounded up to 662. At
    // 48000 Hz the same 15 ms are the 720 expected below.
    EXPECT_EQ(cab.RampLength(), 662);
    EXPECT_EQ(cab.DelayLineLength(), 256);
    // The cabinet is a whole number: 2.4 falls to 2, while the half in 2.5 goes up to 3.
    cab.SetParam("cabinet", 2.4);
    EXPECT_EQ(cab.GetParam("cabinet"), 2.0);
    cab.SetParam("cabinet", 2.5);
    EXPECT_EQ(cab.GetParam("cabinet"), 3.0);
    cab.SetParam("outputGain", 30);
    EXPECT_EQ(cab.GetParam("outputGain"), 24.0);
    // NaN compares false with every limit, so a plain clamp could let it through; the value must
    // still read 24 afterwards.
    cab.SetParam("outputGain", std::nan(""));
    EXPECT_EQ(cab.GetParam("outputGain"), 24.0);
    cab.Prepare(48000, 128);
    EXPECT_EQ(cab.RampLength(), 720);
    cab.Prepare(96000, 128);
    // At 96000 Hz a path of 1 m takes 96000 / 343, about 280 samples, which no longer fits into
    // 256.
    EXPECT_EQ(cab.DelayLineLength(), 512);

    cab.SetParam("enabled", 0);
    const auto x = test::DecayingNoise(500, 1, 0.0f);
    const auto y = Render(cab, x, x, 128);
    // Bypass is compared bit for bit from the first sample, so neither a gain nor a fade may touch
    // the signal.
    EXPECT_EQ(y.left, x);
    EXPECT_EQ(y.right, x);
}

TEST(SimpleCab, MixZeroIsOutputGainTimesInput) {
    SimpleCabEffect cab;
    cab.Prepare(48000, 128);
    cab.SetParam("mix", 0);
    cab.SetParam("outputGain", 6);
    const auto x = test::DecayingNoise(2000, 1, 0.0f);
    const auto y = Render(cab, x, x, 128);
    const double g = std::pow(10.0, 6.0 / 20.0);
    // The first 720 samples are the ramp length at 48000 Hz. They are skipped because the gains
    // may still be moving there.
    for (std::size_t i = 720; i < x.size(); ++i) ASSERT_NEAR(y.left[i], g * x[i], 1e-6) << i;
}

TEST(SimpleCab, AutoLevelMatchesTheReferenceLoudness) {
    SimpleCabEffect cab;
    cab.Prepare(48000, 128);
    cab.SetParam("autoLevel", 1);
    for (auto [key, value] : std::vector<std::pair<const char*, double>>{
             {"bass", 0.9}, {"presence", 0.1}, {"cabinet", 4}, {"micType", 2}, {"micDistance", 0.6}}) {
        // The changes add up, so each pass checks the level against the design of everything set
        // so far. LevelDb has to be current right after SetParam, as no audio is rendered here.
        cab.SetParam(key, value);
        const Design d = simple_cab::DesignFromParams(cab.Params(), cab.GetVoicer());
        EXPECT_NEAR(cab.LevelDb() + cab.GetVoicer().WetLoudnessDb(d), cab.GetVoicer().referenceLoudnessDb, 1e-9) << key;
    }
    // A design that cancels itself is limited to +24 dB instead of +200.
    cab.SetParam("micDistance", 0);
    // The loop left micType at 2, so this makes both microphones the same type. Together with the
    // distance back at 0 and the equal blend, inverted polarity then cancels them.
    cab.SetParam("mic2Type", 2);
    cab.SetParam("mic2Blend", 0.5);
    cab.SetParam("mic2Polarity", 1);
    EXPECT_EQ(cab.LevelDb(), 24.0);
}

TEST(SimpleCab, RenderedResponseMatchesTheAnalyticOne) {
    // The cases cover the defaults, a single altered microphone, and a stereo spread with
    // automatic level, partial mix and output gain.
    for (auto params : std::vector<std::vector<std::pair<const char*, double>>>{
             {},
             {{"cabinet", 1}, {"micType", 1}, {"micPosition", 0.2}, {"micDistance", 0.4}, {"bass", 0.8}},
             {{"cabinet", 3}, {"spread", 0.6}, {"autoLevel", 1}, {"mix", 0.7}, {"outputGain", -3}}}) {
        SimpleCabEffect cab;
        cab.Prepare(48000, 256);
        for (const auto& [key, value] : params) cab.SetParam(key, value);
        // Let the delays slew to their new lengths, then clear the signal state.
        const std::vector<float> silence(4096, 0.0f);
        Render(cab, silence, silence, 256);
        cab.Reset();
        const auto x = UnitImpulse(16384);
        const auto y = Render(cab, x, x, 256);
        const std::vector<double> freqs = {60, 100, 250, 700, 1500, 3000, 5000, 8000};
        std::vector<double> analytic(freqs.size());
        ASSERT_TRUE(cab.GetFrequencyResponse(freqs, analytic));
        for (std::size_t i = 0; i < freqs.size(); ++i) {
            // The analytic response is the mean power of both channels, so decibels are turned
            // into power (divided by 10, not 20) before averaging. With spread the channels
            // differ, and averaging decibels would give another result.
            const double left = std::pow(10.0, test::MagnitudeDb(y.left, freqs[i], 48000) / 10.0);
            const double right = std::pow(10.0, test::MagnitudeDb(y.right, freqs[i], 48000) / 10.0);
            EXPECT_NEAR(10.0 * std::log10((left + right) / 2.0), analytic[i], 0.1)
                << freqs[i] << " Hz, " << params.size() << " parameters set";
        }
    }
}

TEST(SimpleCab, DelaysSlewAndDriveGlides) {
    SimpleCabEffect cab;
    cab.Prepare(48000, 128);
    // The second microphone has to take part, because a delay is measured relative to the nearer
    // one, which stays at distance 0.
    cab.SetParam("mic2Blend", 0.5);
    const std::vector<float> silence(2000, 0.0f);
    Render(cab, silence, silence, 128);
    cab.SetParam("micDistance", 0.8);  // target 0.64 * 48000 / 343 = 89.6 samples
    double previous = cab.MicDirectDelay(0, 0);
    std::vector<float> one(1, 0.0f);
    // One sample per call exposes every single step of the delay. At no more than 0.05 per sample,
    // 89.6 samples need about 1792 steps, so 2000 are enough to arrive.
    for (int i = 0; i < 2000; ++i) {
        Render(cab, one, one, 1);
        const double now = cab.MicDirectDelay(0, 0);
        ASSERT_LE(std::abs(now - previous), 0.05 + 1e-12) << i;
        previous = now;
    }
    EXPECT_NEAR(previous, 0.64 * 48000 / 343.0, 1e-9);

    // The speaker drive changes no filter, and at 0 the stage is an exact bypass.
    std::vector<double> before(3), after(3);
    const std::vector<double> freqs = {100, 1000, 5000};
    ASSERT_TRUE(cab.GetFrequencyResponse(freqs, before));
    cab.SetParam("speakerDrive", 1);
    ASSERT_TRUE(cab.GetFrequencyResponse(freqs, after));
    EXPECT_EQ(before, after);
}

TEST(SimpleCab, DriveGlidesOutToAnExactBypass) {
    SimpleCabEffect driven, clean;
    driven.Prepare(48000, 128);
    clean.Prepare(48000, 128);
    const auto loud = test::DecayingNoise(4800, 2, 0.0f);
    driven.SetParam("speakerDrive", 1);
    const auto saturated = Render(driven, loud, loud, 128);
    // Shows that the drive is audible at all; without this the equality at the end would prove
    // nothing.
    EXPECT_NE(saturated.left, Render(clean, loud, loud, 128).left);
    driven.SetParam("speakerDrive", 0);
    const std::vector<float> silence(48000, 0.0f);  // 50 time constants of the glide
    Render(driven, silence, silence, 128);
    // The two have heard different things since the drive was turned off, so both are cleared to
    // start from the same state. Reset comes after the silence, which the glide needs to run out.
    driven.Reset();
    clean.Reset();
    EXPECT_EQ(Render(driven, loud, loud, 128).left, Render(clean, loud, loud, 128).left);
}

TEST(SimpleCab, MonoInPlaceEqualsStereo) {
    SimpleCabEffect mono, stereo;
    mono.Prepare(48000, 256);
    stereo.Prepare(48000, 256);
    const auto x = test::DecayingNoise(1024, 3, 0.0f);
    std::vector<float> buffer = x;
    // Input and output are the same buffer, so each sample must be read before it is overwritten.
    // The 1024 frames also arrive in one call, although Prepare was given 256.
    mono.ProcessMono(buffer.data(), buffer.data(), 1024);
    EXPECT_EQ(buffer, Render(stereo, x, x, 1024).left);
}

TEST(SimpleCab, FrequencyResponseEdges) {
    SimpleCabEffect cab;
    cab.Prepare(48000, 512);
    std::vector<double> out(2, 7.0);
    // One frequency for two outputs is refused, and the output keeps its 7.0. Two empty lists do
    // match and succeed.
    EXPECT_FALSE(cab.GetFrequencyResponse(std::vector<double>{100.0}, out));
    EXPECT_EQ(out[0], 7.0);
    EXPECT_TRUE(cab.GetFrequencyResponse({}, {}));
    cab.SetParam("mix", 0);
    cab.SetParam("outputGain", -6);
    const std::vector<double> freqs = {0, 100, 2000, 20000};
    std::vector<double> db(freqs.size());
    ASSERT_TRUE(cab.GetFrequencyResponse(freqs, db));
    // With the mix at 0 no filter is heard, so the response is flat at the output gain, 0 Hz
    // included.
    for (double v : db) EXPECT_NEAR(v, -6.0, 1e-9);

    cab.SetParam("mix", 1);
    cab.SetParam("mic2Blend", 0.5);
    cab.SetParam("mic2Type", 0);
    cab.SetParam("mic2Polarity", 1);
    ASSERT_TRUE(cab.GetFrequencyResponse(freqs, db));
    // The output gain is still -6 dB, yet the result is exactly -200, so the floor holds for the
    // final value and is not shifted by the gain.
    for (double v : db) EXPECT_EQ(v, -200.0);
}

TEST(SimpleCabMatching, OwnResponseGivesTheDefaultsAndAnotherDesignIsFound) {
    Voicer voicer;
    const auto grid = simple_cab::MatchingGrid();
    EXPECT_NEAR(grid[41], 7982.45, 0.01);
    std::array<double, simple_cab::kParamCount> defaults{};
    for (std::size_t i = 0; i < defaults.size(); ++i) defaults[i] = simple_cab::kParams[i].defaultValue;
    // Builds a target from known parameters, so the right answer of a match is known. The offset
    // moves the whole curve up or down without changing its shape.
    auto responseOf = [&](const std::array<double, simple_cab::kParamCount>& p, double offsetDb) {
        const Design d = simple_cab::DesignFromParams(p, voicer);
        std::vector<double> target;
        for (double f : grid) target.push_back(simple_cab::DesignResponseDb(d, f, voicer.sampleRate) + offsetDb);
        return target;
    };
    const auto own = simple_cab::MatchResponse(responseOf(defaults, 0.0), voicer);
    EXPECT_EQ(own.params, defaults);
    EXPECT_NEAR(own.rmsErrorDb, 0.0, 1e-9);

    // A constant 4.5 dB offset counts as no error, because only the shape is compared.
    EXPECT_NEAR(simple_cab::ShapeErrorDb(defaults, grid, responseOf(defaults, 4.5), voicer), 0.0, 1e-9);
    // The target needs one value per grid point, 42 in all. One too few or too many is reported as
    // -1, which no real RMS error can be.
    EXPECT_EQ(simple_cab::MatchResponse(std::vector<double>(41, 0.0), voicer).rmsErrorDb, -1.0);
    EXPECT_EQ(simple_cab::MatchResponse(std::vector<double>(43, 0.0), voicer).rmsErrorDb, -1.0);

    auto other = defaults;
    other[static_cast<std::size_t>(simple_cab::Param::Cabinet)] = 2;
    other[static_cast<std::size_t>(simple_cab::Param::MicType)] = 1;
    other[static_cast<std::size_t>(simple_cab::Param::Bass)] = 0.75;
    other[static_cast<std::size_t>(simple_cab::Param::Presence)] = 0.25;
    const auto fit = simple_cab::MatchResponse(responseOf(other, -10.0), voicer);
    EXPECT_LT(fit.rmsErrorDb, 0.05);
    // Only the cabinet must be recovered exactly; the other parameters are held just by the small
    // remaining error.
    EXPECT_EQ(fit.params[static_cast<std::size_t>(simple_cab::Param::Cabinet)], 2.0);
}

TEST(SimpleCab, AudioPathIsRealtimeSafeAndBounded) {
    // Registration has to come first, since the registry creates the effect by its name.
    RegisterSimpleCabEffect();
    auto effect = EffectRegistry::Instance().Create("cab_simple");
    ASSERT_NE(dynamic_cast<SimpleCabEffect*>(effect.get()), nullptr);
    effect->Prepare(48000, 128);
    effect->SetParam("outputGain", 24);
    effect->SetParam("speakerDrive", 1);
    effect->SetParam("autoLevel", 1);
    effect->SetParam("mic2Blend", 0.7);
    effect->SetParam("mic2Distance", 1);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> l(4000), r(4000);
    for (std::size_t i = 0; i < l.size(); ++i) l[i] = r[i] = u(rng);
    // One bad sample per channel, at different places. Every later output must be finite, so
    // neither may linger in a filter or delay.
    l[100] = std::nanf("");
    r[200] = INFINITY;
    std::vector<float> outL(4000), outR(4000);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {outL.data(), outR.data()};
    // The buffers are allocated beforehand, so the count covers Process alone. All 4000 frames go
    // in at once, far more than the 128 given to Prepare.
    EXPECT_EQ(test::CountHeapOperations([&] { effect->Process(in, out, 4000); }), 0u);
    for (std::size_t i = 0; i < outL.size(); ++i) {
        ASSERT_TRUE(std::isfinite(outL[i]) && std::isfinite(outR[i])) << i;
        ASSERT_LT(std::abs(outL[i]), 64.0f) << i;
    }
}

}  // namespace
}  // namespace raredazo
