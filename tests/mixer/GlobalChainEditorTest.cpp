/*
 * Checks that one editor call changes both the stored global chain configuration and the executors
 * running it. The editor works through pointers to the fixture's configuration and its two
 * executors, so tests read the results directly from those. Stored and running graphs agree except
 * for the transposer, which runs even when the user has it off. The remaining tests cover limits,
 * node lookup and the repair of incomplete configurations.
 */
#include "engine/mixer/GlobalChainEditor.h"

#include <cmath>

#include <gtest/gtest.h>

#include "engine/graph/SignalGraphExecutor.h"
#include "tests/mixer/MixerTestSupport.h"

namespace raredazo {
namespace {

using namespace global_chain;

// Returns null for an unknown identifier. The pointer leads into the graph's node vector, so
// adding or erasing nodes can invalidate it.
const GraphNode* NodeOf(const SignalGraph& graph, const std::string& id) {
    for (const auto& node : graph.nodes)
        if (node.id == id) return &node;
    return nullptr;
}

// An editor over a configuration and two running executors loaded from it.
class GlobalChainEditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        mixer_test::RegisterMixerTestEffects();
        config = GlobalSignalChainConfig::CreateDefault();
        Load();
    }

    // The pre chain goes through LivePreChain because its running form differs from the stored
    // one; the post chain runs as stored.
    void Load() {
        pre.SetGraph(GlobalChainEditor::LivePreChain(config.preChainGraph));
        post.SetGraph(config.postChainGraph);
    }

    // Each call makes a new editor over the same three objects, so edits made through one are seen
    // by the next.
    GlobalChainEditor Editor() { return GlobalChainEditor{&config, &pre, &post}; }
    // Dereferences the lookup result at once, so the identifier must exist in the graph.
    const GraphNode& Running(SignalGraphExecutor& exec, const char* id) { return *NodeOf(exec.GetGraph(), id); }
    const GraphNode& Stored(const SignalGraph& graph, const char* id) { return *NodeOf(graph, id); }

    GlobalSignalChainConfig config;
    SignalGraphExecutor pre;
    SignalGraphExecutor post;
};

TEST_F(GlobalChainEditorTest, GateControlsWriteConfigAndExecutor) {
    auto editor = Editor();
    editor.SetGateEnabled(true);
    editor.SetGateThreshold(-50.0);
    editor.SetGateStereoLink(true);
    editor.SetGateHysteresis(3.0);
    const auto& stored = Stored(config.preChainGraph, kGateId);
    EXPECT_TRUE(stored.enabled);
    EXPECT_EQ(stored.params.at("threshold"), -50.0);
    // Parameters are numbers, so a switch such as the stereo link is stored as 1.0, while enabling
    // the gate sets the node's own flag.
    EXPECT_EQ(stored.params.at("stereoLink"), 1.0);
    EXPECT_EQ(stored.params.at("hysteresis"), 3.0);
    const auto& running = Running(pre, kGateId);
    EXPECT_TRUE(running.enabled);
    EXPECT_EQ(running.params.at("threshold"), -50.0);
}

TEST_F(GlobalChainEditorTest, IdentifierWinsOverType) {
    // Node 1 keeps the gate's identifier but loses its type, and the node added below has the type
    // under another identifier. The edit must reach the first.
    config.preChainGraph.nodes[1].type = "other-type";
    GraphNode second = config.preChainGraph.nodes[1];
    second.id = "gate2";
    second.type = kGateType;
    config.preChainGraph.nodes.push_back(second);
    // A copy, not a reference, so that it still holds the old values after the edit.
    const auto gate2Before = Stored(config.preChainGraph, "gate2").params;
    Editor().SetGateRange(-20.0);
    EXPECT_EQ(Stored(config.preChainGraph, kGateId).params.at("range"), -20.0);
    EXPECT_EQ(Stored(config.preChainGraph, "gate2").params, gate2Before);
}

// A chain that has nodes but no gate is left as it is. Only an empty chain is first filled with
// the four default nodes and then edited.
TEST_F(GlobalChainEditorTest, MissingNodeChangesNothingEmptyChainGetsTheDefault) {
    config.preChainGraph.nodes.erase(config.preChainGraph.nodes.begin() + 1);
    const auto before = config;
    Editor().SetGateThreshold(-50.0);
    EXPECT_EQ(config, before);

    config.preChainGraph = {};
    Editor().SetGateThreshold(-50.0);
    EXPECT_EQ(Stored(config.preChainGraph, kGateId).params.at("threshold"), -50.0);
    EXPECT_EQ(config.preChainGraph.nodes.size(), 4u);
}

// Zero semitones is stored as switched off, yet the running node stays enabled and shifts by 0.
// Any other value enables the stored node and is limited to -12 to 12, so 20 becomes 12.
TEST_F(GlobalChainEditorTest, TransposeRunsLiveEvenWhenOff) {
    auto editor = Editor();
    editor.SetTranspose(0);
    EXPECT_FALSE(Stored(config.preChainGraph, kTransposeId).enabled);
    const auto& running = Running(pre, kTransposeId);
    EXPECT_TRUE(running.enabled);
    EXPECT_EQ(running.params.at("engine"), 1.0);
    EXPECT_EQ(running.params.at("semitones"), 0.0);

    const std::pair<int, double> clamps[] = {{20, 12.0}, {-20, -12.0}, {5, 5.0}};
    for (const auto& [in, stored] : clamps) {
        editor.SetTranspose(in);
        EXPECT_TRUE(Stored(config.preChainGraph, kTransposeId).enabled);
        EXPECT_EQ(Stored(config.preChainGraph, kTransposeId).params.at("semitones"), stored);
        EXPECT_EQ(Running(pre, kTransposeId).params.at("semitones"), stored);
    }
}

// The running value is derived from the stored one: 5.5 rounds to 6 and -2.5 to -3, 30 is limited
// to 12, and NaN or a disabled node gives 0. The stored value itself is not corrected.
TEST_F(GlobalChainEditorTest, LiveSemitonesRoundHalvesAwayFromZero) {
    const struct {
        double stored;
        bool enabled;
        double sent;
    } cases[] = {{5.5, true, 6.0}, {-2.5, true, -3.0}, {2.5, false, 0.0}, {30.0, true, 12.0}, {NAN, true, 0.0}};
    for (const auto& c : cases) {
        // Node 2 of the default pre chain is the transposer.
        auto* node = config.preChainGraph.nodes.data() + 2;
        node->params["semitones"] = c.stored;
        node->enabled = c.enabled;
        Editor().SetTransposeEnabled(c.enabled);
        EXPECT_EQ(Running(pre, kTransposeId).params.at("semitones"), c.sent) << c.stored;
        const double kept = config.preChainGraph.nodes[2].params.at("semitones");
        // NaN never equals itself, so that case needs the separate test.
        EXPECT_TRUE(kept == c.stored || (std::isnan(kept) && std::isnan(c.stored))) << "the user's value stays";
    }
    // A node without a "semitones" parameter gives 0 instead of failing.
    GraphNode bare;
    EXPECT_EQ(GlobalChainEditor::LiveTransposeSemitones(bare), 0.0);
}

// Gain and frequency exist for bands 0 to 3, but Q only for the two middle bands, 1 and 2. An
// index outside these changes nothing, which the comparison of the whole configuration confirms.
TEST_F(GlobalChainEditorTest, EqBandsOutsideTheirRangeAreIgnored) {
    const auto before = config;
    auto editor = Editor();
    editor.SetEQBandQ(0, 2.0);
    editor.SetEQBandQ(3, 2.0);
    editor.SetEQBandGain(4, 3.0);
    editor.SetEQBandGain(-1, 3.0);
    editor.SetEQBandFrequency(7, 100.0);
    EXPECT_EQ(config, before);

    // The index selects the parameter's prefix: 1 is "lowMid", 2 is "highMid" and 3 is "high".
    editor.SetEQBandGain(1, 4.5);
    editor.SetEQBandFrequency(3, 9000.0);
    editor.SetEQBandQ(2, 0.7);
    editor.SetEQEnabled(true);
    const auto& stored = Stored(config.postChainGraph, kEqId);
    EXPECT_EQ(stored.params.at("lowMidGain"), 4.5);
    EXPECT_EQ(stored.params.at("highFreq"), 9000.0);
    EXPECT_EQ(stored.params.at("highMidQ"), 0.7);
    EXPECT_TRUE(Running(post, kEqId).enabled);
    EXPECT_EQ(Running(post, kEqId).params.at("highMidQ"), 0.7);
}

// A mix of 1.5 is limited to 1.0 and a delay of 0 is raised to 0.5, stored as "time". The detune
// of -100 passes unchanged. The stored and the running node must both hold the limited values.
TEST_F(GlobalChainEditorTest, DoublerClampsTimeAndMixButNotDetune) {
    auto editor = Editor();
    editor.SetDoublerMix(1.5);
    editor.SetDoublerDelay(0.0);
    editor.SetDoublerDetune(-100.0);
    editor.SetDoublerEnabled(true);
    for (const auto* node : {&Stored(config.postChainGraph, kDoublerId), &Running(post, kDoublerId)}) {
        EXPECT_EQ(node->params.at("mix"), 1.0);
        EXPECT_EQ(node->params.at("time"), 0.5);
        EXPECT_EQ(node->params.at("detune"), -100.0);
        EXPECT_TRUE(node->enabled);
    }
}

TEST_F(GlobalChainEditorTest, Gains) {
    auto editor = Editor();
    editor.SetInputGain(-4.0);
    EXPECT_EQ(config.inputGain, -4.0);
    EXPECT_EQ(pre.GetInputGainDb(), -4.0);
    // Returns the linear factor for the decibel value: 10^(-6/20) is about 0.501187. The
    // configuration keeps the decibels.
    EXPECT_NEAR(editor.SetOutputGain(-6.0), 0.501187, 1e-6);
    EXPECT_EQ(config.outputGain, -6.0);
}

// Each chain is judged on its own. The pre chain keeps its five nodes because its gate and
// transposer are still found by type under their new identifiers. The post chain lacks its
// doubler, so it is replaced as a whole and the extra node is lost with it. The output gain is
// kept.
TEST_F(GlobalChainEditorTest, NormalizeKeepsChainsThatHoldTheirEffects) {
    GlobalSignalChainConfig c = GlobalSignalChainConfig::CreateDefault();
    c.preChainGraph.nodes[1].id = "my-gate";
    c.preChainGraph.nodes[2].id = "my-transpose";
    GraphNode extra;
    extra.id = "extra";
    extra.type = mixer_test::kScale;
    extra.params["level"] = 0.3;
    c.preChainGraph.nodes.push_back(extra);
    c.postChainGraph.nodes.erase(c.postChainGraph.nodes.begin() + 2);  // no doubler
    c.postChainGraph.nodes.push_back(extra);
    c.outputGain = 2.0;
    GlobalChainEditor::NormalizeConfig(c);
    EXPECT_EQ(c.preChainGraph.nodes.size(), 5u);
    EXPECT_EQ(c.preChainGraph.nodes[1].id, "my-gate");
    EXPECT_EQ(c.postChainGraph, GlobalSignalChainConfig::BuildDefaultPostChainGraph());
    EXPECT_EQ(c.outputGain, 2.0);

    GlobalSignalChainConfig empty{};
    GlobalChainEditor::NormalizeConfig(empty);
    EXPECT_EQ(empty, GlobalSignalChainConfig::CreateDefault());
}

// Without a transposer there is nothing to adapt, so the result equals the input. With one, only
// the returned graph has it enabled; the stored graph keeps the user's setting.
TEST_F(GlobalChainEditorTest, LivePreChainWithoutTransposerIsACopy) {
    SignalGraph graph = config.preChainGraph;
    graph.nodes.erase(graph.nodes.begin() + 2);
    EXPECT_EQ(GlobalChainEditor::LivePreChain(graph), graph);
    const SignalGraph live = GlobalChainEditor::LivePreChain(config.preChainGraph);
    EXPECT_TRUE(live.nodes[2].enabled);
    EXPECT_EQ(live.nodes[2].params.at("engine"), 1.0);
    EXPECT_FALSE(config.preChainGraph.nodes[2].enabled);
}

}  // namespace
}  // namespace raredazo
