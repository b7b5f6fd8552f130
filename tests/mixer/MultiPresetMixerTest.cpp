/*
 * Feeds constant signals through a prepared mixer and checks the samples that come out, stage by
 * stage: input conditioning, block splitting, voices with pan and fades, mix and output gain, then
 * protection and mute. Because the input is constant, expected levels follow directly from the
 * gains, mostly one voice at centre pan. Call counters in the test effects show which voices ran,
 * and the pool's fade counters show how far a swap has come. LoadSettled is used where a fade
 * would disturb the level; tests about fades commit the swap themselves.
 */
#include "engine/mixer/MultiPresetMixer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/foundation/OutputProtectionCeilingStorage.h"
#include "tests/mixer/MixerTestSupport.h"

namespace raredazo {
namespace {

using namespace mixer_test;

// The square root of one half: the gain on both sides at centre pan, which keeps the summed power
// at 1.
constexpr float kCentre = 0.70710678f;

// Finds active voices only, since lookup by id misses retiring ones; for those the tests go
// through the pool. The pointer is borrowed and the voice must outlive its use.
MixerTestEffect* Probe(MultiPresetMixer& mixer, const std::string& id, const std::string& node = "fx") {
    return AsTest(mixer.GetNodeProcessor(id, node));
}

TEST(MultiPresetMixer, NoVoiceGivesSilenceEvenWithGlobalEffects) {
    auto mixer = PreparedMixer();
    mixer->SetGlobalGateEnabled(true);
    mixer->SetGlobalEQEnabled(true);
    // Filled with 5 so that silence has to be written; a mixer that merely returned early would
    // leave the old samples there.
    Stereo out(256, 5.0f, 5.0f);
    Stereo in(256, 1.0f, 1.0f);
    mixer->Process(in.data(), out.data(), 256);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(out.left[i] + out.right[i], 0.0f);

    MultiPresetMixer unprepared;
    unprepared.Process(in.data(), out.data(), 256);
    EXPECT_EQ(out.left[10], 0.0f);

    MultiPresetMixer noBlockSize;
    noBlockSize.SetMultiThreadedProcessingEnabled(false);
    // A block size of 0 leaves no room to process anything, even with a voice loaded, so the
    // output must be cleared rather than split into blocks of zero.
    noBlockSize.Prepare(44100.0, 0);
    ASSERT_TRUE(noBlockSize.AddActivePreset(ChainPreset({{"fx", kScale}}), "a", "a"));
    out.left.assign(256, 5.0f);
    noBlockSize.Process(in.data(), out.data(), 256);
    EXPECT_EQ(out.left[10], 0.0f);
}

// Host blocks above the prepared 512 are cut into full pieces and a rest: 2048 makes 4 calls, and
// 1000 makes 2, of 512 and 488. Checking the final sample shows that the rest lands at the right
// offset.
TEST(MultiPresetMixer, OversizedHostBlocksAreSplit) {
    auto mixer = PreparedMixer(512);
    LoadSettled(*mixer, ChainPreset({{"fx", kScale}}), "a");
    auto* probe = Probe(*mixer, "a");
    ASSERT_NE(probe, nullptr);
    const struct {
        int host;
        int calls;
        int last;
    } cases[] = {{2048, 4, 512}, {1000, 2, 488}, {512, 1, 512}, {17, 1, 17}};
    for (const auto& c : cases) {
        const int before = probe->processCalls.load();
        Stereo out = Render(*mixer, c.host, 0.5f, 0.5f);
        EXPECT_EQ(probe->processCalls.load() - before, c.calls) << c.host;
        EXPECT_EQ(probe->lastBlock.load(), c.last) << c.host;
        EXPECT_EQ(probe->largestBlock.load(), 512);
        EXPECT_FLOAT_EQ(out.left[static_cast<std::size_t>(c.host - 1)], 0.5f * kCentre) << c.host;
    }
}

TEST(MultiPresetMixer, OneOutputChannelReceivesTheFoldedMix) {
    auto mixer = PreparedMixer();
    mixer->SetAudioChannelCounts(2, 1);
    LoadSettled(*mixer, ChainPreset({{"fx", kScale}}), "a");
    mixer->SetPresetPan("a", -1.0);
    Stereo in(128, 1.0f, 1.0f);
    std::vector<float> mono(128, 9.0f);
    // There is one output pointer and no second entry to read, so the mixer must go by the channel
    // count it was given.
    float* out[1] = {mono.data()};
    mixer->Process(in.data(), out, 128);
    EXPECT_FLOAT_EQ(mono[64], 0.5f);  // (1 + 0) / 2
}

// In mono mode channel 0 takes the left input, 1 the right and 2 their average: (0.2 + 0.6) / 2 =
// 0.4. When the right pointer is null, averaging falls back to the left at full level instead of
// halving it. A single input channel feeds both sides even with mono mode off.
TEST(MultiPresetMixer, InputConditioning) {
    struct Case {
        const char* name;
        int inputs;
        bool mono;
        int channel;
        bool withRight;
        float expectL;
        float expectR;
    };
    const Case cases[] = {
        {"stereo passes", 2, false, 0, true, 0.2f, 0.6f},
        {"mono left", 2, true, 0, true, 0.2f, 0.2f},
        {"mono right", 2, true, 1, true, 0.6f, 0.6f},
        {"mono average", 2, true, 2, true, 0.4f, 0.4f},
        {"average without right uses left", 2, true, 2, false, 0.2f, 0.2f},
        {"one input channel", 1, false, 0, true, 0.2f, 0.2f},
    };
    for (const auto& c : cases) {
        auto mixer = PreparedMixer();
        mixer->SetAudioChannelCounts(c.inputs, 2);
        mixer->SetMonoMode(c.mono);
        mixer->SetInputChannel(c.channel);
        LoadSettled(*mixer, ChainPreset({{"fx", kScale}}), "a");
        mixer->SetPresetMix("a", 1.0);
        Stereo in(64, 0.2f, 0.6f);
        float* inputs[2] = {in.left.data(), c.withRight ? in.right.data() : nullptr};
        Stereo out(64);
        mixer->Process(inputs, out.data(), 64);
        // The voice sits at centre pan, so the average case leaves at 0.4 x 0.7071 = 0.2828.
        EXPECT_NEAR(out.left[10], c.expectL * kCentre, 1e-6) << c.name;
        EXPECT_NEAR(out.right[10], c.expectR * kCentre, 1e-6) << c.name;
    }
}

TEST(MultiPresetMixer, CalibrationGainIsClampedAndAppliedOnlyWhenItMatters) {
    auto mixer = PreparedMixer();
    // The range is -24 to 24 dB: -40 becomes 10^(-24/20) = 0.0631 and 40 becomes 10^(24/20) =
    // 15.85. NaN falls back to unity.
    const std::pair<double, float> cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), 1.0f}, {-40.0, 0.063095734f}, {40.0, 15.848932f}, {6.0, 1.9952623f}};
    for (const auto& [db, gain] : cases) {
        mixer->SetUserInputCalibrationGainDb(db);
        EXPECT_FLOAT_EQ(mixer->GetUserInputCalibrationGain(), gain) << db;
    }
    LoadSettled(*mixer, ChainPreset({{"fx", kScale}}), "a");
    // A gain of 1.00005 is close enough to 1 to be skipped. Applied, it would give 0.707142,
    // outside the tolerance of EXPECT_FLOAT_EQ around 0.707107.
    mixer->SetUserInputCalibrationGainDb(20.0 * std::log10(1.00005));
    EXPECT_FLOAT_EQ(Render(*mixer, 64, 1.0f, 1.0f).left[5], kCentre);
    mixer->SetUserInputCalibrationGainDb(20.0 * std::log10(2.0));
    EXPECT_NEAR(Render(*mixer, 64, 1.0f, 1.0f).left[5], 2.0f * kCentre, 1e-5);
}

// With live mode off the voices are not run, so a fresh fade stays at its full 1024 samples while
// the tuner still receives 3 x 256 = 768. Once live mode is on, the fade resumes where it stopped:
// 1024 - 256 = 768.
TEST(MultiPresetMixer, TunerWithoutLiveModeSilencesAndFreezesFades) {
    auto mixer = PreparedMixer();
    mixer->PreparePresetSwap(ChainPreset({{"fx", kScale}}), "a", "a");
    mixer->CommitPresetSwap();
    mixer->SetTunerEnabled(true);
    mixer->Tuner().liveMode = false;
    Stereo out = Render(*mixer, 256, 1.0f, 1.0f, 3);
    EXPECT_EQ(out.left[100], 0.0f);
    EXPECT_EQ(mixer->Pool().Voices()[0]->fadeRemaining, 1024);
    EXPECT_EQ(mixer->Tuner().SamplesSeen(), 768);
    mixer->Tuner().liveMode = true;
    Render(*mixer, 256, 1.0f, 1.0f);
    EXPECT_EQ(mixer->Pool().Voices()[0]->fadeRemaining, 768);
}

TEST(MultiPresetMixer, SoloMuteAndRetiringVoices) {
    auto mixer = PreparedMixer();
    // Long enough to keep the echo voice alive through the whole test; with a short tail it could
    // leave the pool and shift the indexes below.
    mixer->SetPresetSwapTailSeconds(5.0);
    LoadSettled(*mixer, ChainPreset({{"fx", kEcho}}), "old");
    mixer->PreparePresetSwap(ChainPreset({{"fx", kScale}}), "a", "a");
    mixer->CommitPresetSwap();
    // 3 x 512 = 1536 silent samples outlast the 1024 of the fade, which moves the old voice from
    // fading to holding its tail.
    Render(*mixer, 512, 0.0f, 0.0f, 3);
    Preset second = ChainPreset({{"fx", kScale}});
    ASSERT_TRUE(mixer->AddActivePreset(second, "b", "b"));
    auto& voices = mixer->Pool().Voices();
    ASSERT_EQ(voices.size(), 3u);
    // The old voice is retiring and cannot be found by id, so its effect is reached through its
    // position at the front of the pool.
    auto* tailing = AsTest(voices[0]->executor.GetNodeProcessor("fx"));
    ASSERT_EQ(voices[0]->State(), PresetInstance::FadeState::TailHold);

    mixer->SetPresetSolo("b", true);
    mixer->SetPresetPan("b", -1.0);
    // Opposite pans separate the voices: b lands on the left alone and a on the right alone.
    mixer->SetPresetPan("a", 1.0);
    const int tailCalls = tailing->processCalls.load();
    const int aCalls = Probe(*mixer, "a")->processCalls.load();
    Stereo out = Render(*mixer, 256, 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(out.left[100], 1.0f);
    EXPECT_EQ(Probe(*mixer, "a")->processCalls.load(), aCalls) << "not soloed: not processed";
    EXPECT_EQ(tailing->processCalls.load(), tailCalls + 1) << "a tail keeps ringing under a solo";

    mixer->SetPresetSolo("b", false);
    mixer->SetPresetMute("a", true);
    const int bCalls = Probe(*mixer, "b")->processCalls.load();
    out = Render(*mixer, 256, 1.0f, 1.0f);
    // b is panned hard left, so sound on the right could only come from a, which is now muted.
    EXPECT_FLOAT_EQ(out.right[100], 0.0f);
    EXPECT_EQ(Probe(*mixer, "a")->processCalls.load(), aCalls);
    EXPECT_EQ(Probe(*mixer, "b")->processCalls.load(), bCalls + 1);
}

// Muting skips the sound but not the clock: 1024 - 256 = 768. Otherwise a voice unmuted later
// would start with a stale fade.
TEST(MultiPresetMixer, MutedVoiceFadesAdvance) {
    auto mixer = PreparedMixer();
    mixer->PreparePresetSwap(ChainPreset({{"fx", kScale}}), "a", "a");
    mixer->CommitPresetSwap();
    mixer->SetPresetMute("a", true);
    Render(*mixer, 256, 1.0f, 1.0f);
    EXPECT_EQ(mixer->Pool().Voices()[0]->fadeRemaining, 768);
}

TEST(MultiPresetMixer, CrossFadeOnSwapIsLinearAndContinuous) {
    auto mixer = PreparedMixer(256);
    LoadSettled(*mixer, ChainPreset({{"fx", kScale}}), "a");
    // Silences the old voice so that the output shows the fade-in alone. It has to happen before
    // the swap, after which a can no longer be edited.
    mixer->SetNodeParam("a", "fx", "gain", 0.0);
    mixer->PreparePresetSwap(ChainPreset({{"fx", kScale}}), "b", "b");
    mixer->CommitPresetSwap();
    Stereo first = Render(*mixer, 256, 1.0f, 1.0f);
    // Sample j has the gain j / 1024: 0 at the start, 0.0625 at 64 and 0.249 at 255. The next
    // block opens at 256 / 1024 = 0.25, without a step.
    for (int j : {0, 64, 255}) EXPECT_NEAR(first.left[static_cast<std::size_t>(j)], kCentre * (j / 1024.0f), 1e-6) << j;
    Stereo second = Render(*mixer, 256, 1.0f, 1.0f);
    EXPECT_NEAR(second.left[0], kCentre * 0.25f, 1e-6);
}

TEST(MultiPresetMixer, ParallelDecision) {
    auto mixer = PreparedMixer(512, true);
    if (mixer->TaskPool().WorkerCount() == 0) GTEST_SKIP() << "one hardware thread: no workers";
    for (const char* id : {"a", "b"}) ASSERT_TRUE(mixer->AddActivePreset(ChainPreset({{"fx", kScale}}), id, id));
    // Boundary nodes cost 0, the test node 2: 2 voices x 256 x 2 = 1024 < 9000.
    Render(*mixer, 256, 1.0f, 1.0f);
    EXPECT_FALSE(mixer->LastBlockRanParallel());
    ASSERT_TRUE(mixer->AddActivePreset(ChainPreset({{"fx", kScale}}), "c", "c"));
    Stereo out = Render(*mixer, 256, 1.0f, 1.0f);
    // A third voice brings the product to just 3 x 256 x 2 = 1536, still below 9000, yet the block
    // runs in parallel, so that product is not the sole criterion.
    EXPECT_TRUE(mixer->LastBlockRanParallel());
    EXPECT_NEAR(out.left[7], 3.0f * kCentre, 1e-5);
    // A muted voice does not count, so two are left and the block goes back to one thread.
    mixer->SetPresetMute("c", true);
    Render(*mixer, 256, 1.0f, 1.0f);
    EXPECT_FALSE(mixer->LastBlockRanParallel());
    mixer->SetMultiThreadedProcessingEnabled(false);
    mixer->SetPresetMute("c", false);
    Render(*mixer, 256, 1.0f, 1.0f);
    EXPECT_FALSE(mixer->LastBlockRanParallel());
}

TEST(MultiPresetMixer, PanGains) {
    const struct {
        double pan;
        float left;
        float right;
    } cases[] = {{-1.0, 1.0f, 0.0f},
                 {0.0, kCentre, kCentre},
                 {1.0, 0.0f, 1.0f},
                 {std::numeric_limits<double>::quiet_NaN(), kCentre, kCentre}};
    for (const auto& c : cases) {
        // Seeded with a value no case expects, so an output that is not written fails the check.
        float l = -1.0f;
        float r = -1.0f;
        MultiPresetMixer::ComputePanGains(c.pan, l, r);
        EXPECT_NEAR(l, c.left, 1e-7) << c.pan;
        EXPECT_NEAR(r, c.right, 1e-7) << c.pan;
    }
}

TEST(MultiPresetMixer, OutputGainMuteAndProtection) {
    auto mixer = PreparedMixer();
    LoadSettled(*mixer, ChainPreset({{"fx", kScale}}), "a");
    mixer->SetPresetPan("a", -1.0);

    mixer->SetGlobalOutputGain(-6.0);
    // -6 dB is 10^(-6/20) = 0.5012. The voice is panned hard left, so the left sample shows the
    // output gain with no pan factor.
    EXPECT_NEAR(Render(*mixer, 64, 1.0f, 1.0f).left[3], 0.501187, 1e-6);
    mixer->SetGlobalOutputGain(0.0);

    mixer->SetMixGainDb(6.0);
    EXPECT_NEAR(Render(*mixer, 64, 1.0f, 1.0f).left[3], 1.9952623, 1e-5);
    mixer->SetMixGainDb(0.0);

    // The ceiling is in decibels: 10^(-1/20) = 0.8912509. It is stored outside the mixer, so the
    // test sets it instead of relying on what is there.
    OutputProtectionCeilingStorage().store(-1.0);
    mixer->SetOutputLimiterEnabled(true);
    Stereo loud = Render(*mixer, 64, 3.0f, -3.0f);
    EXPECT_EQ(loud.left[3], 0.8912509f);
    mixer->SetPresetPan("a", 1.0);
    // The negative side is limited with its sign kept. The comparisons are exact because a sample
    // of 3 must end on the ceiling itself, not near it.
    EXPECT_EQ(Render(*mixer, 64, 3.0f, -3.0f).right[3], -0.8912509f);

    mixer->SetOutputMuted(true);
    Stereo muted = Render(*mixer, 64, 1.0f, 1.0f);
    EXPECT_EQ(muted.left[3], 0.0f);
    EXPECT_EQ(muted.right[3], 0.0f);
}

// Without mute or limiter NaN passes through, which the first render confirms so that the later
// checks mean something. Mute has to write zeros, as NaN times 0 is still NaN, and the limiter
// must replace non-finite samples because comparisons with NaN are false.
TEST(MultiPresetMixer, NonFiniteOutputLeavesAsSilence) {
    auto mixer = PreparedMixer();
    LoadSettled(*mixer, ChainPreset({{"fx", kNaN}}), "a");
    Stereo raw = Render(*mixer, 64, 1.0f, 1.0f);
    ASSERT_TRUE(std::isnan(raw.left[3]));

    mixer->SetOutputMuted(true);
    Stereo muted = Render(*mixer, 64, 1.0f, 1.0f);
    EXPECT_EQ(muted.left[3], 0.0f);
    mixer->SetOutputMuted(false);

    mixer->SetOutputLimiterEnabled(true);
    Stereo protectedOut = Render(*mixer, 64, 1.0f, 1.0f);
    EXPECT_EQ(protectedOut.left[3], 0.0f);
    EXPECT_EQ(protectedOut.right[60], 0.0f);
}

TEST(MultiPresetMixer, InputLayoutResolution) {
    struct Case {
        int inputs, outputs;
        bool host, mono, dual;
        int channel;
        MultiPresetMixer::InputMode mode;
        int source;
        bool dualActive;
    };
    using M = MultiPresetMixer::InputMode;
    // The rows show which setting wins. A single input forces mono from channel 0 even if dual
    // mono is asked for; host control overrides mono mode and gives stereo; dual mono needs two
    // outputs, and with one it becomes mono from source 2, the average.
    const Case cases[] = {
        {1, 2, false, false, true, 0, M::Mono, 0, false},    {2, 2, false, true, false, 1, M::Mono, 1, false},
        {2, 2, true, true, false, 1, M::Stereo, 0, false},   {2, 2, false, false, false, 0, M::Stereo, 0, false},
        {2, 2, false, false, true, 0, M::DualMono, 0, true}, {2, 1, false, false, true, 0, M::Mono, 2, false},
    };
    for (const auto& c : cases) {
        auto mixer = PreparedMixer();
        mixer->SetAudioChannelCounts(c.inputs, c.outputs);
        mixer->SetInputChannel(c.channel);
        mixer->SetMonoMode(c.mono);
        mixer->SetHostControlledInput(c.host);
        mixer->SetDualMono(c.dual);
        EXPECT_EQ(mixer->GetInputMode(), c.mode);
        if (c.mode == M::Mono) {
            EXPECT_EQ(mixer->GetMonoSource(), c.source);
        }
        EXPECT_EQ(mixer->IsDualMonoActive(), c.dualActive);
        // Dual mono still runs the global chain in front as stereo, since its two sides carry
        // separate signals.
        EXPECT_EQ(mixer->GlobalChain().preExecutor->GetInputLayout(),
                  c.mode == M::Mono ? ChannelLayout::Mono : ChannelLayout::Stereo);
    }
    MultiPresetMixer mixer;
    // Senseless channel counts must be survived, and input channel 5 is limited to 2, the highest
    // choice. The chain config has to report the limited value too.
    mixer.SetAudioChannelCounts(0, -3);
    mixer.SetInputChannel(5);
    EXPECT_EQ(mixer.GetInputChannel(), 2);
    EXPECT_EQ(mixer.GetGlobalChainConfig().inputChannel, 2);
}

TEST(MultiPresetMixer, LatencyAddsChainsAndTheSlowestVoice) {
    auto mixer = PreparedMixer();
    EXPECT_EQ(mixer->GetTotalLatencySamples(), 0);
    LoadSettled(*mixer, ChainPreset({{"fx", kScale}}), "a");
    ASSERT_TRUE(mixer->AddActivePreset(ChainPreset({{"fx", kScale}}), "b", "b"));
    mixer->SetNodeParam("a", "fx", "latency", 10);
    mixer->SetNodeParam("b", "fx", "latency", 30);
    // Voices run side by side, so the slowest one counts: 30, not 10 + 30. The global chains add
    // nothing here.
    EXPECT_EQ(mixer->GetTotalLatencySamples(), 30);
    mixer->PreparePresetSwap(ChainPreset({{"fx", kScale}}), "c", "c");
    mixer->CommitPresetSwap();
    EXPECT_EQ(mixer->GetTotalLatencySamples(), 0) << "retiring voices do not count";
}

}  // namespace
}  // namespace raredazo
