// The mixer's rest on settled silence, measured in rendered audio against a
// second mixer that is kept awake: a rest must never cut a tail short, must
// come only once everything has decayed, and must end at once without a click.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/effects/framework/PassthroughProcessor.h"
#include "engine/hosted/JuceHostedPluginEffect.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "tests/mixer/MixerTestSupport.h"

namespace raredazo {
namespace {

using namespace mixer_test;

constexpr int kBlock = 512;
constexpr double kRate = 44100.0;

Preset WithParams(Preset preset, const std::map<std::string, std::map<std::string, double>>& params) {
    for (auto& node : preset.graph.nodes)
        if (const auto it = params.find(node.id); it != params.end())
            for (const auto& [key, value] : it->second) node.params[key] = value;
    return preset;
}

// The same preset in two mixers: `resting` as the program runs it, `awake`
// woken before every block, so that it never rests.
struct Pair {
    explicit Pair(const Preset& preset) {
        for (auto* mixer : {&resting, &awake}) {
            *mixer = PreparedMixer(kBlock);
            (*mixer)->PreparePresetSwap(preset, "a", preset.name);
            (*mixer)->CommitPresetSwap();
        }
    }

    // One block of input given per sample; the largest difference between
    // the two outputs, and the awake one's peak.
    struct Block {
        float difference = 0.0f;
        float awakePeak = 0.0f;
        bool rested = false;
    };
    Block Run(const std::function<float(std::int64_t)>& input) {
        Stereo in(kBlock), inCopy(kBlock);
        for (int i = 0; i < kBlock; ++i) in.left[i] = in.right[i] = inCopy.left[i] = inCopy.right[i] = input(frame + i);
        frame += kBlock;
        Stereo outResting(kBlock), outAwake(kBlock);
        resting->Process(in.data(), outResting.data(), kBlock);
        awake->WakeFromRest();
        awake->Process(inCopy.data(), outAwake.data(), kBlock);
        Block block;
        block.rested = resting->IsResting();
        for (int i = 0; i < kBlock; ++i) {
            block.difference = std::max({block.difference, std::fabs(outResting.left[i] - outAwake.left[i]),
                                         std::fabs(outResting.right[i] - outAwake.right[i])});
            block.awakePeak = std::max({block.awakePeak, std::fabs(outAwake.left[i]), std::fabs(outAwake.right[i])});
        }
        return block;
    }

    std::unique_ptr<MultiPresetMixer> resting, awake;
    std::int64_t frame = 0;
};

float Burst(std::int64_t frame) {
    // 50 ms of a 440 Hz tone at -6 dBFS, then silence.
    return frame < static_cast<std::int64_t>(0.05 * kRate)
               ? 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(frame) / kRate))
               : 0.0f;
}

TEST(SilenceRest, TailsRingOutFullyBeforeTheChainsRest) {
    const struct {
        const char* name;
        Preset preset;
        double seconds;
    } cases[] = {
        {"long echoes",
         WithParams(ChainPreset({{"d", "delay_digital"}}), {{"d", {{"time", 2000}, {"feedback", 0.5}, {"mix", 1.0}}}}),
         70.0},
        {"two delays in a row, the first echo 4 s after the note",
         WithParams(ChainPreset({{"d1", "delay_digital"}, {"d2", "delay_digital"}}),
                    {{"d1", {{"time", 2000}, {"feedback", 0.0}, {"mix", 1.0}}},
                     {"d2", {{"time", 2000}, {"feedback", 0.0}, {"mix", 1.0}}}}),
         20.0},
        {"a long reverb", WithParams(ChainPreset({{"r", "reverb_room"}}), {{"r", {{"decay", 1.0}, {"mix", 1.0}}}}),
         60.0},
    };
    for (const auto& c : cases) {
        Pair pair(c.preset);
        const int blocks = static_cast<int>(c.seconds * kRate / kBlock);
        int firstRest = -1;
        int lastLoud = -1;
        float cutAfterRest = 0.0f;
        for (int b = 0; b < blocks; ++b) {
            const Pair::Block block = pair.Run(Burst);
            if (block.awakePeak > SilenceRest::kOutputPeak) lastLoud = b;
            if (block.rested && firstRest < 0) firstRest = b;
            if (firstRest < 0)
                ASSERT_EQ(block.difference, 0.0f) << c.name << ": block " << b << " differs before any rest";
            else
                cutAfterRest = std::max(cutAfterRest, block.difference);
        }
        ASSERT_GE(firstRest, 0) << c.name << ": never rested";
        ASSERT_GT(lastLoud, 0) << c.name;
        // Rested only a full hold after the tail went below the floor, and
        // what the awake mixer played from then on was below it too.
        EXPECT_GE(double(firstRest - lastLoud) * kBlock / kRate, SilenceRest::kHoldSeconds - 0.05) << c.name;
        EXPECT_LE(cutAfterRest, SilenceRest::kOutputPeak) << c.name;
    }
}

TEST(SilenceRest, TheFirstNoteAfterARestSoundsAsIfNothingRested) {
    // A drive into an echo: no modulation, so the awake mixer's state after
    // the silence is the resting one's up to the floor.
    Pair pair(WithParams(ChainPreset({{"od", "overdrive"}, {"d", "delay_digital"}}),
                         {{"d", {{"time", 300}, {"feedback", 0.3}, {"mix", 0.4}}}}));
    const auto silence = [](std::int64_t) { return 0.0f; };
    for (int b = 0; b < static_cast<int>(12.0 * kRate / kBlock); ++b) pair.Run(silence);
    ASSERT_TRUE(pair.resting->IsResting());
    const std::int64_t start = pair.frame;
    const auto note = [start](std::int64_t frame) { return Burst(frame - start); };
    float loudest = 0.0f;
    float difference = 0.0f;
    for (int b = 0; b < static_cast<int>(1.0 * kRate / kBlock); ++b) {
        const Pair::Block block = pair.Run(note);
        EXPECT_FALSE(block.rested);
        loudest = std::max(loudest, block.awakePeak);
        difference = std::max(difference, block.difference);
    }
    EXPECT_GT(loudest, 0.05f);
    EXPECT_LE(difference, 1e-5f);
}

TEST(SilenceRest, AWakeRunsTheNextBlockAndRestsOnlyAfterAnotherHold) {
    const int hold = static_cast<int>(SilenceRest::kHoldSeconds * kRate / kBlock) + 2;
    const struct {
        const char* name;
        std::function<void(MultiPresetMixer&)> wake;
        float input;
    } cases[] = {
        {"one quiet sample above the input floor", [](MultiPresetMixer&) {}, 2.0e-7f},
        {"a change from the message thread or MIDI", [](MultiPresetMixer& m) { m.WakeFromRest(); }, 0.0f},
        {"unmuting a voice", [](MultiPresetMixer& m) { m.SetPresetMute("a", false); }, 0.0f},
        {"a new preset",
         [](MultiPresetMixer& m) {
             m.PreparePresetSwap(ChainPreset({{"fx", kScale}}), "a", "a");
             m.CommitPresetSwap();
         },
         0.0f},
    };
    for (const auto& c : cases) {
        auto mixer = PreparedMixer(kBlock);
        LoadSettled(*mixer, ChainPreset({{"fx", kScale}}), "a");
        Render(*mixer, kBlock, 0.0f, 0.0f, hold);
        ASSERT_TRUE(mixer->IsResting()) << c.name;
        auto* probe = AsTest(mixer->GetNodeProcessor("a", "fx"));
        const int calls = probe->processCalls.load();
        Render(*mixer, kBlock, 0.0f, 0.0f, 3);
        EXPECT_EQ(AsTest(mixer->GetNodeProcessor("a", "fx"))->processCalls.load(), calls) << c.name << ": rests";

        c.wake(*mixer);
        Stereo in(kBlock);
        in.left[100] = c.input;
        Stereo out(kBlock);
        mixer->Process(in.data(), out.data(), kBlock);
        EXPECT_FALSE(mixer->IsResting()) << c.name;
        probe = AsTest(mixer->GetNodeProcessor("a", "fx"));
        const int after = probe->processCalls.load();
        Render(*mixer, kBlock, 0.0f, 0.0f, hold - 4);
        EXPECT_FALSE(mixer->IsResting()) << c.name;
        EXPECT_GT(probe->processCalls.load(), after) << c.name;
        Render(*mixer, kBlock, 0.0f, 0.0f, 4);
        EXPECT_TRUE(mixer->IsResting()) << c.name;
    }
}

TEST(SilenceRest, GraphsThatMaySoundWithoutInputNeverRest) {
    const int blocks = static_cast<int>((SilenceRest::kHoldSeconds + 2.0) * kRate / kBlock);
    // The hosted type as the host shell registers it, here with no plug-in inside.
    RegisterHostedPluginEffectType([] { return std::make_unique<PassthroughProcessor>("plugin_host", "utility"); });
    for (const char* type : {"plugin_host", "wasm_host"}) {
        auto mixer = PreparedMixer(kBlock);
        LoadSettled(*mixer, ChainPreset({{"g", type}}), "a");
        Render(*mixer, kBlock, 0.0f, 0.0f, blocks);
        EXPECT_FALSE(mixer->IsResting()) << type;
    }
    // A composite rests as its insides do: this one holds an echo.
    auto mixer = PreparedMixer(kBlock);
    LoadSettled(*mixer, ChainPreset({{"c", kComposite}}), "a");
    Render(*mixer, kBlock, 0.0f, 0.0f, blocks);
    EXPECT_TRUE(mixer->IsResting());
}

TEST(SilenceRest, RestingChainsReportNoProcessingTime) {
    auto mixer = PreparedMixer(kBlock);
    LoadSettled(*mixer, ChainPreset({{"fx", kScale}}), "a");
    Render(*mixer, kBlock, 0.0f, 0.0f, static_cast<int>(SilenceRest::kHoldSeconds * kRate / kBlock) + 2);
    ASSERT_TRUE(mixer->IsResting());
    const auto stats = mixer->GetPerformanceStats();
    EXPECT_EQ(stats.totalProcessingTimeUs, 0.0);
    EXPECT_EQ(stats.dspLoadPercent, 0.0);
    ASSERT_FALSE(stats.nodeProcessingTimesUs.empty());
    for (const auto& [node, time] : stats.nodeProcessingTimesUs) EXPECT_EQ(time, 0.0) << node;
}

}  // namespace
}  // namespace raredazo
