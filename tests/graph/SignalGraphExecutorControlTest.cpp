// Node control, plan, dual mono, channel layout and the spectrum watch of the executor.
#include "engine/graph/SignalGraphExecutor.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <numbers>

#include <gtest/gtest.h>

#include "engine/composite/CompositeEffectProcessor.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "tests/foundation/FoundationTestFolder.h"
#include "tests/graph/GraphTestEffects.h"
#include "tests/support/NamModelFiles.h"

namespace raredazo {
namespace {

using namespace graph_test;

// The identifier behind the older name cab_ir; the automation test stores one node under each.
const std::string kCabId = "94fa2577-e904-43b8-968b-9c569c511160";

// GoogleTest builds a new fixture for each test, so each starts with an unprepared executor and no
// graph.
class ExecutorControl : public ::testing::Test {
protected:
    void SetUp() override { RegisterTestEffects(); }
    SignalGraphExecutor executor;
};

TEST_F(ExecutorControl, SettersReachGraphCopyProcessorsAndStagedTwins) {
    executor.SetGraph(Chain({{"a", kGain}}));
    // Staged before the setters run, to show that a twin waiting for installation receives the
    // same changes as the processor.
    executor.StageDualMonoTwins();
    auto* staged = AsTest(executor.FindNodeState("a")->stagedTwin.get());
    ASSERT_NE(staged, nullptr);

    executor.SetNodeParam("a", "gain", 0.5);
    executor.SetNodeEnabled("a", false);
    // Both keys go through the same call, but this one must not stay in the graph copy, whereas
    // mode must.
    executor.SetNodeConfig("a", "openPluginEditor", "1");
    executor.SetNodeConfig("a", "mode", "x");
    EXPECT_EQ(staged->params.at("gain"), 0.5);
    EXPECT_FALSE(staged->enabled.load());
    EXPECT_EQ(staged->configLog.back(), std::make_pair(std::string("mode"), std::string("x")));
    // Index 1, although Chain lists only a: the executor's copy holds another node ahead of it.
    const auto& node = executor.GetGraph().nodes[1];
    EXPECT_EQ(node.params.at("gain"), 0.5);
    EXPECT_FALSE(node.enabled);
    EXPECT_EQ(node.config.count("openPluginEditor"), 0u);
    EXPECT_EQ(node.config.at("mode"), "x");
    // The gain effect keeps no config values; the graph copy does.
    EXPECT_EQ(executor.GetNodeConfig("a", "mode"), "");
    // An unknown node id is ignored and must not throw.
    executor.SetNodeParam("missing", "gain", 1.0);
}

TEST_F(ExecutorControl, AutomationFindsTheFirstSwitchedOnNodeByCanonicalType) {
    RegisterTestEffects();
    SignalGraph graph;
    graph.nodes = {Node("a", "cab_ir"), Node("b", kCabId), Node("c", kGain)};
    graph.edges = {Edge("a", "b"), Edge("b", "c")};
    executor.SetGraph(graph);

    // The target is looked up by identifier, so the older name finds nothing, even though node a
    // is stored under it.
    EXPECT_EQ(executor.FindAutomationTarget("cab_ir").nodeId, nullptr);
    ASSERT_NE(executor.FindAutomationTarget(kCabId).nodeId, nullptr);
    EXPECT_EQ(*executor.FindAutomationTarget(kCabId).nodeId, "a");
    // With a switched off the search moves on to b, and with both off it yields no processor.
    executor.SetNodeEnabled("a", false);
    EXPECT_EQ(*executor.FindAutomationTarget(kCabId).nodeId, "b");
    executor.SetNodeEnabled("b", false);
    EXPECT_EQ(executor.FindAutomationTarget(kCabId).processor, nullptr);

    const auto target = executor.FindAutomationTarget(kGain);
    // Automation writes to the processor and leaves the graph copy without the value, unlike
    // SetNodeParam, which writes both.
    SignalGraphExecutor::SetAutomationTargetParam(target, "gain", 0.25);
    EXPECT_EQ(executor.GetGraph().nodes[2].params.count("gain"), 0u);
    EXPECT_EQ(AsTest(executor.GetNodeProcessor("c"))->params.at("gain"), 0.25);

    // The result tells whether a node of the type exists; there is no delay node, so the second
    // call returns false.
    EXPECT_TRUE(executor.SetAutomatedNodesEnabled(kCabId, true));
    EXPECT_TRUE(executor.GetNodeProcessor("a")->enabled.load());
    EXPECT_FALSE(executor.SetAutomatedNodesEnabled(kDelay, true));

    // This search resolves the name it is given, unlike FindAutomationTarget, so cab_ir finds both
    // nodes. The false argument lets it run without regard to b, which was switched off and on
    // again above.
    EXPECT_EQ(executor.FindNodesOfType("cab_ir", false), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(executor.FindFirstNodeOfType(kCabId), "a");
    EXPECT_EQ(executor.FindFirstNodeOfTypes({"cab_ir"}), "a");
    EXPECT_EQ(executor.FindFirstNodeOfTypes({"ir_cab"}), "");
}

TEST_F(ExecutorControl, TempoReachesFollowersOnceAndIgnoresNan) {
    executor.SetGraph(Chain({{"t", kTempo}, {"g", kGain}}));
    auto* tempo = AsTest(executor.GetNodeProcessor("t"));
    executor.SetTempo(120.0);
    // Erasing the recorded value makes a further write visible: neither the same tempo nor NaN may
    // bring it back.
    tempo->params.erase("bpm");
    executor.SetTempo(120.0);
    executor.SetTempo(std::nan(""));
    EXPECT_EQ(tempo->params.count("bpm"), 0u);
    executor.SetTempo(90.0);
    EXPECT_EQ(tempo->params.at("bpm"), 90.0);
    EXPECT_EQ(AsTest(executor.GetNodeProcessor("g"))->params.count("bpm"), 0u);
    // A rebuilt graph gets the tempo with its plan.
    executor.SetGraph(Chain({{"t", kTempo}}));
    EXPECT_EQ(AsTest(executor.GetNodeProcessor("t"))->params.at("bpm"), 90.0);
}

TEST_F(ExecutorControl, DeferredRebuildsCommitOnlyIntoTheProcessorTheyCameFrom) {
    const auto graph = Chain({{"r", kRebuilder}});
    executor.SetGraph(graph);
    // With no rebuild pending the result is null, not an empty object.
    EXPECT_EQ(executor.TakeDeferredRebuilds(), nullptr);

    AsTest(executor.GetNodeProcessor("r"))->rebuildPending = true;
    auto rebuild = executor.TakeDeferredRebuilds();
    ASSERT_NE(rebuild, nullptr);
    // Build has to run between taking and committing, because the test effect counts a commit only
    // for a rebuild that was built.
    rebuild->Build();
    executor.CommitDeferredRebuilds(*rebuild);
    EXPECT_EQ(AsTest(executor.GetNodeProcessor("r"))->commits, 1);

    AsTest(executor.GetNodeProcessor("r"))->rebuildPending = true;
    rebuild = executor.TakeDeferredRebuilds();
    rebuild->Build();
    // The node is rebuilt in between: same id, new processor (possibly at the same address).
    executor.SetGraph(graph);
    // The new processor starts with a count of 0 and must keep it, as this rebuild was taken from
    // its predecessor.
    executor.CommitDeferredRebuilds(*rebuild);
    EXPECT_EQ(AsTest(executor.GetNodeProcessor("r"))->commits, 0);
}

TEST_F(ExecutorControl, TypeDefaultsReachCompositeInnerGraphs) {
    CompositeEffectDefinition definition;
    definition.id = "stack";
    definition.category = "amp";
    definition.innerGraph = Chain({{"inner", kGain}});
    EffectTypeInfo info;
    info.id = "composite:stack";
    // The factory keeps its own copy of the definition, so it does not depend on the local one.
    EffectRegistry::Instance().Register(
        info.id, info, [definition] { return std::make_unique<CompositeEffectProcessor>(definition); });

    executor.SetGraph(Chain({{"outer", "composite:stack"}}));
    auto* composite = dynamic_cast<CompositeEffectProcessor*>(executor.GetNodeProcessor("outer"));
    ASSERT_NE(composite, nullptr);
    // Set on the outer executor, the default has to reach both the running inner processor and the
    // inner executor's own table, from which nodes created later can take it.
    executor.SetNodeTypeConfigDefault(kGain, "mode", "warm");
    auto* inner = AsTest(composite->GetInnerExecutor().GetNodeProcessor("inner"));
    EXPECT_EQ(inner->configLog.back(), std::make_pair(std::string("mode"), std::string("warm")));
    EXPECT_EQ(composite->GetInnerExecutor().GetNodeTypeConfigDefaults().at(kGain).at("mode"), "warm");

    // The outer graph's types come first and the inner graph's follow, each with its own input and
    // output.
    EXPECT_EQ(executor.GetNodeTypesDeep(),
              (std::vector<std::string>{"input", "output", "composite:stack", "input", "output", kGain}));

    executor.Prepare(48000.0, 64);
    StereoBlock in(64, 0.5f, 0.5f);
    StereoBlock out(64);
    // A parameter the composite does not know must not disturb the sound: the inner gain stays at
    // 1, so 0.5 comes out as 0.5.
    executor.SetNodeParam("outer", "unused", 1.0);
    executor.Process(in.data(), out.data(), 64);
    EXPECT_EQ(out.left[10], 0.5f);
    // The registry is shared by the whole process, so the type would otherwise remain for later
    // tests.
    EffectRegistry::Instance().Unregister(info.id);
}

// A slimmable WaveNet (one array of 16 channels cut evenly), whose output
// changes with the slimmable size.
std::filesystem::path WriteSlimmableModel(const std::filesystem::path& folder) {
    test::NamLayerArraySpec spec;
    spec.headSize = 1;
    spec.headBias = true;
    spec.dilations = {1, 2, 4};
    nlohmann::json model = test::MakeWaveNetModel({spec}, 1, 0.2f);
    // Added to the finished JSON, because the layer spec filled in above does not set it.
    model["config"]["layers"][0]["slimmable"] = {{"method", "slice_channels_uniform"}};
    const std::filesystem::path file = folder / "slimmable.nam";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(file) << model.dump();
    return file;
}

// One neural node of the type, loading the model file.
SignalGraph NeuralChain(const std::string& type, const std::filesystem::path& model) {
    SignalGraph graph = Chain({{"nam", type}});
    ResourceRef ref;
    ref.resourceType = "nam";
    ref.filePath = model;
    // Index 0 is the neural node here, since Chain does not list the boundary nodes.
    graph.nodes[0].resources = {ref};
    return graph;
}

enum class SizePush { None, BeforeGraph, AfterGraph };

// The left output of the graph over 32 blocks of a 220 Hz tone, with the
// slimmable size 0.25 set as a default of `pushType` before the graph is
// built (its nodes are created with it) or after (its nodes are running).
std::vector<float> RenderWithSlimmableSize(const SignalGraph& graph, const std::string& pushType, SizePush push) {
    SignalGraphExecutor executor;
    if (push == SizePush::BeforeGraph) executor.SetNodeTypeConfigDefault(pushType, "slimmableSize", "0.250000");
    executor.SetGraph(graph);
    // Pushed once the nodes exist but before Prepare, so all 32 blocks run at the new size and can
    // be compared sample by sample with the other renders.
    if (push == SizePush::AfterGraph) executor.SetNodeTypeConfigDefault(pushType, "slimmableSize", "0.250000");
    executor.Prepare(48000.0, 128);
    std::vector<float> rendered;
    for (int block = 0; block < 32; ++block) {
        StereoBlock in(128);
        StereoBlock out(128);
        // The phase runs on across blocks: block 1 starts at sample 128, so the tone has no jumps
        // at block edges.
        for (int i = 0; i < 128; ++i)
            in.left[static_cast<std::size_t>(i)] = in.right[static_cast<std::size_t>(i)] =
                static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * (block * 128 + i) / 48000.0));
        executor.Process(in.data(), out.data(), 128);
        rendered.insert(rendered.end(), out.left.begin(), out.left.end());
    }
    return rendered;
}

// Expects b to be at least as long as a; the renders compared here all have 32 * 128 = 4096
// samples.
float LargestDifference(const std::vector<float>& a, const std::vector<float>& b) {
    float largest = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::fabs(a[i] - b[i]));
    return largest;
}

// The quality settings reach neural nodes as type defaults pushed under the
// type identifier (and the amp's older one); a node is matched whatever name
// of its type it is stored under, also inside a composite.
TEST_F(ExecutorControl, TypeDefaultsReachNodesStoredUnderAnyNameOfTheirType) {
    const std::string amp = "49ea214c-91e6-41f9-bd27-ad6eec0ae90a";
    const std::string olderAmp = "2eb53b40-6139-4696-8820-387ac56ffa91";
    const std::string fx = "c3263344-65e4-4b7e-b102-ea625700e12f";
    const std::string blend = "8a22c0f8-413b-42c1-b9ba-d543cf011d9e";
    raredazo::testing::TempFolder folder;
    const std::filesystem::path model = WriteSlimmableModel(folder.Path());

    CompositeEffectDefinition stack;
    stack.id = "qm-test-neural-stack";
    stack.category = "amp";
    // The inner node is stored under an older name, so the default has to pass through the
    // composite and be matched by type as well.
    stack.innerGraph = NeuralChain("fx_nam", model);
    EffectRegistry::Instance().Register("composite:" + stack.id, EffectTypeInfo{},
                                        [stack] { return std::make_unique<CompositeEffectProcessor>(stack); });

    // nodeType is the name the node is stored under and pushType the one the default is set for.
    // identifier selects the movement that the result has to equal.
    const struct {
        std::string nodeType, pushType, identifier;
    } cases[] = {
        {amp, amp, amp},
        {"amp_nam_optimized", amp, amp},
        {"amp_nam", amp, amp},
        {olderAmp, amp, amp},
        {amp, olderAmp, amp},
        {fx, fx, fx},
        {"fx_nam", fx, fx},
        {blend, blend, blend},
        {"amp_nam_blend", blend, blend},
        {"composite:" + stack.id, fx, fx},
    };
    // How far the size moves the output of a node stored under the identifier.
    std::map<std::string, float> identifierMoves;
    for (const std::string& type : {amp, fx, blend}) {
        const SignalGraph graph = NeuralChain(type, model);
        identifierMoves[type] = LargestDifference(RenderWithSlimmableSize(graph, type, SizePush::None),
                                                  RenderWithSlimmableSize(graph, type, SizePush::AfterGraph));
        // The size must change the sound noticeably. Otherwise the comparison below would hold
        // even if the default did not arrive anywhere.
        ASSERT_GT(identifierMoves[type], 1e-3f) << type;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nodeType + " pushed as " + c.pushType);
        const SignalGraph graph =
            c.nodeType.starts_with("composite:") ? Chain({{"outer", c.nodeType}}) : NeuralChain(c.nodeType, model);
        const std::vector<float> full = RenderWithSlimmableSize(graph, c.pushType, SizePush::None);
        // The output has to move as far as it does for a node stored under the identifier, whether
        // the default was there at creation or came later.
        for (const SizePush push : {SizePush::BeforeGraph, SizePush::AfterGraph})
            EXPECT_NEAR(LargestDifference(full, RenderWithSlimmableSize(graph, c.pushType, push)),
                        identifierMoves[c.identifier], 1e-6f)
                << (push == SizePush::BeforeGraph ? "created with the default" : "running");
    }
    EffectRegistry::Instance().Unregister("composite:" + stack.id);
}

// Adds nothing to the fixture; it groups the dual mono tests under a name of their own.
class ExecutorDualMono : public ExecutorControl {};

TEST_F(ExecutorDualMono, TwinsFollowTheProcessorsAnswers) {
    // Set before the graph on an executor that is not prepared, so SetGraph creates the twins
    // itself, without staging.
    executor.SetDualMono(true);
    executor.SetGraph(Chain({{"g", kGain}, {"k", kStereoKeeper}, {"host", kMainThread}}));
    EXPECT_NE(executor.FindNodeState("g")->twin, nullptr);
    EXPECT_EQ(executor.FindNodeState("k")->twin, nullptr);
    EXPECT_EQ(executor.FindNodeState("host")->twin, nullptr);
    // Neither k nor host gets a twin, but only host is listed: k handles its two channels
    // separately by itself.
    EXPECT_EQ(executor.DualMonoSharedNodes(), std::vector<std::string>{"host"});
    EXPECT_EQ(AsTest(executor.FindNodeState("g")->twin.get())->layouts.back(), ChannelLayout::Mono);

    executor.Prepare(48000.0, 32);
    // The gain is set after the twin exists and must reach both: 0.25 * 2 = 0.5 on the left, -0.5
    // * 2 = -1 on the right.
    executor.SetNodeParam("g", "gain", 2.0);
    StereoBlock in(32, 0.25f, -0.5f);
    StereoBlock out(32);
    executor.Process(in.data(), out.data(), 32);
    EXPECT_EQ(out.left[0], 0.5f);
    EXPECT_EQ(out.right[0], -1.0f);
}

TEST_F(ExecutorDualMono, PreparedExecutorInstallsOnlyStagedTwins) {
    executor.SetGraph(Chain({{"g", kGain}}));
    executor.Prepare(48000.0, 32);
    // Once prepared, the executor does not create twins in this call; it installs those that
    // StageDualMonoTwins has made ready.
    executor.SetDualMono(true);
    EXPECT_EQ(executor.FindNodeState("g")->twin, nullptr);
    executor.SetDualMono(false);
    executor.StageDualMonoTwins();
    // Staging on a prepared executor also prepares the twin, so that installing it needs no
    // further Prepare.
    EXPECT_EQ(AsTest(executor.FindNodeState("g")->stagedTwin.get())->prepareCalls.load(), 1);
    executor.SetDualMono(true);
    EXPECT_NE(executor.FindNodeState("g")->twin, nullptr);
    // The plan holds a plain pointer to the twin, so installing one has to update the plan as
    // well.
    EXPECT_EQ(executor.FindPlannedNode("g")->laneTwin, executor.FindNodeState("g")->twin.get());
}

TEST_F(ExecutorDualMono, StagedTwinInstalledLaterGetsTheCurrentTempoAndValues) {
    executor.SetGraph(Chain({{"t", kTempo}}));
    executor.SetTempo(120.0);
    executor.Prepare(48000.0, 32);
    executor.StageDualMonoTwins();
    auto* staged = AsTest(executor.FindNodeState("t")->stagedTwin.get());
    EXPECT_EQ(staged->params.at("bpm"), 120.0);

    executor.SetTempo(140.0);
    executor.SetNodeParam("t", "depth", 0.5);
    // Automation bypasses the graph copy, which still holds 0.5, so the twin's 0.75 can only have
    // come by way of the processors.
    SignalGraphExecutor::SetAutomationTargetParam(executor.FindAutomationTarget(kTempo), "depth", 0.75);
    executor.SetDualMono(true);
    auto* twin = AsTest(executor.FindNodeState("t")->twin.get());
    // The staged object itself is installed, not a new one built from the graph.
    ASSERT_EQ(twin, staged);
    EXPECT_EQ(twin->params.at("bpm"), 140.0);
    EXPECT_EQ(twin->params.at("depth"), 0.75);
}

TEST_F(ExecutorDualMono, ChannelLayoutFollowsModesAndWideners) {
    SignalGraph graph = Chain({{"left", kGain}, {"after", kGain}});
    // The node takes in stereo and reduces it to one channel, so its output is mono and the node
    // after it can run on the mono path.
    graph.nodes[0].channelMode = "monoLeft";
    executor.SetGraph(graph);
    const auto* left = executor.FindPlannedNode("left");
    EXPECT_TRUE(left->foldInputByChannelMode);
    EXPECT_TRUE(executor.FindNodeState("left")->inputStereo);
    EXPECT_FALSE(executor.FindNodeState("left")->outputStereo);
    EXPECT_FALSE(executor.FindNodeState("after")->inputStereo);
    EXPECT_TRUE(executor.FindPlannedNode("after")->processMono);

    executor.SetDualMono(true);
    // With dual mono on, the fold no longer applies.
    EXPECT_FALSE(executor.FindPlannedNode("left")->foldInputByChannelMode);

    SignalGraphExecutor mono;
    mono.SetInputLayout(ChannelLayout::Mono);
    // The mono input stays mono up to the widener, whose second channel makes the rest of the
    // chain and the output stereo.
    mono.SetGraph(Chain({{"plain", kGain}, {"wide", kWidener}, {"next", kGain}}));
    EXPECT_TRUE(mono.FindPlannedNode("plain")->processMono);
    EXPECT_TRUE(mono.FindNodeState("wide")->outputStereo);
    EXPECT_FALSE(mono.FindPlannedNode("next")->processMono);
    EXPECT_TRUE(mono.IsOutputStereo());

    auto* plain = AsTest(mono.GetNodeProcessor("plain"));
    auto* next = AsTest(mono.GetNodeProcessor("next"));
    const auto plainCalls = plain->layouts.size();
    const auto nextCalls = next->layouts.size();
    // Repeating the current layout must not notify the processors again.
    mono.SetInputLayout(ChannelLayout::Mono);
    EXPECT_EQ(plain->layouts.size(), plainCalls);
    mono.SetInputLayout(ChannelLayout::Stereo);
    EXPECT_EQ(plain->layouts.back(), ChannelLayout::Stereo);
    // next already ran in stereo behind the widener, so the change of input brings it no new call.
    EXPECT_EQ(next->layouts.size(), nextCalls);
}

TEST_F(ExecutorControl, PlanRolesAndNoteSources) {
    SignalGraph graph;
    graph.nodes = {Node("split", kSplitterType), Node("m1", kNoteProducer), Node("m2", kNoteProducer),
                   Node("host", kNoteAcceptor), Node("alias", "mixer")};
    // The splitter feeds m2 before m1, yet the host's note sources have to come out as m1, m2.
    graph.edges = {Edge("__input__", "split"),
                   Edge("split", "m2"),
                   Edge("split", "m1"),
                   Edge("m1", "host"),
                   Edge("m2", "host"),
                   Edge("host", "alias"),
                   Edge("alias", "__output__", 1.0000000001)};
    executor.SetGraph(graph);
    const auto* host = executor.FindPlannedNode("host");
    ASSERT_EQ(host->noteSources.size(), 2u);
    EXPECT_EQ(host->noteSources[0]->state->id, "m1");
    EXPECT_EQ(host->noteSources[1]->state->id, "m2");
    EXPECT_TRUE(host->sumsInputs);
    // The name mixer does not give the node the mixer's role in the plan, which goes by the stored
    // type.
    EXPECT_FALSE(executor.FindPlannedNode("alias")->isMixer);
    // Floats near 1 lie about 1.2e-7 apart, so 1.0000000001 rounds to exactly 1.0f.
    EXPECT_EQ(executor.FindPlannedNode("__output__")->inputs[0].gain, 1.0f);
}

TEST_F(ExecutorControl, SpectrumWatchReadsTheSignalEnteringTheNode) {
    executor.SetGraph(Chain({{"a", kGain}}));
    executor.Prepare(48000.0, 512);
    // A gain of 0.01 lowers the output by 40 dB, so a reading near 0 dB shows that the signal is
    // taken before the node.
    executor.SetNodeParam("a", "gain", 0.01);
    EXPECT_FALSE(executor.WatchNodeSpectrum("missing"));
    ASSERT_TRUE(executor.WatchNodeSpectrum("a"));
    // Watching the node that is already watched succeeds as well.
    ASSERT_TRUE(executor.WatchNodeSpectrum("a"));

    StereoBlock in(512);
    StereoBlock out(512);
    for (int block = 0; block < 32; ++block) {
        for (int i = 0; i < 512; ++i) {
            const float value =
                static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * (block * 512 + i) / 48000.0));
            in.left[static_cast<std::size_t>(i)] = in.right[static_cast<std::size_t>(i)] = value;
        }
        executor.Process(in.data(), out.data(), 512);
    }
    std::array<float, SpectrumTap::kBands> bands{};
    ASSERT_TRUE(executor.ReadWatchedSpectrum(bands, SpectrumTap::Clock::now()));
    // The bands run logarithmically from 20 Hz at band 0 to 20 kHz at band 127. For 1000 Hz that
    // is 127 * ln 50 / ln 1000 = 71.9, rounded to band 72.
    const int band = static_cast<int>(std::lround(127.0 * std::log(1000.0 / 20.0) / std::log(1000.0)));
    EXPECT_NEAR(bands[static_cast<std::size_t>(band)], 0.0f, 1.0f);

    // The watch survives a rebuild while the node exists; the input node never pushes.
    executor.SetGraph(Chain({{"a", kGain}}));
    EXPECT_EQ(executor.GetWatchedNodeId(), "a");
    EXPECT_NE(executor.FindNodeState("a")->spectrumTap.load(), nullptr);
    // Setting a graph creates new processors, so they are prepared again before the next block.
    executor.Prepare(48000.0, 512);
    ASSERT_TRUE(executor.WatchNodeSpectrum("__input__"));
    executor.Process(in.data(), out.data(), 512);
    ASSERT_TRUE(executor.ReadWatchedSpectrum(bands, SpectrumTap::Clock::now()));
    // With nothing pushed, the same band that held the tone reads the floor of -96 dB.
    EXPECT_EQ(bands[static_cast<std::size_t>(band)], -96.0f);

    // A failed watch also ends the previous one, so the read that follows has nothing to report.
    EXPECT_FALSE(executor.WatchNodeSpectrum("gone"));
    EXPECT_FALSE(executor.ReadWatchedSpectrum(bands, SpectrumTap::Clock::now()));
}

}  // namespace
}  // namespace raredazo
