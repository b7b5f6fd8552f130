/*
 * Splits an edge of the signal graph into parallel branches, collapses the split again and changes
 * its branch count, all through JSON messages. Each test starts a small chain, sends requests and
 * compares the edited graph, the errors reported and the number of state broadcasts. Sent messages
 * pile up in the host, so a test clears them wherever a later check must see only what follows.
 */
#include "tests/editing/EditingFixture.h"

namespace raredazo::test {
namespace {

using nlohmann::json;
using SplitEdits = EditingFixture;

TEST_F(SplitEdits, SplitThenCollapseRestoresTheEdge) {
    SignalGraph graph = Chain({"A", "B"});
    // Edge 1 runs from A to B. Ports and gain are moved off their usual values so that losing any
    // of them in the round trip would show.
    graph.edges[1].toPort = 2;
    graph.edges[1].gain = 0.5;
    graph.edges[1].fromPort = 1;
    Start(graph);
    // Held by value, as the graph that Edited() refers to changes with the next message.
    const SignalGraph before = Edited();
    Send({{"type", "splitSignalPathEdge"}, {"edge", {{"from", "A"}, {"to", "B"}, {"fromPort", 1}, {"toPort", 2}}}});
    EXPECT_TRUE(Errors().empty());
    // Each text reads from:port->to:port@gain. The edge into the splitter keeps the old source
    // port 1 at gain 1.00, while the edge out of the mixer takes over target port 2 and gain 0.50;
    // collapsing needs both halves to rebuild the original.
    EXPECT_EQ(EdgeTexts(Edited()),
              (std::vector<std::string>{"__input__:0->A:0@1.00", "A:1->split:0@1.00", "B:0->__output__:0@1.00",
                                        "split:0->mix:0@1.00", "split:1->mix:1@1.00", "mix:0->B:2@0.50"}));
    EXPECT_EQ(CountSent("state"), 1);
    // The splitter id alone is enough here; the mixer is found without being named.
    Send({{"type", "collapseSignalPathSplit"}, {"splitterId", "split"}});
    EXPECT_TRUE(Errors().empty());
    EXPECT_EQ(EdgeTexts(Edited()), EdgeTexts(before));
    EXPECT_EQ(Edited().nodes.size(), before.nodes.size());
}

TEST_F(SplitEdits, SplitRequestErrors) {
    Start(Chain({"A"}));
    Send({{"type", "splitSignalPathEdge"}});
    Send({{"type", "splitSignalPathEdge"}, {"edge", {{"from", "A"}}}});
    // The edge from A to the output exists, but on port 0, so asking for fromPort 1 finds nothing.
    Send({{"type", "splitSignalPathEdge"}, {"edge", {{"from", "A"}, {"to", "__output__"}, {"fromPort", 1}}}});
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{"Split failed / Missing edge payload", "Split failed / Edge is missing from/to",
                                        "Split failed / Target edge not found"}));
}

TEST_F(SplitEdits, CollapseRefusesBusyOrMiswiredSplits) {
    Start(Chain({"A"}));
    Send({{"type", "splitSignalPathEdge"}, {"edge", {{"from", "A"}, {"to", "__output__"}}}});
    // An effect on a branch.
    Send({{"type", "addSignalPathNode"},
          {"effectType", "overdrive"},
          {"edge", {{"from", "split"}, {"to", "mix"}, {"fromPort", 1}, {"toPort", 1}}}});
    const SignalGraph busy = Edited();
    host.ClearSent();
    Send({{"type", "collapseSignalPathSplit"}, {"splitterId", "split"}});
    EXPECT_EQ(Errors(), std::vector<std::string>{
                            "Collapse split failed / Can only collapse an empty split (remove branch effects first)"});
    // A refused collapse must leave the graph exactly as it was.
    EXPECT_EQ(Edited(), busy);

    // Empty branches, but a mixer input fed from outside the split.
    PluginController& c = *controller;
    // A reference this time: the graph is rewired directly, because the aim is a state to hand to
    // the collapse request, not a test of the edits leading there.
    SignalGraph& edited = Edited();
    std::erase_if(edited.nodes, [](const GraphNode& n) {
        return n.id != "__input__" && n.id != "__output__" && n.id != "A" && n.id != "split" && n.id != "mix";
    });
    // Both branches now run straight from splitter to mixer. The last edge, from the input node
    // into the mixer, is the one that breaks the split: collapsing would leave that signal nowhere
    // to go.
    edited.edges = {{"__input__", "A", 0, 0, 1.0}, {"A", "split", 0, 0, 1.0},        {"split", "mix", 0, 0, 1.0},
                    {"split", "mix", 1, 1, 1.0},   {"mix", "__output__", 0, 0, 1.0}, {"__input__", "mix", 1, 2, 1.0}};
    host.ClearSent();
    Send({{"type", "collapseSignalPathSplit"}, {"splitterId", "split"}, {"mixerId", "mix"}});
    EXPECT_EQ(Errors(), std::vector<std::string>{"Collapse split failed / Split is not connected correctly"});
    // A mixer id that names no mixer.
    host.ClearSent();
    Send({{"type", "collapseSignalPathSplit"}, {"splitterId", "split"}, {"mixerId", "A"}});
    EXPECT_EQ(Errors(), std::vector<std::string>{"Collapse split failed / Split is not connected correctly"});
    host.ClearSent();
    Send({{"type", "collapseSignalPathSplit"}});
    EXPECT_EQ(Errors(), std::vector<std::string>{"Collapse split failed / Missing splitterId/mixerId"});
    (void)c;
}

TEST_F(SplitEdits, BranchCountRequestChecksItsMembers) {
    Start(Chain({"A"}));
    Send({{"type", "splitSignalPathEdge"}, {"edge", {{"from", "A"}, {"to", "__output__"}}}});
    host.ClearSent();
    // A floating-point 3.0, a string and a missing member are refused alike; the null value only
    // marks the pass that leaves count out.
    for (const json& count : {json(3.0), json("3"), json()}) {
        json request = {{"type", "setSplitBranchCount"}, {"splitterId", "split"}};
        if (!count.is_null()) request["count"] = count;
        Send(request);
    }
    EXPECT_EQ(Errors(), std::vector<std::string>(3, "Change branches failed / Missing splitterId/count"));
    host.ClearSent();
    // The split already has 2 branches, so nothing changes and no message goes out, not even a
    // state.
    Send({{"type", "setSplitBranchCount"}, {"splitterId", "split"}, {"count", 2}});
    EXPECT_TRUE(host.sent.empty());
    Send({{"type", "setSplitBranchCount"}, {"splitterId", "split"}, {"count", 3}});
    EXPECT_EQ(controller_detail::CountSplitBranches(Edited(), "split"), 3);
    EXPECT_EQ(CountSent("state"), 1);
    // Too large for 32 bits, yet still an integer: it passes the type check and fails on the
    // range.
    Send({{"type", "setSplitBranchCount"}, {"splitterId", "split"}, {"count", 9000000000LL}});
    EXPECT_EQ(Errors(), std::vector<std::string>{"Change branches failed / A split has 2 to 4 branches"});
}

}  // namespace
}  // namespace raredazo::test
