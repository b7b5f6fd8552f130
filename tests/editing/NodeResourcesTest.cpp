/*
 * Edits the resources of a graph node through JSON messages and checks what the controller makes
 * of them. Each fixture test starts a chain holding node A, sends a request or calls the
 * controller, and looks A up again in the edited graph, the working preset or both. Browsing takes
 * two steps: the dialog's answer is queued in the host before the message is sent, and the host's
 * pending tasks must run before an outcome exists. The save request built for a browsed file is
 * also tested alone, without a controller.
 */
#include <fstream>

#include "engine/editing/NodeEditRequest.h"
#include "tests/editing/EditingFixture.h"

namespace raredazo::test {
namespace {

using nlohmann::json;
using NodeResources = EditingFixture;

// Dereferences the lookup without a null check, so the graph must contain a node "A". The result
// refers into the graph passed in and must not outlive it or an edit that replaces its nodes.
const GraphNode& NodeA(const SignalGraph& graph) {
    return *controller_detail::FindGraphNode(graph, "A");
}

TEST_F(NodeResources, ASlotBeyondTheListGrowsItWithDefaults) {
    SignalGraph graph = Chain({"A"});
    ResourceRef first;
    first.resourceType = "ir";
    first.resourceId = "one";
    // Node 1 is A, since the chain's input node comes first. With one reference present, slot 2
    // lies two past the last one, so the edit must also create slot 1.
    graph.nodes[1].resources = {first};
    PluginController& c = Start(graph);
    Send({{"type", "updateNodeResource"},
          {"nodeId", "A"},
          {"resourceIndex", 2},
          {"resourceType", "ir"},
          {"resourceId", "lib-1"},
          {"filePath", "/tmp/x.wav"},
          {"parameterId", "mix"},
          {"parameterValue", 0.5}});
    const std::vector<ResourceRef>& refs = NodeA(Edited()).resources;
    ASSERT_EQ(refs.size(), 3u);
    EXPECT_EQ(refs[0].resourceId, "one");
    // Slot 1 exists only because the list had to reach index 2; it names neither a file nor an id.
    EXPECT_FALSE(LocatesResource(refs[1]));
    EXPECT_EQ(refs[2].filePath, "/tmp/x.wav");  // a file wins over an id
    EXPECT_EQ(refs[2].resourceId, "");
    EXPECT_EQ(refs[2].parameters, (std::map<std::string, double>{{"mix", 0.5}}));
    EXPECT_EQ(NodeA(c.workingPreset->graph).resources.size(), 3u);
    EXPECT_TRUE(c.fullStateBroadcastPending);

    // Only a type: the slot forgets what it named but keeps its parameter id.
    Send({{"type", "updateNodeResource"},
          {"nodeId", "A"},
          {"resourceIndex", 2},
          {"resourceType", "nam"},
          {"parameterValue", "0.7"}});
    // Looked up afresh, because the edit may have moved or rebuilt the elements that refs was
    // bound to.
    const ResourceRef& cleared = NodeA(Edited()).resources[2];
    EXPECT_EQ(cleared.resourceType, "nam");
    EXPECT_TRUE(cleared.filePath.empty());
    // The value arrives as the string "0.7", not a number, so it makes no entry for "mix", and the
    // earlier 0.5 is gone as well.
    EXPECT_TRUE(cleared.parameters.empty());
    EXPECT_EQ(cleared.parameterId, "mix");
}

TEST_F(NodeResources, WithoutASlotAFileReplacesEveryReferenceAndAnIdOnlyTheFirst) {
    SignalGraph graph = Chain({"A"});
    ResourceRef ref;
    ref.resourceType = "ir";
    ref.resourceId = "one";
    // Two equal references, so that a change to either one shows up against the other.
    graph.nodes[1].resources = {ref, ref};
    Start(graph);
    Send({{"type", "updateNodeResource"}, {"nodeId", "A"}, {"resourceType", "ir"}, {"resourceId", "two"}});
    ASSERT_EQ(NodeA(Edited()).resources.size(), 2u);
    EXPECT_EQ(NodeA(Edited()).resources[0].resourceId, "two");
    EXPECT_EQ(NodeA(Edited()).resources[1].resourceId, "one");
    Send({{"type", "updateNodeResource"}, {"nodeId", "A"}, {"resourceType", "ir"}, {"filePath", "/tmp/a.wav"}});
    // The two references have become one: a file sent without a slot index leaves only itself in
    // the list.
    ASSERT_EQ(NodeA(Edited()).resources.size(), 1u);
    EXPECT_EQ(NodeA(Edited()).resources[0].filePath, "/tmp/a.wav");
}

TEST_F(NodeResources, BrowseCancelledAndBrowseSaved) {
    Start(Chain({"A"}));
    // A first member of false stands for a cancelled dialog; the path beside it is left empty.
    host.dialogAnswers.push_back({false, {}});
    Send({{"type", "browseNodeResource"}, {"nodeId", "A"}, {"resourceType", "ir"}});
    EXPECT_TRUE(host.sent.empty());  // the dialog answers later, on the message thread
    host.RunPendingTasks();
    ASSERT_EQ(host.dialogs.size(), 1u);
    EXPECT_EQ(host.dialogs[0].title, "Select Resource");
    EXPECT_EQ(host.dialogs[0].type, BrowseFileType::ImpulseResponse);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(json::parse(host.sent[0]),
              (json{{"type", "nodeResourceBrowseCancelled"}, {"nodeId", "A"}, {"resourceType", "ir"}}));

    // Two dots in the name show that only the last extension goes: "Amp.Clean.nam" is listed as
    // "Amp.Clean".
    const std::filesystem::path file = home.Path() / "Amp.Clean.nam";
    std::ofstream(file) << "{}";
    host.ClearSent();
    host.dialogAnswers.push_back({true, file});
    Send({{"type", "browseNodeResource"}, {"nodeId", "A"}});
    host.RunPendingTasks();
    const std::vector<LibraryResource> entries = controller->resourceLibrary.GetAllResources();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "Amp.Clean");
    // The node refers to the new library entry by its id. Using at() makes an empty list throw,
    // where operator[] would be undefined.
    EXPECT_EQ(NodeA(Edited()).resources.at(0).resourceId, entries[0].id);
    EXPECT_EQ(CountSent("resourceImported"), 1);
}

TEST(BrowseSaveRequest, NamesTheFileWithoutItsLastExtensionInLocalByDefault) {
    editing::BrowseTarget target;
    target.nodeId = "A";
    target.resourceType = "nam";
    // Compares the whole object, so it also proves that the slot index, exposed id and editor flag
    // are absent while the target leaves them unset.
    EXPECT_EQ(editing::BuildLocalSaveRequest(target, "/models/Amp.Clean.nam"),
              (json{{"filePath", "/models/Amp.Clean.nam"},
                    {"resourceType", "nam"},
                    {"nodeId", "A"},
                    {"name", "Amp.Clean"},
                    {"category", "Local"},
                    {"metadata", {{"provider", "local"}}}}));
    target.category = "Amps";
    // Index 0 is a real slot and must be written out, not mistaken for "no index".
    target.resourceIndex = 0;
    target.exposedResourceId = "slot";
    target.openPluginEditorAfterLoad = true;
    const json full = editing::BuildLocalSaveRequest(target, "/x/y.nam");
    EXPECT_EQ(full["category"], "Amps");
    EXPECT_EQ(full["resourceIndex"], 0);
    EXPECT_EQ(full["exposedResourceId"], "slot");
    EXPECT_EQ(full["openPluginEditorAfterLoad"], true);
}

// A chosen file whose name is not UTF-8 (a Latin-1 e acute) is registered
// where it lies and named by text that finds it again.
TEST_F(NodeResources, AFileWhoseNameIsNotUtf8IsRegisteredWhereItLies) {
    Start(Chain({"A"}));
    // The hex escape ends at the dot. A letter from a to f or a digit placed straight after it
    // would be read as part of the escape.
    const std::filesystem::path file = home.Path() / "Caf\xe9.wav";
    std::ofstream(file) << "RIFF";
    host.dialogAnswers.push_back({true, file});
    Send({{"type", "browseNodeResource"}, {"nodeId", "A"}, {"resourceType", "ir"}, {"resourceIndex", 1}});
    host.RunPendingTasks();
    const std::vector<LibraryResource> entries = controller->resourceLibrary.GetAllResources();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].filePath, file);
    // The single byte 0xe9 becomes a three-byte sequence that is valid UTF-8, so the name can
    // travel in JSON.
    EXPECT_EQ(entries[0].name, "Caf\xee\xbf\xa9");
    EXPECT_EQ(NodeA(Edited()).resources.at(1).resourceId, entries[0].id);
    EXPECT_EQ(CountSent("resourceImported"), 1);
    EXPECT_EQ(CountSent("nodeResourceBrowseCancelled"), 0);
}

TEST_F(NodeResources, NodeTypeLoadMatchesLibraryPathsAndReachesTheRunningScene) {
    PluginController& c = Start(Chain({"A"}));
    LibraryResource entry;
    entry.type = "ir";
    entry.id = "lib-ir";
    entry.filePath = "/Data/IRs/Room.wav";
    c.resourceLibrary.AddResource(entry);
    // The path matches once dot segments are resolved and case is ignored:
    // "/data/irs/./x/../Room.WAV" reduces to "/data/irs/Room.WAV", which equals the entry's path
    // apart from case. The node then gets the entry's id and no path.
    EXPECT_TRUE(c.UpdateResourceForNodeType(kOverdrive, "ir", "/data/irs/./x/../Room.WAV", true));
    EXPECT_EQ(NodeA(Edited()).resources.at(0).resourceId, "lib-ir");
    EXPECT_TRUE(NodeA(Edited()).resources.at(0).filePath.empty());
    EXPECT_EQ(NodeA(c.workingPreset->graph).resources.at(0).resourceId, "lib-ir");
    EXPECT_FALSE(c.UpdateResourceForNodeType("no-such-type", "ir", "/a.wav", true));
}

TEST_F(NodeResources, ASlotIndexBeyondAnyEffectIsIgnored) {
    Start(Chain({"A"}));
    // Growing the list to hold this slot would take 2^31 entries, so the request is dropped and
    // only logged.
    Send({{"type", "updateNodeResource"}, {"nodeId", "A"}, {"resourceIndex", 2147483647}, {"resourceId", "x"}});
    EXPECT_TRUE(NodeA(Edited()).resources.empty());
    EXPECT_NE(SessionLog().find("Ignored updateNodeResource for slot 2147483647 of node A"), std::string::npos);
}

// An index past 32 bits is held at the largest one, not wrapped onto slot 0.
TEST_F(NodeResources, ASlotIndexBeyond32BitsIsIgnoredNotWrapped) {
    Start(Chain({"A"}));
    // 4294967296 is 2^32, whose low 32 bits are all zero; plain narrowing would put "x" into slot
    // 0.
    Send({{"type", "updateNodeResource"}, {"nodeId", "A"}, {"resourceIndex", 4294967296LL}, {"resourceId", "x"}});
    EXPECT_TRUE(NodeA(Edited()).resources.empty());
    EXPECT_NE(SessionLog().find("Ignored updateNodeResource for slot 2147483647 of node A"), std::string::npos);
}

TEST_F(NodeResources, AnEmptyNodeIdDoesNothing) {
    PluginController& c = Start(Chain({"A"}));
    // A copy, not a reference, so the later comparison is not of the preset with itself.
    const Preset before = *c.workingPreset;
    // The message carries no nodeId member at all; it is dropped without even an error being sent.
    Send({{"type", "updateNodeResource"}, {"resourceType", "ir"}, {"resourceId", "x"}});
    EXPECT_EQ(*c.workingPreset, before);
    EXPECT_TRUE(host.sent.empty());
}

}  // namespace
}  // namespace raredazo::test
