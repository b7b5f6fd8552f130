// The node cards as a new guitarist meets them, in the editor's real web view:
// the Neural Amp and IR Cabinet cards offer the Library's models and impulses
// by name (imported and factory) and a pick plays in the node; "Import a
// file…" opens at the home folder, then at the last folder of its kind, with
// the resource's file types; the card names its resource. The signal path is
// one row in signal order, a two-state parameter names both states, a feedback
// below 1 reads as a percentage, and Audio & MIDI shows the effects' latency
// beside the device's. Each step is checked on the engine's side.
#include "WebUiHarness.h"

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/Wav.h"
#include "engine/presets/PresetStorage.h"
#include "tests/support/ChainPreset.h"
#include "tests/support/ZipFixtures.h"

namespace {

using namespace quillmoor::test::webui;

constexpr const char* kFactoryIrId = "Quillmoor_Factory__ir-4x12-closed-v30";

// A one-tap linear model: a plain gain.
std::string LinearModelText(double gain) {
    return R"({"version":"0.5.4","architecture":"Linear","config":{"receptive_field":1,"bias":false},"weights":[)" +
           std::to_string(gain) + R"(],"sample_rate":48000,"metadata":{}})";
}

// A short decaying impulse at 48 kHz, as a 16-bit mono WAV file.
std::vector<std::uint8_t> ImpulseWav(float decay) {
    std::vector<float> samples(512);
    float level = 0.9f;
    for (float& s : samples) {
        s = level;
        level *= decay;
    }
    const std::vector<float>* channels[] = {&samples};
    return raredazo::util::Encode16BitWav(channels, 48000);
}

// The factory archive a fresh install carries, with one cabinet impulse, in
// the user's factory folder (the resource root of these tests holds none).
void WriteFactoryArchive(const fs::path& home) {
    const auto wav = ImpulseWav(0.97f);
    const std::string type = raredazo::EffectRegistry::Instance().Resolve("overdrive");
    const json document = {{"presets", json::array({json::parse(raredazo::PresetStorage::SerializeToJson(
                                           raredazo::test::ChainPreset({{"od", type}}, "factory-drive")))})},
                           {"resources", json::array({{{"id", "ir-4x12-closed-v30"},
                                                       {"type", "ir"},
                                                       {"name", "4x12 Closed V30"},
                                                       {"fileName", "4x12-closed-v30.wav"}}})}};
    const auto archive = raredazo::test::MakePresetArchive(
        document, false, {{"4x12-closed-v30.wav", std::string(wav.begin(), wav.end())}});
    const fs::path folder = home / ".config" / "Quillmoor Guitar" / "presets" / "factory";
    fs::create_directories(folder);
    std::ofstream(folder / "Quillmoor Factory.quillmoor.presets", std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()), std::streamsize(archive.size()));
}

// What the standalone's device holder answers: an open dummy device at 48 kHz, 256 frames.
std::string OpenDeviceState() {
    const json state = {{"deviceTypes", {"ALSA"}},   {"deviceType", "ALSA"},       {"separateIO", false},
                        {"inputDevices", {"Dummy"}}, {"outputDevices", {"Dummy"}}, {"inputDevice", "Dummy"},
                        {"outputDevice", "Dummy"},   {"deviceOpen", true},         {"sampleRates", {48000.0}},
                        {"bufferSizes", {256}},      {"sampleRate", 48000.0},      {"bufferSize", 256},
                        {"inputLatency", 0},         {"outputLatency", 0}};
    return json{{"type", "audioDeviceState"}, {"available", true}, {"error", ""}, {"state", state}}.dump();
}

// The node's first resource names this library entry, and the running effect
// has loaded that entry's file.
bool Plays(raredazo::PluginController& controller, const std::string& nodeId, const std::string& type,
           const std::string& id) {
    const auto* node = NodeWithId(controller, nodeId);
    if (node == nullptr || node->resources.empty()) return false;
    const auto& ref = node->resources.front();
    if (ref.resourceType != type || ref.resourceId != id) return false;
    const auto entry = controller.resourceLibrary.LookupResource(type, id);
    if (!entry) return false;
    std::lock_guard lock(controller.engineMutex);
    const auto* effect = controller.mixer.GetNodeProcessor(controller.activePresetId, nodeId);
    return effect != nullptr && effect->HasResource() &&
           fs::weakly_canonical(effect->GetResourcePath()) == fs::weakly_canonical(entry->filePath);
}

// The names a card's resource list offers, as shown.
std::string OfferedNames(const std::string& nodeId) {
    return "[...document.querySelectorAll('" + Card(nodeId) +
           " select[data-resource-pick] option')].filter(o => o.value).map(o => o.textContent)";
}
std::string Pick(const std::string& nodeId, const std::string& id) {
    return "(() => { const s = document.querySelector('" + Card(nodeId) +
           " select[data-resource-pick]');"
           " s.value = '" +
           id + "'; s.dispatchEvent(new Event('change')); })();";
}
std::string ShownName(const std::string& nodeId) {
    return "(() => { const n = document.querySelector('" + Card(nodeId) +
           " [data-resource-name]'); return n ? n.textContent : null; })()";
}
// A file picked in the page, as the Library tab's import receives it.
std::string ImportInPage(const std::string& type, const std::string& fileName, const std::vector<std::uint8_t>& bytes) {
    return "window.__quillmoor.resources.importFile('" + type + "', new File([Uint8Array.from(atob('" +
           raredazo::util::EncodeBase64(bytes) + "'), c => c.charCodeAt(0))], '" + fileName + "'));";
}

// The open dialog's folder and whether it offers a file of this name.
struct DialogView {
    fs::path folder;
    std::map<std::string, bool> offers;
};
std::optional<DialogView> ReadOpenDialog(const std::vector<std::string>& names) {
    auto* box = OpenFileDialog();
    if (box == nullptr) return std::nullopt;
    auto* browser = FindChild<juce::FileBrowserComponent>(*box);
    if (browser == nullptr) return std::nullopt;
    DialogView view{fs::path(browser->getRoot().getFullPathName().toStdString()), {}};
    for (const auto& name : names) view.offers[name] = browser->isFileSuitable(browser->getRoot().getChildFile(name));
    return view;
}
bool CancelOpenDialog() {
    auto* box = OpenFileDialog();
    if (box == nullptr) return false;
    box->exitModalState(0);
    return true;
}

using WebUiNodeCards = WebUiFixture;

TEST_F(WebUiNodeCards, CardsOfferTheLibraryByNameImportOpensAtHomeAndTheDisplaysReadAsAPlayerReadsThem) {
    juce::ScopedJuceInitialiser_GUI gui;
    WriteFactoryArchive(home);
    Scenario scenario;
    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    rig.editor->setBounds(0, 0, 1280, 800);
    auto& controller = rig.adapter->getController();
    rig.adapter->setAudioDeviceRequestHandler(
        [&](const std::string&) { rig.adapter->SendMessageToUI(OpenDeviceState()); });
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    std::map<std::string, std::size_t> colours;
    const auto shot = [&](const std::string& name) { return screenshotStep(rig, name, colours[name]); };

    // A model and an impulse from elsewhere on the player's disk, for the dialogs.
    const fs::path models = home / "models";
    fs::create_directories(models);
    std::ofstream(models / "Other Amp.nam") << LinearModelText(0.5);
    const auto roomWav = ImpulseWav(0.9f);

    std::string presetBefore, modelId, irId, builtinAmp, delay;
    std::optional<DialogView> firstModelDialog, secondModelDialog, irDialog;
    json offeredModels, offeredImpulses, shownModel, shownImpulse, row, voice, feedback, latency, unlabelled;
    int effectsLatency = -1;

    std::vector<Scenario::Step> steps{
        [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
        [&] { return controller.resourceLibrary.HasResource("ir", kFactoryIrId); },
        // A new preset: gate, effect model, neural amp, IR cabinet.
        [&] {
            presetBefore = controller.activePresetId;
            page.run("window.IPlugSendMsg(JSON.stringify({type: 'newPreset'}));");
            return true;
        },
        [&] {
            return controller.activePresetId != presetBefore && NodeWithId(controller, "amp_0") != nullptr &&
                   NodeWithId(controller, "cab_0") != nullptr;
        },
        // The Library tab imports a model and an impulse from files.
        [&] {
            const std::string model = LinearModelText(0.8);
            page.run(ImportInPage("nam", "MyAmp.nam", std::vector<std::uint8_t>(model.begin(), model.end())) +
                     ImportInPage("ir", "Room 412.wav", roomWav));
            return true;
        },
        [&] {
            for (const auto& resource : controller.resourceLibrary.GetAllResources()) {
                if (resource.type == "nam" && resource.name == "MyAmp") modelId = resource.id;
                if (resource.type == "ir" && resource.name == "Room 412") irId = resource.id;
            }
            return !modelId.empty() && !irId.empty();
        },
        // The cards offer the Library's entries of their kind by name.
        [&] {
            return page.poll(OfferedNames("amp_0"), [&](const json& v) {
                offeredModels = v;
                return v == json::array({"MyAmp"});
            });
        },
        [&] {
            return page.poll(OfferedNames("cab_0"), [&](const json& v) {
                offeredImpulses = v;
                return v.is_array() && v.size() == 2 && std::find(v.begin(), v.end(), "4x12 Closed V30") != v.end() &&
                       std::find(v.begin(), v.end(), "Room 412") != v.end();
            });
        },
        // A pick loads the entry into the node, and the card names it.
        [&] {
            page.run(Pick("amp_0", modelId) + Pick("cab_0", kFactoryIrId));
            return true;
        },
        [&] { return Plays(controller, "amp_0", "nam", modelId) && Plays(controller, "cab_0", "ir", kFactoryIrId); },
        [&] {
            return page.poll(ShownName("amp_0"), [&](const json& v) {
                shownModel = v;
                return v == "MyAmp";
            });
        },
        [&] {
            return page.poll(ShownName("cab_0"), [&](const json& v) {
                shownImpulse = v;
                return v == "4x12 Closed V30";
            });
        },
        shot("cards-library-picks"),
        // "Import a file…" opens at the home folder with model files only.
        [&] {
            page.run(Click(Card("amp_0") + " [data-action=\"browse-resource\"]"));
            return true;
        },
        [&] {
            firstModelDialog = ReadOpenDialog({"Other Amp.nam", "Room.wav", "Room.flac"});
            return firstModelDialog.has_value();
        },
        [&] { return ChooseInOpenDialog(models / "Other Amp.nam"); },
        [&] {
            const auto* node = NodeWithId(controller, "amp_0");
            if (node == nullptr || node->resources.empty()) return false;
            const auto entry = controller.resourceLibrary.LookupResource("nam", node->resources.front().resourceId);
            return entry && entry->name == "Other Amp" && Plays(controller, "amp_0", "nam", entry->id);
        },
        [&] { return page.poll(ShownName("amp_0"), [](const json& v) { return v == "Other Amp"; }); },
        // The model dialog opens again where the last model came from.
        [&] {
            page.run(Click(Card("amp_0") + " [data-action=\"browse-resource\"]"));
            return true;
        },
        [&] {
            secondModelDialog = ReadOpenDialog({"Other Amp.nam"});
            return secondModelDialog.has_value() && CancelOpenDialog();
        },
        // The impulse dialog keeps its own folder: home, with WAV and AIFF files.
        [&] { return OpenFileDialog() == nullptr; },
        [&] {
            page.run(Click(Card("cab_0") + " [data-action=\"browse-resource\"]"));
            return true;
        },
        [&] {
            irDialog = ReadOpenDialog({"Room.wav", "Room.aif", "Room.aiff", "Room.flac", "Other Amp.nam"});
            return irDialog.has_value() && CancelOpenDialog();
        },

        // A built-in amp and a delay: six cards, one row in signal order that scrolls.
        [&] {
            page.run(AddEffectScript("amp", "Heavy American"));
            return true;
        },
        [&] { return !(builtinAmp = NodeIdOfType(controller, "amp_builtin")).empty(); },
        [&] {
            page.run(AddEffectScript("delay", "Digital Delay"));
            return true;
        },
        [&] { return !(delay = NodeIdOfType(controller, "delay_digital")).empty(); },
        [&] {
            return page.poll(
                "(() => { const r = document.querySelector('#chain .chain-row');"
                " const cards = [...r.children].filter(c => c.matches('.node'));"
                " return {tops: [...new Set(cards.map(c => Math.round(c.getBoundingClientRect().top)))].length,"
                " order: cards.slice().sort((a, b) => a.getBoundingClientRect().left - b.getBoundingClientRect().left)"
                ".map(c => c.dataset.nodeId), wrap: getComputedStyle(r).flexWrap,"
                " scrolls: r.scrollWidth > r.clientWidth && ['auto', "
                "'scroll'].includes(getComputedStyle(r).overflowX)}; })()",
                [&](const json& v) {
                    row = v;
                    return v.is_object() && v["order"].size() == 6;
                });
        },
        shot("signal-path-row"),
        // The built-in amp's Voice names both states; the other state reaches the engine.
        [&] {
            return page.poll("[...document.querySelectorAll('" + Card(builtinAmp) +
                                 " [data-param=\"voice\"] label')].map(l => l.textContent)",
                             [&](const json& v) {
                                 voice = v;
                                 return v.is_array() && !v.empty();
                             });
        },
        [&] {
            page.run("(() => { const r = [...document.querySelectorAll('" + Card(builtinAmp) +
                     " [data-param=\"voice\"] input')]; r[r.length - 1].click(); })();");
            return true;
        },
        [&] {
            const auto* node = NodeWithId(controller, builtinAmp);
            return node != nullptr && node->params.count("voice") && node->params.at("voice") == 1.0;
        },
        [&] {
            return page.poll("document.querySelector('" + Card(delay) + " [data-param=\"feedback\"] input').value",
                             [&](const json& v) {
                                 feedback = v;
                                 return v.is_string();
                             });
        },
        [&] {
            return page.poll(UnlabelledControls("#view-chain"), [&](const json& v) {
                unlabelled = v;
                return v.is_array();
            });
        },
        // The row scrolled to its end shows the amp's switch and the delay.
        [&] {
            page.run(
                "(() => { const r = document.querySelector('#chain .chain-row'); r.scrollLeft = r.scrollWidth; })();");
            return true;
        },
        shot("signal-path-end"),
        // Audio & MIDI: the device's latency, the effects' as the engine reports it, and their sum.
        [&] {
            page.run("window.__quillmoor.show('devices');");
            return true;
        },
        [&] {
            return page.poll(
                "(() => { const l = document.querySelector('#devices [data-latency]');"
                " return l ? l.textContent : null; })()",
                [&](const json& v) {
                    latency = v;
                    if (!v.is_string()) return false;
                    std::lock_guard lock(controller.engineMutex);
                    effectsLatency = controller.mixer.GetTotalLatencySamples();
                    return effectsLatency > 0 && v.get<std::string>().find("(" + std::to_string(effectsLatency) +
                                                                           " samples)") != std::string::npos;
                });
        },
        shot("devices-latency"),
    };
    const bool finished = scenario.run(steps, std::chrono::seconds(120));
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << "; page " << page.value.dump() << "; models "
                          << offeredModels.dump() << "; impulses " << offeredImpulses.dump() << "; shown "
                          << shownModel.dump() << " / " << shownImpulse.dump() << "; row " << row.dump() << "; latency "
                          << latency.dump() << " (engine " << effectsLatency << ")";

    // The dialogs: home first, then the model's last folder; each kind's own files.
    ASSERT_TRUE(firstModelDialog && secondModelDialog && irDialog);
    EXPECT_EQ(firstModelDialog->folder, home);
    EXPECT_EQ(firstModelDialog->offers,
              (std::map<std::string, bool>{{"Other Amp.nam", true}, {"Room.wav", false}, {"Room.flac", false}}));
    EXPECT_EQ(secondModelDialog->folder, models);
    EXPECT_EQ(irDialog->folder, home);
    EXPECT_EQ(irDialog->offers, (std::map<std::string, bool>{{"Room.wav", true},
                                                             {"Room.aif", true},
                                                             {"Room.aiff", true},
                                                             {"Room.flac", false},
                                                             {"Other Amp.nam", false}}));

    // One row, left to right in the order the signal flows.
    EXPECT_EQ(row["tops"], 1) << row;
    EXPECT_EQ(row["wrap"], "nowrap") << row;
    EXPECT_EQ(row["scrolls"], true) << row;
    EXPECT_EQ(row["order"], json::array({"gate_0", "fx_0", "amp_0", builtinAmp, "cab_0", delay})) << row;

    EXPECT_EQ(unlabelled, json::array()) << "controls without a label";
    EXPECT_EQ(voice, json::array({"Off", "On"}));
    EXPECT_EQ(feedback, "40 %");
    // 256 frames of the device at 48 kHz, and the effects' own delay.
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "Latency %.1f ms: device 5.3 ms (256 samples) + effects %.1f ms (%d samples)",
                  (256 + effectsLatency) / 48.0, effectsLatency / 48.0, effectsLatency);
    EXPECT_EQ(latency, expected);
    for (const auto& [name, count] : colours) EXPECT_GT(count, 50u) << name;
    rig.editorOwner.reset();
    rig.adapter.reset();
}

}  // namespace
