/*
 * These tests pin down the pass-through, the gain and the four-port mixer by feeding short
 * hand-made buffers through them and comparing samples, mostly for exact equality. Buffers are
 * handed over as two-element arrays of channel pointers, where a null entry stands for an absent
 * channel. The mixer works in two steps: AccumulatePort takes in each connection, and FlushPorts,
 * called once per block after the last of them, completes the accumulators. MixerRig wraps that
 * order so the delay tests can run many blocks against one mixer whose rings carry over from block
 * to block. The last test runs all three processors under an allocation guard, with everything
 * built beforehand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/GainEffect.h"
#include "engine/effects/framework/MixerEffect.h"
#include "engine/effects/framework/PassthroughProcessor.h"
#include "tests/support/AllocationCounter.h"

namespace raredazo {
namespace {

using Buffer = std::vector<float>;

// Silence except for one sample; `at` must lie in 0 to n - 1, as the write is not range-checked.
Buffer Impulse(int n, int at, float value = 1.0f) {
    Buffer b(n, 0.0f);
    b[at] = value;
    return b;
}

// ---- pass-through and gain ----

TEST(PassthroughProcessor, CopiesPresentChannelsAndLeavesTheRest) {
    PassthroughProcessor p;
    // The 9s mark samples that must not be written. Only one frame is processed, so outL[1] keeps
    // its 9, and the null right input leaves both samples of outR alone.
    Buffer inL{0.5f, 0.25f}, outL{9, 9}, outR{9, 9};
    float* in[2] = {inL.data(), nullptr};
    float* out[2] = {outL.data(), outR.data()};
    p.Process(in, out, 1);
    EXPECT_EQ(outL, (Buffer{0.5f, 9}));
    EXPECT_EQ(outR, (Buffer{9, 9}));
    EXPECT_EQ(p.GetType(), "passthrough");
    EXPECT_EQ(p.GetCategory(), "utility");
    EXPECT_FALSE(p.CanWiden());
    EXPECT_TRUE(p.KeepsChannelsSeparate());
    p.SetParam("anything", 3.0);
    EXPECT_EQ(p.GetParam("anything"), 0.0);
}

TEST(PassthroughProcessor, PrepareKeepsTheOldValuesForNonPositiveArguments) {
    PassthroughProcessor p;
    // Each of these two calls pairs one bad argument with one good one. The expected 44100 and 512
    // show that the good half is not taken over either: a call is accepted or refused as a whole.
    p.Prepare(0.0, 256);
    p.Prepare(48000.0, 0);
    EXPECT_EQ(p.sampleRate, 44100.0);
    EXPECT_EQ(p.maxBlockSize, 512);
    p.Prepare(48000.0, 128);
    EXPECT_EQ(p.sampleRate, 48000.0);
    EXPECT_EQ(p.maxBlockSize, 128);
}

TEST(PassthroughProcessor, StandsInForAnotherTypeUnderItsName) {
    PassthroughProcessor standIn("overdrive", "drive");
    EXPECT_EQ(standIn.GetType(), "overdrive");
    EXPECT_EQ(standIn.GetCategory(), "drive");
}

TEST(GainEffect, AppliesDecibelsWithoutClamping) {
    GainEffect gain;
    // 6.0206 dB is a factor of 10^(6.0206 / 20), very nearly 2, so 0.25 becomes 0.5 and -0.5
    // becomes -1.
    gain.SetParam("gainDb", 6.0206);
    Buffer inL{0.25f, -0.5f}, inR{1.0f, 0.0f}, outL(2), outR(2);
    float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    gain.Process(in, out, 2);
    EXPECT_NEAR(outL[0], 0.5f, 1e-6f);
    EXPECT_NEAR(outL[1], -1.0f, 1e-6f);
    EXPECT_NEAR(outR[0], 2.0f, 1e-6f);

    // "gain" and "gainDb" are two keys for one value. 100 dB lies far above the 24 dB maximum
    // given at registration, yet it is kept and applied as a factor of 10^(100 / 20) = 1e5, so
    // that range does not bind SetParam.
    gain.SetParam("gain", 100.0);
    EXPECT_EQ(gain.GetParam("gainDb"), 100.0);
    EXPECT_EQ(gain.GetParam("gain"), 100.0);
    gain.Process(in, out, 1);
    EXPECT_FLOAT_EQ(outL[0], 0.25f * 1e5f);

    gain.SetParam("level", -3.0);  // not a key of the gain
    EXPECT_EQ(gain.GetParam("gainDb"), 100.0);
    EXPECT_EQ(gain.GetParam("level"), 0.0);
}

// NaN and infinite gains are stored as sent (GetParam reads them back) but
// never reach the audio: the last gain with a finite factor stays applied.
TEST(GainEffect, NonFiniteGainKeepsTheLastFiniteFactor) {
    GainEffect gain;
    gain.SetParam("gainDb", 6.0206);
    Buffer inL{0.25f}, inR{-0.5f}, outL(1), outR(1);
    float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    gain.Process(in, out, 1);
    // 1000 dB is a finite number, but its factor of 1e50 is beyond the range of a float, so it has
    // to be turned away like NaN and infinity. The outputs keep showing the factor 2 set before
    // the loop.
    for (double db : {std::nan(""), HUGE_VAL, 1000.0}) {
        gain.SetParam("gainDb", db);
        gain.Process(in, out, 1);
        EXPECT_NEAR(outL[0], 0.5f, 1e-6f) << db;
        EXPECT_NEAR(outR[0], -1.0f, 1e-6f) << db;
    }
    EXPECT_EQ(gain.GetParam("gainDb"), 1000.0);
    // Minus infinity is the one infinite setting that does apply, because its factor 10^(-inf) is
    // 0, which is finite.
    gain.SetParam("gainDb", -HUGE_VAL);
    gain.Process(in, out, 1);
    EXPECT_EQ(outL[0], 0.0f);
}

TEST(GainEffect, InPlaceAndAbsentChannels) {
    GainEffect gain;
    gain.SetParam("gainDb", -6.0206);
    Buffer l{1.0f, 2.0f}, outR{7.0f, 7.0f};
    // The left output is the left input buffer, so the gain has to read each sample before
    // overwriting it; 2.0 is halved to 1.0. The right input is absent, and its output keeps the
    // 7s.
    float* in[2] = {l.data(), nullptr};
    float* out[2] = {l.data(), outR.data()};
    gain.Process(in, out, 2);
    EXPECT_NEAR(l[1], 1.0f, 1e-6f);
    EXPECT_EQ(outR, (Buffer{7.0f, 7.0f}));
}

TEST(GainEffect, RegistrationDescribesOneParameter) {
    RegisterGainEffect();
    auto& registry = EffectRegistry::Instance();
    const auto info = registry.GetTypeInfo("gain");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->id, "0bcd895e-5d36-4247-a351-6bed1fcb37a8");
    EXPECT_EQ(info->name, "Gain");
    EXPECT_EQ(info->category, "utility");
    EXPECT_EQ(info->description, "Simple gain stage");
    EXPECT_FALSE(info->requiresResource);
    EXPECT_TRUE(info->presets.empty());
    ParameterDef expected;
    expected.key = "gainDb";
    expected.name = "Gain";
    expected.min = -24.0;
    expected.max = 24.0;
    expected.unit = "dB";
    // The whole vector is compared, so a second parameter would fail here, as would a field of
    // ParameterDef not set above that differs from its default.
    EXPECT_EQ(info->parameters, std::vector<ParameterDef>{expected});
    EXPECT_EQ(registry.Create("gain")->GetType(), "gain");
}

// ---- mixer ----

TEST(MixerEffect, ParameterKeysAreParsedAndClamped) {
    // The key written and the key read back are separate because several rows use odd spellings:
    // "level_2x" has to land on the plain port 2.
    struct Case {
        const char* key;
        double value;
        const char* readKey;
        double expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Out-of-range values stop at the nearer bound, and a NaN level ends at the upper bound, 12.
    // Mute switches on only above 0.5, so 0.5 itself is off. In the port number, trailing
    // characters, a leading space and a sign are tolerated as long as the result is a port from 0
    // to 3; "-0" is port 0.
    const Case cases[] = {
        {"level_0", 20.0, "level_0", 12.0},
        {"level_0", -100.0, "level_0", -60.0},
        {"pan_1", 2.0, "pan_1", 1.0},
        {"pan_1", -2.0, "pan_1", -1.0},
        {"delay_2", 100.0, "delay_2", 60.0},
        {"delay_2", -5.0, "delay_2", 0.0},
        {"level_3", nan, "level_3", 12.0},
        {"masterLevel", 50.0, "masterLevel", 12.0},
        {"masterLevel", -70.0, "masterLevel", -60.0},
        {"mute_1", 0.6, "mute_1", 1.0},
        {"mute_1", 0.5, "mute_1", 0.0},
        {"level_2x", -6.0, "level_2", -6.0},
        {"level_ 1", -3.0, "level_1", -3.0},
        {"level_+3", -9.0, "level_3", -9.0},
        {"level_-0", -1.0, "level_0", -1.0},
    };
    for (const Case& c : cases) {
        MixerEffect mixer;
        mixer.SetParam(c.key, c.value);
        EXPECT_EQ(mixer.GetParam(c.readKey), c.expected) << c.key << " = " << c.value;
    }
}

TEST(MixerEffect, MalformedKeysChangeNothingAndNeverThrow) {
    MixerEffect mixer;
    // The two long numbers overflow different widths: 99999999999 does not fit 32 bits and the
    // 24-digit one does not fit 64, so a parser that throws or wraps on overflow would be caught
    // by one of them. "Level_0" shows that keys are case-sensitive.
    for (const char* key : {"level_4", "level_", "pan_x", "level_99999999999", "level_-1", "delay_+x", "mute_",
                            "Level_0", "level", "level_999999999999999999999999", "pan_+-1"}) {
        EXPECT_NO_THROW(mixer.SetParam(key, -30.0)) << key;
    }
    for (int port = 0; port < 4; ++port) {
        const std::string n = std::to_string(port);
        EXPECT_EQ(mixer.GetParam("level_" + n), 0.0);
        EXPECT_EQ(mixer.GetParam("pan_" + n), 0.0);
        EXPECT_EQ(mixer.GetParam("delay_" + n), 0.0);
    }
    EXPECT_EQ(mixer.GetParam("mute_9"), 0.0);
    EXPECT_EQ(mixer.GetParam("level_99999999999"), 0.0);
    EXPECT_EQ(mixer.GetParam("bogus"), 0.0);
}

TEST(MixerEffect, ConstantPowerPanLaw) {
    MixerEffect mixer;
    EXPECT_EQ(mixer.PanLeft(0), 1.0f);  // coefficients are derived from Prepare on
    mixer.Prepare(48000.0, 64);
    mixer.SetParam("pan_1", -1.0);
    mixer.SetParam("pan_2", 1.0);
    // The pan runs over a quarter circle with angle (pan + 1) * pi / 4: the left gain is its
    // cosine and the right its sine. Centre gives cos(pi / 4) = 0.7071 on both sides, and -1 gives
    // 1 and 0.
    EXPECT_EQ(mixer.PanLeft(0), 0.70710677f);
    EXPECT_EQ(mixer.PanRight(0), 0.70710677f);
    EXPECT_EQ(mixer.PanLeft(1), 1.0f);
    EXPECT_EQ(mixer.PanRight(1), 0.0f);
    // In double precision cos(pi / 2) is about 6e-17, not 0, so the exact comparison needs the
    // same rounded value on both sides.
    EXPECT_EQ(mixer.PanLeft(2), static_cast<float>(std::cos(std::numbers::pi / 2.0)));
    EXPECT_EQ(mixer.PanRight(2), 1.0f);

    mixer.SetParam("level_3", -6.0);
    EXPECT_FLOAT_EQ(mixer.PortGain(3), static_cast<float>(std::pow(10.0, -6.0 / 20.0)));
    mixer.SetParam("mute_3", 1.0);
    // A muted port reports 1e-5, which is -100 dB, and not 0; its level of -6 dB no longer shows.
    EXPECT_EQ(mixer.PortGain(3), 1e-5f);
}

TEST(MixerEffect, RingsAndDelaysAt48kHz) {
    MixerEffect mixer;
    mixer.Prepare(48000.0, 64);
    // 60 ms at 48 kHz are 2880 samples, and one more slot lets the longest delay be read while the
    // current sample is also in the ring.
    EXPECT_EQ(mixer.RingLength(), 2881u);
    mixer.SetParam("delay_0", 60.0);
    mixer.SetParam("delay_1", 1.0);
    EXPECT_EQ(mixer.DelaySamples(0), 2880u);
    EXPECT_EQ(mixer.DelaySamples(1), 48u);

    // Prepare at another rate recomputes the delays from the stored milliseconds.
    mixer.Prepare(96000.0, 64);
    EXPECT_EQ(mixer.RingLength(), 5761u);
    EXPECT_EQ(mixer.DelaySamples(1), 96u);
}

// Runs blocks of one connection per port and returns the left accumulator over all blocks.
struct MixerRig {
    // The block size given here is also the length of each RunBlock, so the mixer is prepared for
    // exactly what it gets.
    explicit MixerRig(double fs, int block) : block(block) { mixer.Prepare(fs, block); }

    // Each connection: port, source left, gain.
    struct Connection {
        int port;
        const Buffer* left;
        float gain;
    };
    // Runs one block from `offset` on; every source must hold at least `block` samples from there.
    // The accumulators start at zero each time, while the rings in the mixer persist between
    // calls.
    Buffer RunBlock(const std::vector<Connection>& connections, int offset) {
        Buffer accL(block, 0.0f), accR(block, 0.0f);
        for (const Connection& c : connections) {
            mixer.AccumulatePort(c.port, c.left->data() + offset, nullptr, c.gain, accL.data(), accR.data(), block);
        }
        mixer.FlushPorts(accL.data(), accR.data(), block);
        return accL;
    }
    Buffer Run(const std::vector<Connection>& connections, int total) {
        Buffer all;
        // Only whole blocks are run, so a remainder of `total` is dropped and the result can be
        // shorter than `total`.
        for (int offset = 0; offset + block <= total; offset += block) {
            const Buffer part = RunBlock(connections, offset);
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }

    MixerEffect mixer;
    int block;
};

TEST(MixerEffect, OneMillisecondDelayShiftsBy48Samples) {
    MixerRig rig(48000.0, 128);
    rig.mixer.SetParam("delay_0", 1.0);
    const Buffer source = Impulse(256, 5);
    const Buffer out = rig.Run({{0, &source, 1.0f}}, 256);
    // The pulse at 5 comes out at 5 + 48 = 53, scaled by the centre pan's 0.7071.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(out[i], i == 53 ? 0.70710677f : 0.0f) << i;
}

TEST(MixerEffect, SixtyMillisecondsReadTheOldestSampleOfTheRing) {
    MixerRig rig(48000.0, 64);
    rig.mixer.SetParam("delay_0", 60.0);
    // Hard left gives the left side a gain of exactly 1, which allows an exact comparison.
    rig.mixer.SetParam("pan_0", -1.0);
    const Buffer source = Impulse(64 * 50, 0);
    const Buffer out = rig.Run({{0, &source, 1.0f}}, 64 * 50);
    for (int i = 0; i < 64 * 50; ++i) EXPECT_EQ(out[i], i == 2880 ? 1.0f : 0.0f) << i;
}

TEST(MixerEffect, ConnectionsIntoOneDelayedPortPassTheRingOnceAsASum) {
    const int total = 512;
    Buffer a(total), b(total), sum(total);
    for (int i = 0; i < total; ++i) {
        a[i] = std::sin(0.05f * i);
        b[i] = (i % 17 == 0) ? 1.0f : 0.0f;
        sum[i] = a[i] + 0.5f * b[i];
    }
    // The delays are 0, 24 and 96 samples. If each connection wrote to the ring and advanced it by
    // itself, the second would land a block late; the mixed run matches the summed one only when
    // the port's inputs are added up first.
    for (double delayMs : {0.0, 0.5, 2.0}) {
        MixerRig two(48000.0, 128), one(48000.0, 128);
        two.mixer.SetParam("delay_2", delayMs);
        one.mixer.SetParam("delay_2", delayMs);
        const Buffer mixed = two.Run({{2, &a, 1.0f}, {2, &b, 0.5f}}, total);
        const Buffer reference = one.Run({{2, &sum, 1.0f}}, total);
        for (int i = 0; i < total; ++i) ASSERT_NEAR(mixed[i], reference[i], 1e-6f) << delayMs << " ms, sample " << i;
    }
}

TEST(MixerEffect, UnpreparedPortAddsWithoutDelay) {
    MixerEffect mixer;  // no rings yet
    // The 10 ms are stored but have no ring to act on, so the pulse stays at index 3, at 2.0 * 0.5
    // = 1.0.
    mixer.SetParam("delay_0", 10.0);
    mixer.SetParam("pan_0", -1.0);
    const Buffer source = Impulse(8, 3, 2.0f);
    Buffer accL(8, 0.0f), accR(8, 0.0f);
    mixer.AccumulatePort(0, source.data(), nullptr, 0.5f, accL.data(), accR.data(), 8);
    mixer.FlushPorts(accL.data(), accR.data(), 8);
    EXPECT_EQ(accL, Impulse(8, 3, 1.0f));
    EXPECT_EQ(accR, Buffer(8, 0.0f));
}

TEST(MixerEffect, MutedAndOutOfRangePortsAreSkipped) {
    MixerEffect mixer;
    mixer.Prepare(48000.0, 16);
    mixer.SetParam("mute_1", 1.0);
    const Buffer source(16, 1.0f);
    Buffer accL(16, 0.0f), accR(16, 0.0f);
    // Port 1 is muted, and -1 and 4 lie just outside the valid 0 to 3.
    for (int port : {1, -1, 4})
        mixer.AccumulatePort(port, source.data(), source.data(), 1.0f, accL.data(), accR.data(), 16);
    mixer.FlushPorts(accL.data(), accR.data(), 16);
    EXPECT_EQ(accL, Buffer(16, 0.0f));
    EXPECT_EQ(accR, Buffer(16, 0.0f));
}

TEST(MixerEffect, UnmutingPlaysWhatTheRingHeldOnce) {
    MixerRig rig(48000.0, 48);
    rig.mixer.SetParam("delay_0", 1.0);  // 48 samples
    rig.mixer.SetParam("pan_0", -1.0);
    const Buffer ones(48, 1.0f), silence(48, 0.0f);
    rig.RunBlock({{0, &ones, 1.0f}}, 0);  // the ring now holds one block of ones
    rig.mixer.SetParam("mute_0", 1.0);
    rig.RunBlock({{0, &silence, 1.0f}}, 0);  // muted: ring untouched
    rig.mixer.SetParam("mute_0", 0.0);
    // The delay equals the block length, so the ones were due in the block that was muted. They
    // come out now, while the silence written in this call takes their place for the next one.
    EXPECT_EQ(rig.RunBlock({{0, &silence, 1.0f}}, 0), ones);
    EXPECT_EQ(rig.RunBlock({{0, &silence, 1.0f}}, 0), silence);
}

TEST(MixerEffect, ProcessAppliesTheMasterLevel) {
    MixerEffect mixer;
    mixer.Prepare(48000.0, 4);
    mixer.SetParam("masterLevel", -60.0);
    EXPECT_FLOAT_EQ(mixer.MasterGain(), 0.001f);
    // The 9s in outR show that the mixer writes zeros for an absent input, whereas the gain and
    // the pass-through leave that output as it was.
    Buffer inL{1.0f, -2.0f, 0.5f, 0.0f}, outL(4), outR(4, 9.0f);
    float* in[2] = {inL.data(), nullptr};
    float* out[2] = {outL.data(), outR.data()};
    mixer.Process(in, out, 4);
    EXPECT_FLOAT_EQ(outL[0], 0.001f);
    EXPECT_FLOAT_EQ(outL[1], -0.002f);
    EXPECT_EQ(outR, Buffer(4, 0.0f));  // an absent input channel counts as silence
}

TEST(MixerEffect, ResetClearsTheRingsButKeepsSettings) {
    MixerRig rig(48000.0, 48);
    rig.mixer.SetParam("delay_0", 1.0);
    rig.mixer.SetParam("level_0", -6.0);
    const Buffer ones(48, 1.0f), silence(48, 0.0f);
    rig.RunBlock({{0, &ones, 1.0f}}, 0);
    // Without this call the next block would play the ones, which are due exactly 48 samples after
    // they went in.
    rig.mixer.Reset();
    EXPECT_EQ(rig.RunBlock({{0, &silence, 1.0f}}, 0), silence);
    EXPECT_EQ(rig.mixer.GetParam("level_0"), -6.0);
    EXPECT_EQ(rig.mixer.DelaySamples(0), 48u);
}

TEST(UtilityEffects, AudioPathAllocatesNothing) {
    MixerEffect mixer;
    mixer.Prepare(48000.0, 128);
    mixer.SetParam("delay_1", 3.0);
    GainEffect gain;
    gain.Prepare(48000.0, 128);
    PassthroughProcessor pass;
    Buffer l(128, 0.3f), r(128, -0.2f), accL(128), accR(128), outL(128), outR(128);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {outL.data(), outR.data()};
    float* acc[2] = {accL.data(), accR.data()};

    // Buffers, processors and parameters are set up before the guard, since their allocations
    // would count otherwise.
    test::AllocationGuard guard;
    for (int block = 0; block < 4; ++block) {
        mixer.AccumulatePort(0, l.data(), r.data(), 1.0f, accL.data(), accR.data(), 128);
        // Port 1 is delayed by 3 ms, or 144 samples, and gets two connections, one without a right
        // channel, so the ring path runs next to port 0, which has no delay.
        mixer.AccumulatePort(1, l.data(), r.data(), 0.5f, accL.data(), accR.data(), 128);
        mixer.AccumulatePort(1, r.data(), nullptr, 0.5f, accL.data(), accR.data(), 128);
        mixer.FlushPorts(accL.data(), accR.data(), 128);
        mixer.Process(acc, out, 128);
        mixer.Reset();
        gain.Process(in, out, 128);
        gain.ProcessMono(l.data(), outL.data(), 128);
        pass.Process(in, out, 128);
    }
    EXPECT_EQ(guard.HeapOperations(), 0u);
}

}  // namespace
}  // namespace raredazo
