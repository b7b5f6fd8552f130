/*
 * Checks the level and timing readings, first on MixerTelemetry alone and then through a rendering
 * mixer. Levels are taken per block at three stages: raw input, input after channel selection, and
 * output before protection. Snapshots add per-node readings gathered from the pre-chain, the live
 * presets and the post-chain, and the performance record prefixes node names so that equal ids in
 * different executors stay apart. Switching diagnostics off stops new readings but leaves the last
 * ones in place.
 */
#include "engine/mixer/MixerTelemetry.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "engine/foundation/OutputProtectionCeilingStorage.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "tests/mixer/MixerTestSupport.h"

namespace raredazo {
namespace {

using namespace mixer_test;
using Levels = MixerTelemetry::LevelStats;

TEST(MixerTelemetry, ComputeLevels) {
    // Samples at exactly 1.0 or -1.0 do not count as clipped; only the fourth one does.
    const std::vector<float> edges = {1.0f, -1.0f, 0.5f, -1.01f};
    const std::vector<float> half(4, 0.5f);
    const std::vector<float> zeros(4, 0.0f);
    struct Case {
        const char* name;
        const float* left;
        const float* right;
        int n;
        Levels expected;
    };
    // The mean is taken over the samples of the channels present. Half and zeros give 4 * 0.25 / 8
    // = 0.125 before the root, whereas a null channel is left out of the divisor, so half alone
    // gives 0.5. The clip case is (1 + 1 + 0.25 + 1.0201) / 4, with a root near 0.904.
    const Case cases[] = {
        {"empty block", half.data(), half.data(), 0, {0.0, 0.0, 0}},
        {"both null", nullptr, nullptr, 4, {0.0, 0.0, 0}},
        {"full scale is no clip", edges.data(), nullptr, 2, {1.0, 1.0, 0}},
        {"one clip", edges.data(), nullptr, 4, {1.01f, std::sqrt((1 + 1 + 0.25 + 1.01f * 1.01f) / 4.0), 1}},
        {"rms over both channels", half.data(), zeros.data(), 4, {0.5, std::sqrt(0.125), 0}},
        {"left only counts n", half.data(), nullptr, 4, {0.5, 0.5, 0}},
        {"right only", nullptr, half.data(), 4, {0.5, 0.5, 0}},
    };
    for (const auto& c : cases) {
        const Levels levels = MixerTelemetry::ComputeLevels(c.left, c.right, c.n);
        EXPECT_NEAR(levels.peak, c.expected.peak, 1e-7) << c.name;
        EXPECT_NEAR(levels.rms, c.expected.rms, 1e-7) << c.name;
        EXPECT_EQ(levels.clipCount, c.expected.clipCount) << c.name;
    }
}

TEST(MixerTelemetry, RecordWritesTheStage) {
    MixerTelemetry telemetry;
    const std::vector<float> block(8, 0.25f);
    telemetry.Record(MixerTelemetry::Stage::Input, block.data(), block.data(), 8);
    // The number 7 names no stage, so this call must leave the readings checked below untouched.
    telemetry.Record(static_cast<MixerTelemetry::Stage>(7), block.data(), block.data(), 8);
    const auto snapshot = telemetry.GetSnapshot();
    EXPECT_EQ(snapshot.inputLevels.peak, 0.25);
    EXPECT_EQ(snapshot.rawInputLevels, Levels{});
    EXPECT_EQ(snapshot.outputLevels, Levels{});
    EXPECT_TRUE(snapshot.nodeLevels.empty());
    // An empty block overwrites the stage with zeros; it does not keep the earlier peak.
    telemetry.Record(MixerTelemetry::Stage::Input, block.data(), block.data(), 0);
    EXPECT_EQ(telemetry.GetSnapshot().inputLevels, Levels{});
}

TEST(MixerTelemetry, MixerRecordsThreeStagesWhileDiagnosticsAreOn) {
    auto mixer = PreparedMixer();
    mixer->SetAudioChannelCounts(2, 2);
    mixer->SetMonoMode(true);
    mixer->SetInputChannel(1);
    LoadSettled(*mixer, ChainPreset({{"fx", kScale}}), "a");
    mixer->SetPresetPan("a", -1.0);
    // This is about 6.02 dB, a factor of 2. With the pan hard left, the selected 0.6 reaches the
    // left output as 1.2.
    mixer->SetGlobalOutputGain(20.0 * std::log10(2.0));
    OutputProtectionCeilingStorage().store(-1.0);
    mixer->SetOutputLimiterEnabled(true);
    Render(*mixer, 64, 0.1f, 0.6f);
    auto snapshot = mixer->GetSignalDiagnosticsSnapshot();
    EXPECT_FLOAT_EQ(static_cast<float>(snapshot.rawInputLevels.peak), 0.6f);
    EXPECT_FLOAT_EQ(static_cast<float>(snapshot.inputLevels.peak), 0.6f);
    // An RMS of 0.6 shows that both channels carry input channel 1. Unselected input of 0.1 and
    // 0.6 would give about 0.43.
    EXPECT_NEAR(snapshot.inputLevels.rms, 0.6, 1e-6);
    EXPECT_NEAR(snapshot.outputLevels.peak, 1.2, 1e-5) << "recorded before protection";
    // Only the 64 left samples exceed full scale, out of 128 in the block.
    EXPECT_EQ(snapshot.outputLevels.clipCount, 64);

    mixer->SetSignalDiagnosticsEnabled(false);
    Render(*mixer, 64, 0.0f, 0.0f);
    snapshot = mixer->GetSignalDiagnosticsSnapshot();
    EXPECT_FLOAT_EQ(static_cast<float>(snapshot.rawInputLevels.peak), 0.6f) << "readings keep their last values";
}

TEST(MixerTelemetry, SnapshotListsLiveExecutorsInOrder) {
    auto mixer = PreparedMixer();
    LoadSettled(*mixer, ChainPreset({{"fx", kScale}}), "old");
    mixer->PreparePresetSwap(ChainPreset({{"fx", kScale}}), "slot-2", "b");
    mixer->CommitPresetSwap();
    // One block of 512 frames is shorter than the run LoadSettled uses to settle a preset, so the
    // old voice is still fading when the snapshot is taken.
    Render(*mixer, 512, 0.5f, 0.5f);
    const auto snapshot = mixer->GetSignalDiagnosticsSnapshot();
    std::vector<std::string> where;
    for (const auto& node : snapshot.nodeLevels) {
        where.push_back(node.stage + "/" + node.instanceId + "/" + node.nodeId);
        EXPECT_NE(node.instanceId, "old") << "a fading voice contributes no nodes";
    }
    // Four pre-chain nodes, three of the live preset and four post-chain nodes make 11. The preset
    // therefore starts at index 4, and its nodes come in order of id, which puts fx after both end
    // points.
    ASSERT_EQ(where.size(), 11u);
    EXPECT_EQ(where.front().substr(0, 4), "pre/");
    EXPECT_EQ(where[4], "preset/slot-2/__input__");
    EXPECT_EQ(where[5], "preset/slot-2/__output__");
    EXPECT_EQ(where[6], "preset/slot-2/fx");
    EXPECT_EQ(where.back().substr(0, 5), "post/");
}

TEST(MixerTelemetry, PerformanceRecordPrefixesEveryExecutor) {
    auto mixer = PreparedMixer();
    // Both presets use the node id amp on purpose; only the slot prefix can tell their entries
    // apart.
    ASSERT_TRUE(mixer->AddActivePreset(ChainPreset({{"amp", kScale}}), "slot-1", "a"));
    ASSERT_TRUE(mixer->AddActivePreset(ChainPreset({{"amp", kScale}}), "slot-2", "b"));
    mixer->SetNodeParam("slot-2", "amp", "latency", 12);

    // Switched off before any block has run, so the times are zero. Latencies do not depend on
    // processing and are reported even so.
    mixer->SetSignalDiagnosticsEnabled(false);
    auto idle = mixer->GetPerformanceStats();
    EXPECT_EQ(idle.totalProcessingTimeUs, 0.0);
    EXPECT_EQ(idle.realTimeUs, 0.0);
    EXPECT_EQ(idle.dspLoadPercent, 0.0);
    EXPECT_EQ(idle.nodeLatencySamples.at("slot-2::amp"), 12);
    EXPECT_EQ(idle.nodeLatencySamples.count("post::global_eq"), 1u);

    mixer->SetSignalDiagnosticsEnabled(true);
    // The equaliser is bypassed by default and is switched on so that it runs and gets a timing
    // entry.
    mixer->SetGlobalEQEnabled(true);
    Render(*mixer, 512, 0.5f, 0.5f, 3);
    const auto stats = mixer->GetPerformanceStats();
    EXPECT_EQ(stats.nodeProcessingTimesUs.count("slot-1::amp"), 1u);
    EXPECT_EQ(stats.nodeProcessingTimesUs.count("slot-2::amp"), 1u);
    const auto prefixed = [&](const std::string& prefix) {
        // Searching backwards from position 0 can only match at the start, so this tests for a
        // prefix.
        return std::any_of(stats.nodeProcessingTimesUs.begin(), stats.nodeProcessingTimesUs.end(),
                           [&](const auto& entry) { return entry.first.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(prefixed("pre::"));
    EXPECT_EQ(stats.nodeProcessingTimesUs.count("post::global_eq"), 1u);
    EXPECT_GT(stats.realTimeUs, 0.0);
    // The load is the share of real time spent: 50 us of processing against 10000 us would give
    // 0.5 percent.
    EXPECT_NEAR(stats.dspLoadPercent, stats.totalProcessingTimeUs / stats.realTimeUs * 100.0, 1e-9);
}

}  // namespace
}  // namespace raredazo
