/*
 * Exercises replacing the mixer-wide pre- and post-chain in two steps: PrepareGlobalChainSwap
 * stages a configuration and CommitGlobalChainSwap puts it into force. The engine compares the
 * staged graphs with the current ones, so a change of plain values keeps the running executors
 * while a changed graph brings new ones. Other cases move Prepare of the mixer before, between or
 * after those two steps, since the chains must end up loaded at the latest rate and block size
 * either way. Checks look at the engine's state through GlobalChain(), at the stored
 * configuration, and in places at rendered samples.
 */
#include "engine/mixer/GlobalChainEngine.h"

#include <gtest/gtest.h>

#include "engine/mixer/MultiPresetMixer.h"
#include "tests/mixer/MixerTestSupport.h"

namespace raredazo {
namespace {

using namespace mixer_test;

// Splices one node in front of the gate of the default pre-chain. The default edges run input to
// gate, gate to transposer, transposer to output. Redirecting edge 0 to the new node and inserting
// an edge from it to the gate gives input, new node, gate, transposer, output. The node lands at
// index 1, which callers rely on when they set nodes[1].params.
GlobalSignalChainConfig WithPreNode(const std::string& id, const std::string& type) {
    auto config = GlobalSignalChainConfig::CreateDefault();
    GraphNode node;
    node.id = id;
    node.type = type;
    config.preChainGraph.nodes.insert(config.preChainGraph.nodes.begin() + 1, node);
    config.preChainGraph.edges[0].to = id;
    GraphEdge edge;
    edge.from = id;
    edge.to = global_chain::kGateId;
    config.preChainGraph.edges.insert(config.preChainGraph.edges.begin() + 1, edge);
    return config;
}

TEST(GlobalChainEngine, ScalarOnlySwapKeepsTheExecutors) {
    auto mixer = PreparedMixer();
    mixer->SetGlobalChainConfig(GlobalSignalChainConfig::CreateDefault());
    // The raw pointers are kept only to compare addresses; they are not dereferenced later.
    const auto* pre = mixer->GlobalChain().preExecutor.get();
    const auto* post = mixer->GlobalChain().postExecutor.get();
    auto config = mixer->GetGlobalChainConfig();
    config.outputGain = -6.0;
    config.limiterEnabled = true;
    // False means that no graph differs, so no executors are staged. The commit is still needed
    // for the scalars: -6 dB becomes 10^(-6/20) = 0.501187 as the linear gain, while the stored
    // configuration keeps the dB value.
    EXPECT_FALSE(mixer->PrepareGlobalChainSwap(config));
    mixer->CommitGlobalChainSwap();
    EXPECT_EQ(mixer->GlobalChain().preExecutor.get(), pre);
    EXPECT_EQ(mixer->GlobalChain().postExecutor.get(), post);
    EXPECT_NEAR(mixer->GetOutputGain(), 0.501187, 1e-6);
    EXPECT_TRUE(mixer->IsOutputLimiterEnabled());
    EXPECT_EQ(mixer->GetGlobalChainConfig().outputGain, -6.0);
}

TEST(GlobalChainEngine, ChangedGraphSwapsBothExecutorsAndRetiresTheOld) {
    auto mixer = PreparedMixer();
    const auto* pre = mixer->GlobalChain().preExecutor.get();
    const auto* post = mixer->GlobalChain().postExecutor.get();
    // Only the pre-chain graph differs here, yet both executors are expected to be replaced, as
    // the pair is swapped together.
    const auto config = WithPreNode("boost", kScale);
    EXPECT_TRUE(mixer->PrepareGlobalChainSwap(config));
    EXPECT_EQ(mixer->GlobalChain().preExecutor.get(), pre) << "nothing changes before the commit";
    mixer->CommitGlobalChainSwap();
    // The new executor is built while the old one still runs, so the two cannot share an address
    // and a differing pointer does prove a swap.
    EXPECT_NE(mixer->GlobalChain().preExecutor.get(), pre);
    EXPECT_NE(mixer->GlobalChain().postExecutor.get(), post);
    EXPECT_FALSE(mixer->GlobalChain().rebuildPending);
    EXPECT_EQ(mixer->GlobalChain().pendingPreExecutor, nullptr);
    EXPECT_FALSE(mixer->GlobalChain().pending.has_value());
    EXPECT_NE(mixer->GlobalChain().preExecutor->GetNodeProcessor("boost"), nullptr);
    EXPECT_TRUE(mixer->GlobalChain().preExecutor->IsPrepared());

    // The running pre-chain is the live form: its transposer is switched on.
    const auto& running = mixer->GlobalChain().preExecutor->GetGraph();
    for (const auto& node : running.nodes)
        if (node.id == global_chain::kTransposeId) {
            // The default graph stores this node as bypassed, so the enabled state belongs to the
            // running copy and not to the configuration it was made from.
            EXPECT_TRUE(node.enabled);
        }
}

// Chains built for a swap before the mixer is prepared again are brought to
// the new sizes when the swap is committed; a swap prepared before the first
// preparation is loaded at its commit once the mixer is prepared.
TEST(GlobalChainEngine, ChainsStagedBeforeAPreparationRunAtTheNewSizeAfterCommit) {
    // With 512 the chains are staged at 44100 Hz and must move to 48000 Hz and 2048 frames; with 0
    // the mixer has never been prepared when the swap is staged.
    for (const int stagedAt : {512, 0}) {
        SCOPED_TRACE(stagedAt);
        RegisterMixerTestEffects();
        MultiPresetMixer mixer;
        mixer.SetMultiThreadedProcessingEnabled(false);
        if (stagedAt > 0) mixer.Prepare(44100.0, stagedAt);
        auto config = WithPreNode("boost", kScale);
        // A gain other than 1 makes the spliced node audible in the samples checked below.
        config.preChainGraph.nodes[1].params["gain"] = 0.5;
        mixer.PrepareGlobalChainSwap(config);
        mixer.Prepare(48000.0, 2048);
        mixer.CommitGlobalChainSwap();

        const auto& pre = *mixer.GlobalChain().preExecutor;
        const auto& post = *mixer.GlobalChain().postExecutor;
        EXPECT_EQ(pre.GetMaxBlockSize(), 2048);
        EXPECT_EQ(post.GetMaxBlockSize(), 2048);
        EXPECT_EQ(post.GetSampleRate(), 48000.0);
        ASSERT_NE(pre.GetNodeProcessor("boost"), nullptr);
        LoadSettled(mixer, ChainPreset({}), "a");
        Stereo out = Render(mixer, 2048, 1.0f, 1.0f);
        // Frame 900 lies beyond the old block size of 512 and 2047 is the last frame of the new
        // one, so a chain left at the old size would show. Input 1.0 times the node's 0.5 times
        // the 0.7071 that an empty preset yields gives about 0.3536.
        for (const int i : {100, 900, 2047})
            EXPECT_FLOAT_EQ(out.left[static_cast<std::size_t>(i)], 0.5f * 0.70710678f) << i;
    }
}

TEST(GlobalChainEngine, AChainEffectThatCannotPrepareIsLoggedAndPassedBy) {
    auto mixer = PreparedMixer(256);
    std::vector<std::string> lines;
    mixer->SetLogFunction([&](const std::string& line) { lines.push_back(line); });
    auto config = WithPreNode("bad", kThrows);
    // If the node did run with this gain, the last check would read about 2.12 in place of 0.7071.
    config.preChainGraph.nodes[1].params["gain"] = 3.0;
    EXPECT_NO_THROW(mixer->PrepareGlobalChainSwap(config));
    mixer->CommitGlobalChainSwap();
    // Staging and committing together log the failure once, not once per step.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("pre-chain"), std::string::npos) << lines[0];
    // Preparing the mixer again retries the failing node and adds a second line. The failure must
    // not stop the post-chain, which still has to reach the new block size.
    EXPECT_NO_THROW(mixer->Prepare(44100.0, 512));
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_TRUE(mixer->GlobalChain().postExecutor->IsPrepared());
    EXPECT_EQ(mixer->GlobalChain().postExecutor->GetMaxBlockSize(), 512);
    LoadSettled(*mixer, ChainPreset({}), "a");
    EXPECT_FLOAT_EQ(Render(*mixer, 512, 1.0f, 1.0f).left[500], 0.70710678f);
}

TEST(GlobalChainEngine, SecondPrepareReplacesTheFirst) {
    auto mixer = PreparedMixer();
    // Each configuration starts from the default graph, so the second does not contain the node of
    // the first; finding it after the commit would mean that stale staged executors were used.
    ASSERT_TRUE(mixer->PrepareGlobalChainSwap(WithPreNode("first", kScale)));
    ASSERT_TRUE(mixer->PrepareGlobalChainSwap(WithPreNode("second", kScale)));
    mixer->CommitGlobalChainSwap();
    EXPECT_EQ(mixer->GlobalChain().preExecutor->GetNodeProcessor("first"), nullptr);
    EXPECT_NE(mixer->GlobalChain().preExecutor->GetNodeProcessor("second"), nullptr);
    EXPECT_EQ(mixer->GetGlobalChainConfig().preChainGraph.nodes[1].id, "second");
}

TEST(GlobalChainEngine, EmptyPostChainIsNormalisedBeforeComparing) {
    auto mixer = PreparedMixer();
    auto config = mixer->GetGlobalChainConfig();
    config.postChainGraph = {};
    // The emptied graph is replaced by the default post-chain before the comparison. It then
    // equals the running graph, so no rebuild is due and the commit stores the default, not the
    // empty graph.
    EXPECT_FALSE(mixer->PrepareGlobalChainSwap(config));
    mixer->CommitGlobalChainSwap();
    EXPECT_EQ(mixer->GetGlobalChainConfig().postChainGraph, GlobalSignalChainConfig::BuildDefaultPostChainGraph());
}

TEST(GlobalChainEngine, ScalarsAreClampedAndHostControlWins) {
    const struct {
        int channel;
        int stored;
    } channels[] = {{5, 2}, {-1, 0}, {1, 1}};
    for (const auto& c : channels) {
        auto mixer = PreparedMixer();
        auto config = GlobalSignalChainConfig::CreateDefault();
        config.inputChannel = c.channel;
        mixer->SetGlobalChainConfig(config);
        EXPECT_EQ(mixer->GetInputChannel(), c.stored) << c.channel;
    }
    auto mixer = PreparedMixer();
    // While the host controls the input, the mono setting of a configuration must not reach the
    // mixer, but its input gain still does.
    mixer->SetHostControlledInput(true);
    auto config = GlobalSignalChainConfig::CreateDefault();
    config.monoMode = true;
    config.inputGain = 4.0;
    mixer->PrepareGlobalChainSwap(config);
    mixer->CommitGlobalChainSwap();
    EXPECT_FALSE(mixer->IsMonoMode());
    EXPECT_EQ(mixer->GetInputMode(), MultiPresetMixer::InputMode::Stereo);
    EXPECT_EQ(mixer->GlobalChain().preExecutor->GetInputGainDb(), 4.0);
}

TEST(GlobalChainEngine, GlobalControlsGoThroughTheEditor) {
    auto mixer = PreparedMixer();
    EXPECT_NEAR(mixer->SetGlobalOutputGain(-6.0), 0.501187, 1e-6);
    EXPECT_NEAR(mixer->GetOutputGain(), 0.501187, 1e-6);
    EXPECT_EQ(mixer->GetGlobalChainConfig().outputGain, -6.0);
    mixer->SetGlobalInputGain(2.0);
    EXPECT_EQ(mixer->GlobalChain().preExecutor->GetInputGainDb(), 2.0);
    mixer->SetGlobalTranspose(3);
    // A mix of 2.0 is out of range and is stored as 1.0.
    mixer->SetGlobalDoublerMix(2.0);
    mixer->SetGlobalEQBandGain(0, -3.0);
    mixer->SetGlobalGateThreshold(-60.0);
    // Index 1 and 2 are the effect nodes between the two end points: gate and transposer in the
    // pre-chain, equaliser and doubler in the post-chain. Band 0 maps to the key lowGain.
    const auto& config = mixer->GetGlobalChainConfig();
    EXPECT_EQ(config.preChainGraph.nodes[2].params.at("semitones"), 3.0);
    EXPECT_EQ(config.postChainGraph.nodes[2].params.at("mix"), 1.0);
    EXPECT_EQ(config.postChainGraph.nodes[1].params.at("lowGain"), -3.0);
    EXPECT_EQ(config.preChainGraph.nodes[1].params.at("threshold"), -60.0);
}

TEST(GlobalChainEngine, CommitBeforePrepareIsLoadedByTheFirstPrepare) {
    RegisterMixerTestEffects();
    MultiPresetMixer mixer;
    mixer.SetMultiThreadedProcessingEnabled(false);
    const auto config = WithPreNode("early", kScale);
    // The graph does differ, but before the first Prepare there is nothing to build for, so the
    // answer is false. The commit then only stores the configuration, and the node has no
    // processor until Prepare loads it.
    EXPECT_FALSE(mixer.PrepareGlobalChainSwap(config));
    mixer.CommitGlobalChainSwap();
    EXPECT_EQ(mixer.GetGlobalChainConfig().preChainGraph.nodes[1].id, "early");
    EXPECT_EQ(mixer.GlobalChain().preExecutor->GetNodeProcessor("early"), nullptr);
    mixer.Prepare(48000.0, 256);
    EXPECT_NE(mixer.GlobalChain().preExecutor->GetNodeProcessor("early"), nullptr);
    EXPECT_TRUE(mixer.GlobalChain().postExecutor->IsPrepared());
}

TEST(GlobalChainEngine, CommitWithoutPrepareChangesNothing) {
    GlobalChainEngine engine(nullptr);
    engine.current.inputGain = 3.0;
    EXPECT_FALSE(engine.CommitSwap());
    EXPECT_EQ(engine.current.inputGain, 3.0);
    GlobalSignalChainConfig same = engine.current;
    same.outputGain = 1.0;
    // Cleared by hand so that the next checks see only what Adopt does to the flag: a scalar
    // change leaves it down, a changed graph raises it.
    engine.rebuildPending = false;
    EXPECT_FALSE(engine.Adopt(same));
    EXPECT_FALSE(engine.rebuildPending);
    same.preChainGraph = GlobalSignalChainConfig::BuildDefaultPreChainGraph();
    EXPECT_TRUE(engine.Adopt(same));
    EXPECT_TRUE(engine.rebuildPending);
    ExecutorSetup unprepared;
    // A rebuild is pending at this point, yet a default-constructed setup does not let it run.
    EXPECT_FALSE(engine.EnsureUpToDate(unprepared));
}

TEST(GlobalChainEngine, DualMonoSwapGivesTheNewChainsTheirTwins) {
    auto mixer = PreparedMixer();
    LoadSettled(*mixer, ChainPreset({{"fx", kScale}}), "a");
    auto config = WithPreNode("boost", kScale);
    config.dualMono = true;
    ASSERT_TRUE(mixer->PrepareGlobalChainSwap(config));
    // Twins are already made while staging. This reference points into the pending executor, so it
    // is read before the commit empties that slot.
    const auto& staged = mixer->GlobalChain().pendingPreExecutor->GetNodeStates().at("boost");
    EXPECT_NE(staged.stagedTwin, nullptr);
    mixer->CommitGlobalChainSwap();
    EXPECT_TRUE(mixer->IsDualMonoActive());
    EXPECT_EQ(mixer->CountDualMonoSharedNodes(), 0);
    EXPECT_NE(mixer->GlobalChain().preExecutor->GetNodeStates().at("boost").twin, nullptr);
    // The preset was loaded before dual mono was on, so the commit has to give its running voice a
    // twin as well as the new chains.
    EXPECT_NE(mixer->Pool().Voices()[0]->executor.GetNodeStates().at("fx").twin, nullptr);
}

}  // namespace
}  // namespace raredazo
