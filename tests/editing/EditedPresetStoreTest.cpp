/*
 * Edits a running preset with page messages, saves it and reads it back through a second
 * controller. The messages cover nodes, parameters, names, channel modes and splits, so the stored
 * form has to keep all of these. The loaded graph must equal the edited one, both at the top level
 * and in the first scene.
 */
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/presets/PresetStorage.h"
#include "tests/editing/EditingFixture.h"

namespace raredazo::test {
namespace {

using EditedPresetStore = EditingFixture;

TEST_F(EditedPresetStore, EditsSurviveTheStoreFileIntoANewController) {
    PluginController& c = Start(Chain({"A", "B"}));
    // Nodes as the UI adds them, with every parameter, so reading back migrates nothing.
    const EffectTypeInfo overdrive = *EffectRegistry::Instance().GetTypeInfo(kOverdrive);
    for (GraphNode& node : Edited().nodes)
        if (node.type == kOverdrive)
            for (const ParameterDef& def : overdrive.parameters) node.params[def.key] = def.defaultValue;
    // The parameters were written straight into the edited graph, past the edit messages, so the
    // scene's copy and the running slot have to be brought in line by hand.
    c.SyncActivePresetSceneGraph();
    c.ApplyActivePresetInItsSlot();
    Send({{"type", "addSignalPathNode"}, {"effectType", "fuzz"}, {"insertAfter", "A"}});
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "A"}, {"paramKey", "tone"}, {"value", 0.8}});
    Send({{"type", "updateSignalPathNodeBypass"}, {"nodeId", "B"}, {"bypassed", true}});
    Send({{"type", "renameSignalPathNode"}, {"nodeId", "A"}, {"title", "Crunch"}});
    Send({{"type", "setSignalPathNodeChannelMode"}, {"nodeId", "B"}, {"channelMode", "monoRight"}});
    Send({{"type", "splitSignalPathEdge"}, {"edge", {{"from", "B"}, {"to", "__output__"}}}});
    // "split" is the id of the splitter that the message before it creates, so these two must stay
    // in this order.
    Send({{"type", "setSplitBranchCount"}, {"splitterId", "split"}, {"count", 3}});
    Send({{"type", "updateSignalPathNodeConfig"}, {"nodeId", "B"}, {"key", "voicing"}, {"value", "warm"}});
    // A refused edit shows up as an error message; stopping here keeps it from looking like a
    // storage problem.
    ASSERT_TRUE(Errors().empty());
    // This has to be a copy, because the controller that owns the working preset is destroyed
    // before the comparison.
    const Preset edited = *c.workingPreset;
    EXPECT_EQ(edited.graph, Edited());
    ASSERT_TRUE(PresetStorage::SaveToStore(c.Store(), edited));
    controller.reset();

    PluginController& reopened = MakeController();
    const std::optional<Preset> loaded = PresetStorage::LoadFromStore(reopened.Store(), "p-edit");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->graph, edited.graph) << SerializeSignalGraph(loaded->graph).dump() << "\n"
                                           << SerializeSignalGraph(edited.graph).dump();
    ASSERT_EQ(loaded->scenes.size(), edited.scenes.size());
    EXPECT_EQ(loaded->scenes[0].graph, edited.scenes[0].graph);
    const GraphNode& a = *controller_detail::FindGraphNode(loaded->graph, "A");
    EXPECT_EQ(a.title, "Crunch");
    EXPECT_EQ(a.params.at("tone"), 0.8);
    const GraphNode& b = *controller_detail::FindGraphNode(loaded->graph, "B");
    EXPECT_FALSE(b.enabled);
    EXPECT_EQ(b.channelMode, "monoRight");
    EXPECT_EQ(b.config.at("voicing"), "warm");
    EXPECT_EQ(controller_detail::CountSplitBranches(loaded->graph, "split"), 3);
}

}  // namespace
}  // namespace raredazo::test
