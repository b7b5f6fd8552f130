/*
 * Tests structural edits sent as UI messages: adding, deleting, replacing, moving, renaming and
 * changing the channel mode of a node. Start loads a chain, Send delivers a message, and the tests
 * then read the edited graph, the reported errors and the state messages sent to the UI. An edit
 * works on the active scene's graph, or on the composite's inner graph while one is being edited,
 * and a commit copies the scene graph to the preset graph. Refused edits must leave the graph as
 * it was and send no state.
 */
#include <string>

#include "engine/effects/framework/EffectRegistry.h"
#include "tests/editing/EditingFixture.h"

namespace raredazo::test {
namespace {

using nlohmann::json;
using NodeEdits = EditingFixture;

TEST_F(NodeEdits, EditTargetIsTheActiveSceneOrTheCompositeGraph) {
    PluginController& c = Start(Chain({"A"}));
    // A preset with a graph and no scenes gains "scene-1" on the first resolve.
    ASSERT_EQ(c.workingPreset->scenes.size(), 1u);
    EXPECT_EQ(c.workingPreset->scenes[0].id, "scene-1");
    // Addresses are compared, not contents: the edit target is the scene's own graph, and a copy
    // with equal contents would lose the edits.
    EXPECT_EQ(&Edited(), &c.workingPreset->scenes[0].graph);

    // A stale scene id resolves to the first scene; a commit repairs the id.
    c.activeSceneId = "scene-gone";
    EXPECT_EQ(&Edited(), &c.workingPreset->scenes[0].graph);
    Send({{"type", "addSignalPathNode"}, {"effectType", "overdrive"}, {"insertAfter", "A"}});
    EXPECT_EQ(c.activeSceneId, "scene-1");
    // The preset graph is a second copy of the scene graph, and the commit has to bring it up to
    // date.
    EXPECT_EQ(c.workingPreset->graph, c.workingPreset->scenes[0].graph);

    // Composite edit mode edits only the composite and answers with its state.
    const Preset before = *c.workingPreset;
    c.compositeEditTarget = CompositeEffectDefinition{};
    c.compositeEditTarget->innerGraph = Chain({"X"});
    host.ClearSent();
    Send({{"type", "addSignalPathNode"}, {"effectType", "overdrive"}, {"insertAfter", "X"}});
    // Input, X and output make three nodes, and the added one is the fourth.
    EXPECT_EQ(c.compositeEditTarget->innerGraph.nodes.size(), 4u);
    EXPECT_EQ(*c.workingPreset, before);
    EXPECT_EQ(host.SentTypes(), std::vector<std::string>{"compositeEditState"});
}

TEST_F(NodeEdits, WithoutPresetOrCompositeStructuralEditsReportIt) {
    // The controller is created without a preset, so there is no graph to edit.
    MakeController();
    // Each request carries the fields its edit needs. A missing field could otherwise be reported
    // first and hide the error this test is about.
    const std::pair<const char*, const char*> requests[] = {
        {R"({"type":"addSignalPathNode","effectType":"overdrive","insertAfter":"__input__"})", "Add node failed"},
        {R"({"type":"deleteSignalPathNode","nodeId":"A"})", "Delete node failed"},
        {R"({"type":"replaceSignalPathNode","nodeId":"A","newEffectType":"fuzz"})", "Replace node failed"},
        {R"({"type":"reorderSignalPathNode","nodeId":"A","targetNodeId":"B"})", "Reorder node failed"},
        {R"({"type":"splitSignalPathEdge","edge":{"from":"a","to":"b"}})", "Split failed"},
        {R"({"type":"collapseSignalPathSplit","splitterId":"s"})", "Collapse split failed"},
        {R"({"type":"setSplitBranchCount","splitterId":"s","count":3})", "Change branches failed"},
    };
    for (const auto& [text, title] : requests) {
        host.ClearSent();
        controller->HandleUIMessage(text);
        EXPECT_EQ(Errors(), std::vector<std::string>{std::string(title) + " / No active preset or composite"}) << text;
    }
}

TEST_F(NodeEdits, EnsureBasicGraphGivesAnEmptyGraphItsBoundariesAndOneEdge) {
    PluginController& c = MakeController();
    c.workingPreset = Preset{};
    // An edge without nodes is left in the empty graph on purpose. It has to be thrown away, or it
    // would remain beside the new one and point at ids that do not exist.
    c.workingPreset->graph.edges = {{"x", "y", 3, 4, 0.1}};
    c.EnsureBasicGraph();
    EXPECT_EQ(EdgeTexts(c.workingPreset->graph), std::vector<std::string>{"__input__:0->__output__:0@1.00"});
    ASSERT_EQ(c.workingPreset->graph.nodes.size(), 2u);
    EXPECT_EQ(c.workingPreset->graph.nodes[0].params.at("gainDb"), 0.0);
    EXPECT_EQ(c.workingPreset->graph.nodes[1].type, "output");
}

TEST_F(NodeEdits, ReadLiveNodeConfigOfAnUnknownSlotIsEmptyAndLeavesTheMutexFree) {
    PluginController& c = Start(Chain({"A"}));
    EXPECT_EQ(c.ReadLiveNodeConfig("no-such-slot", "A", "mode"), "");
    // The lookup takes the mutex and returns early for an unknown slot. Getting the lock here
    // shows that this path gives it back.
    ASSERT_TRUE(c.engineMutex.try_lock());
    c.engineMutex.unlock();
}

TEST_F(NodeEdits, AddOverdriveTakesTheEdgeSeedsItsParametersAndMovesGainAndPort) {
    SignalGraph graph = Chain({"A"});
    // Gain and target port are set to unusual values on the edge that is about to be split, so the
    // test can see which half inherits them.
    graph.edges[0].gain = 0.5;
    graph.edges[0].toPort = 1;
    Start(graph);
    // Only the number among the given parameters is taken. The string and the boolean are dropped
    // without failing the request.
    Send({{"type", "addSignalPathNode"},
          {"effectType", "overdrive"},
          {"insertAfter", "__input__"},
          {"params", {{"level", 0.25}, {"name", "x"}, {"flag", true}}}});
    EXPECT_TRUE(Errors().empty());
    const SignalGraph& edited = Edited();
    const GraphNode& added = edited.nodes.back();
    // Only the start of the id is fixed: the resolved type and an underscore. Searching backwards
    // from position 0 can match nowhere but at the start.
    EXPECT_EQ(added.id.rfind(std::string(kOverdrive) + "_", 0), 0u) << added.id;
    EXPECT_EQ(added.label, "Overdrive");
    EXPECT_EQ(added.category, "drive");
    const EffectTypeInfo info = *EffectRegistry::Instance().GetTypeInfo("overdrive");
    // The registered defaults are filled in first, so parameters the request does not mention
    // exist too; the value given for "level" then replaces its default.
    for (const ParameterDef& def : info.parameters) EXPECT_TRUE(added.params.contains(def.key)) << def.key;
    EXPECT_EQ(added.params.at("level"), 0.25);
    EXPECT_FALSE(added.params.contains("name"));
    EXPECT_FALSE(added.params.contains("flag"));
    // The old edge is redirected to the new node in place and the second half is appended. The
    // first half is reset to port 0 and gain 1.00, and the second takes over port 1 and gain 0.50,
    // so the level reaching A does not change twice.
    EXPECT_EQ(EdgeTexts(edited), (std::vector<std::string>{"__input__:0->" + added.id + ":0@1.00",
                                                           "A:0->__output__:0@1.00", added.id + ":0->A:1@0.50"}));
    // The slot was rebuilt from the edit: the new node runs.
    EXPECT_NE(LiveParam("p-edit", added.id, "level"), -12345.0);
    EXPECT_EQ(CountSent("state"), 1);
}

TEST_F(NodeEdits, AddSplitterBuildsSplitThenSplit1) {
    Start(Chain({}));
    // The second split goes onto the edge from the input to the first split, so the two end up in
    // series: input, split1, mix1, split, mix, output. The ids are numbered by order of creation,
    // not by position.
    for (int i = 0; i < 2; ++i)
        Send({{"type", "addSignalPathNode"}, {"effectType", "splitter"}, {"insertAfter", "__input__"}});
    std::vector<std::string> ids;
    for (const GraphNode& node : Edited().nodes) ids.push_back(node.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"__input__", "__output__", "split", "mix", "split1", "mix1"}));
    EXPECT_EQ(EdgeTexts(Edited())[0], "__input__:0->split1:0@1.00");
}

TEST_F(NodeEdits, AddFindsTheEdgeByItsPortsAndKeepsUnknownTypes) {
    Start(Chain({"A"}));
    // The nodes match an existing edge but the port does not: the chain leaves the input on port
    // 0. An edge is identified by its ports as well as its ends.
    Send({{"type", "addSignalPathNode"},
          {"effectType", "overdrive"},
          {"edge", {{"from", "__input__"}, {"to", "A"}, {"fromPort", 1}}}});
    EXPECT_EQ(Errors(), std::vector<std::string>{"Add node failed / Could not find target edge for insertion"});
    host.ClearSent();
    // A type the registry does not know is still added. Its name serves as the label, the category
    // is "utility", and there are no definitions to seed parameters from.
    Send({{"type", "addSignalPathNode"}, {"effectType", "Made Up"}, {"insertAfter", "A"}});
    EXPECT_EQ(Edited().nodes.back().label, "Made Up");
    EXPECT_EQ(Edited().nodes.back().category, "utility");
    EXPECT_TRUE(Edited().nodes.back().params.empty());
    host.ClearSent();
    Send({{"type", "addSignalPathNode"}, {"insertAfter", "A"}});
    EXPECT_EQ(Errors(),
              std::vector<std::string>{"Add node failed / Missing effectType or insertion target (insertAfter/edge)"});
}

// A port past 32 bits names no edge: it is held at the largest port, not
// wrapped onto port 0.
TEST_F(NodeEdits, APortBeyond32BitsNamesNoEdge) {
    Start(Chain({"A"}));
    const SignalGraph before = Edited();
    // 4294967296 is 2^32, whose low 32 bits are all zero. Cut down to an int it would become port
    // 0 and match the real edge.
    Send({{"type", "addSignalPathNode"},
          {"effectType", "overdrive"},
          {"edge", {{"from", "__input__"}, {"to", "A"}, {"fromPort", 4294967296LL}}}});
    EXPECT_EQ(Errors(), std::vector<std::string>{"Add node failed / Could not find target edge for insertion"});
    EXPECT_EQ(Edited(), before);
}

TEST_F(NodeEdits, ACycleRefusesTheAddAndLeavesNoOrphan) {
    SignalGraph graph = Chain({"A", "B"});
    // Closes a loop between A and B before the request is made. The new node would lie outside
    // that loop, yet the add is refused, since the whole resulting graph is checked.
    graph.edges.push_back({"B", "A", 1, 1, 1.0});
    PluginController& c = Start(graph);
    const SignalGraph before = Edited();
    Send({{"type", "addSignalPathNode"}, {"effectType", "overdrive"}, {"insertAfter", "__input__"}});
    EXPECT_EQ(Errors(), std::vector<std::string>{"Add node failed / Operation would create a cycle"});
    // By the time the cycle is found the edit has to be undone completely, node and edges alike,
    // and no state is sent.
    EXPECT_EQ(Edited(), before);
    EXPECT_EQ(CountSent("state"), 0);
    (void)c;
}

TEST_F(NodeEdits, DeleteJoinsTheNeighboursWithTheOutgoingPortAndGain) {
    SignalGraph graph = Chain({"A", "B", "C"});
    graph.edges[1].fromPort = 1;  // A(1) → B
    graph.edges[2].toPort = 1;    // B → C(1) at 0.5
    graph.edges[2].gain = 0.5;
    Start(graph);
    Send({{"type", "deleteSignalPathNode"}, {"nodeId", "B"}});
    EXPECT_TRUE(Errors().empty());
    // The joined edge takes its source port, 1, from the edge into B and its target port, 1, and
    // gain, 0.50, from the edge out of B. It stands where the incoming edge stood.
    EXPECT_EQ(EdgeTexts(Edited()),
              (std::vector<std::string>{"__input__:0->A:0@1.00", "A:1->C:1@0.50", "C:0->__output__:0@1.00"}));
    // The input node has no incoming edge, so there is no pair of neighbours to join. It gets the
    // same message as a node with several connections.
    Send({{"type", "deleteSignalPathNode"}, {"nodeId", "__input__"}});
    Send({{"type", "deleteSignalPathNode"}, {"nodeId", "ghost"}});
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "Delete node failed / Node has multiple connections. Remove branch effects first.",
                            "Delete node failed / Node not found: ghost"}));
}

TEST_F(NodeEdits, ReorderMovesTheNodeAfterTheTarget) {
    Start(Chain({"A", "B", "C", "D"}));
    Send({{"type", "reorderSignalPathNode"}, {"nodeId", "B"}, {"targetNodeId", "C"}});
    EXPECT_TRUE(Errors().empty());
    // The move is a delete followed by an insert. First A → B becomes A → C and B → C goes; then C
    // → D becomes C → B and B → D is appended, which is why that edge comes last.
    EXPECT_EQ(EdgeTexts(Edited()), (std::vector<std::string>{"__input__:0->A:0@1.00", "A:0->C:0@1.00", "C:0->B:0@1.00",
                                                             "D:0->__output__:0@1.00", "B:0->D:0@1.00"}));
    host.ClearSent();
    const SignalGraph before = Edited();
    // A move that changes nothing is neither an error nor an edit, so no state goes out.
    Send({{"type", "reorderSignalPathNode"}, {"nodeId", "B"}, {"targetNodeId", "C"}});  // already there
    EXPECT_EQ(Edited(), before);
    EXPECT_EQ(CountSent("state"), 0);
    Send({{"type", "reorderSignalPathNode"}, {"nodeId", "B"}, {"targetNodeId", "Z"}});
    // A → C does exist now, but it enters C on input 0. Naming input 3 finds no edge, and the
    // message differs from the one for an unknown target node.
    Send({{"type", "reorderSignalPathNode"}, {"nodeId", "B"}, {"edge", {{"from", "A"}, {"to", "C"}, {"toPort", 3}}}});
    EXPECT_EQ(Errors(), (std::vector<std::string>{"Reorder node failed / Target node not found",
                                                  "Reorder node failed / Cannot find target edge"}));
}

TEST_F(NodeEdits, ReorderRefusesSplitNodes) {
    Start(Chain({"A"}));
    Send({{"type", "addSignalPathNode"}, {"effectType", "splitter"}, {"insertAfter", "A"}});
    // "mix" is the id given to the mixer by the split just added. It joins several branches, so it
    // cannot be taken out and put elsewhere like a node with one edge in and one out.
    Send({{"type", "reorderSignalPathNode"}, {"nodeId", "mix"}, {"targetNodeId", "__input__"}});
    EXPECT_EQ(Errors(), std::vector<std::string>{"Reorder node failed / Cannot move splitter/mixer nodes"});
}

TEST_F(NodeEdits, ReplaceKeepsIdentityEdgesTitleAndChannelMode) {
    SignalGraph graph = Chain({"A"});
    graph.nodes[1].title = "Mine";
    graph.nodes[1].channelMode = "mono";
    // This parameter is foreign to the new type and shows that the old parameters are not carried
    // over, while title and channel mode are.
    graph.nodes[1].params["onlyOverdrive"] = 3.0;
    Start(graph);
    const std::vector<std::string> edges = EdgeTexts(Edited());
    Send({{"type", "replaceSignalPathNode"}, {"nodeId", "A"}, {"newEffectType", "fuzz"}, {"label", "Fuzzy"}});
    const GraphNode& node = *controller_detail::FindGraphNode(Edited(), "A");
    EXPECT_EQ(node.type, EffectRegistry::Instance().Resolve("fuzz"));
    EXPECT_EQ(node.label, "Fuzzy");
    EXPECT_EQ(node.title, "Mine");
    EXPECT_EQ(node.channelMode, "mono");
    EXPECT_FALSE(node.params.contains("onlyOverdrive"));
    EXPECT_EQ(EdgeTexts(Edited()), edges);
    // Replacing is stricter than adding: an unknown type is refused here, whereas an add would
    // create a placeholder node.
    Send({{"type", "replaceSignalPathNode"}, {"nodeId", "A"}, {"newEffectType", "nope"}});
    EXPECT_EQ(Errors(), std::vector<std::string>{"Replace node failed / Unknown effect type: nope"});
}

TEST_F(NodeEdits, RenameTrimsCutsWholeCharactersAndReachesEveryScene) {
    PluginController& c = Start(Chain({"A"}));
    // Added straight to the preset so that a second scene holds a node with the same id. A title
    // belongs to the node in every scene, not only in the active one.
    c.workingPreset->scenes.push_back({"scene-2", "Scene 2", Chain({"A"})});
    host.ClearSent();
    Send({{"type", "renameSignalPathNode"}, {"nodeId", "A"}, {"title", "  Lead \n"}});
    EXPECT_EQ(controller_detail::FindGraphNode(c.workingPreset->scenes[1].graph, "A")->title, "Lead");
    EXPECT_EQ(controller_detail::FindGraphNode(c.workingPreset->graph, "A")->title, "Lead");
    EXPECT_TRUE(c.fullStateBroadcastPending);
    EXPECT_TRUE(host.sent.empty());  // no rebuild, no immediate state

    std::string twoByte;
    for (int i = 0; i < 100; ++i) twoByte += "\xC3\xA9";  // 200 bytes of "é"
    Send({{"type", "renameSignalPathNode"}, {"nodeId", "A"}, {"title", twoByte}});
    // The limit is 128 bytes, not characters: 200 bytes of two-byte letters are cut to 64 whole
    // letters. When the cut would fall inside a letter, that letter is dropped entirely, so the
    // title stays valid UTF-8.
    EXPECT_EQ(controller_detail::FindGraphNode(Edited(), "A")->title, twoByte.substr(0, 128));
    // Odd cut: 127 bytes of "a" then "é" keeps 127 bytes.
    Send({{"type", "renameSignalPathNode"}, {"nodeId", "A"}, {"title", std::string(127, 'a') + "\xC3\xA9"}});
    EXPECT_EQ(controller_detail::FindGraphNode(Edited(), "A")->title, std::string(127, 'a'));
}

TEST_F(NodeEdits, ChannelModeRebuildsOnlyOnAChange) {
    PluginController& c = Start(Chain({"A"}));
    Send({{"type", "setSignalPathNodeChannelMode"}, {"nodeId", "A"}, {"channelMode", "monoLeft"}});
    EXPECT_EQ(controller_detail::FindGraphNode(c.workingPreset->graph, "A")->channelMode, "monoLeft");
    EXPECT_EQ(CountSent("state"), 1);
    host.ClearSent();
    // Sending the mode the node already has must not rebuild the slot or send a state, as that
    // would disturb the running sound for nothing.
    Send({{"type", "setSignalPathNodeChannelMode"}, {"nodeId", "A"}, {"channelMode", "monoLeft"}});
    EXPECT_TRUE(host.sent.empty());
    // Modes are matched by case, so "Mono" is unknown and is stored as the empty mode. The node
    // had "monoLeft", so this is a real change and one state is sent.
    Send({{"type", "setSignalPathNodeChannelMode"}, {"nodeId", "A"}, {"channelMode", "Mono"}});
    EXPECT_EQ(controller_detail::FindGraphNode(Edited(), "A")->channelMode, "");
    EXPECT_EQ(CountSent("state"), 1);
}

}  // namespace
}  // namespace raredazo::test
