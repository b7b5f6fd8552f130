// The web UI's hosted plug-ins, composites and blends in the editor's real web
// view: a plug-in picked through the node's file dialog is loaded and heard,
// its editor opens and closes from its card, a plug-in that cannot load is
// explained in words on its card; the signal path saved as a composite and a
// blend of two models saved from the Composites view reach the engine's
// libraries; a blend picked on a NAM Blend node is heard, and a composite keeps
// the controls ticked for it.
#include "WebUiHarness.h"

#include "engine/archives/ArchiveZip.h"
#include "engine/composite/CompositeEffectDefinition.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/neural/MultiModelNAMAmpEffect.h"
#include "engine/hosted/juce/JuceHostedPluginNode.h"
#include "engine/presets/CompositePresetStorage.h"
#include "tests/support/NamModelFiles.h"
#include "tests/support/WasmModules.h"

namespace {

using namespace quillmoor::test::webui;

const std::string kHostedType = "7ebf3f9a-bf7d-4f1c-b11c-73a4b3c27546";
const std::string kWasmType = "b96693c3-b1f4-44f8-99b4-016620f89d95";

const raredazo::SignalGraph* ActiveOrPresetGraph(raredazo::PluginController& controller) {
    if (!controller.workingPreset) return nullptr;
    for (const auto& scene : controller.workingPreset->scenes)
        if (scene.id == controller.activeSceneId) return &scene.graph;
    return &controller.workingPreset->graph;
}

// Nodes of one effect type in the edited graph, in graph order.
std::vector<std::string> NodeIdsOfType(raredazo::PluginController& controller, const std::string& type) {
    std::vector<std::string> ids;
    if (const auto* graph = ActiveOrPresetGraph(controller))
        for (const auto& node : graph->nodes)
            if (node.type == type) ids.push_back(node.id);
    return ids;
}
std::vector<std::string> HostedNodeIds(raredazo::PluginController& controller) {
    return NodeIdsOfType(controller, kHostedType);
}
const raredazo::GraphNode* FindNode(raredazo::PluginController& controller, const std::string& id) {
    if (const auto* graph = ActiveOrPresetGraph(controller))
        for (const auto& node : graph->nodes)
            if (node.id == id) return &node;
    return nullptr;
}

raredazo::JuceHostedPluginEffect* RunningPlugin(raredazo::PluginController& controller, const std::string& nodeId) {
    std::lock_guard lock(controller.engineMutex);
    return dynamic_cast<raredazo::JuceHostedPluginEffect*>(
        controller.mixer.GetNodeProcessor(controller.activePresetId, nodeId));
}

// RMS level in dB of a 440 Hz sine at -30 dBFS through the adapter (0.5 s to settle, 0.25 s measured).
double RenderLevelDb(PluginProcessorAdapter& adapter) {
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    double phase = 0.0, energy = 0.0;
    std::size_t count = 0;
    const int settle = int(kRate * 0.5) / kBlock;
    const int measured = int(kRate * 0.25) / kBlock;
    for (int block = 0; block < settle + measured; ++block) {
        for (int i = 0; i < kBlock; ++i) {
            const float s = float(0.0316 * std::sin(phase));
            phase += 2.0 * M_PI * 440.0 / kRate;
            buffer.setSample(0, i, s);
            buffer.setSample(1, i, s);
        }
        adapter.processBlock(buffer, midi);
        if (block < settle) continue;
        for (int i = 0; i < kBlock; ++i) energy += double(buffer.getSample(0, i)) * buffer.getSample(0, i);
        count += kBlock;
    }
    const double rms = std::sqrt(energy / double(count));
    return rms > 0 ? 20.0 * std::log10(rms) : -200.0;
}

// Adds a utility effect at the end of the chain through the add form.
std::string AddUtilityScript(const std::string& name) {
    return AddEffectScript("utility", name);
}
std::string AddPluginHostScript() {
    return AddUtilityScript("Plugin Host");
}

// A one-tap linear model: a plain gain, run at the test's own rate.
void WriteGainModel(const fs::path& path, double gain) {
    std::ofstream(path) << R"({"version":"0.5.4","architecture":"Linear","config":{"receptive_field":1,"bias":false},)"
                        << R"("weights":[)" << gain << R"(],"sample_rate":48000,"metadata":{}})";
}

using WebUiPluginsComposites = WebUiFixture;

TEST_F(WebUiPluginsComposites, PluginsAreChosenHeardAndExplainedCompositesAndBlendsAreSaved) {
    juce::ScopedJuceInitialiser_GUI gui;
    const fs::path fixtures = QM_HOSTED_FIXTURES_DIR;
    ASSERT_TRUE(fs::is_directory(fixtures / "qm-gain.lv2"));
    Scenario scenario;
    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    auto& controller = rig.adapter->getController();
    Page page{rig.editor->getBrowser(), {}, {}, 0};

    std::map<std::string, std::size_t> colours;
    std::string gainNode, failingNode, failureText, compositeId, wasmNode;
    double wasmBefore = 0.0, wasmHalf = 0.0, wasmFull = 0.0;
    std::vector<std::string> models;
    json savedBlend;
    int rigstackAskedBefore = -1;  // the unsaved question's count before the Rigstack is loaded
    bool blendStored = false;
    double before = 0.0, after = 0.0;
    const auto shot = [&](const std::string& name) { return screenshotStep(rig, name, colours[name]); };
    const auto isTrue = [](const json& v) { return v == true; };

    // Two small models for the blend, put in the library as a player's import would.
    const fs::path modelA = home / "Clean Model.nam";
    const fs::path modelB = home / "Crunch Model.nam";
    std::ofstream(modelA) << raredazo::test::MakeStandardWaveNetModelText(1);
    std::ofstream(modelB) << raredazo::test::MakeStandardWaveNetModelText(2);
    // A Custom Effect module that describes itself and scales both channels by its one parameter.
    raredazo::test::GuestSpec level;
    level.descriptor =
        "effect.name=Web Level\neffect.version=1.2\nparam.0.id=level\nparam.0.title=Level\n"
        "param.0.default=0.5\n";
    level.process =
        "(f32.mul (local.get 0) (call $read_param (i32.const 0)))"
        " (f32.mul (local.get 1) (call $read_param (i32.const 0)))";
    const fs::path levelModule = raredazo::test::WriteGuest(home / "modules" / "level.wasm", level);

    std::vector<Scenario::Step> steps{
        [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
        [&] { return controller.workingPreset.has_value() && !controller.activePresetId.empty(); },
        [&] {
            before = RenderLevelDb(*rig.adapter);
            page.run(AddPluginHostScript());
            return true;
        },
        [&] {
            const auto ids = HostedNodeIds(controller);
            if (ids.size() != 1) return false;
            gainNode = ids[0];
            return true;
        },
        // The plug-in is chosen through the node's own file dialog.
        [&] {
            return page.poll("!!document.querySelector('" + Card(gainNode) + " [data-action=\"browse-resource\"]')",
                             isTrue);
        },
        [&] {
            page.run(Click(Card(gainNode) + " [data-action=\"browse-resource\"]"));
            return true;
        },
        [&] { return ChooseInOpenDialog(fixtures / "qm-gain.lv2"); },
        [&] {
            auto* plugin = RunningPlugin(controller, gainNode);
            return plugin != nullptr && plugin->HasResource();
        },
        // The card names the plug-in the engine loaded.
        [&] {
            return page.poll(
                "document.querySelector('" + Card(gainNode) + " [data-plugin-status]').textContent",
                [](const json& v) { return v.is_string() && v.get<std::string>().find("Test Gain") == 0; });
        },
        // Heard: its gain turned to 2 inside the plug-in raises the output by 6 dB.
        [&] {
            auto* plugin = RunningPlugin(controller, gainNode);
            auto* instance = plugin != nullptr ? plugin->GetLoadedInstance() : nullptr;
            if (instance == nullptr || instance->getParameters().isEmpty()) return false;
            instance->getParameters()[0]->setValueNotifyingHost(0.5f);
            return true;
        },
        [&] {
            after = RenderLevelDb(*rig.adapter);
            return true;
        },
        // Its editor opens and closes from the card.
        [&] {
            page.run(Click(Card(gainNode) + " [data-action=\"open-plugin-editor\"]"));
            return true;
        },
        [&] {
            auto* plugin = RunningPlugin(controller, gainNode);
            return plugin != nullptr && plugin->IsEditorWindowShowing();
        },
        [&] {
            page.run(Click(Card(gainNode) + " [data-action=\"close-plugin-editor\"]"));
            return true;
        },
        [&] {
            auto* plugin = RunningPlugin(controller, gainNode);
            return plugin != nullptr && !plugin->IsEditorWindowShowing();
        },
        // A plug-in that cannot be hosted: the program's own.
        [&] {
            page.run(AddPluginHostScript());
            return true;
        },
        [&] {
            const auto ids = HostedNodeIds(controller);
            if (ids.size() != 2) return false;
            failingNode = ids[0] == gainNode ? ids[1] : ids[0];
            return true;
        },
        [&] {
            return page.poll("!!document.querySelector('" + Card(failingNode) + " [data-action=\"browse-resource\"]')",
                             isTrue);
        },
        [&] {
            page.run(Click(Card(failingNode) + " [data-action=\"browse-resource\"]"));
            return true;
        },
        [&] { return ChooseInOpenDialog(fixtures / "qm-self.lv2"); },
        [&] {
            return page.poll("(() => { const f = document.querySelector('" + Card(failingNode) +
                                 " [data-plugin-failure]'); return f && !f.hidden ? f.textContent : null; })()",
                             [&](const json& v) {
                                 if (!v.is_string()) return false;
                                 failureText = v.get<std::string>();
                                 return true;
                             });
        },

        // A Custom Effect: its module picked through the dialog, its own parameter drawn from its description.
        [&] {
            wasmBefore = RenderLevelDb(*rig.adapter);
            page.run(AddUtilityScript("Custom Effect"));
            return true;
        },
        [&] {
            const auto ids = NodeIdsOfType(controller, kWasmType);
            if (ids.size() != 1) return false;
            wasmNode = ids[0];
            return true;
        },
        [&] {
            return page.poll("!!document.querySelector('" + Card(wasmNode) + " [data-action=\"browse-resource\"]')",
                             isTrue);
        },
        [&] {
            page.run(Click(Card(wasmNode) + " [data-action=\"browse-resource\"]"));
            return true;
        },
        [&] { return ChooseInOpenDialog(levelModule); },
        [&] {
            return page.poll("[document.querySelector('" + Card(wasmNode) +
                                 " [data-wasm-status]').textContent, "
                                 "!!document.querySelector('" +
                                 Card(wasmNode) + " [data-guest-param=\"level\"] .slider-track')]",
                             [](const json& v) {
                                 return v == json::array({"Web Level v1.2", true});
                             });
        },
        [&] {
            wasmHalf = RenderLevelDb(*rig.adapter);
            page.run("(() => { const t = document.querySelector('" + Card(wasmNode) +
                     " [data-guest-param=\"level\"] .slider-track'); t.focus();"
                     " t.dispatchEvent(new KeyboardEvent('keydown', {key: 'End', bubbles: true})); })();");
            return true;
        },
        [&] {
            const auto* node = FindNode(controller, wasmNode);
            return node != nullptr && node->params.contains("level") && node->params.at("level") == 1.0;
        },
        [&] {
            wasmFull = RenderLevelDb(*rig.adapter);
            page.run("document.getElementById('custom-effect-name-" + wasmNode + "').value = 'Web Level Effect';" +
                     Click(Card(wasmNode) + " [data-action=\"save-custom-effect\"]"));
            return true;
        },
        [&] {
            for (const auto& entry : controller.customEffectLibrary.Entries())
                if (entry.name == "Web Level Effect") return true;
            return false;
        },
        [&] {
            return page.poll("[...document.querySelectorAll('#custom-effects .library-name')].map(e => e.textContent)",
                             [](const json& v) { return v == json::array({"Web Level Effect"}); });
        },
        shot("plugins"),

        // The signal path saved as a composite from the Composites view.
        [&] {
            page.run(
                "window.__quillmoor.show('composites');"
                "document.getElementById('composite-name').value = 'Web UI Stack';" +
                Click("[data-action=\"save-composite\"]"));
            return true;
        },
        [&] {
            for (const auto& definition : controller.compositeLibrary.GetAll())
                if (definition.name == "Web UI Stack" && !definition.innerGraph.nodes.empty()) {
                    compositeId = definition.id;
                    return true;
                }
            return false;
        },
        [&] { return page.poll("!!document.querySelector('[data-composite-id=\"" + compositeId + "\"]')", isTrue); },
        // Editing it from its row and leaving without saving.
        [&] {
            page.run(Click("[data-composite-id=\"" + compositeId + "\"] [data-action=\"edit-composite\"]"));
            return true;
        },
        // While editing, the signal path view draws the composite's inside.
        [&] {
            if (!controller.IsCompositeEditMode()) return false;
            std::size_t inner = 0;
            for (const auto& node : controller.compositeLibrary.GetDefinition(compositeId)->innerGraph.nodes)
                inner += node.id != "__input__" && node.id != "__output__";
            return page.poll(
                "[!document.getElementById('composite-editing').hidden,"
                " document.querySelectorAll('#chain .node').length]",
                [&](const json& v) {
                    return v == json::array({true, inner});
                });
        },
        [&] {
            page.run(Click("[data-action=\"exit-composite-cancel\"]"));
            return true;
        },
        [&] {
            return !controller.IsCompositeEditMode() && page.poll("document.getElementById('composite-editing').hidden",
                                                                  [](const json& v) { return v == true; });
        },

        // A blend of two models from the library.
        [&] {
            for (const auto& [file, name] : {std::pair{modelA, "Clean Model"}, std::pair{modelB, "Crunch Model"}})
                controller.HandleSaveLocalLibraryResourceRequest({{"filePath", file.string()},
                                                                  {"resourceType", "nam"},
                                                                  {"name", name},
                                                                  {"metadata", {{"provider", "local"}}}});
            return true;
        },
        [&] {
            return page.poll("[...document.getElementById('blend-model-a').options].map(o => o.value).filter(Boolean)",
                             [&](const json& v) {
                                 if (!v.is_array() || v.size() != 2) return false;
                                 models = v.get<std::vector<std::string>>();
                                 return true;
                             });
        },
        [&] {
            page.run(
                "document.getElementById('blend-name').value = 'Web UI Blend';"
                "document.getElementById('blend-model-a').value = '" +
                models[0] +
                "';"
                "document.getElementById('blend-model-b').value = '" +
                models[1] +
                "';"
                "document.getElementById('blend-category').value = 'amp';" +
                Click("[data-action=\"save-blend\"]"));
            return true;
        },
        [&] {
            for (const json& blend : controller.blendLibrary)
                if (blend.value("name", "") == "Web UI Blend") savedBlend = blend;
            if (savedBlend.is_null()) return false;
            for (const auto& item : controller.Store().List("blend"))
                blendStored = blendStored || item.id == savedBlend.value("id", "");
            return true;
        },
        [&] {
            return page.poll(
                "[...document.querySelectorAll('#blend-list [data-blend-id] .library-name')].map(e => e.textContent)",
                [](const json& v) { return v.is_array() && v.size() == 1 && v[0] == "Web UI Blend"; });
        },
        // The mixer's presets kept as a Rigstack.
        [&] {
            page.run("document.getElementById('rigstack-name').value = 'Web UI Rig';" +
                     Click("[data-action=\"save-rigstack\"]"));
            return true;
        },
        [&] {
            return page.poll("[...document.querySelectorAll('#rigstack-list .library-name')].map(e => e.textContent)",
                             [](const json& v) { return v == json::array({"Web UI Rig"}); });
        },
        shot("composites"),
        // Loading the Rigstack would replace the edited preset: the page asks first, and Cancel keeps it.
        [&] {
            return page.poll("!!window.__quillmoor.engine.state.activePresetDirty",
                             [](const json& v) { return v == true; });
        },
        [&] {
            rigstackAskedBefore = -1;
            return page.poll("window.__quillmoor.unsaved.asked", [&](const json& v) {
                rigstackAskedBefore = v.is_number() ? v.get<int>() : -1;
                return rigstackAskedBefore >= 0;
            });
        },
        [&] {
            page.run(Click("#rigstack-list [data-action=\"load-rigstack\"]"));
            return true;
        },
        [&] {
            return page.poll("window.__quillmoor.unsaved.isOpen() && window.__quillmoor.unsaved.asked === " +
                                 std::to_string(rigstackAskedBefore + 1),
                             [](const json& v) { return v == true; });
        },
        [&] {
            page.run(Click("#unsaved [data-answer=\"cancel\"]"));
            return true;
        },
        [&] { return page.poll("window.__quillmoor.unsaved.isOpen()", [](const json& v) { return v == false; }); },
        [&] {
            return page.poll("window.__quillmoor.metrics.sentByType.loadCompositePreset || 0",
                             [](const json& v) { return v == 0; });
        },
        [&] { return controller.activePresetDirty; },
        // Deleting the blend from its row empties the library and the store again.
        [&] {
            page.run(Click("#blend-list [data-action=\"delete-blend\"]"));
            return true;
        },
        [&] { return controller.blendLibrary.empty() && controller.Store().List("blend").empty(); },
    };
    const bool finished = scenario.run(steps, std::chrono::seconds(120));
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << ", page said " << page.value.dump();

    EXPECT_NEAR(after - before, 20.0 * std::log10(2.0), 0.3);
    // The module's parameter at its described default (0.5), then at its maximum (1).
    EXPECT_NEAR(wasmHalf - wasmBefore, 20.0 * std::log10(0.5), 0.3);
    EXPECT_NEAR(wasmFull - wasmBefore, 0.0, 0.3);
    EXPECT_NE(failureText.find("cannot be loaded inside the hosted plugin slot"), std::string::npos) << failureText;
    EXPECT_NE(failureText.find("plugin-blocked-self"), std::string::npos) << failureText;
    // The failed choice was dropped: the node holds no plug-in reference.
    for (const auto& node : ActiveOrPresetGraph(controller)->nodes) {
        if (node.id != failingNode) continue;
        for (const auto& ref : node.resources) EXPECT_TRUE(ref.resourceId.empty() && ref.filePath.empty());
    }

    // The libraries hold what the page saved: the composite on disk as an effect type, the blend in the store.
    const auto* composite = controller.compositeLibrary.GetDefinition(compositeId);
    ASSERT_NE(composite, nullptr);
    EXPECT_TRUE(raredazo::EffectRegistry::Instance().HasType("composite:" + compositeId));
    bool hostedInside = false;
    for (const auto& node : composite->innerGraph.nodes) hostedInside = hostedInside || node.type == kHostedType;
    EXPECT_TRUE(hostedInside);
    EXPECT_EQ(savedBlend["models"], json(models));
    EXPECT_EQ(savedBlend["category"], "amp");
    EXPECT_EQ(savedBlend["blendMode"], "interpolate");
    EXPECT_TRUE(blendStored);
    const auto rigstacks = raredazo::CompositePresetStorage::ListAllFromStore(controller.Store());
    ASSERT_EQ(rigstacks.size(), 1u);
    EXPECT_EQ(rigstacks[0].name, "Web UI Rig");
    EXPECT_EQ(rigstacks[0].slots.size(), 1u);

    for (const auto& [name, count] : colours) EXPECT_GT(count, 20u) << "view " << name << " looks blank";
    EXPECT_EQ(colours.size(), 2u);
}

// A blend picked on a NAM Blend node's card is heard: the node plays the
// blend's two models at the Blend knob's position. A composite saved with two
// ticked controls keeps them, and its node in the signal path shows them; the
// blend exported as an archive carries its models.
TEST_F(WebUiPluginsComposites, BlendPickedOnANodeIsHeardAndCompositesExposeTheTickedControls) {
    juce::ScopedJuceInitialiser_GUI gui;
    Scenario scenario;
    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    auto& controller = rig.adapter->getController();
    Page page{rig.editor->getBrowser(), {}, {}, 0};

    const std::string kBlendType = "8a22c0f8-413b-42c1-b9ba-d543cf011d9e";
    // Two plain gains as models: half and double.
    WriteGainModel(home / "Quiet Model.nam", 0.5);
    WriteGainModel(home / "Loud Model.nam", 2.0);

    const fs::path archive = home / "Quiet to Loud.namz";
    std::map<std::string, std::size_t> colours;
    std::map<std::string, std::string> modelIds;
    std::string blendId, blendNode, blendStatus, compositeId;
    double base = 0.0, quiet = 0.0, middle = 0.0, loud = 0.0, unblended = 0.0;
    const auto shot = [&](const std::string& name) { return screenshotStep(rig, name, colours[name]); };
    const auto isTrue = [](const json& v) { return v == true; };
    const auto runningBlend = [&]() -> const raredazo::MultiModelNAMAmpEffect* {
        std::lock_guard lock(controller.engineMutex);
        return dynamic_cast<const raredazo::MultiModelNAMAmpEffect*>(
            controller.mixer.GetNodeProcessor(controller.activePresetId, blendNode));
    };
    const auto nodeParam = [&](const std::string& key) -> std::optional<double> {
        const auto* node = FindNode(controller, blendNode);
        if (node == nullptr || !node->params.contains(key)) return std::nullopt;
        return node->params.at(key);
    };
    const auto typeBlend = [&](const std::string& value) {
        page.run("(() => { const box = document.querySelector('" + Card(blendNode) +
                 " [data-param=\"blend\"] input'); box.focus(); box.value = '" + value +
                 "';"
                 " box.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); box.blur(); })();");
    };
    const auto pickBlend = [&](const std::string& id) {
        page.run("(() => { const pick = document.querySelector('" + Card(blendNode) +
                 " [data-blend-pick]');"
                 " pick.value = '" +
                 id + "'; pick.dispatchEvent(new Event('change')); })();");
    };

    std::vector<Scenario::Step> steps{
        [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
        [&] { return controller.workingPreset.has_value() && !controller.activePresetId.empty(); },
        // The two models in the library, and a blend of them saved from the Composites view.
        [&] {
            for (const char* name : {"Quiet Model", "Loud Model"})
                controller.HandleSaveLocalLibraryResourceRequest(
                    {{"filePath", (home / (std::string(name) + ".nam")).string()},
                     {"resourceType", "nam"},
                     {"name", name},
                     {"metadata", {{"provider", "local"}}}});
            return true;
        },
        [&] {
            return page.poll(
                "[...document.getElementById('blend-model-a').options].filter(o => o.value)"
                ".map(o => [o.textContent, o.value])",
                [&](const json& v) {
                    if (!v.is_array() || v.size() != 2) return false;
                    for (const auto& pair : v) modelIds[pair[0].get<std::string>()] = pair[1].get<std::string>();
                    return true;
                });
        },
        [&] {
            page.run(
                "window.__quillmoor.show('composites');"
                "document.getElementById('blend-name').value = 'Quiet to Loud';"
                "document.getElementById('blend-model-a').value = '" +
                modelIds["Quiet Model"] +
                "';"
                "document.getElementById('blend-model-b').value = '" +
                modelIds["Loud Model"] + "';" + Click("[data-action=\"save-blend\"]"));
            return true;
        },
        [&] {
            for (const json& blend : controller.blendLibrary)
                if (blend.value("name", "") == "Quiet to Loud") blendId = blend.value("id", "");
            return !blendId.empty();
        },
        // Exported as an archive from its row: the models travel with it.
        [&] {
            return page.poll(
                "!!document.querySelector('[data-blend-id=\"" + blendId + "\"] [data-action=\"export-blend\"]')",
                isTrue);
        },
        [&] {
            page.run(Click("[data-blend-id=\"" + blendId + "\"] [data-action=\"export-blend\"]"));
            return true;
        },
        [&] { return ChooseInOpenDialog(archive); },
        [&] {
            return page.poll("document.getElementById('blend-status').textContent",
                             [&](const json& v) { return v == "Blend archive saved: " + archive.string(); });
        },
        // A NAM Blend node, added from the Signal path view where an amp belongs (before the cabinet).
        [&] {
            base = RenderLevelDb(*rig.adapter);
            page.run("window.__quillmoor.show('chain');" + AddEffectScript("amp", "NAM Blend"));
            return true;
        },
        [&] {
            const auto ids = NodeIdsOfType(controller, kBlendType);
            if (ids.size() != 1) return false;
            blendNode = ids[0];
            return true;
        },
        // Its card offers the library's blends; the player picks one.
        [&] {
            return page.poll(
                "[...document.querySelectorAll('" + Card(blendNode) + " [data-blend-pick] option')].map(o => o.value)",
                [&](const json& v) {
                    return v == json::array({"", blendId});
                });
        },
        [&] {
            pickBlend(blendId);
            return true;
        },
        // The engine filled the node from the blend and rebuilt it with both models loaded.
        [&] {
            const auto* node = FindNode(controller, blendNode);
            if (node == nullptr || node->config.count("blendId") == 0 || node->config.at("blendId") != blendId)
                return false;
            const auto* running = runningBlend();
            return running != nullptr && running->ModelCount() == 2;
        },
        [&] {
            return page.poll("document.querySelector('" + Card(blendNode) + " [data-blend-status]').textContent",
                             [&](const json& v) {
                                 if (!v.is_string() || v.get<std::string>().find("Quiet to Loud") != 0) return false;
                                 blendStatus = v.get<std::string>();
                                 return true;
                             });
        },
        shot("blend-node"),
        // Heard at the Blend knob's three positions: the quiet model, half of each, the loud model.
        [&] {
            quiet = RenderLevelDb(*rig.adapter);
            typeBlend("50");  // the Blend reads as a percentage
            return true;
        },
        [&] { return nodeParam("blend") == 0.5; },
        [&] {
            middle = RenderLevelDb(*rig.adapter);
            typeBlend("100");
            return true;
        },
        [&] { return nodeParam("blend") == 1.0; },
        [&] {
            loud = RenderLevelDb(*rig.adapter);
            return true;
        },

        // The node's Blend and Output exposed on a composite of the signal path.
        [&] {
            page.run(
                "window.__quillmoor.show('composites');"
                "document.querySelector('.expose-picks').open = true;");
            return true;
        },
        [&] {
            return page.poll(
                "['blend', 'outputGain'].map(k => !!document.querySelector("
                "'[data-expose=\"" +
                    blendNode + "/' + k + '\"]'))",
                [](const json& v) {
                    return v == json::array({true, true});
                });
        },
        [&] {
            page.run(Click("[data-expose=\"" + blendNode + "/blend\"]") +
                     Click("[data-expose=\"" + blendNode + "/outputGain\"]") +
                     "document.getElementById('composite-name').value = 'Blend Rig';" +
                     Click("[data-action=\"save-composite\"]"));
            return true;
        },
        [&] {
            for (const auto& definition : controller.compositeLibrary.GetAll())
                if (definition.name == "Blend Rig") compositeId = definition.id;
            return !compositeId.empty();
        },
        shot("composite-controls"),
        // Its node in the signal path draws the two controls.
        [&] { return page.poll("!!document.querySelector('[data-composite-id=\"" + compositeId + "\"]')", isTrue); },
        [&] {
            page.run(Click("[data-composite-id=\"" + compositeId + "\"] [data-action=\"add-composite\"]") +
                     "window.__quillmoor.show('chain');");
            return true;
        },
        [&] {
            return page.poll("[...document.querySelectorAll('[data-node-type=\"composite:" + compositeId +
                                 "\"] .slider-track')].map(e => e.getAttribute('aria-label'))",
                             [](const json& v) {
                                 return v == json::array({"Blend", "Output"});
                             });
        },
        // Back to no blend: the node plays no model and passes its input (the composite still plays the blend).
        [&] {
            page.run("window.__quillmoor.show('chain');");
            pickBlend("");
            return true;
        },
        [&] {
            const auto* node = FindNode(controller, blendNode);
            const auto* running = runningBlend();
            return node != nullptr && node->config.count("blendId") == 0 && running != nullptr &&
                   running->ModelCount() == 0;
        },
        [&] {
            unblended = RenderLevelDb(*rig.adapter);
            return true;
        },
    };
    const bool finished = scenario.run(steps, std::chrono::seconds(120));
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << ", page said " << page.value.dump();

    // Gains of 0.5 and 2 at the ends; half of each (1.25) in the middle, unlike either model alone.
    EXPECT_NEAR(quiet - base, 20.0 * std::log10(0.5), 0.3);
    EXPECT_NEAR(middle - base, 20.0 * std::log10(1.25), 0.3);
    EXPECT_NEAR(loud - base, 20.0 * std::log10(2.0), 0.3);
    // With no blend the node passes its input; the composite added after it plays the blend as it was saved,
    // at the loud end.
    EXPECT_NEAR(unblended - base, 20.0 * std::log10(2.0), 0.3);
    EXPECT_NE(blendStatus.find("Quiet Model + Loud Model"), std::string::npos) << blendStatus;

    // The archive holds the blend as saved and both model files under the names its descriptors give.
    std::ifstream archiveFile(archive, std::ios::binary);
    const std::vector<std::uint8_t> archiveBytes{std::istreambuf_iterator<char>(archiveFile), {}};
    const auto document = raredazo::controller_detail::ExtractZipEntry(archiveBytes, "blend.json");
    ASSERT_TRUE(document.has_value());
    const json contents = json::parse(document->begin(), document->end());
    ASSERT_EQ(contents["blends"].size(), 1u);
    EXPECT_EQ(contents["blends"][0]["id"], blendId);
    EXPECT_EQ(contents["blends"][0]["models"], json::array({modelIds["Quiet Model"], modelIds["Loud Model"]}));
    ASSERT_EQ(contents["resources"].size(), 2u);
    for (const json& resource : contents["resources"]) {
        const std::string name = resource["name"];
        EXPECT_EQ(resource["id"], modelIds[name]);
        EXPECT_EQ(resource["type"], "nam");
        const auto model = raredazo::controller_detail::ExtractZipEntry(
            archiveBytes, "resources/" + resource["fileName"].get<std::string>());
        ASSERT_TRUE(model.has_value()) << resource.dump();
        std::ifstream original(home / (name + ".nam"), std::ios::binary);
        EXPECT_EQ(*model, std::vector<std::uint8_t>(std::istreambuf_iterator<char>(original), {})) << name;
    }

    // The composite keeps the two ticked controls, bound to the node, at its values when saved.
    const auto* composite = controller.compositeLibrary.GetDefinition(compositeId);
    ASSERT_NE(composite, nullptr);
    ASSERT_EQ(composite->exposedParams.size(), 2u);
    const auto& blend = composite->exposedParams[0];
    EXPECT_EQ(blend.paramId, "blend");
    EXPECT_EQ(blend.displayName, "Blend");
    EXPECT_EQ(blend.nodeId, blendNode);
    EXPECT_EQ(blend.nodeParamKey, "blend");
    EXPECT_EQ(blend.minValue, 0.0);
    EXPECT_EQ(blend.maxValue, 1.0);
    EXPECT_EQ(blend.defaultValue, 1.0);
    const auto& output = composite->exposedParams[1];
    EXPECT_EQ(output.paramId, "outputGain");
    EXPECT_EQ(output.nodeParamKey, "outputGain");
    EXPECT_EQ(output.minValue, -24.0);
    EXPECT_EQ(output.maxValue, 24.0);
    EXPECT_EQ(output.unit, "dB");
    // As stored: the definition file read back holds the same two.
    std::ifstream file(controller.CompositeUserSaveFolder() / (compositeId + ".json"));
    ASSERT_TRUE(file.good());
    const auto stored = raredazo::DeserializeCompositeEffectDefinition(json::parse(file));
    ASSERT_EQ(stored.exposedParams.size(), 2u);
    EXPECT_EQ(stored.exposedParams[0].nodeId, blendNode);
    EXPECT_EQ(stored.exposedParams[1].paramId, "outputGain");

    for (const auto& [name, count] : colours) EXPECT_GT(count, 20u) << "view " << name << " looks blank";
    EXPECT_EQ(colours.size(), 2u);
}

}  // namespace
