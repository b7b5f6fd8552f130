/*
 * Sends UI messages that change a parameter, the bypass state or a config value of one node, then
 * compares the places where that value lives: the edited graph, the working preset and the
 * processor running in the mixer. A fake processor is registered under the hosted plug-in type, so
 * state capture can be tested without loading a plug-in. Composite edit mode redirects edits to
 * the inner graph and leaves preset and mixer alone. Tests that touch running processors take
 * engineMutex first. The last two tests cover deferred rebuilds and a WASM node whose module file
 * is absent.
 */
#include <chrono>
#include <future>
#include <map>
#include <regex>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/PassthroughProcessor.h"
#include "engine/hosted/JuceHostedPluginEffect.h"
#include "engine/presets/PresetStorage.h"
#include "engine/wasm/WasmEffect.h"
#include "tests/editing/EditingFixture.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

// Stands in for a loaded outside plug-in: it keeps what it is told and hands
// its "pluginStateBase64" back, as a running plug-in reports its state.
class FakeHostedPlugin : public PassthroughProcessor {
public:
    FakeHostedPlugin() : PassthroughProcessor("plugin_host", "utility") {}
    void SetConfig(const std::string& key, const std::string& value) override {
        config[key] = value;
        ++configCalls;
    }
    // An unset key and a key set to an empty string read the same, so a plug-in that was given no
    // state reports an empty one.
    std::string GetConfig(const std::string& key) const override {
        const auto it = config.find(key);
        return it != config.end() ? it->second : std::string();
    }
    std::map<std::string, std::string> config;
    int configCalls = 0;
};

class LiveNodeEdits : public EditingFixture {
protected:
    // The registry is one shared instance for the whole process. The real entry is removed before
    // the fake is registered under the same id, so graphs built by the tests create the fake.
    void SetUp() override {
        EditingFixture::SetUp();
        EffectRegistry& registry = EffectRegistry::Instance();
        registry.Unregister(kJuceHostedPluginTypeId);
        EffectTypeInfo info;
        info.id = kJuceHostedPluginTypeId;
        info.name = "Plugin";
        info.category = "utility";
        info.aliases = {"plugin_host"};
        registry.Register(kJuceHostedPluginTypeId, info, [] { return std::make_unique<FakeHostedPlugin>(); });
    }
    // The controller goes first, because its mixer may still hold processors made by the fake's
    // factory. Then the real type is put back, or later tests in this process would find no
    // plug-in type.
    void TearDown() override {
        controller.reset();
        EffectRegistry::Instance().Unregister(kJuceHostedPluginTypeId);
        RegisterJuceHostedPluginEffect();
    }

    // Turns input → A → output into input → A → P → output. P is inserted at index 2, ahead of the
    // output node, so A stays at index 1. An empty state leaves the key out of the config instead
    // of storing an empty string.
    SignalGraph ChainWithPlugin(const std::string& state) {
        SignalGraph graph = Chain({"A"});
        GraphNode plugin;
        plugin.id = "P";
        plugin.type = kJuceHostedPluginTypeId;
        if (!state.empty()) plugin.config["pluginStateBase64"] = state;
        graph.nodes.insert(graph.nodes.begin() + 2, plugin);
        graph.edges.back().to = "P";
        graph.edges.push_back({"P", "__output__", 0, 0, 1.0});
        return graph;
    }

    // Returns null if the slot has no such node or runs another kind of processor there. The lock
    // covers only the lookup, so the pointer is good only while the slot keeps that processor;
    // fetch it again after an edit that rebuilds the slot.
    FakeHostedPlugin* RunningPlugin(const std::string& slot) {
        std::lock_guard lock(controller->engineMutex);
        return dynamic_cast<FakeHostedPlugin*>(controller->mixer.GetNodeProcessor(slot, "P"));
    }
};

TEST_F(LiveNodeEdits, ParamReachesGraphPresetAndRunningInstanceOfSlotP1) {
    // The preset id is empty here, and the running instance is then found in slot "p1" instead of
    // a slot named after the preset.
    PluginController& c = Start(Chain({"A"}), "");
    ASSERT_TRUE(c.activePresetId.empty());
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "A"}, {"paramKey", "tone"}, {"value", 0.3}});
    EXPECT_EQ(Edited().nodes[1].params.at("tone"), 0.3);
    EXPECT_EQ(c.workingPreset->graph.nodes[1].params.at("tone"), 0.3);
    EXPECT_DOUBLE_EQ(LiveParam("p1", "A", "tone"), 0.3);
    // The serialized preset has to follow the edit too, or anything that reads activePresetJson
    // would see the old value.
    EXPECT_EQ(PresetStorage::DeserializeFromJson(c.activePresetJson)->graph.nodes[1].params.at("tone"), 0.3);
    // A parameter change is applied without any answer to the UI.
    EXPECT_TRUE(host.sent.empty());

    // A boolean value drops the message; a missing one means 0.
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "A"}, {"paramKey", "tone"}, {"value", true}});
    EXPECT_EQ(Edited().nodes[1].params.at("tone"), 0.3);
    EXPECT_NE(SessionLog().find("Dropped UI message type=updateSignalPathNodeParam"), std::string::npos);
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "A"}, {"paramKey", "tone"}});
    EXPECT_EQ(Edited().nodes[1].params.at("tone"), 0.0);
}

TEST_F(LiveNodeEdits, BypassedWinsOverEnabled) {
    PluginController& c = Start(Chain({"A"}));
    // Cleared by hand so that the check at the end can only be met by the bypass message.
    c.fullStateBroadcastPending = false;
    // The two fields contradict each other: enabled asks for the node to run, bypassed asks for it
    // not to. The node ends up disabled in the graph, the preset and the running processor.
    Send({{"type", "updateSignalPathNodeBypass"}, {"nodeId", "A"}, {"enabled", true}, {"bypassed", true}});
    EXPECT_FALSE(Edited().nodes[1].enabled);
    EXPECT_FALSE(c.workingPreset->graph.nodes[1].enabled);
    {
        std::lock_guard lock(c.engineMutex);
        EXPECT_FALSE(c.mixer.GetNodeProcessor("p-edit", "A")->enabled.load());
    }
    EXPECT_TRUE(c.fullStateBroadcastPending);
}

TEST_F(LiveNodeEdits, InCompositeEditModeTheMixerAndPresetAreLeftAlone) {
    PluginController& c = Start(Chain({"A"}));
    const Preset before = *c.workingPreset;
    const double running = LiveParam("p-edit", "A", "tone");
    c.compositeEditTarget = CompositeEffectDefinition{};
    // The inner node has the same id as the one in the preset and the mixer. An edit that went to
    // the wrong graph would therefore find a node there and show up in the comparisons below.
    c.compositeEditTarget->innerGraph = Chain({"A"});
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "A"}, {"paramKey", "tone"}, {"value", 0.9}});
    Send({{"type", "updateSignalPathNodeBypass"}, {"nodeId", "A"}, {"enabled", false}});
    const GraphNode& inner = *controller_detail::FindGraphNode(c.compositeEditTarget->innerGraph, "A");
    EXPECT_EQ(inner.params.at("tone"), 0.9);
    EXPECT_FALSE(inner.enabled);
    EXPECT_EQ(*c.workingPreset, before);
    EXPECT_EQ(LiveParam("p-edit", "A", "tone"), running);
    // Two messages were sent but only one compositeEditState comes back, so not every edit in this
    // mode is answered.
    EXPECT_EQ(host.SentTypes(), std::vector<std::string>{"compositeEditState"});
}

TEST_F(LiveNodeEdits, CaptureWithoutPersistLogsLengthAndHashAndRepliesNotDirty) {
    PluginController& c = Start(ChainWithPlugin("c3RhdGU="));
    const Preset before = *c.workingPreset;
    // The special value turns a config update into a capture. The key only has to be present:
    // "anything" is not used as the name, and the reply speaks of pluginStateBase64.
    Send({{"type", "updateSignalPathNodeConfig"},
          {"nodeId", "P"},
          {"key", "anything"},
          {"value", "__capture_plugin_state__"},
          {"persist", false}});
    const std::string log = SessionLog();
    EXPECT_NE(log.find("Hosted plugin capture requested presetId=p-edit, nodeId=P"), std::string::npos);
    // The length counts the characters of the encoded text, 8 here, not the bytes it stands for.
    // The hash is checked by shape only: 0x and sixteen lowercase hex digits.
    EXPECT_TRUE(std::regex_search(log, std::regex("Hosted plugin capture succeeded presetId=p-edit, nodeId=P, "
                                                  "stateLength=8, stateHash=0x[0-9a-f]{16}")))
        << log;
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(json::parse(host.sent[0]), (json{{"type", "signalPathNodeConfigUpdated"},
                                               {"captured", true},
                                               {"dirty", false},
                                               {"key", "pluginStateBase64"},
                                               {"nodeId", "P"},
                                               {"persist", false},
                                               {"presetId", "p-edit"},
                                               {"valueLength", 8}}));
    // The plug-in still holds its own state, so the capture marker was not written over it. As
    // persist is false the preset is unchanged as well, which is why the reply says dirty is
    // false.
    EXPECT_EQ(RunningPlugin("p-edit")->config.at("pluginStateBase64"), "c3RhdGU=");
    EXPECT_EQ(*c.workingPreset, before);
}

TEST_F(LiveNodeEdits, CaptureFallsBackToTheActiveSlotAndReportsAnEmptyState) {
    Start(ChainWithPlugin("c3RhdGU="));
    // This is the other spelling of a capture: configKey instead of key, and a capture flag
    // instead of the special value. No slot is called "other-slot", so the state comes from the
    // active slot, while the reply repeats the id that was asked for.
    Send({{"type", "updateSignalPathNodeConfig"},
          {"nodeId", "P"},
          {"configKey", "x"},
          {"capture", true},
          {"persist", false},
          {"presetId", "other-slot"}});
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(json::parse(host.sent[0])["presetId"], "other-slot");

    host.ClearSent();
    // A is not a hosted plug-in and has no state to give. An empty capture is reported as an error
    // instead of being stored as a valid empty state.
    Send({{"type", "updateSignalPathNodeConfig"}, {"nodeId", "A"}, {"key", "x"}, {"capture", true}});
    EXPECT_EQ(Errors(), std::vector<std::string>{"Plugin state capture failed / No hosted plugin state was "
                                                 "available for node A"});
    // Without a key a capture does nothing at all.
    host.ClearSent();
    Send({{"type", "updateSignalPathNodeConfig"}, {"nodeId", "P"}, {"value", "__capture_plugin_state__"}});
    EXPECT_TRUE(host.sent.empty());
}

TEST_F(LiveNodeEdits, EditorKeysAreToldButNeverRecordedAndPersistedKeysReachThePreset) {
    PluginController& c = Start(ChainWithPlugin(""));
    Send({{"type", "updateSignalPathNodeConfig"},
          {"nodeId", "P"},
          {"key", "showPluginEditor"},
          {"value", "1"},
          {"persist", false}});
    EXPECT_EQ(RunningPlugin("p-edit")->config.at("showPluginEditor"), "1");
    // The value is read back from the running processor, the one place that has it, since the
    // preset check below finds no such key.
    EXPECT_EQ(c.ReadLiveNodeConfig("p-edit", "P", "showPluginEditor"), "1");
    EXPECT_FALSE(controller_detail::FindGraphNode(c.workingPreset->graph, "P")->config.contains("showPluginEditor"));

    // Taken after the editor message, so the increase checked below comes from the "mode" update
    // alone. That message has no persist field, which counts as a wish to persist.
    const int notified = host.stateChangedCount;
    Send({{"type", "updateSignalPathNodeConfig"}, {"nodeId", "P"}, {"key", "mode"}, {"value", "warm"}});
    EXPECT_EQ(controller_detail::FindGraphNode(c.workingPreset->graph, "P")->config.at("mode"), "warm");
    EXPECT_GT(host.stateChangedCount, notified);
    EXPECT_TRUE(host.sent.empty());  // only captures reply
}

TEST_F(LiveNodeEdits, ASecondDeferredRebuildPassTakesNoLock) {
    PluginController& c = Start(Chain({"A"}));
    // Raises the request counter as a processor asking for a rebuild would, so the first pass has
    // work to do and the second finds nothing new.
    DeferredRebuild::Requests().fetch_add(1);
    c.ApplyDeferredNodeRebuilds();
    std::unique_lock held(c.engineMutex);
    // The pass runs on another thread because this one owns the mutex. If the pass tried to lock,
    // it would block and the wait would time out.
    auto second = std::async(std::launch::async, [&c] { c.ApplyDeferredNodeRebuilds(); });
    EXPECT_EQ(second.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    // Must come before the wait and before the future is destroyed, as both block until the pass
    // ends. A pass stuck on the mutex then fails the test instead of hanging it.
    held.unlock();
    second.wait();
}

TEST_F(LiveNodeEdits, AWasmNodeWithoutItsModuleDropsTheCachedDescriptor) {
    SignalGraph graph = Chain({"A"});
    for (const char* label : {"Fuzz", "Typed by me"}) {
        GraphNode node;
        // The first letter of the label completes the id, giving "WF" and "WT".
        node.id = std::string("W") + label[0];
        node.type = kWasmEffectTypeId;
        node.label = label;
        node.category = "drive";
        // The cached descriptor names "drive" but not "keep". When the descriptor is dropped its
        // parameter goes with it, and "keep" stays.
        node.params = {{"drive", 0.5}, {"keep", 1.0}};
        node.config["wasmGuestDescriptor"] =
            R"([{"key":"effect.name","value":"Fuzz"},{"key":"effect.category","value":"drive"},{"key":"param.0.id","value":"drive"}])";
        ResourceRef module;
        module.resourceType = "module";
        module.filePath = "/no/such/module.wasm";
        node.resources.push_back(module);
        graph.nodes.push_back(node);
    }
    Start(graph);
    const std::optional<EffectTypeInfo> wasm = EffectRegistry::Instance().GetTypeInfo(kWasmEffectTypeId);
    ASSERT_TRUE(wasm);
    // The key has nothing to do with the module; any such config update makes the node's cached
    // description be looked at again.
    for (const char* id : {"WF", "WT"})
        Send({{"type", "updateSignalPathNodeConfig"}, {"nodeId", id}, {"key", "k"}, {"value", "v"}});
    const GraphNode& fromModule = *controller_detail::FindGraphNode(Edited(), "WF");
    EXPECT_FALSE(fromModule.config.contains("wasmGuestDescriptor"));
    EXPECT_EQ(fromModule.params, (std::map<std::string, double>{{"keep", 1.0}}));
    // The label equalled the name in the descriptor, so it counts as coming from the module and
    // falls back to that of the registered type. "Typed by me" differs from that name, so it is
    // treated as the user's own and kept.
    EXPECT_EQ(fromModule.label, wasm->name);
    EXPECT_EQ(fromModule.category, wasm->category);
    EXPECT_EQ(controller_detail::FindGraphNode(Edited(), "WT")->label, "Typed by me");
}

}  // namespace
}  // namespace raredazo::test
