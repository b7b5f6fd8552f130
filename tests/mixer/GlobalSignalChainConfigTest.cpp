/*
 * Pins down how the global chain configuration is built by default, read from JSON and written
 * back. Reading fills absent keys with defaults, swaps in a graph only when given an object, and
 * throws on wrong types after it has already stored the fields it read earlier. The default graphs
 * are compared with the effect registry, so the fixture registers the effects before each test.
 */
#include "engine/mixer/GlobalSignalChainConfig.h"

#include <gtest/gtest.h>

#include "engine/effects/framework/EffectRegistry.h"
#include "tests/mixer/MixerTestSupport.h"

namespace raredazo {
namespace {

using nlohmann::json;

class GlobalSignalChainConfigTest : public ::testing::Test {
protected:
    // Running this before each test is harmless, since the registration behind it happens once per
    // process.
    void SetUp() override { mixer_test::RegisterMixerTestEffects(); }
};

TEST_F(GlobalSignalChainConfigTest, DefaultGraphsHoldBypassedEffectsWithEveryRegisteredParameter) {
    const struct {
        SignalGraph graph;
        const char* first;
        const char* firstType;
        const char* firstCategory;
        const char* second;
        const char* secondType;
        const char* secondLabel;
    } cases[] = {
        {GlobalSignalChainConfig::BuildDefaultPreChainGraph(), "global_gate", global_chain::kGateType, "dynamics",
         "global_transpose", global_chain::kTransposeType, "Transpose"},
        {GlobalSignalChainConfig::BuildDefaultPostChainGraph(), "global_eq", global_chain::kEqType, "eq",
         "global_doubler", global_chain::kDoublerType, "Doubler"},
    };
    // Both default graphs share one shape: input, two effects, output, joined by three edges in
    // that order. The table holds only what differs between them.
    for (const auto& c : cases) {
        ASSERT_EQ(c.graph.nodes.size(), 4u);
        EXPECT_EQ(c.graph.nodes[0].id, "__input__");
        EXPECT_EQ(c.graph.nodes[0].type, "input");
        EXPECT_TRUE(c.graph.nodes[0].params.empty());
        EXPECT_EQ(c.graph.nodes[1].id, c.first);
        EXPECT_EQ(c.graph.nodes[1].type, c.firstType);
        EXPECT_EQ(c.graph.nodes[1].category, c.firstCategory);
        EXPECT_EQ(c.graph.nodes[2].id, c.second);
        EXPECT_EQ(c.graph.nodes[2].type, c.secondType);
        EXPECT_EQ(c.graph.nodes[2].category, "modulation");
        EXPECT_EQ(c.graph.nodes[2].label, c.secondLabel);
        EXPECT_EQ(c.graph.nodes[3].id, "__output__");
        // Indices 1 and 2 are the effects; the end points at 0 and 3 have no registry entry to
        // compare with in this check.
        for (int i : {1, 2}) {
            const auto& node = c.graph.nodes[static_cast<std::size_t>(i)];
            EXPECT_FALSE(node.enabled);
            const auto info = EffectRegistry::Instance().GetTypeInfo(node.type);
            ASSERT_TRUE(info.has_value()) << node.type;
            ASSERT_FALSE(info->parameters.empty());
            // Each registered parameter must be written out in the node with its default, so that
            // adding a parameter to an effect also changes the default graph.
            for (const auto& def : info->parameters) {
                ASSERT_EQ(node.params.count(def.key), 1u) << def.key;
                EXPECT_EQ(node.params.at(def.key), def.defaultValue) << def.key;
            }
        }
        ASSERT_EQ(c.graph.edges.size(), 3u);
        EXPECT_EQ(c.graph.edges[0].from, "__input__");
        EXPECT_EQ(c.graph.edges[0].to, c.first);
        EXPECT_EQ(c.graph.edges[1].to, c.second);
        EXPECT_EQ(c.graph.edges[2].to, "__output__");
        EXPECT_EQ(c.graph.edges[2].gain, 1.0);
    }
    EXPECT_EQ(GlobalSignalChainConfig::BuildDefaultPreChainGraph().nodes[1].label, "Noise Gate");
    EXPECT_EQ(GlobalSignalChainConfig::BuildDefaultPostChainGraph().nodes[1].label, "Global EQ");
}

TEST_F(GlobalSignalChainConfigTest, ReadingFillsDefaults) {
    GlobalSignalChainConfig empty{};
    from_json(json::object(), empty);
    EXPECT_EQ(empty, GlobalSignalChainConfig::CreateDefault());

    // The fields set here are missing from the JSON below. Reading must put them back to their
    // defaults instead of merging, so outputGain goes from 4.0 to 0.0.
    GlobalSignalChainConfig c{};
    c.monoMode = true;
    c.outputGain = 4.0;
    from_json(json{{"inputGain", 3}}, c);
    EXPECT_EQ(c.inputGain, 3.0);
    EXPECT_FALSE(c.monoMode);
    EXPECT_EQ(c.outputGain, 0.0);
    EXPECT_EQ(c.inputChannel, 0);
    EXPECT_EQ(c.preChainGraph, GlobalSignalChainConfig::BuildDefaultPreChainGraph());
}

TEST_F(GlobalSignalChainConfigTest, GraphsAreReplacedOnlyByObjects) {
    // A graph with one node and no edges is not empty, so it is taken as it stands and not
    // replaced by the default chain.
    GraphNode lonely;
    lonely.id = "n";
    lonely.type = "x";
    SignalGraph nodesOnly;
    nodesOnly.nodes.push_back(lonely);

    GlobalSignalChainConfig c{};
    from_json(json{{"preChainGraph", SerializeSignalGraph(nodesOnly)}}, c);
    ASSERT_EQ(c.preChainGraph.nodes.size(), 1u);
    EXPECT_EQ(c.preChainGraph.nodes[0].id, "n");

    // The same object is read into again. Null and a number are not graphs, so they neither throw
    // nor replace anything: the pre-chain keeps its single node and the post-chain the default it
    // got from the first read.
    from_json(json{{"preChainGraph", nullptr}, {"postChainGraph", 5}}, c);
    EXPECT_EQ(c.preChainGraph.nodes.size(), 1u);
    EXPECT_EQ(c.postChainGraph, GlobalSignalChainConfig::BuildDefaultPostChainGraph());
}

TEST_F(GlobalSignalChainConfigTest, InputChannelForms) {
    // Fractions are cut towards zero, so 1.9 gives 1 and -2.7 gives -2, and booleans count as 1
    // and 0. The value 7 is kept, since limiting to real channels is left to the mixer.
    const std::pair<json, int> cases[] = {{1.9, 1}, {true, 1}, {false, 0}, {7, 7}, {-2.7, -2}};
    for (const auto& [value, expected] : cases) {
        GlobalSignalChainConfig c{};
        from_json(json{{"inputChannel", value}}, c);
        EXPECT_EQ(c.inputChannel, expected) << value.dump();
    }
}

// A channel past 32 bits is held at the end, which the mixer then clamps to
// its last channel, rather than wrapped round onto channel 0.
TEST_F(GlobalSignalChainConfigTest, AnInputChannelPast32BitsIsHeldAtItsEnd) {
    // 4294967296 is 2^32 and would wrap to 0, and -4294967295 would wrap to 1; they become the
    // largest and smallest int instead. The smallest is written as a subtraction because
    // 2147483648 does not fit in an int literal.
    const std::pair<json, int> cases[] = {{4294967296LL, 2147483647}, {-4294967295LL, -2147483647 - 1}};
    for (const auto& [value, expected] : cases) {
        GlobalSignalChainConfig c{};
        from_json(json{{"inputChannel", value}}, c);
        EXPECT_EQ(c.inputChannel, expected) << value.dump();
    }
}

TEST_F(GlobalSignalChainConfigTest, WrongTypesThrowAfterTheFieldsBefore) {
    GlobalSignalChainConfig c{};
    // A try block is used in place of EXPECT_THROW because the message is checked too.
    try {
        from_json(json::array(), c);
        FAIL();
    } catch (const json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot use value() with array"), std::string::npos) << e.what();
    }
    // The types are strict here: a boolean is no gain, a number is no switch, a string is no
    // channel, and null does not stand for the default.
    const json bad[] = {json{{"inputGain", "loud"}}, json{{"inputGain", true}}, json{{"monoMode", 1}},
                        json{{"inputChannel", "2"}}, json{{"limiterEnabled", nullptr}}};
    for (const auto& j : bad) EXPECT_THROW(from_json(j, c), json::type_error) << j.dump();

    // Reading is not all or nothing. inputGain and monoMode come before dualMono and are already
    // stored when it throws, while outputGain comes after it and keeps its 9.0. A caller that
    // needs the old values after a failure must read into a copy.
    GlobalSignalChainConfig partial{};
    partial.outputGain = 9.0;
    EXPECT_THROW(from_json(json{{"inputGain", 2.0}, {"monoMode", true}, {"dualMono", "yes"}}, partial),
                 json::type_error);
    EXPECT_EQ(partial.inputGain, 2.0);
    EXPECT_TRUE(partial.monoMode);
    EXPECT_EQ(partial.outputGain, 9.0);
}

TEST_F(GlobalSignalChainConfigTest, WritingAndReadingBack) {
    const json written = GlobalSignalChainConfig{};
    // The JSON library sorts object keys by name, which gives this fixed text. Gains are written
    // as 0.0 and the channel as 0, so the number types matter as well as the values.
    EXPECT_EQ(written.dump(),
              R"({"dualMono":false,"inputChannel":0,"inputGain":0.0,"limiterEnabled":false,"monoMode":false,)"
              R"("outputGain":0.0,"postChainGraph":{"edges":[],"nodes":[]},"preChainGraph":{"edges":[],"nodes":[]}})");
    EXPECT_TRUE(written["inputChannel"].is_number_integer());

    // Every scalar is moved off its default, so a field dropped in either direction would break
    // the equality.
    GlobalSignalChainConfig original = GlobalSignalChainConfig::CreateDefault();
    original.inputGain = -3.5;
    original.monoMode = true;
    original.inputChannel = 2;
    original.dualMono = true;
    original.outputGain = 1.25;
    original.limiterEnabled = true;
    original.preChainGraph.nodes[1].params["threshold"] = -42.0;
    EXPECT_EQ(json(original).get<GlobalSignalChainConfig>(), original);

    // An empty configuration does not survive the round trip: its graphs are written with no
    // nodes, and reading turns those into the default chains.
    EXPECT_EQ(json(GlobalSignalChainConfig{}).get<GlobalSignalChainConfig>(), GlobalSignalChainConfig::CreateDefault());
}

}  // namespace
}  // namespace raredazo
