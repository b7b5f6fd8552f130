/*
 * Checks a noise gate by running it in blocks and dividing output by input, which gives the gain
 * it applied to a sample. The gate opens at one level, closes at a lower one after a hold, and
 * then moves its gain towards a floor instead of cutting to zero. RunGate carries the state from
 * block to block and takes separate left and right signals, which the linked and dual mono tests
 * need. For closing, a second detector written out in the test predicts the exact sample; a
 * further mode fades notes in.
 */
#include "engine/effects/dynamics/NoiseGateEffect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace raredazo {
namespace {

struct Stereo {
    std::vector<float> left, right;
};

// The outputs take their length from the left input, so the right one must be at least as long.
// The last block may be shorter than the others.
Stereo RunGate(NoiseGateEffect& gate, const std::vector<float>& left, const std::vector<float>& right,
               int block = 128) {
    Stereo out{std::vector<float>(left.size()), std::vector<float>(left.size())};
    for (std::size_t start = 0; start < left.size(); start += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), left.size() - start));
        // Process takes plain float pointers, hence the casts. Some callers pass const vectors, so
        // this relies on the gate never writing to its inputs.
        float* in[2] = {const_cast<float*>(left.data() + start), const_cast<float*>(right.data() + start)};
        float* o[2] = {out.left.data() + start, out.right.data() + start};
        gate.Process(in, o, n);
    }
    return out;
}

std::vector<float> Tone(std::size_t n, double amplitude, double hz = 1000.0, double rate = 44100.0) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    return x;
}

// The levels are linear: 0.001 is -60 dB, 0.000630957 is -64 dB and 0.0001 is -80 dB. The 4 dB
// between opening and closing keep a signal near the threshold from making the gate chatter. The
// hold is 50 ms, 0.05 * 44100 = 2205. The values are there before any Prepare call.
TEST(NoiseGateEffect, DefaultsAt44100) {
    NoiseGateEffect gate;
    const auto& d = gate.Derived();
    EXPECT_NEAR(d.openLevel, 0.001f, 1e-9f);
    EXPECT_NEAR(d.closeLevel, 0.000630957f, 1e-9f);
    EXPECT_NEAR(d.floorGain, 0.0001f, 1e-10f);
    EXPECT_EQ(d.holdSamples, 2205);
}

// After the envelope falls to the close level the gate holds for `hold`
// samples and closes on the next: the gain starts to fall there.
TEST(NoiseGateEffect, ClosesOnTheSampleAfterTheHold) {
    for (double holdMs : {50.0, 0.0}) {
        SCOPED_TRACE(holdMs);
        NoiseGateEffect gate;
        gate.SetParam("hold", holdMs);
        gate.Prepare(44100.0, 64);
        // Read after Prepare, because the number of samples depends on the rate. The second pass
        // has a hold of 0, where the gate closes on the very first sample at or below the close
        // level.
        const int hold = gate.Derived().holdSamples;
        // Loud enough to open, then a tiny alternating signal far below the close level.
        std::vector<float> x = Tone(8820, 0.5);
        // The tail is not plain zeros because the gain is found by dividing by the input. It
        // alternates in sign so that it passes the side chain, which removes slow signals.
        for (int i = 0; i < 20000; ++i) x.push_back(i % 2 == 0 ? 1e-6f : -1e-6f);
        const auto out = RunGate(gate, x, x, 64);

        // Reference side chain and envelope, straight from their definitions.
        const auto& c = gate.Derived();
        float lp = 0.0f, env = 0.0f;
        int firstBelow = -1;
        for (std::size_t i = 0; i < x.size(); ++i) {
            // The low-pass moves first and is then taken away from the sample, which leaves a
            // high-pass. The envelope picks its speed by whether it has to rise or fall. Changing
            // this order would move the predicted sample.
            lp += (x[i] - lp) * c.sideChainLowPass;
            const float d = std::fabs(x[i] - lp);
            env += (d - env) * (d > env ? c.detectorRise : c.detectorFall);
            // The envelope also starts from zero, below the close level, so the search must not
            // begin before the tail.
            if (i >= 8820 && env <= c.closeLevel) {
                firstBelow = static_cast<int>(i);
                break;
            }
        }
        ASSERT_GT(firstBelow, 0);
        // With a hold of 2205, firstBelow is the first quiet sample and firstBelow + 2205 the
        // 2206th, which is where the gate closes.
        const int closing = firstBelow + hold;  // the (hold + 1)-th sample at or below
        // Open, the gain has settled at 1 (to the last bit or two); closing, it
        // takes its first release step toward the floor.
        auto gain = [&](int i) { return double(out.left[std::size_t(i)]) / double(x[std::size_t(i)]); };
        for (int i = 8820 + 10; i < closing; ++i) ASSERT_GT(gain(i), 0.99999) << i;
        // The drop must be more than 1e-4, well above the rounding left in an open gain.
        EXPECT_LT(gain(closing), gain(closing - 1) - 1e-4);
    }
}

TEST(NoiseGateEffect, LinkedOpensBothAndDualMonoSplitsThem) {
    const std::vector<float> quiet(8820, 0.0f);
    // At 1e-5, or -100 dB, this tone cannot open the gate by itself, yet it is not zero, so its
    // gain can still be measured.
    std::vector<float> quietTone = Tone(8820, 1e-5, 1000.0);
    const auto loud = Tone(8820, 0.5, 1000.0);
    for (bool dualMono : {false, true}) {
        NoiseGateEffect gate;
        gate.Prepare(44100.0, 128);
        gate.SetDualMono(dualMono);
        const auto out = RunGate(gate, quietTone, loud);
        // Sample 8000 is about 181 ms in, long after the fades, and not near a zero crossing of
        // the tone, so the division is well behaved. A closed gate sits at its floor of 0.0001,
        // below the 0.001 asked for.
        const double leftGain = out.left[8000] / quietTone[8000];
        EXPECT_NEAR(out.right[8000], loud[8000], 1e-6f);
        if (dualMono)
            EXPECT_LT(leftGain, 0.001) << "an independent left channel stays closed";
        else
            EXPECT_NEAR(leftGain, 1.0, 1e-4) << "a loud right channel opens the left too";
    }
}

// The two spellings threshold and thresholdDb share one value. The NaN comes after -30 has been
// stored, which shows that it leaves the old value alone. The mode rounds to 0 or 1.
TEST(NoiseGateEffect, ParameterKeys) {
    NoiseGateEffect gate;
    gate.SetParam("mode", 0.4);
    EXPECT_EQ(gate.GetParam("mode"), 0.0);
    gate.SetParam("mode", 0.6);
    EXPECT_EQ(gate.GetParam("mode"), 1.0);
    gate.SetParam("thresholdDb", -30.0);
    EXPECT_EQ(gate.GetParam("threshold"), -30.0);
    gate.SetParam("threshold", NAN);
    EXPECT_EQ(gate.GetParam("thresholdDb"), -30.0);
    gate.SetParam("threshold", -500.0);
    EXPECT_EQ(gate.GetParam("threshold"), -80.0);
    EXPECT_EQ(gate.GetParam("unknown"), 0.0);
}

// A range of 0 dB makes the floor gain 1, so even a closed gate lets the signal through. The tone
// is far too quiet to open it. The first 2000 samples are skipped because the gain has to climb to
// 1 first, and the tolerance scales with the sample since any error is a factor.
TEST(NoiseGateEffect, RangeZeroIsTransparentOnceFadedIn) {
    NoiseGateEffect gate;
    gate.SetParam("range", 0.0);
    gate.Prepare(48000.0, 128);
    const auto x = Tone(4800, 1e-6, 300.0, 48000.0);
    const auto out = RunGate(gate, x, x);
    for (std::size_t i = 2000; i < x.size(); ++i) ASSERT_NEAR(out.left[i], x[i], 1e-5f * std::fabs(x[i]));
}

// The timeline in samples: silence up to 4800, the note up to 19200, then the pick up to 28800. A
// swell of 100 ms is 4800 samples.
TEST(NoiseGateEffect, SwellFadesANoteInAndRestartsOnAPick) {
    NoiseGateEffect gate;
    gate.SetParam("mode", 1.0);
    gate.SetParam("swell", 100.0);
    gate.Prepare(48000.0, 128);
    // Silence, then a note for 300 ms, then a fresh pick of the same note.
    std::vector<float> x(4800, 0.0f);
    // The note holds exactly 66 periods of 220 Hz, so the tone runs on into the pick without a
    // jump in phase. Only the first 100 samples of the pick differ from a note that is simply
    // held.
    const auto note = Tone(14400, 0.3, 220.0, 48000.0);
    x.insert(x.end(), note.begin(), note.end());
    std::vector<float> pick(9600);
    for (std::size_t i = 0; i < pick.size(); ++i)
        pick[i] = static_cast<float>((i < 100 ? 0.9 * ((i * 7919) % 13 - 6) / 6.0 : 0.0) +
                                     0.3 * std::sin(2 * std::numbers::pi * 220.0 * double(i) / 48000.0));
    x.insert(x.end(), pick.begin(), pick.end());
    const auto out = RunGate(gate, x, x);
    // Compares peaks over 240 samples, a little more than one period of 220 Hz (about 218), so
    // each window contains the crest of the wave wherever it begins.
    auto gainAt = [&](std::size_t i) {
        double peakIn = 0, peakOut = 0;
        for (std::size_t j = i; j < i + 240; ++j) {
            peakIn = std::max(peakIn, double(std::fabs(x[j])));
            peakOut = std::max(peakOut, double(std::fabs(out.left[j])));
        }
        return peakOut / peakIn;
    };
    EXPECT_LT(gainAt(4800), 0.1);                 // the note starts near the floor
    EXPECT_NEAR(gainAt(4800 + 9600), 1.0, 0.01);  // and reaches full level by 100 ms
    EXPECT_LT(gainAt(19200 + 240), 0.3);          // the new pick fades the note out first
    // Both full-level windows open later than the 4800 samples of the swell: 9600 after the start
    // of the note and 7200 after the pick.
    EXPECT_NEAR(gainAt(19200 + 7200), 1.0, 0.02);
}

// Sample 70 lies in the second block, 64 to 127. What is left of that block is not checked, but
// from sample 128 on the output must be finite again, so the NaN must not survive in the state
// beyond its own block.
TEST(NoiseGateEffect, PoisonedStateStartsTheNextBlockFromReset) {
    NoiseGateEffect gate;
    gate.Prepare(48000.0, 64);
    auto x = Tone(640, 0.5, 440.0, 48000.0);
    x[70] = NAN;
    const auto out = RunGate(gate, x, x, 64);
    for (std::size_t i = 128; i < 640; ++i) ASSERT_TRUE(std::isfinite(out.left[i])) << i;
}

TEST(NoiseGateEffect, ProcessMonoRunsChannelZero) {
    NoiseGateEffect gate;
    gate.Prepare(48000.0, 128);
    auto x = Tone(1280, 0.5, 440.0, 48000.0);
    std::vector<float> buffer = x;
    // Input and output are the same buffer, so ProcessMono must work in place. The twin gets the
    // same signal on both sides, which makes its linked detector see what the mono one sees, and
    // the results must be equal bit for bit.
    for (std::size_t s = 0; s < buffer.size(); s += 128) gate.ProcessMono(buffer.data() + s, buffer.data() + s, 128);
    NoiseGateEffect twin;
    twin.Prepare(48000.0, 128);
    const auto stereo = RunGate(twin, x, x);
    EXPECT_EQ(buffer, stereo.left);
    gate.ProcessMono(nullptr, buffer.data(), 4);
    EXPECT_EQ(buffer[0], 0.0f);
}

}  // namespace
}  // namespace raredazo
