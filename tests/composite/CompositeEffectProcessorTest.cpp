/*
 * Tests for the processor that runs a composite's inner graph as a single effect. Exposed
 * parameters are clamped and written to inner nodes, resources given from outside are matched to
 * exposed slots, and audio passes through the inner executor. What happens inside is observed in
 * two ways: by reading the inner graph's parameters, and through a recorder effect that the
 * fixture registers and that logs its resource loads into a shared list. Several tests depend on
 * the order of construction, resource hand-over and Prepare, because that order decides when inner
 * nodes load.
 */
#include "engine/composite/CompositeEffectProcessor.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "engine/composite/CompositeEffectLibrary.h"
#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/PassthroughProcessor.h"
#include "engine/resources/ResourceLibrary.h"

namespace raredazo {
namespace {

const std::string kGainType = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
const std::string kRecorderType = "test:resource-recorder";

// Passes audio, reports latency, and records every resource load that names something.
struct LoadLog {
    // One entry for each non-empty load, in call order, so a test can tell both how often and in
    // which order nodes were loaded.
    std::vector<std::vector<ResourceRef>> loads;
};

class ResourceRecorder : public PassthroughProcessor {
public:
    // The recorder sits inside a composite where a test cannot reach it; the shared log is how its
    // calls get back to the fixture.
    explicit ResourceRecorder(std::shared_ptr<LoadLog> log) : log_(std::move(log)) {}
    bool LoadResources(const std::vector<ResourceRef>& refs, const std::vector<std::filesystem::path>&) override {
        // Calls with an empty list are left out, so the counts in the tests stand for real loads
        // only.
        if (!refs.empty()) log_->loads.push_back(refs);
        return true;
    }
    // Not zero on purpose of the latency check: a composite that added up its inner latency would
    // report 64.
    std::int32_t GetLatencySamples() const override { return 64; }

private:
    std::shared_ptr<LoadLog> log_;
};

GraphNode Node(const std::string& id, const std::string& type) {
    GraphNode node;
    node.id = id;
    node.type = type;
    return node;
}

// input -> nodes in order -> output.
SignalGraph Chain(const std::vector<GraphNode>& nodes) {
    // The boundary ids are used in the edges without being listed as nodes. With no nodes at all
    // the result is a single edge from input to output.
    SignalGraph graph;
    graph.nodes = nodes;
    std::string from = "__input__";
    for (const GraphNode& node : nodes) {
        graph.edges.push_back({from, node.id, 0, 0, 1.0});
        from = node.id;
    }
    graph.edges.push_back({from, "__output__", 0, 0, 1.0});
    return graph;
}

// The target is fixed to gainDb of node "g", so a graph used with it needs a node of that id.
ExposedParameter Exposed(const std::string& paramId, double min, double max, double defaultValue) {
    ExposedParameter p;
    p.paramId = paramId;
    p.nodeId = "g";
    p.nodeParamKey = "gainDb";
    p.minValue = min;
    p.maxValue = max;
    p.defaultValue = defaultValue;
    return p;
}

// One gain node with "drive" exposed over -12..6 dB. The default 0.25 differs from the values the
// tests set, so a returned default cannot be mistaken for a stored value.
CompositeEffectDefinition Definition() {
    CompositeEffectDefinition definition;
    definition.id = "Stack";
    definition.name = "Stack";
    definition.category = "amp";
    definition.innerGraph = Chain({Node("g", kGainType)});
    definition.exposedParams.push_back(Exposed("drive", -12.0, 6.0, 0.25));
    return definition;
}

double InnerGain(const CompositeEffectProcessor& composite) {
    for (const GraphNode& node : composite.GetInnerExecutor().GetGraph().nodes)
        if (node.id == "g") return node.params.at("gainDb");
    // NaN equals nothing, itself included, so an EXPECT_EQ on the result fails when node "g" is
    // missing.
    return std::numeric_limits<double>::quiet_NaN();
}

// Renders 32 frames of 0.5 / 0.25 in place; returns the left output's frame 5.
float RenderLeft(EffectProcessor& fx) {
    // The two channels differ so that swapped or merged channels would show.
    std::vector<float> left(32, 0.5f), right(32, 0.25f);
    float* io[2] = {left.data(), right.data()};
    fx.Process(io, io, 32);
    return left[5];
}

class CompositeProcessor : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterAllEffects();
        // The capture copies the shared pointer rather than the fixture's this, so the factory
        // does not refer to the fixture object.
        EffectRegistry::Instance().Register(kRecorderType, EffectTypeInfo{},
                                            [log = log] { return std::make_unique<ResourceRecorder>(log); });
    }
    // The registry outlives the test, and the next SetUp has to register a factory that writes to
    // its own new log.
    void TearDown() override { EffectRegistry::Instance().Unregister(kRecorderType); }

    std::shared_ptr<LoadLog> log = std::make_shared<LoadLog>();
};

TEST_F(CompositeProcessor, ExposedParametersClampOntoTheInnerNode) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN ends at the minimum. With an inverted range the maximum has the last word: for 10..0,
    // the value 5 is raised to 10 and then lowered to 0, and NaN takes the same way to 0.
    const struct {
        double min, max, value, expected;
    } cases[] = {
        {-12.0, 6.0, -40.0, -12.0}, {-12.0, 6.0, nan, -12.0}, {-12.0, 6.0, 20.0, 6.0},
        {-12.0, 6.0, 3.0, 3.0},     {10.0, 0.0, 5.0, 0.0},    {10.0, 0.0, nan, 0.0},
    };
    for (const auto& c : cases) {
        CompositeEffectDefinition definition = Definition();
        definition.exposedParams = {Exposed("drive", c.min, c.max, 0.25)};
        CompositeEffectProcessor composite(definition);
        composite.SetParam("drive", c.value);
        EXPECT_EQ(InnerGain(composite), c.expected) << c.min << ".." << c.max << " set " << c.value;
    }

    CompositeEffectProcessor composite(Definition());
    composite.SetParam("drive", 0.7);
    EXPECT_EQ(composite.GetParam("drive"), 0.25);  // the default; values live in the inner graph
    // An unknown parameter id reads as 0.0 rather than raising an error.
    EXPECT_EQ(composite.GetParam("other"), 0.0);
    composite.SetParam("gainDb", 1.0);  // an inner key that is not exposed
    EXPECT_EQ(InnerGain(composite), 0.7);
    EXPECT_EQ(composite.GetType(), "composite:Stack");
    EXPECT_TRUE(composite.KeepsChannelsSeparate());
}

TEST_F(CompositeProcessor, ALaterExposedParameterWithTheSameIdWins) {
    CompositeEffectDefinition definition = Definition();
    definition.exposedParams = {Exposed("drive", -12.0, 6.0, 0.25), Exposed("drive", 1.0, 2.0, 1.5)};
    CompositeEffectProcessor composite(definition);
    // -40 ends at 1.0, the second entry's minimum, and not at the first one's -12. The default
    // comes from the second entry as well.
    composite.SetParam("drive", -40.0);
    EXPECT_EQ(InnerGain(composite), 1.0);
    EXPECT_EQ(composite.GetParam("drive"), 1.5);
}

TEST_F(CompositeProcessor, RunsTheInnerGraphOrPassesThroughWhenBypassed) {
    CompositeEffectDefinition definition = Definition();
    definition.innerGraph = Chain({Node("g", kGainType), Node("late", kRecorderType)});
    CompositeEffectProcessor composite(definition);
    composite.Prepare(48000.0, 32);
    // About -6.02 dB, a factor of one half and inside the exposed range, so 0.5 becomes 0.25 and
    // 0.25 becomes 0.125.
    composite.SetParam("drive", 20.0 * std::log10(0.5));
    std::vector<float> left(32, 0.5f), right(32, 0.25f);
    float* io[2] = {left.data(), right.data()};
    composite.Process(io, io, 32);
    EXPECT_NEAR(left[5], 0.25f, 1e-6f);
    EXPECT_NEAR(right[5], 0.125f, 1e-6f);
    composite.enabled = false;
    // The buffers still hold the halved signal from the first run. Bypass must leave it alone;
    // another pass through the gain would turn 0.25 into 0.125.
    composite.Process(io, io, 32);
    EXPECT_NEAR(left[5], 0.25f, 1e-6f);
    EXPECT_NEAR(right[5], 0.125f, 1e-6f);
    // Latency inside is not reported.
    EXPECT_EQ(composite.GetLatencySamples(), 0);

    // A block longer than prepared goes through whole.
    composite.enabled = true;
    composite.Prepare(48000.0, 5);
    // The outputs start at -9, so a frame that is never written stands out.
    std::vector<float> longLeft(32, 0.5f), longRight(32, 0.25f), outL(32, -9.0f), outR(32, -9.0f);
    float* in[2] = {longLeft.data(), longRight.data()};
    float* out[2] = {outL.data(), outR.data()};
    composite.Process(in, out, 32);
    // Frames 4 and 5 lie on both sides of the prepared length, and 31 is the last frame of the
    // block.
    for (int i : {0, 4, 5, 17, 31}) {
        EXPECT_NEAR(outL[static_cast<std::size_t>(i)], 0.25f, 1e-6f) << i;
        EXPECT_NEAR(outR[static_cast<std::size_t>(i)], 0.125f, 1e-6f) << i;
    }
}

TEST_F(CompositeProcessor, ResourcesMapOntoExposedSlotsByPositionAndAreLoadedAtEveryPrepare) {
    CompositeEffectDefinition definition = Definition();
    CompositeEffectProcessor noSlots(definition);
    // Without exposed slots there is nowhere to put a resource, so the call reports failure.
    EXPECT_FALSE(noSlots.LoadResources({ResourceRef{}}, {}));

    definition.innerGraph = Chain({Node("g", kGainType), Node("a", kRecorderType), Node("b", kRecorderType)});
    ExposedResource first;
    first.nodeId = "a";
    first.resourceType = "ir";
    first.parameterId = "mic";
    first.parameterValue = 0.5;
    // Both slots carry the same type and parameter and differ only in their node, so position
    // alone decides which reference goes where.
    ExposedResource second = first;
    second.nodeId = "b";
    definition.exposedResources = {first, second};
    CompositeEffectProcessor composite(definition);

    ResourceRef own;  // keeps its own parameter and only adds the parameters entry
    own.resourceType = "nam";
    own.filePath = "/tmp/own.wav";
    own.parameterId = "gain";
    own.parameterValue = 2.0;
    ResourceRef bare;
    bare.filePath = "/tmp/bare.wav";
    // Three references for two slots: the third has no slot and is ignored, and the call still
    // succeeds.
    EXPECT_TRUE(composite.LoadResources({own, bare, bare}, {}));
    EXPECT_TRUE(log->loads.empty());  // waits for Prepare

    for (int prepare = 1; prepare <= 2; ++prepare) {
        composite.Prepare(48000.0, 64);
        // Two slots give two loads per Prepare, so the total is 2 after the first and 4 after the
        // second.
        ASSERT_EQ(log->loads.size(), 2u * static_cast<std::size_t>(prepare));
    }
    // Slot "a" comes first and took the reference with values of its own. The slot's type and
    // parameter fill in only what a reference leaves empty, as the second load shows.
    const ResourceRef& a = log->loads[0].at(0);
    EXPECT_EQ(a.resourceType, "nam");
    EXPECT_EQ(a.parameterId, "gain");
    EXPECT_EQ(a.parameters, (std::map<std::string, double>{{"gain", 2.0}}));
    const ResourceRef& b = log->loads[1].at(0);
    EXPECT_EQ(b.resourceType, "ir");
    EXPECT_EQ(b.parameterId, "mic");
    EXPECT_EQ(b.parameterValue, 0.5);
    EXPECT_EQ(b.parameters, (std::map<std::string, double>{{"mic", 0.5}}));

    // After Prepare an override applies at once.
    EXPECT_TRUE(composite.LoadResources({bare}, {}));
    // Four loads came from the two Prepare calls; the single reference adds one for the first slot
    // and leaves the second slot alone.
    EXPECT_EQ(log->loads.size(), 5u);
}

// The inner graph is built before the owner hands over the library: a node
// whose references found no file then loads them once the library is known;
// a node whose own file was found is not loaded again.
TEST_F(CompositeProcessor, InnerLibraryReferencesLoadOnceTheLibraryIsKnown) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "qm-composite-inner-ref.wav";
    { std::ofstream(file) << "x"; }
    ResourceLibrary library;
    LibraryResource entry;
    entry.type = "ir";
    entry.id = "room";
    entry.filePath = file;
    library.AddResource(entry);

    CompositeEffectDefinition definition = Definition();
    GraphNode byId = Node("by-id", kRecorderType);
    byId.resources.push_back({});
    byId.resources[0].resourceType = "ir";
    byId.resources[0].resourceId = "room";
    GraphNode byFile = Node("by-file", kRecorderType);
    byFile.resources.push_back({});
    byFile.resources[0].filePath = file;
    definition.innerGraph = Chain({Node("g", kGainType), byId, byFile});
    // Built before it knows a library, so the by-id node has no file to load yet. The composite is
    // given the library's address later, and being declared after the library it is destroyed
    // before it.
    CompositeEffectProcessor composite(definition);
    ASSERT_EQ(log->loads.size(), 1u);  // the file reference only

    composite.SetResourceLibrary(&library);
    ASSERT_EQ(log->loads.size(), 2u);
    // The new load belongs to the by-id node, which shows that the by-file node was not loaded a
    // second time.
    EXPECT_EQ(log->loads[1].at(0).resourceId, "room");
    composite.SetResourceLibrary(&library);  // the same library again loads nothing
    EXPECT_EQ(log->loads.size(), 2u);
    std::filesystem::remove(file);
}

// A composite that holds itself, directly or through a second one, is built
// once; its inner use of itself passes audio through.
TEST_F(CompositeProcessor, ACompositeThatHoldsItselfBuildsAndPassesAudio) {
    CompositeEffectLibrary library;
    CompositeEffectDefinition direct = Definition();
    direct.id = "test-self";
    direct.innerGraph = Chain({Node("g", kGainType), Node("me", "composite:test-self")});
    CompositeEffectDefinition a = Definition();
    a.id = "test-a";
    a.innerGraph = Chain({Node("g", kGainType), Node("b", "composite:test-b")});
    CompositeEffectDefinition b = Definition();
    b.id = "test-b";
    b.innerGraph = Chain({Node("g", kGainType), Node("a", "composite:test-a")});
    // test-a is added while test-b is still unknown. That works because the instances are created
    // only after all three types are registered.
    for (const auto& definition : {direct, a, b}) library.AddDefinition(definition);

    for (const char* type : {"composite:test-self", "composite:test-a"}) {
        std::unique_ptr<EffectProcessor> fx = EffectRegistry::Instance().Create(type);
        // Create returns a passthrough for an unknown type, so a non-null result alone would not
        // prove that a composite was built.
        ASSERT_NE(dynamic_cast<CompositeEffectProcessor*>(fx.get()), nullptr) << type;
        fx->Prepare(48000.0, 32);
        fx->SetParam("drive", 20.0 * std::log10(0.5));
        // 0.5 halved once by the outer gain is 0.25. The inner use of itself must hand the signal
        // on, as silence there would give 0.
        EXPECT_NEAR(RenderLeft(*fx), 0.25f, 1e-6f) << type;
    }
    // Built directly, outside the registry, it is guarded the same way.
    CompositeEffectProcessor self(direct);
    self.Prepare(48000.0, 32);
    // No parameter was set, so the gain node stays at unity. The exposed default of 0.25 dB is not
    // applied by building; it would give about 0.515.
    EXPECT_NEAR(RenderLeft(self), 0.5f, 1e-6f);
    // The registry does not forget these types when the local library goes away, so they are
    // removed by hand.
    for (const char* id : {"test-self", "test-a", "test-b"}) library.RemoveDefinition(id);
}

}  // namespace
}  // namespace raredazo
