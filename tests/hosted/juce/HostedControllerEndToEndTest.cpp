// The controller with the real hosted node: picking a plug-in for a node,
// a plug-in that vanished, a change made inside the plug-in reaching the
// preset, and a saved preset playing at that state in a new controller.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/hosted/HostedPluginState.h"
#include "engine/hosted/juce/JuceHostedPluginNode.h"
#include "engine/presets/PresetStorage.h"
#include "tests/editing/EditingFixture.h"
#include "tests/host/HostTestSupport.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kSwhAmp = "/usr/lib/lv2/amp-swh.lv2";

class HostedControllerEndToEnd : public EditingFixture {
protected:
    void SetUp() override {
        if (!fs::exists(kSwhAmp)) GTEST_SKIP() << "swh-lv2 is not installed";
        EditingFixture::SetUp();
        RegisterJuceHostedPluginEffect();
    }

    static SignalGraph WithPluginNode() {
        SignalGraph graph = Chain({});
        GraphNode plugin;
        plugin.id = "P";
        plugin.type = "plugin_host";
        graph.nodes.insert(graph.nodes.begin() + 1, plugin);
        graph.edges = {{"__input__", "P", 0, 0, 1.0}, {"P", "__output__", 0, 0, 1.0}};
        return graph;
    }

    JuceHostedPluginEffect* Running(PluginController& c) {
        std::lock_guard lock(c.engineMutex);
        return dynamic_cast<JuceHostedPluginEffect*>(c.mixer.GetNodeProcessor(c.activePresetId, "P"));
    }

    static GraphNode& NodeP(Preset& preset) {
        for (GraphNode& node : preset.graph.nodes)
            if (node.id == "P") return node;
        throw std::runtime_error("no node P");
    }

    // The gain of a block of 0.25 through the whole engine.
    static double EngineGain(PluginController& c) {
        std::vector<float> l(128), r(128), ol(128), orr(128);
        float* in[2] = {l.data(), r.data()};
        float* out[2] = {ol.data(), orr.data()};
        for (int block = 0; block < 40; ++block) {
            std::fill(l.begin(), l.end(), 0.25f);
            std::fill(r.begin(), r.end(), 0.25f);
            c.ProcessAudio(in, out, 128);
        }
        return ol[64] / 0.25;
    }
};

TEST_F(HostedControllerEndToEnd, PickChangeSaveAndReload) {
    PluginController& c = Start(WithPluginNode(), "user-1");
    // What the engine does around the node (the mixer's own gains): the gain without a plug-in.
    const double engine = EngineGain(c);
    Send({{"type", "updateNodeResource"},
          {"nodeId", "P"},
          {"resourceType", "plugin"},
          {"filePath", (kSwhAmp / "plugin-linux.so").string()},
          {"resourceIndex", 0}});
    ASSERT_EQ(CountSent("hostedPluginResourceLoadCompleted"), 1) << host.sent.back();
    JuceHostedPluginEffect* node = Running(c);
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->HasResource());

    // The amplifier's gain turned to +6 dB inside the plug-in reaches the working copy.
    host.ClearSent();
    node->GetLoadedInstance()->getParameters()[0]->setValueNotifyingHost(static_cast<float>(76.0 / 140.0));
    quillmoor::test::PumpMessages();
    host.RunPendingTasks();
    const std::string state = NodeP(*c.workingPreset).config["pluginStateBase64"];
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(CountSent("signalPathNodeConfigUpdated"), 1);
    EXPECT_NEAR(EngineGain(c) / engine, std::pow(10.0, 6.0 / 20.0), 1e-3);

    // Saved, then loaded by a new controller on the same folder: it plays at that gain.
    ASSERT_TRUE(PresetStorage::SaveToStore(c.Store(), *c.workingPreset));
    controller.reset();
    PluginController& fresh = MakeController();
    fresh.Prepare(48000.0, 128);
    LoadPage();
    fresh.HandleUIMessage(json{{"type", "loadPreset"}, {"presetId", "user-1"}}.dump());
    ASSERT_NE(Running(fresh), nullptr);
    EXPECT_NEAR(EngineGain(fresh) / engine, std::pow(10.0, 6.0 / 20.0), 1e-3);
}

// The node loads its plug-in while the slot's voice is built, before the
// controller has installed its callback: the identity must still arrive.
TEST_F(HostedControllerEndToEnd, APickedPluginsIdentityReachesTheWorkingCopy) {
    PluginController& c = Start(WithPluginNode(), "user-1");
    Send({{"type", "updateNodeResource"},
          {"nodeId", "P"},
          {"resourceType", "plugin"},
          {"filePath", (fs::path(QM_HOSTED_FIXTURES_DIR) / "qm-gain.lv2").string()},
          {"resourceIndex", 0}});
    ASSERT_EQ(CountSent("hostedPluginResourceLoadCompleted"), 1) << host.sent.back();
    quillmoor::test::PumpMessages();
    host.RunPendingTasks();
    const auto& config = NodeP(*c.workingPreset).config;
    const std::map<std::string, std::string> expected{{"pluginFormat", "LV2"},
                                                      {"pluginName", "Test Gain"},
                                                      {"pluginManufacturer", "Quillmoor Tests"},
                                                      {"pluginStableId", "quillmoor-tests.test-gain"}};
    for (const auto& [key, value] : expected) {
        const auto it = config.find(key);
        EXPECT_TRUE(it != config.end() && it->second == value) << key;
    }
    EXPECT_EQ(config.count("pluginIdentifier"), 1u);

    // Built again with the same plug-in, the node keeps its identity.
    host.ClearSent();
    Send({{"type", "updateSignalPathNodeBypass"}, {"nodeId", "P"}, {"enabled", false}});
    Send({{"type", "updateSignalPathNodeBypass"}, {"nodeId", "P"}, {"enabled", true}});
    quillmoor::test::PumpMessages();
    host.RunPendingTasks();
    EXPECT_EQ(NodeP(*c.workingPreset).config.at("pluginName"), "Test Gain");
}

TEST_F(HostedControllerEndToEnd, AVanishedPluginIsReportedAndItsSelectionReset) {
    PluginController& c = Start(WithPluginNode(), "user-1");
    const double engine = EngineGain(c);
    const fs::path gone = home.Path() / "gone.lv2";
    Send({{"type", "updateNodeResource"},
          {"nodeId", "P"},
          {"resourceType", "plugin"},
          {"filePath", gone.string()},
          {"resourceIndex", 0}});
    json failure;
    for (const json& message : host.SentJson())
        if (message.value("type", "") == "hostedPluginResourceLoadFailed") failure = message;
    ASSERT_FALSE(failure.is_null());
    EXPECT_EQ(failure["errorCode"], "file-not-found");
    EXPECT_EQ(failure["resourceIndex"], 0);
    EXPECT_EQ(failure["filePath"], gone.string());
    EXPECT_EQ(CountSent("hostedPluginResourceLoadCompleted"), 0);
    const GraphNode& p = NodeP(*c.workingPreset);
    ASSERT_EQ(p.resources.size(), 1u);
    EXPECT_EQ(p.resources[0].resourceType, "plugin");
    EXPECT_TRUE(p.resources[0].filePath.empty());
    // The slot was rebuilt without it: its node has no plug-in and passes audio.
    ASSERT_NE(Running(c), nullptr);
    EXPECT_FALSE(Running(c)->HasResource());
    EXPECT_NEAR(EngineGain(c) / engine, 1.0, 1e-3);
}

}  // namespace
}  // namespace raredazo::test
