// Block processing and measurements of the executor.
#include "engine/graph/SignalGraphExecutor.h"

#include <cmath>

#include <gtest/gtest.h>

#include "tests/graph/GraphTestEffects.h"

namespace raredazo {
namespace {

using namespace graph_test;

// This is 1/sqrt(2), the equal-power gain of a centred port. The mixer tests below expect an
// impulse of 1.0 on one port to come out as 0.7071 on both sides.
constexpr float kPan = 0.70710677f;

// The tests call Build, change parameters or bypasses, then call Run. The executor keeps its node
// states between Run calls, so a test can run several blocks and look at what carries over from
// one to the next.
class ExecutorProcess : public ::testing::Test {
protected:
    void SetUp() override { RegisterTestEffects(); }

    // SetGraph has to come first because it creates new, unprepared processors. `block` is the
    // largest block the executor will process, and Run may ask for more than that on purpose.
    void Build(const SignalGraph& graph, int block = 512, double rate = 48000.0) {
        executor.SetGraph(graph);
        executor.Prepare(rate, block);
    }

    // Runs one block of `frames` with the given constant input and returns the output.
    StereoBlock Run(int frames, float left, float right) {
        StereoBlock in(frames, left, right);
        // Filling the output with 9.0 tells a sample the executor set to zero from one it did not
        // write at all.
        StereoBlock out(frames, 9.0f, 9.0f);
        executor.Process(in.data(), out.data(), frames);
        return out;
    }

    SignalGraphExecutor executor;
};

// With a limit of 512, the first 512 samples become 0.25 * 2 = 0.5, and the last 88 of the 600
// keep the 9.0 that Run put there.
TEST_F(ExecutorProcess, SamplesBeyondTheLargestBlockAreLeftUntouched) {
    Build(Chain({{"a", kGain}}), 512);
    executor.SetNodeParam("a", "gain", 2.0);
    const auto out = Run(600, 0.25f, 0.25f);
    for (int i = 0; i < 600; ++i) {
        const float expected = i < 512 ? 0.5f : 9.0f;
        ASSERT_EQ(out.left[static_cast<std::size_t>(i)], expected) << i;
        ASSERT_EQ(out.right[static_cast<std::size_t>(i)], expected) << i;
    }
}

// The left side is 1.0 * 0.5 through "a" plus 1.0 through "b", which gives 1.5. The right side is
// 0.25 + 0.5 = 0.75. Nothing but the 0.5 on the first edge tells the two paths apart.
TEST_F(ExecutorProcess, EdgeGainsScaleAndSeveralInputsAdd) {
    SignalGraph graph;
    graph.nodes = {Node("a", kGain), Node("b", kGain), Node("sum", kGain)};
    graph.edges = {Edge("__input__", "a", 0.5), Edge("__input__", "b"), Edge("a", "sum"), Edge("b", "sum"),
                   Edge("sum", "__output__")};
    Build(graph);
    const auto out = Run(16, 1.0f, 0.5f);
    EXPECT_FLOAT_EQ(out.left[3], 1.5f);
    EXPECT_FLOAT_EQ(out.right[3], 0.75f);
}

// Silence has to be written, not just left out: a host buffer holding old samples would otherwise
// be heard. The 9.0 that Run fills in stands for those old samples.
TEST_F(ExecutorProcess, SilentResultsWriteZeros) {
    struct Case {
        const char* name;
        SignalGraph graph;
        // The boundary node to bypass, or nullptr where the shape of the graph alone causes the
        // silence.
        const char* disable;
    };
    SignalGraph unconnected;
    // The output node is listed here but no edge leads to it, so it exists without being reached.
    // The "no output node" case differs in that the node itself is absent.
    unconnected.nodes = {Node("a", kGain), Node("__output__", "output")};
    unconnected.edges = {Edge("__input__", "a")};
    const Case cases[] = {
        {"bypassed output", Chain({{"a", kGain}}), "__output__"},
        {"bypassed input", Chain({{"a", kGain}}), "__input__"},
        {"output not reached", unconnected, nullptr},
        {"no output node", Chain({{"a", kGain}}), nullptr},
    };
    for (const auto& c : cases) {
        auto graph = c.graph;
        // The last edge of the chain is the one that names "__output__". Without it the executor
        // has no reason to add that node.
        if (std::string(c.name) == "no output node") graph.edges.pop_back();
        Build(graph);
        if (c.disable != nullptr) executor.SetNodeEnabled(c.disable, false);
        const auto out = Run(32, 0.5f, 0.5f);
        EXPECT_EQ(out.left, std::vector<float>(32, 0.0f)) << c.name;
        EXPECT_EQ(out.right, std::vector<float>(32, 0.0f)) << c.name;
    }
}

// The gain of 4 would give 2.0 if the bypass were ignored, and the opposite signs would show
// swapped channels.
TEST_F(ExecutorProcess, BypassedNodePassesItsInput) {
    Build(Chain({{"a", kGain}}));
    executor.SetNodeParam("a", "gain", 4.0);
    executor.SetNodeEnabled("a", false);
    const auto out = Run(8, 0.5f, -0.5f);
    EXPECT_EQ(out.left[0], 0.5f);
    EXPECT_EQ(out.right[0], -0.5f);
}

// The input doubles the signal, and the two output settings each halve it: 0.5 * 2 * 0.5 * 0.5 =
// 0.25. A result of 0.5 would mean that one output gain had replaced the other instead of
// multiplying with it.
TEST_F(ExecutorProcess, BoundaryGainsApply) {
    Build(Chain({{"a", kGain}}));
    executor.SetNodeParam("__input__", "gainDb", 20.0 * std::log10(2.0));
    executor.SetOutputGainDb(20.0 * std::log10(0.5));
    executor.SetNodeParam("__output__", "gainDb", 20.0 * std::log10(0.5));
    const auto out = Run(8, 0.5f, 0.5f);
    EXPECT_NEAR(out.left[0], 0.25f, 1e-6f);
}

// Impulse sets the parameters on the node before the graph is handed over, but applies the bypass
// after Build, as a user would on a running graph.
class ExecutorMixer : public ExecutorProcess {
protected:
    // __input__ feeds the mixer on the given ports; an impulse goes in.
    std::pair<std::vector<float>, std::vector<float>> Impulse(const std::vector<int>& ports,
                                                              std::map<std::string, double> params,
                                                              bool bypass = false) {
        SignalGraph graph;
        graph.nodes = {Node("mix", kMixerType)};
        graph.nodes[0].params = std::move(params);
        // Every entry makes its own edge at gain 1.0, so {0, 1} sends the same impulse into the
        // mixer twice.
        for (const int port : ports) graph.edges.push_back(Edge("__input__", "mix", 1.0, port));
        graph.edges.push_back(Edge("mix", "__output__"));
        Build(graph, 128);
        if (bypass) executor.SetNodeEnabled("mix", false);
        StereoBlock in(128);
        // A single sample at index 0 turns a delay into a position in the output, and 128 samples
        // leave room for the 48-sample shift tested below.
        in.left[0] = in.right[0] = 1.0f;
        StereoBlock out(128, 9.0f, 9.0f);
        executor.Process(in.data(), out.data(), 128);
        return {out.left, out.right};
    }
};

// The delay is in milliseconds: 1.0 ms at 48000 Hz is 48 samples. Port 0 has no delay and stays at
// index 0, so two separate impulses of kPan appear instead of one of twice the height.
TEST_F(ExecutorMixer, PortDelayShiftsThatPortBy48SamplesAt48k) {
    const auto [left, right] = Impulse({0, 1}, {{"delay_1", 1.0}});
    for (int i = 0; i < 128; ++i) {
        const float expected = (i == 0 || i == 48) ? kPan : 0.0f;
        ASSERT_NEAR(left[static_cast<std::size_t>(i)], expected, 1e-6f) << i;
        ASSERT_NEAR(right[static_cast<std::size_t>(i)], expected, 1e-6f) << i;
    }
}

// Port 2 would add a second kPan if its mute were ignored, giving about 1.414. Ports 4 and -1 do
// not exist on the mixer, so their edges add nothing and the block is silent.
TEST_F(ExecutorMixer, MutedAndOutOfRangePortsAreIgnored) {
    EXPECT_NEAR(Impulse({0, 2}, {{"mute_2", 1.0}}).first[0], kPan, 1e-6f);
    const auto [left, right] = Impulse({4, -1}, {});
    EXPECT_EQ(left, std::vector<float>(128, 0.0f));
}

// A master level of -60 dB is a factor of 10^(-60/20) = 0.001, so two ports give about 0.001414.
// Bypassing drops that factor but still pans and adds the ports, which gives about 1.414.
TEST_F(ExecutorMixer, BypassedMixerPassesThePannedSumWithoutMasterLevel) {
    EXPECT_NEAR(Impulse({0, 1}, {{"masterLevel", -60.0}}).first[0], 2 * kPan * 0.001f, 1e-6f);
    EXPECT_NEAR(Impulse({0, 1}, {{"masterLevel", -60.0}}, true).first[0], 2 * kPan, 1e-6f);
}

// "monoRight" puts the right input, 0.25, on both sides and drops the left 1.0.
TEST_F(ExecutorProcess, ChannelModeFoldsTheInput) {
    SignalGraph graph = Chain({{"a", kGain}});
    graph.nodes[0].channelMode = "monoRight";
    Build(graph);
    const auto out = Run(8, 1.0f, 0.25f);
    EXPECT_EQ(out.left[0], 0.25f);
    EXPECT_EQ(out.right[0], 0.25f);
    // The samples alone would look the same if the effect had run in stereo on two equal channels,
    // so the counter is checked as well.
    EXPECT_GT(AsTest(executor.GetNodeProcessor("a"))->monoCalls, 0);
}

// The reset belongs to the start of a run, not to every block: two blocks in a row give one reset,
// and the first block after the bypass gives the second. While the producer is bypassed, the
// acceptor gets no note input from it. Both pointers stay usable because the graph is not set
// again.
TEST_F(ExecutorProcess, NoteProducerRestartsAfterABypassAndFeedsAcceptors) {
    Build(Chain({{"midi", kNoteProducer}, {"synth", kNoteAcceptor}}));
    auto* producer = AsTest(executor.GetNodeProcessor("midi"));
    auto* acceptor = AsTest(executor.GetNodeProcessor("synth"));
    Run(16, 0.1f, 0.1f);
    Run(16, 0.1f, 0.1f);
    EXPECT_EQ(producer->resetCalls, 1);
    EXPECT_EQ(acceptor->lastNoteInputs, 1);
    executor.SetNodeEnabled("midi", false);
    Run(16, 0.1f, 0.1f);
    EXPECT_EQ(acceptor->lastNoteInputs, 0);
    executor.SetNodeEnabled("midi", true);
    Run(16, 0.1f, 0.1f);
    EXPECT_EQ(producer->resetCalls, 2);
}

TEST_F(ExecutorProcess, LevelsAreCapturedOnlyWithTelemetry) {
    Build(Chain({{"a", kGain}}));
    Run(64, 0.5f, -2.0f);
    const auto* state = executor.FindNodeState("a");
    // Peak is the larger magnitude of the two channels, here |-2.0|. Only the 64 right samples
    // exceed full scale and count as clips, while RMS averages the squares of both channels:
    // sqrt((0.25 + 4) / 2), about 1.458.
    EXPECT_DOUBLE_EQ(state->peak.load(), 2.0);
    EXPECT_EQ(state->clipCount.load(), 64);
    EXPECT_NEAR(state->rms.load(), std::sqrt((0.25 + 4.0) / 2.0), 1e-6);
    EXPECT_EQ(state->outputChannels.load(), 2);
    EXPECT_GE(state->processTimeUs.load(), 0.0);

    // With telemetry off, the readings of the earlier block stay as they were, and the statistics
    // report no times. Latency is still listed for all three nodes: the input, "a" and the output.
    executor.SetTelemetryEnabled(false);
    const double time = state->processTimeUs.load();
    Run(64, 0.1f, 0.1f);
    EXPECT_DOUBLE_EQ(state->peak.load(), 2.0);
    EXPECT_EQ(state->processTimeUs.load(), time);
    const auto stats = executor.GetPerformanceStats();
    EXPECT_EQ(stats.totalProcessingTimeUs, 0.0);
    EXPECT_TRUE(stats.nodeProcessingTimesUs.empty());
    EXPECT_EQ(stats.nodeLatencySamples.size(), 3u);
}

// The first block leaves 0.5 in the node's buffer and a channel count of 2. A block of zero frames
// must keep both.
TEST_F(ExecutorProcess, ZeroSampleBlockOnlyResetsTheFlags) {
    Build(Chain({{"a", kGain}}));
    Run(8, 0.5f, 0.5f);
    Run(0, 0.5f, 0.5f);
    EXPECT_EQ(executor.FindNodeState("a")->bufferL[0], 0.5f);
    EXPECT_EQ(executor.FindNodeState("a")->outputChannels.load(), 2);
}

// Branches builds a diamond: the splitter feeds two delays, which meet again on mixer ports 0 and
// 1.
class ExecutorLatency : public ExecutorProcess {
protected:
    SignalGraph Branches(double latencyA, double latencyB) {
        SignalGraph graph;
        graph.nodes = {Node("split", kSplitterType), Node("a", kDelay), Node("b", kDelay), Node("mix", kMixerType)};
        graph.nodes[1].params["latency"] = latencyA;
        graph.nodes[2].params["latency"] = latencyB;
        graph.edges = {Edge("__input__", "split"), Edge("split", "a"),       Edge("split", "b"),
                       Edge("a", "mix", 1.0, 0),   Edge("b", "mix", 1.0, 1), Edge("mix", "__output__")};
        return graph;
    }
};

// Parallel branches do not add up, so 64 and 128 give 128 and not 192. A bypassed node counts as
// 0, which leaves the 64 of "a". No Prepare is needed for these figures.
TEST_F(ExecutorLatency, LongestPathCounts) {
    executor.SetGraph(Branches(64, 128));
    EXPECT_EQ(executor.GetTotalLatencySamples(), 128);
    executor.SetNodeEnabled("b", false);
    EXPECT_EQ(executor.GetTotalLatencySamples(), 64);
    EXPECT_EQ(executor.GetPerformanceStats().nodeLatencySamples.at("b"), 0);

    // This fresh graph has "b" enabled again. With no edge to the output, the longest path is
    // still measured.
    auto withoutOutput = Branches(64, 128);
    withoutOutput.edges.pop_back();
    executor.SetGraph(withoutOutput);
    EXPECT_EQ(executor.GetTotalLatencySamples(), 128);
}

// The executor reports latency but does not line the branches up: the impulses arrive at 4 and 8,
// each at kPan, rather than together at 8.
TEST_F(ExecutorLatency, DelayedBranchesReallyArriveLater) {
    Build(Branches(4, 8), 32);
    StereoBlock in(32);
    in.left[0] = in.right[0] = 1.0f;
    StereoBlock out(32);
    executor.Process(in.data(), out.data(), 32);
    for (int i = 0; i < 32; ++i)
        EXPECT_NEAR(out.left[static_cast<std::size_t>(i)], (i == 4 || i == 8) ? kPan : 0.0f, 1e-6f) << i;
}

TEST_F(ExecutorProcess, NodeLevelsReportAnalyserReadings) {
    SignalGraph graph = Chain({{"meter", "input_analyzer"}});
    Build(graph, 512);
    // The levels come in id order, and '_' sorts before 'm', so "__input__" and "__output__" take
    // the first two places and "meter" is at index 2.
    auto levels = executor.GetNodeSignalLevels();
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_FALSE(levels[2].analyzer.has_value());  // no reading yet
    // Fifty blocks of 512 are 25600 samples, a little over half a second at 48 kHz, which is
    // enough for the analyser to publish a reading.
    for (int block = 0; block < 50; ++block) Run(512, 0.5f, 0.5f);
    levels = executor.GetNodeSignalLevels();
    const auto& meter = levels[2];
    ASSERT_EQ(meter.nodeId, "meter");
    ASSERT_TRUE(meter.analyzer.has_value());
    EXPECT_EQ(meter.analyzer->spectrogram.size(), 64u);
    EXPECT_EQ(meter.analyzer->barkBands.size(), 24u);
    EXPECT_EQ(meter.analyzer->barkRange.maxHz, 15500.0);
}

// Nodes read their input where it lies when nobody else reads it; an effect
// may still use its input channels as it likes without other branches or the
// node before it noticing.
TEST(ExecutorSharedInput, AnEffectWritingItsInputNeverChangesWhatOthersRead) {
    RegisterTestEffects();
    SignalGraph graph;
    // The scribbler's edge comes before that of "b-gain", so it also comes first in their shared
    // level. If both read one buffer, the damage would reach "b-gain".
    graph.nodes = {Node("__input__", "input"), Node("a-scribbler", kScribbler), Node("b-gain", kGain),
                   Node("c-scribbler", kScribbler), Node("__output__", "output")};
    graph.nodes[2].params["gain"] = 0.5;
    // The input feeds two branches; the second continues into a scribbler of its own.
    graph.edges = {Edge("__input__", "a-scribbler"), Edge("__input__", "b-gain"), Edge("a-scribbler", "__output__"),
                   Edge("b-gain", "c-scribbler"), Edge("c-scribbler", "__output__")};
    SignalGraphExecutor executor;
    executor.SetGraph(graph);
    executor.Prepare(48000.0, 64);
    // Later blocks would reveal damage left behind in a buffer that is used again.
    for (int block = 0; block < 3; ++block) {
        StereoBlock in(64, 0.5f, -0.25f);
        StereoBlock out(64);
        executor.Process(in.data(), out.data(), 64);
        // The first branch gives 0.5 and the second 0.5 * 0.5 = 0.25, so the left side is 0.75.
        // The right side is -0.25 - 0.125 = -0.375.
        EXPECT_EQ(out.left, std::vector<float>(64, 0.5f + 0.25f)) << block;
        EXPECT_EQ(out.right, std::vector<float>(64, -0.25f - 0.125f)) << block;
        // The caller's input is never written either.
        EXPECT_EQ(in.left[10], 0.5f);
    }
}

}  // namespace
}  // namespace raredazo
