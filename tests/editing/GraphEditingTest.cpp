/*
 * Checks the graph-editing helpers directly on small hand-built SignalGraph values, with no
 * controller or audio engine involved. The tests cover free id choice, cycle detection, inserting
 * a split on an edge, finding the mixer where a split's branches meet, and changing the number of
 * branches. A split is first built by InsertSplitOnEdge and then altered by editing nodes and
 * edges by index, so the tests depend on the order in which that helper appends them. Refused
 * edits are checked for both their error text and an unchanged graph.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/editing/GraphEditing.h"

namespace raredazo::controller_detail {
namespace {

// The default type is neither splitter nor mixer, so a join search passes through such a node as
// an ordinary effect. The tests give a type only where the node has to open or close a split.
GraphNode Node(const std::string& id, const std::string& type = "gain") {
    GraphNode node;
    node.id = id;
    node.type = type;
    return node;
}

// Nothing is validated here: repeated ids stay repeated and edges may name ids that have no node.
// The cycle cases below need exactly that freedom.
SignalGraph Graph(const std::vector<std::string>& ids, const std::vector<GraphEdge>& edges) {
    SignalGraph graph;
    for (const std::string& id : ids) graph.nodes.push_back(Node(id));
    graph.edges = edges;
    return graph;
}

// in → split → (branch 0 and 1 straight) → mix → out, built the way requests build it.
SignalGraph NewSplit() {
    // The result has a fixed layout that later tests index into. Edge 0 is in → split, edge 1 is
    // branch 0, edge 2 is branch 1 and edge 3 is mix → out. The nodes are in, out, split, mix, so
    // the mixer is the last node.
    SignalGraph graph = Graph({"in", "out"}, {{"in", "out", 0, 0, 1.0}});
    InsertSplitOnEdge(graph, 0, "split", "mix");
    return graph;
}

TEST(MakeUniqueNodeId, TakesTheBaseOrTheFirstFreeNumber) {
    EXPECT_EQ(MakeUniqueNodeId(SignalGraph{}, "mix"), "mix");
    // The first gap wins, not the number after the highest: "mix" and "mix1" are taken, "mix2" is
    // free, and "mix3" is not reached.
    EXPECT_EQ(MakeUniqueNodeId(Graph({"mix", "mix1", "mix3"}, {}), "mix"), "mix2");
    // Numbering starts at 1, so a taken "mix2" does not matter. The next check shows that ids
    // differ by case: "Mix" does not occupy "mix".
    EXPECT_EQ(MakeUniqueNodeId(Graph({"mix", "mix2"}, {}), "mix"), "mix1");
    EXPECT_EQ(MakeUniqueNodeId(Graph({"Mix"}, {}), "mix"), "mix");
}

TEST(IsGraphAcyclic, KahnOverNodesAndEdgeEnds) {
    struct Case {
        const char* name;
        SignalGraph graph;
        bool acyclic;
    };
    // Kahn's method removes nodes without incoming edges and reports a cycle if some remain.
    // Parallel edges must be counted and released one by one, or b would stay blocked. With ids a,
    // a, b only two distinct ids can be removed, so comparing with the three node entries would
    // wrongly report a cycle. In the last case a is removed, but b still waits for d, so b, c and
    // d remain.
    const Case cases[] = {
        {"empty", {}, true},
        {"a-b-a", Graph({"a", "b"}, {{"a", "b"}, {"b", "a"}}), false},
        {"self loop", Graph({"a"}, {{"a", "a"}}), false},
        {"parallel edges", Graph({"a", "b"}, {{"a", "b", 0, 0}, {"a", "b", 1, 1}}), true},
        {"edge to an unknown id", Graph({"a"}, {{"a", "ghost"}}), true},
        {"duplicate ids count once", Graph({"a", "a", "b"}, {{"a", "b"}}), true},
        {"cycle behind a chain", Graph({"a", "b", "c", "d"}, {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "b"}}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsGraphAcyclic(c.graph), c.acyclic) << c.name;
}

TEST(SplitGraph, InsertOnAnEdgeKeepsTheOldTargetPortAndGain) {
    // A node already has the id "split", so the splitter has to become "split1", while "mix" is
    // still free. Target port 2 and gain 0.5 differ from the defaults, which makes it visible
    // where they end up.
    SignalGraph graph = Graph({"A", "B", "split"}, {{"A", "B", 0, 2, 0.5}});
    const std::string splitter = MakeUniqueNodeId(graph, "split");
    const std::string mixer = MakeUniqueNodeId(graph, "mix");
    InsertSplitOnEdge(graph, 0, splitter, mixer);
    ASSERT_EQ(graph.edges.size(), 4u);
    // The order matters, as the loop compares by index. The edge into the splitter gets port 0 and
    // gain 1.0; the old port 2 and gain 0.5 move to the edge leaving the mixer. The gain is thus
    // applied once, after the branches are summed, and B is still fed on the same input.
    const std::vector<GraphEdge> expected = {{"A", "split1", 0, 0, 1.0},
                                             {"split1", "mix", 0, 0, 1.0},
                                             {"split1", "mix", 1, 1, 1.0},
                                             {"mix", "B", 0, 2, 0.5}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(graph.edges[i].from, expected[i].from) << i;
        EXPECT_EQ(graph.edges[i].to, expected[i].to) << i;
        EXPECT_EQ(graph.edges[i].fromPort, expected[i].fromPort) << i;
        EXPECT_EQ(graph.edges[i].toPort, expected[i].toPort) << i;
        EXPECT_EQ(graph.edges[i].gain, expected[i].gain) << i;
    }
    ASSERT_EQ(graph.nodes.size(), 5u);
    // The three original nodes keep indices 0 to 2, the splitter is appended at 3 and the mixer at
    // 4.
    EXPECT_EQ(graph.nodes[3].id, "split1");
    EXPECT_EQ(graph.nodes[3].label, "Splitter");
    EXPECT_EQ(graph.nodes[3].category, "utility");
    EXPECT_EQ(graph.nodes[4].type, executor_ids::kMixerType);
}

TEST(JoinSearch, FollowsLowestPortsOverEffectsAndNestedSplits) {
    SignalGraph graph = NewSplit();
    EXPECT_EQ(FindSplitJoinMixerId(graph, "split"), "mix");
    EXPECT_EQ(CountSplitBranches(graph, "split"), 2);

    // An effect on branch 1, and a nested split on branch 0.
    graph.nodes.push_back(Node("fx"));
    // Edge 2 is branch 1. It now ends at fx, and the new edge carries it on to mixer input 1, so
    // the branch still arrives where it did before.
    graph.edges[2].to = "fx";
    graph.edges.push_back({"fx", "mix", 0, 1, 1.0});
    // Edge 1 is branch 0. It now runs split → inner → innerMix → mix once the edges below are
    // added.
    graph.edges[1].to = "inner";
    graph.edges[1].toPort = 0;
    graph.nodes.push_back(Node("inner", "splitter"));
    graph.nodes.push_back(Node("innerMix", "mixer"));
    graph.edges.push_back({"inner", "innerMix", 0, 0, 1.0});
    graph.edges.push_back({"inner", "innerMix", 1, 1, 1.0});
    graph.edges.push_back({"innerMix", "mix", 0, 0, 1.0});
    // The two answers differ although the walks share nodes. Starting at inner, the first mixer is
    // the join. Starting at split, innerMix belongs to the nested split and has to be stepped
    // over, or branch 0 would appear to end at innerMix and branch 1 at mix.
    EXPECT_EQ(FindSplitJoinMixerId(graph, "inner"), "innerMix");
    EXPECT_EQ(FindSplitJoinMixerId(graph, "split"), "mix");

    // Types are compared exactly.
    graph.nodes[0].type = "Splitter";
    EXPECT_EQ(FindSplitJoinMixerId(graph, "in"), "");
}

TEST(JoinSearch, DanglingOrDivergingBranchesHaveNoJoin) {
    SignalGraph dangling = NewSplit();
    // Branch 0 still reaches mix. One good branch is not enough: the other ends at an id without a
    // node, so the split has no join.
    dangling.edges[2].to = "nowhere";
    EXPECT_EQ(FindSplitJoinMixerId(dangling, "split"), "");

    SignalGraph diverging = NewSplit();
    // Here both branches do end at a mixer, but at different ones. The search has to compare the
    // ends and not just find that each exists.
    diverging.nodes.push_back(Node("other", executor_ids::kMixerType));
    diverging.edges[2].to = "other";
    EXPECT_EQ(FindSplitJoinMixerId(diverging, "split"), "");

    EXPECT_EQ(FindSplitJoinMixerId(NewSplit(), "mix"), "");  // not a splitter
}

TEST(JoinSearch, ABranchOf499NodesReachesTheMixerAnd500DoNot) {
    for (const int length : {499, 500}) {
        SignalGraph graph = NewSplit();
        std::string previous = "split";
        for (int i = 0; i < length; ++i) {
            const std::string id = "n" + std::to_string(i);
            graph.nodes.push_back(Node(id));
            // The long chain is a third branch: its first edge leaves splitter port 2 and the
            // later ones leave port 0 of the previous node. The two straight branches stay, so the
            // outcome depends on the long one alone.
            graph.edges.push_back({previous, id, previous == "split" ? 2 : 0, 0, 1.0});
            previous = id;
        }
        graph.edges.push_back({previous, "mix", 0, 2, 1.0});
        // With 499 effects the mixer is the 500th node after the splitter and is found. With 500
        // it would be the 501st, and the search gives up with an empty id, the same answer as for
        // a split without a join.
        EXPECT_EQ(FindSplitJoinMixerId(graph, "split"), length == 499 ? "mix" : "") << length;
    }
}

TEST(JoinSearch, NestedSplitsAreFollowed16LevelsBelowTheTop) {
    // S0 ... Sk, each with both branches into the next; Sk's branches into Mk,
    // and each Mi+1 into Mi. Searched naively this is 2^k walks.
    for (const int levels : {16, 17}) {
        SignalGraph graph;
        // The bound is inclusive: 16 levels means S0 to S16, that is 17 splitters and 17 mixers,
        // with S16 sixteen levels below S0.
        for (int i = 0; i <= levels; ++i) {
            graph.nodes.push_back(Node("S" + std::to_string(i), "splitter"));
            graph.nodes.push_back(Node("M" + std::to_string(i), "mixer"));
        }
        for (int i = 0; i <= levels; ++i) {
            // Only the innermost splitter feeds its own mixer. With one level the graph is S0 → S1
            // twice, S1 → M1 twice, then M1 → M0, which makes M0 the join of S0.
            const std::string into = i < levels ? "S" + std::to_string(i + 1) : "M" + std::to_string(i);
            graph.edges.push_back({"S" + std::to_string(i), into, 0, 0, 1.0});
            graph.edges.push_back({"S" + std::to_string(i), into, 1, 1, 1.0});
            if (i > 0) graph.edges.push_back({"M" + std::to_string(i), "M" + std::to_string(i - 1), 0, 0, 1.0});
        }
        EXPECT_EQ(FindSplitJoinMixerId(graph, "S0"), levels == 16 ? "M0" : "") << levels;
    }
}

TEST(SplitBranchCount, GrowsOntoFreeInputsAndClearsTheirMixerParams) {
    SignalGraph graph = NewSplit();
    GraphNode& mixer = graph.nodes.back();
    // The suffix is the mixer input. Input 2 is about to be taken by the new branch, so leftover
    // settings would colour it from the start; level_0 belongs to a branch that stays and must
    // survive.
    mixer.params = {{"level_2", -6.0}, {"pan_2", 0.5}, {"delay_2", 3.0}, {"mute_2", 1.0}, {"level_0", -3.0}};
    const SplitBranchCountResult grown = SetSplitBranchCount(graph, "split", 3);
    EXPECT_TRUE(grown.changed);
    EXPECT_EQ(grown.error, "");
    const GraphEdge& added = graph.edges.back();
    EXPECT_EQ(added.from, "split");
    EXPECT_EQ(added.to, "mix");
    EXPECT_EQ(added.fromPort, 2);
    EXPECT_EQ(added.toPort, 2);
    EXPECT_EQ(graph.nodes.back().params, (std::map<std::string, double>{{"level_0", -3.0}}));

    SignalGraph four = NewSplit();
    ASSERT_TRUE(SetSplitBranchCount(four, "split", 4).changed);
    // Growing by two adds the branches in port order, so input 2 is on the last edge but one and
    // input 3 on the last.
    EXPECT_EQ(four.edges[four.edges.size() - 2].toPort, 2);
    EXPECT_EQ(four.edges.back().toPort, 3);

    // Asking for the present count is not an error. Callers tell it from a refusal by the empty
    // error text, since changed is false in both cases.
    const SplitBranchCountResult same = SetSplitBranchCount(four, "split", 4);
    EXPECT_FALSE(same.changed);
    EXPECT_EQ(same.error, "");
}

TEST(SplitBranchCount, AMixerInputFedFromOutsideIsSkippedAndTooFewFreeInputsChangeNothing) {
    SignalGraph graph = NewSplit();
    graph.nodes.push_back(Node("side"));
    // An edge from outside the split takes mixer input 2, leaving input 3 as the one free input.
    graph.edges.push_back({"side", "mix", 0, 2, 1.0});
    SignalGraph before = graph;
    // Four branches need two free inputs and there is one. The request is refused as a whole
    // instead of adding the one branch that would fit.
    const SplitBranchCountResult full = SetSplitBranchCount(graph, "split", 4);
    EXPECT_EQ(full.error, "The mixer has no free input for another branch");
    EXPECT_EQ(graph, before);
    ASSERT_TRUE(SetSplitBranchCount(graph, "split", 3).changed);
    // Splitter port and mixer input are chosen separately: the new branch leaves port 2 but enters
    // input 3.
    EXPECT_EQ(graph.edges.back().fromPort, 2);
    EXPECT_EQ(graph.edges.back().toPort, 3);
}

TEST(SplitBranchCount, ShrinksOnlyByTheHighestEmptyBranches) {
    SignalGraph four = NewSplit();
    ASSERT_TRUE(SetSplitBranchCount(four, "split", 4).changed);
    SignalGraph twoLeft = four;
    ASSERT_TRUE(SetSplitBranchCount(twoLeft, "split", 2).changed);
    // Growing to four and shrinking back gives an equal graph, so removal takes out just the added
    // edges and leaves the order of the others alone.
    EXPECT_EQ(twoLeft, NewSplit());

    // Only port 3's branch is empty: removing two fails and changes nothing.
    SignalGraph busy = four;
    busy.nodes.push_back(Node("fx"));
    // Ports 0, 1 and 2 now go through fx, and port 3 still runs straight to the mixer. Going down
    // to two needs two empty branches, but there is one.
    for (GraphEdge& edge : busy.edges)
        if (edge.from == "split" && edge.fromPort != 3) edge.to = "fx";
    busy.edges.push_back({"fx", "mix", 0, 0, 1.0});
    SignalGraph before = busy;
    EXPECT_EQ(SetSplitBranchCount(busy, "split", 2).error,
              "Only an empty branch can be removed: take the effects off a branch first");
    EXPECT_EQ(busy, before);

    // Three branches where only port 0's is empty: port 0 goes, ports 1 and 2 stay.
    SignalGraph three = NewSplit();
    ASSERT_TRUE(SetSplitBranchCount(three, "split", 3).changed);
    three.nodes.push_back(Node("fx1"));
    three.nodes.push_back(Node("fx2"));
    for (GraphEdge& edge : three.edges)
        if (edge.from == "split" && edge.fromPort > 0) edge.to = "fx" + std::to_string(edge.fromPort);
    three.edges.push_back({"fx1", "mix", 0, 1, 1.0});
    three.edges.push_back({"fx2", "mix", 0, 2, 1.0});
    ASSERT_TRUE(SetSplitBranchCount(three, "split", 2).changed);
    std::vector<int> ports;
    for (const GraphEdge& edge : three.edges)
        if (edge.from == "split") ports.push_back(edge.fromPort);
    // A branch may go by being empty, whatever its port. The remaining ports are not renumbered
    // afterwards, so code reading a split must not expect its ports to start at 0.
    EXPECT_EQ(ports, (std::vector<int>{1, 2}));
}

TEST(SplitBranchCount, RefusesWhatIsNotASplitOrOutOfRange) {
    SignalGraph graph = NewSplit();
    EXPECT_EQ(SetSplitBranchCount(graph, "mix", 3).error, "That node is not a splitter");
    EXPECT_EQ(SetSplitBranchCount(graph, "ghost", 3).error, "That node is not a splitter");
    EXPECT_EQ(SetSplitBranchCount(graph, "split", 1).error, "A split has 2 to 4 branches");
    EXPECT_EQ(SetSplitBranchCount(graph, "split", 5).error, "A split has 2 to 4 branches");
    // The count 3 is in range and the node is a splitter, so this request gets past the earlier
    // refusals and fails on the missing join.
    graph.edges[2].to = "nowhere";
    EXPECT_EQ(SetSplitBranchCount(graph, "split", 3).error, "The split's branches do not meet at one mixer");
}

}  // namespace
}  // namespace raredazo::controller_detail
