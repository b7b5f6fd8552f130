/*
 * Runs generated signals through the input analyser block by block and checks the snapshot it
 * publishes: levels, loudness windows, spectrum and channel state. A rig feeds the signals and
 * keeps one running sample position, so a waveform continues from one feed to the next and a
 * window can be filled to the exact sample. The nominal operating level and the effect registry
 * live outside the analyser, so what a test stores there outlasts that test. The last test reads
 * snapshots on a second thread while blocks are processed.
 */
#include "engine/effects/framework/InputAnalyzerEffect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/NominalOperatingLevel.h"
#include "tests/support/AllocationCounter.h"

namespace raredazo {
namespace {

using Buffer = std::vector<float>;
constexpr double kNoValue = InputAnalyzerSnapshot::kNoValue;
constexpr double kFs = 48000.0;
// 10 ms at 48 kHz, and ten whole periods of the 1 kHz sine (48 samples each), so every full block
// of it starts at the same phase.
constexpr int kBlock = 480;

// Feeds blocks of a generated signal into the analyser; a null generator means an absent channel.
struct AnalyzerRig {
    AnalyzerRig() { analyzer.Prepare(kFs, kBlock); }

    // The last block is shorter when `samples` is no multiple of kBlock. Generators get the
    // absolute sample index and are called for an absent channel too; only the pointer passed on
    // is null.
    template <typename Left, typename Right>
    void Feed(int samples, Left left, Right right, bool leftPresent = true, bool rightPresent = true) {
        // Allocated on each call, so Feed can't be used while an AllocationGuard is counting.
        Buffer l(kBlock), r(kBlock), ol(kBlock), orr(kBlock);
        for (int done = 0; done < samples;) {
            const int n = std::min(kBlock, samples - done);
            for (int i = 0; i < n; ++i) {
                l[i] = left(position + i);
                r[i] = right(position + i);
            }
            float* in[2] = {leftPresent ? l.data() : nullptr, rightPresent ? r.data() : nullptr};
            float* out[2] = {ol.data(), orr.data()};
            analyzer.Process(in, out, n);
            position += n;
            done += n;
        }
    }

    InputAnalyzerEffect analyzer;
    // Index of the next sample. Silent feeds advance it as well.
    long long position = 0;
};

float Sine1k(long long i) {
    return static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / kFs));
}
float Silent(long long) {
    return 0.0f;
}

TEST(InputAnalyzerEffect, AfterResetEverythingIsAtRest) {
    InputAnalyzerEffect analyzer;
    const InputAnalyzerSnapshot s = analyzer.ReadSnapshot();
    EXPECT_FALSE(s.snapshotReady);
    EXPECT_FALSE(s.loudnessValid);
    EXPECT_EQ(s.momentaryLufs, kNoValue);
    EXPECT_EQ(s.shortTermLufs, kNoValue);
    EXPECT_EQ(s.integratedLufs, kNoValue);
    for (float v : s.spectrumDb) EXPECT_EQ(v, -120.0f);
    for (float v : s.barkDb) EXPECT_EQ(v, -96.0f);
    EXPECT_EQ(s.timestampMs, 0);

    EXPECT_EQ(analyzer.GetType(), "input_analyzer");
    EXPECT_FALSE(analyzer.CanWiden());
    EXPECT_TRUE(analyzer.KeepsChannelsSeparate());
}

// The right output starts at 5 so that the zeros found there must have been written by Process: an
// absent input gives a silent output, not an untouched one.
TEST(InputAnalyzerEffect, PassesItsInputThroughUnchanged) {
    InputAnalyzerEffect analyzer;
    analyzer.Prepare(kFs, 4);
    Buffer l{0.1f, -0.2f, 0.3f, -0.4f}, ol(4), orr(4, 5.0f);
    float* in[2] = {l.data(), nullptr};
    float* out[2] = {ol.data(), orr.data()};
    analyzer.Process(in, out, 4);
    EXPECT_EQ(ol, l);
    EXPECT_EQ(orr, Buffer(4, 0.0f));
}

// A full-scale sine has a mean square of 0.5, and 10·log10(0.5) = -3.01 dB. Half a second is 24000
// samples, enough to fill the 19200-sample momentary window.
TEST(InputAnalyzerEffect, FullScaleSineInOneChannelReadsAboutMinus3Lufs) {
    AnalyzerRig rig;
    rig.Feed(static_cast<int>(kFs / 2), Sine1k, Silent, true, false);
    const InputAnalyzerSnapshot s = rig.analyzer.ReadSnapshot();
    EXPECT_TRUE(s.snapshotReady);
    EXPECT_EQ(s.activeChannels, 1);
    EXPECT_FALSE(s.stereo);
    EXPECT_TRUE(s.loudnessValid);
    EXPECT_NEAR(s.momentaryLufs, -3.05, 0.01);
    EXPECT_GT(s.peakPercent, 99.9);
    EXPECT_LE(s.peakPercent, 100.0);
    EXPECT_NE(s.integratedLufs, kNoValue);
    EXPECT_GT(s.timestampMs, 0);

    // The spectrum peaks in the band nearest 1 kHz (band 36 is at about 1.04 kHz).
    int loudest = 0;
    for (int k = 1; k < 64; ++k) {
        if (s.spectrumDb[k] > s.spectrumDb[loudest]) loudest = k;
    }
    EXPECT_EQ(loudest, 36);
}

// Channel energies add up, so a second equal channel doubles the sum: 10·log10(2) = 3.01 dB. Two
// active channels with the same content still don't count as stereo.
TEST(InputAnalyzerEffect, TheSameSineInBothChannelsIsThreeDecibelsLouder) {
    AnalyzerRig one, both;
    one.Feed(static_cast<int>(kFs / 2), Sine1k, Silent, true, false);
    both.Feed(static_cast<int>(kFs / 2), Sine1k, Sine1k);
    const InputAnalyzerSnapshot s = both.analyzer.ReadSnapshot();
    EXPECT_EQ(s.activeChannels, 2);
    EXPECT_FALSE(s.stereo);
    EXPECT_NEAR(s.momentaryLufs - one.analyzer.ReadSnapshot().momentaryLufs, 10.0 * std::log10(2.0), 1e-6);
}

// Both analysers end on the same waveform yet answer differently: a difference of 0.03 is too
// small to switch to stereo but large enough to stay there.
TEST(InputAnalyzerEffect, StereoDecisionHasHysteresis) {
    auto slightlyLower = [](long long i) { return 0.97f * Sine1k(i); };  // difference 0.03
    auto inverted = [](long long i) { return -Sine1k(i); };              // difference 2

    AnalyzerRig fresh;
    fresh.Feed(kBlock, Sine1k, slightlyLower);
    EXPECT_FALSE(fresh.analyzer.ReadSnapshot().stereo);

    AnalyzerRig wasStereo;
    wasStereo.Feed(kBlock, Sine1k, inverted);
    EXPECT_TRUE(wasStereo.analyzer.ReadSnapshot().stereo);
    wasStereo.Feed(kBlock, Sine1k, slightlyLower);
    EXPECT_TRUE(wasStereo.analyzer.ReadSnapshot().stereo);
}

TEST(InputAnalyzerEffect, SilentBlocksHoldTheMetersAndDoNotAdvanceTheWindows) {
    AnalyzerRig rig;
    rig.Feed(static_cast<int>(kFs / 2), Sine1k, Sine1k);
    InputAnalyzerSnapshot before = rig.analyzer.ReadSnapshot();

    // Not zero, but at about -146 dBFS still treated as silence.
    auto tiny = [](long long i) { return (i % 2 ? 5e-8f : -5e-8f); };
    rig.Feed(kBlock * 10, tiny, Silent);
    InputAnalyzerSnapshot after = rig.analyzer.ReadSnapshot();
    EXPECT_FALSE(after.snapshotReady);
    EXPECT_EQ(after.activeChannels, 0);
    // These two fields are expected to change and were checked above; levelling them lets the
    // whole-struct comparison cover the rest, the timestamp included.
    after.snapshotReady = before.snapshotReady;
    after.activeChannels = before.activeChannels;
    EXPECT_EQ(after, before);

    // Windows did not advance: 19199 samples of signal after a reset are not yet a momentary window,
    // however much silence comes in between.
    AnalyzerRig windows;
    // 18720 samples, or 39 full blocks. The 479 after the silence bring the signal to 19199, and
    // the single sample after that completes the 19200 of the 0.4 s window.
    windows.Feed(19199 - (kBlock - 1), Sine1k, Silent, true, false);
    windows.Feed(kBlock * 5, Silent, Silent);
    windows.Feed(kBlock - 1, Sine1k, Silent, true, false);
    EXPECT_FALSE(windows.analyzer.ReadSnapshot().loudnessValid);
    windows.Feed(
        1, [](long long) { return 0.5f; }, Silent, true, false);
    EXPECT_TRUE(windows.analyzer.ReadSnapshot().loudnessValid);
}

// The means are taken over energy: -20 and -40 are 0.01 and 0.0001, mean 0.00505 or -22.97, and
// the relative gate lies 10 lower at -32.97. That drops the -40 blocks and leaves -20. Had the -80
// block been counted, the threshold would be about -33.07, outside the tolerance.
TEST(InputAnalyzerEffect, GatingIgnoresQuietBlocksAndAppliesTheRelativeGate) {
    std::vector<double> blocks;
    for (int i = 0; i < 20; ++i) {
        blocks.push_back(-20.0);
        blocks.push_back(-40.0);
    }
    blocks.push_back(-80.0);  // below the absolute gate
    const auto gated = InputAnalyzerEffect::ComputeGatedLoudness(blocks);
    EXPECT_NEAR(gated.relativeThresholdLufs, -32.97, 0.005);
    EXPECT_NEAR(gated.integratedLufs, -20.0, 1e-9);

    // When no block passes the gates, or there are none, the result is kNoValue.
    EXPECT_EQ(InputAnalyzerEffect::ComputeGatedLoudness(std::vector<double>{-75.0, -90.0}).integratedLufs, kNoValue);
    EXPECT_EQ(InputAnalyzerEffect::ComputeGatedLoudness({}).integratedLufs, kNoValue);
}

// The constant 0.125893 is -18 dBFS, and its RMS equals its value. The nominal level corresponds
// to +4 dBu, so with a nominal of -20 the same signal is 2 dB above it and reads 6 dBu.
TEST(InputAnalyzerEffect, LevelsInDbuDbvAndVolts) {
    struct Case {
        double nominal;
        double dbu;
    };
    for (const Case c : {Case{-18.0, 4.0}, Case{-20.0, 6.0}}) {
        NominalOperatingLevelStorage().store(c.nominal);
        AnalyzerRig rig;
        rig.Feed(
            static_cast<int>(kFs * 2), [](long long) { return 0.125893f; }, Silent, true, false);
        const InputAnalyzerSnapshot s = rig.analyzer.ReadSnapshot();
        EXPECT_NEAR(s.levelDbu, c.dbu, 1e-4) << c.nominal;
        EXPECT_NEAR(s.levelDbv, c.dbu - 2.21, 1e-4) << c.nominal;
        EXPECT_NEAR(s.levelVolts, 0.775 * std::pow(10.0, c.dbu / 20.0), 1e-4) << c.nominal;
        EXPECT_NEAR(s.rmsPercent, 12.5893, 1e-3);
    }
    // Leaves -18 stored, so that tests run later in this process don't see -20.
    NominalOperatingLevelStorage().store(-18.0);
    EXPECT_NEAR(0.775 * std::pow(10.0, 4.0 / 20.0), 1.228, 5e-4);
}

TEST(InputAnalyzerEffect, WindowLengthsAt48kHz) {
    AnalyzerRig rig;
    rig.Feed(19199, Sine1k, Silent, true, false);
    EXPECT_EQ(rig.analyzer.ReadSnapshot().momentaryLufs, kNoValue);
    // Sample 19199 is the last of a sine period, about -0.13, so this one-sample block isn't
    // silent and does advance the window.
    rig.Feed(1, Sine1k, Silent, true, false);
    EXPECT_NE(rig.analyzer.ReadSnapshot().momentaryLufs, kNoValue);
    // Short-term divides by its full 3 s even while filling: 0.4 s of signal reads 10·log10(0.4/3) lower.
    const InputAnalyzerSnapshot s = rig.analyzer.ReadSnapshot();
    EXPECT_NEAR(s.shortTermLufs - s.momentaryLufs, 10.0 * std::log10(0.4 / 3.0), 1e-6);
}

TEST(InputAnalyzerEffect, ProcessAllocatesNothing) {
    AnalyzerRig rig;
    rig.Feed(kBlock, Sine1k, Sine1k);
    Buffer l(kBlock, 0.25f), r(kBlock, -0.125f), ol(kBlock), orr(kBlock);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    // Created last, so that the rig, its first block and the buffers aren't counted. The 200
    // blocks make 2 s of signal.
    test::AllocationGuard guard;
    for (int i = 0; i < 200; ++i) rig.analyzer.Process(in, out, kBlock);  // crosses gating blocks
    (void)rig.analyzer.ReadSnapshot();
    EXPECT_EQ(guard.HeapOperations(), 0u);
}

TEST(InputAnalyzerEffect, RegistrationDescribesTheAnalyzer) {
    RegisterInputAnalyzerEffect();
    auto& registry = EffectRegistry::Instance();
    for (const char* alias : {"input_analyzer", "analyzer_input", "audio_analyzer"})
        EXPECT_EQ(registry.Resolve(alias), "2ea17ea3-8f2a-4eea-8e14-babf0d8be5a6") << alias;
    const auto info = registry.GetTypeInfo("input_analyzer");
    // Fatal, because the lines below dereference `info`.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, "Signal Analyzer");
    EXPECT_EQ(info->category, "utility");
    EXPECT_EQ(info->description, "Live level analyzer with spectrogram");
    EXPECT_TRUE(info->parameters.empty());
    EXPECT_TRUE(info->presets.empty());
    EXPECT_FALSE(info->requiresResource);
    EXPECT_EQ(registry.Create("audio_analyzer")->GetType(), "input_analyzer");
}

// The executor's level report reads the snapshot on another thread while the audio thread writes it.
TEST(InputAnalyzerConcurrency, SnapshotReadWhileProcessing) {
    InputAnalyzerEffect analyzer;
    analyzer.Prepare(kFs, 128);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load(std::memory_order_acquire)) {
            const InputAnalyzerSnapshot s = analyzer.ReadSnapshot();
            // Written as a negated range so that a NaN fails too. ADD_FAILURE doesn't leave the
            // function, so the reader keeps running until told to stop.
            if (s.snapshotReady && !(s.peakPercent >= 0.0 && s.peakPercent <= 100.0)) ADD_FAILURE();
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    Buffer l(128), r(128), ol(128), orr(128);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    // At least 400 blocks, then on until the reader has taken 100 snapshots, so the two threads
    // really overlap. The break below ends the loop if the reader hardly gets to run.
    for (int block = 0; block < 400 || reads.load(std::memory_order_relaxed) < 100; ++block) {
        for (int i = 0; i < 128; ++i) {
            l[i] = Sine1k(block * 128 + i);
            r[i] = 0.5f * l[i];
        }
        analyzer.Process(in, out, 128);
        if (block > 100000) break;
    }
    stop.store(true, std::memory_order_release);
    // The reader uses the analyser and both atomics by reference, so it must finish before they go
    // out of scope.
    reader.join();
}

}  // namespace
}  // namespace raredazo
