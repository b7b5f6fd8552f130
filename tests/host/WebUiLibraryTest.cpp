// The Library view of the program's page in the editor's real web view: a
// preset archive made here is installed from the page, its presets are listed
// and one is loaded; an effect preset is saved from one node and applied to
// another, a layout is saved; the archive is removed again. Each step is
// checked on the engine's side (controller, graph, document store).
#include "WebUiHarness.h"

#include "engine/archives/ArchiveZip.h"
#include "engine/archives/PresetArchiveReader.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/Base64.h"
#include "engine/presets/Preset.h"
#include "engine/presets/PresetStorage.h"
#include "tests/support/ZipFixtures.h"

namespace {

using namespace quillmoor::test::webui;

// Settings key of the list of installed archives. Packs() reads it, and the failure message dumps
// the same list when a step does not finish.
constexpr const char* kPacksKey = "toneSharing.installedPacks";

// A preset of two overdrives in a row, titled "Drive A" and "Drive B".
raredazo::Preset TwoDrivePreset(const std::string& id, const std::string& name, double driveA, double driveB) {
    // For ("lead", "Web Lead", 0.9, 0.1) this gives od-0 with drive 0.9 and tone 0.45, then od-1
    // with drive 0.1 and tone 0.05. Presets built here share node ids and titles, so they differ
    // in id, name and settings.
    raredazo::Preset preset;
    preset.id = id;
    preset.name = name;
    preset.category = "Archive";
    // Resolved through the registry, as the test does for its own `overdrive`, so that the nodes'
    // type equals the key looked up later among the effect presets and layouts.
    const std::string type = raredazo::EffectRegistry::Instance().Resolve("overdrive");
    // The node the next edge starts from. It moves along with the loop, so two nodes give three
    // edges: __input__ to od-0, od-0 to od-1, and od-1 to __output__ after the loop.
    std::string previous = "__input__";
    const std::pair<const char*, double> drives[] = {{"Drive A", driveA}, {"Drive B", driveB}};
    int index = 0;
    for (const auto& [title, drive] : drives) {
        raredazo::GraphNode node;
        node.id = "od-" + std::to_string(index++);
        node.type = type;
        node.label = "Overdrive";
        node.title = title;
        node.params["drive"] = drive;
        // Tone follows drive so that the two nodes differ in both settings. The apply step can
        // then tell a full copy of the effect preset from one that moved the drive alone.
        node.params["tone"] = drive / 2.0;
        preset.graph.nodes.push_back(node);
        preset.graph.edges.push_back({previous, node.id, 0, 0, 1.0});
        previous = node.id;
    }
    preset.graph.edges.push_back({previous, "__output__", 0, 0, 1.0});
    raredazo::NormalizePresetScenes(preset);
    return preset;
}

// Goes through the engine's own serializer and parses the text back, so that the preset sits in
// the archive as a nested object and not as a quoted string. Text that is not JSON would throw
// here.
nlohmann::json Document(const raredazo::Preset& preset) {
    return nlohmann::json::parse(raredazo::PresetStorage::SerializeToJson(preset));
}

// Looks in the active graph at the moment of the call and gives the first match, or null when
// there is no graph or no such title. The pointer leads into that graph, so steps look the node up
// afresh and keep just its id between them.
const raredazo::GraphNode* Titled(raredazo::PluginController& controller, const std::string& title) {
    const auto* graph = ActiveGraph(controller);
    if (graph == nullptr) return nullptr;
    for (const auto& node : graph->nodes)
        if (node.title == title) return &node;
    return nullptr;
}

// Gives an empty array while the key is missing, so "nothing installed yet" and "the last archive
// removed" look the same to callers. A stored value of another kind comes back as it is, hence the
// is_array() test in the install step.
json Packs(raredazo::PluginController& controller) {
    return controller.appSettings.value(kPacksKey, json::array());
}

// Setting `value` from a script fires no event, so the page would not notice the change without
// the dispatch. Text fields use the default "input", the node chooser passes "change". Both
// strings go between single quotes unescaped, so they must hold no quote, backslash or line break.
// The wrapping function keeps `f` local, which lets several of these scripts be joined into one.
std::string SetField(const std::string& id, const std::string& value, const char* event = "input") {
    return "(() => { const f = document.getElementById('" + id + "'); f.value = '" + value +
           "'; f.dispatchEvent(new Event('" + event + "')); })();";
}

// A small PNG image.
std::vector<std::uint8_t> Png() {
    // The width of 8 comes back later as the naturalWidth the page reports for the imported image.
    // The bytes are copied into the returned vector before `out`, which owns them, goes away.
    juce::Image image(juce::Image::RGB, 8, 8, true);
    image.clear(image.getBounds(), juce::Colours::orange);
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(image, out);
    const auto* data = static_cast<const std::uint8_t*>(out.getData());
    return {data, data + out.getDataSize()};
}

using WebUiLibrary = WebUiFixture;

// The scenario takes the steps in order. A step that acts on the page returns true at once, and
// the step after it usually returns false until the effect is seen in the engine or on the page.
// Later steps build on earlier ones: ids read at the install are used to load, export and check
// the removal, so moving a step means checking what it reads and what state it expects.
TEST_F(WebUiLibrary, ArchiveInstalledListedLoadedAndRemovedEffectPresetSavedAndApplied) {
    juce::ScopedJuceInitialiser_GUI gui;
    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    auto& controller = rig.adapter->getController();
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    Scenario scenario;

    // The archive: a bundle of two presets, in the format the engine reads.
    const json archiveDocument = {{"presets", json::array({Document(TwoDrivePreset("clean", "Web Clean", 0.2, 0.3)),
                                                           Document(TwoDrivePreset("lead", "Web Lead", 0.9, 0.1))})}};
    const auto archive = raredazo::test::MakePresetArchive(archiveDocument, false);
    const std::string overdrive = raredazo::EffectRegistry::Instance().Resolve("overdrive");

    // Used twice: for the install, and near the end for trying the archive without installing it.
    // The file name given here is the one the session text must then show.
    const std::string pickArchive = PickFile("lib-archive-file", "Web Tones.quillmoor.presets", archive);
    // A layout archive, as the page exports them, holding one image.
    const std::vector<std::uint8_t> png = Png();
    // The image's fileName must match the entry under images/ in the zip below. Its imageId "knob"
    // is what the engine's image list and the page's alt text are checked for.
    const json panel = {{"effectType", overdrive},
                        {"layout",
                         {{"name", "Panel"},
                          {"effectType", overdrive},
                          {"images", json::array({{{"imageId", "knob"}, {"fileName", "knob.png"}}})}}}};
    // The string is built from a begin and end pair, so its length is explicit and zero bytes
    // inside the PNG do not cut it short.
    const auto layoutArchive = raredazo::test::MakeZip(
        {{"layout.json", panel.dump()}, {"images/knob.png", std::string(png.begin(), png.end())}});
    // Filled by steps and read by later ones through reference captures. They are still empty
    // while the step list is being built, so a script that contains such an id has to be put
    // together inside its step, when that step runs.
    std::vector<std::string> installed;
    json saved, exported;
    std::string packId, effectPresetId, nodeA, nodeB;
    std::size_t colours = 0;
    json unlabelled, seen;
    int frames = 0;

    std::vector<Scenario::Step> steps{
        [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
        [&] { return controller.workingPreset.has_value() && !controller.activePresetId.empty(); },
        [&] {
            page.run(Click("#tab-library"));
            return true;
        },
        [&] {
            return page.poll(
                "window.__quillmoor.view() === 'library' && !document.getElementById('view-library').hidden",
                [](const json& v) { return v == true; });
        },
        // What the page hands the engine's save dialogs is kept here instead.
        [&] {
            // Keeps the latest message of either type under its type name; until one arrives the
            // entry is missing and the polls further down see null. Other messages still reach the
            // engine through the saved function. This must run once: a second run would save the
            // wrapper as its own forward target, and it would then call itself without end.
            page.run(
                "window.__captured = {}; window.__forward = window.IPlugSendMsg;"
                " window.IPlugSendMsg = (text) => { const m = JSON.parse(text);"
                " if (m.type === 'savePresetArchive' || m.type === 'exportEffectLayout') window.__captured[m.type] = m;"
                " else window.__forward(text); };");
            return true;
        },
        // The archive file goes into the file field as a picked file would.
        [&] {
            page.run(pickArchive + SetField("lib-archive-folder", "Web Tones"));
            return true;
        },
        [&] {
            // The press on install waits until the field really holds the file.
            return page.poll("document.getElementById('lib-archive-file').files.length",
                             [](const json& v) { return v == 1; });
        },
        [&] {
            page.run(Click("[data-action=\"install-archive\"]"));
            return true;
        },
        // Installed: one record with both presets, each a user preset in the store.
        [&] {
            const json packs = Packs(controller);
            // The size tests come first, so packs[0] is read only when a record exists. The ids
            // are taken in the order of the record, and later steps count on installed[0] being
            // "Web Clean" and installed[1] "Web Lead", which the next step confirms by name.
            if (!packs.is_array() || packs.size() != 1 || packs[0]["presetIds"].size() != 2) return false;
            packId = packs[0]["id"].get<std::string>();
            installed = packs[0]["presetIds"].get<std::vector<std::string>>();
            for (const auto& id : installed)
                if (!raredazo::PresetStorage::ExistsInStore(controller.Store(), id)) return false;
            return true;
        },
        // The page lists them under the installed archive.
        [&] {
            return page.poll(
                "[...document.querySelectorAll('#lib-packs li[data-pack-id=\"" + packId +
                    "\"] li[data-preset-id]')].map(li => [li.dataset.presetId, li.querySelector('span').textContent,"
                    " li.querySelector('button').disabled])",
                [&](const json& v) {
                    // Kept for the failure message, so that a list that never matched can be read
                    // there. The comparison covers id, name, order and a load button that is not
                    // disabled.
                    seen = v;
                    return v == json::array({json::array({installed[0], "Web Clean", false}),
                                             json::array({installed[1], "Web Lead", false})});
                });
        },
        // Loads "Web Lead" from the list.
        [&] {
            page.run(
                Click("#lib-packs [data-action=\"load-archive-preset\"][data-preset-id=\"" + installed[1] + "\"]"));
            return true;
        },
        [&] {
            // The active id and the name are tested before the graph, so the nodes are not taken
            // from the preset that was loaded before. The drives are compared exactly: 0.9 and 0.1
            // must come through archive, store and graph unchanged.
            if (controller.activePresetId != installed[1] || !controller.workingPreset ||
                controller.workingPreset->name != "Web Lead")
                return false;
            const auto* a = Titled(controller, "Drive A");
            const auto* b = Titled(controller, "Drive B");
            if (a == nullptr || b == nullptr) return false;
            nodeA = a->id;
            nodeB = b->id;
            return a->params.at("drive") == 0.9 && b->params.at("drive") == 0.1;
        },
        [&] {
            return page.poll("document.getElementById('preset-name').value",
                             [](const json& v) { return v == "Web Lead"; });
        },
        // Saves Drive A's settings as the effect preset "Hot".
        [&] {
            // One script in a fixed order: the node whose settings are meant, the name, then the
            // press.
            page.run(SetField("lib-node", nodeA, "change") + SetField("lib-effect-preset-name", "Hot") +
                     Click("[data-action=\"save-effect-preset\"]"));
            return true;
        },
        [&] {
            // A missing document, or one without this effect type, falls back to an empty list,
            // and the step is tried again.
            const json document = controller.LoadUiStorageJson("effect-presets.json", json::object());
            const json list = document.value("byEffectType", json::object()).value(overdrive, json::array());
            for (const auto& entry : list)
                if (entry.value("name", "") == "Hot" && entry["parameters"].value("drive", 0.0) == 0.9) {
                    // The id is kept for the page's list. An entry without an id gives an empty
                    // string, which fails the "efp-" prefix test, so the step does not pass on it.
                    effectPresetId = entry.value("id", "");
                    return effectPresetId.rfind("efp-", 0) == 0;
                }
            return false;
        },
        [&] {
            return page.poll(
                "[...document.querySelectorAll('#lib-effect-presets li[data-effect-preset-id]')]"
                ".map(li => [li.dataset.effectPresetId, li.querySelector('span').textContent])",
                [&](const json& v) {
                    return v == json::array({json::array({effectPresetId, "Hot"})});
                });
        },
        // The node cards offer it too.
        [&] {
            // Two options are expected, and the second is the new preset. The card looked at is
            // Drive B's although the preset was saved from Drive A, since both nodes have the same
            // effect type.
            return page.poll("[...document.querySelectorAll('#chain .node[data-node-id=\"" + nodeB +
                                 "\"] .node-presets select option')].map(o => o.textContent)",
                             [](const json& v) { return v.is_array() && v.size() == 2 && v[1] == "Hot"; });
        },
        // Applies it to Drive B from the Library.
        [&] {
            page.run(SetField("lib-node", nodeB, "change"));
            return true;
        },
        [&] {
            // The button's label names the target node, so its appearance shows that the page has
            // taken over the choice of Drive B. Pressing earlier could find no such button.
            return page.poll(
                "!!document.querySelector('#lib-effect-presets [data-action=\"apply-effect-preset\"]"
                "[aria-label=\"Apply Hot to Drive B\"]')",
                [](const json& v) { return v == true; });
        },
        [&] {
            page.run(Click(
                "#lib-effect-presets [data-action=\"apply-effect-preset\"][aria-label=\"Apply Hot to Drive B\"]"));
            return true;
        },
        [&] {
            // Drive B started at drive 0.1 and tone 0.05 and must now hold 0.9 and Drive A's 0.45.
            // Comparing tone with the other node shows that the setting nobody named in the test
            // was carried over too.
            const auto* a = Titled(controller, "Drive A");
            const auto* b = Titled(controller, "Drive B");
            return a != nullptr && b != nullptr && b->params.at("drive") == 0.9 &&
                   b->params.at("tone") == a->params.at("tone");
        },
        // A layout for Drive B's type, saved and listed as its default.
        [&] {
            page.run(SetField("lib-layout-name", "Wide") + Click("[data-action=\"save-layout\"]"));
            return true;
        },
        [&] {
            // The selector leaves out the spacer span, so the row reads as the name followed by
            // the mark "default".
            return page.poll(
                "[...document.querySelectorAll('#lib-layouts li[data-layout-id] > span:not(.spacer)')].map(s => "
                "s.textContent)",
                [&](const json& v) {
                    seen = v;
                    return v == json::array({"Wide", "default"});
                });
        },
        [&] {
            // Exactly one layout is expected, which holds because this runs before the import adds
            // a second and relies on a store that starts with none.
            const auto ids = controller.Store().ListIds("layout");
            if (ids.size() != 1) return false;
            const auto stored = controller.Store().Get("layout", ids[0]);
            return stored && stored->value("name", "") == "Wide" && stored->value("effectType", "") == overdrive;
        },
        // The layout exported: the page's archive holds it.
        [&] {
            page.run(Click("#lib-layouts [data-action=\"export-layout\"]"));
            return true;
        },
        [&] {
            return page.poll("window.__captured.exportEffectLayout || null", [&](const json& v) {
                // Overwritten at each poll, null included; the step ends when it is an object, so
                // the checks after the run have a message to read.
                exported = v;
                return v.is_object();
            });
        },
        // A layout archive with an image imported: the image lands in the new
        // layout's folder, and the page shows it from the engine's list.
        [&] {
            page.run(PickFile("lib-layout-file", "Panel.vornlayout.zip", layoutArchive) +
                     Click("[data-action=\"import-layout\"]"));
            return true;
        },
        [&] {
            // "Wide" is still stored, so the new layout is searched for by name. Its own layoutId
            // must equal the id it is stored under. The image is compared as a whole data URL,
            // which shows that its bytes arrived unchanged.
            const auto ids = controller.Store().ListIds("layout");
            const bool stored = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
                const auto item = controller.Store().Get("layout", id);
                return item && item->value("name", "") == "Panel" && item->value("layoutId", "") == id;
            });
            const json images = controller.BuildLayoutImages();
            return stored && images.size() == 1 && images[0].value("imageId", "") == "knob" &&
                   images[0].value("dataUrl", "") == "data:image/png;base64," + raredazo::util::EncodeBase64(png);
        },
        [&] {
            // The names are sorted in the page, so the order of the list does not matter. For the
            // image, `complete && naturalWidth` gives 8 only once the picture has loaded and been
            // decoded; before that the comparison fails and the poll goes on.
            return page.poll(
                "[[...document.querySelectorAll('#lib-layouts li[data-layout-id] > span:first-child')]"
                ".map(s => s.textContent).sort(), [...document.querySelectorAll('#lib-images img')]"
                ".map(i => [i.alt, i.complete && i.naturalWidth])]",
                [&](const json& v) {
                    seen = v;
                    return v == json::array({json::array({"Panel", "Wide"}), json::array({json::array({"knob", 8})})});
                });
        },
        // The view on the screen, and every control in it labelled.
        [&] { return ++frames >= 4; },
        [&] {
            // A failed screenshot counts as 0 colours and the step still passes. The check for
            // more than 20 colours after the run then reports it.
            const auto image = screenshot(rig, "library");
            colours = image ? DistinctColours(*image) : 0;
            return true;
        },
        [&] {
            // Any list ends this step, even one with entries. It is judged after the run, so a
            // missing label is reported by name and not as a step that timed out.
            return page.poll(UnlabelledControls("#view-library"), [&](const json& v) {
                unlabelled = v;
                return v.is_array();
            });
        },
        // Both presets saved as one archive: what the page hands the engine's
        // save dialog reads back, through the engine's own reader, as both presets.
        [&] {
            // The export section is opened first, then both presets are ticked through element ids
            // that end in their preset ids. The name "Both" becomes the file name checked after
            // the run.
            page.run("document.querySelector('.lib-export').open = true;" + Click("#lib-export-" + installed[0]) +
                     Click("#lib-export-" + installed[1]) + SetField("lib-export-name", "Both") +
                     Click("[data-action=\"save-archive\"]"));
            return true;
        },
        [&] {
            return page.poll("window.__captured.savePresetArchive || null", [&](const json& v) {
                saved = v;
                return v.is_object();
            });
        },
        // The effect preset and the "Wide" layout deleted from the page.
        [&] {
            // One effect preset exists, so the first delete button is the right one. Two layouts
            // exist, so the button is picked by its label.
            page.run(Click("#lib-effect-presets [data-action=\"delete-effect-preset\"]") +
                     Click("#lib-layouts li[data-layout-id] [data-action=\"delete-layout\"][aria-label=\"Delete layout "
                           "Wide\"]"));
            return true;
        },
        [&] {
            const json document = controller.LoadUiStorageJson("effect-presets.json", json::object());
            const auto ids = controller.Store().ListIds("layout");
            // The effect type's key itself must be gone, not left with an empty list. The size
            // test before ids[0] keeps the lookup within range.
            return !document.value("byEffectType", json::object()).contains(overdrive) && ids.size() == 1 &&
                   controller.Store().Get("layout", ids[0])->value("name", "") == "Panel";
        },
        [&] {
            return page.poll(
                "[document.querySelectorAll('#lib-effect-presets li[data-effect-preset-id]').length,"
                " [...document.querySelectorAll('#lib-layouts li[data-layout-id] > span:first-child')]"
                ".map(s => s.textContent)]",
                [](const json& v) {
                    return v == json::array({0, json::array({"Panel"})});
                });
        },
        // Removes the archive: two presses.
        [&] {
            page.run(Click("#lib-packs li[data-pack-id=\"" + packId + "\"] [data-action=\"remove-archive\"]"));
            return true;
        },
        [&] {
            // The first press only changes the button's text. The second is sent once "Confirm
            // remove" is seen, so the two cannot be taken in the wrong state.
            return page.poll("document.querySelector('#lib-packs [data-action=\"remove-archive\"]').textContent",
                             [](const json& v) { return v == "Confirm remove"; });
        },
        [&] {
            page.run(Click("#lib-packs li[data-pack-id=\"" + packId + "\"] [data-action=\"remove-archive\"]"));
            return true;
        },
        [&] {
            // The record and both stored presets must be gone; a record removed alone would leave
            // presets that no archive lists.
            if (!Packs(controller).empty()) return false;
            for (const auto& id : installed)
                if (raredazo::PresetStorage::ExistsInStore(controller.Store(), id)) return false;
            return true;
        },
        [&] {
            return page.poll(
                "[document.querySelectorAll('#lib-packs li[data-pack-id]').length,"
                " document.querySelector('#lib-archive-status').textContent]",
                [](const json& v) {
                    return v == json::array({0, "Removed 2 presets."});
                });
        },
        // Tried without installing: the archive's presets stand in for the
        // player's own until the session ends.
        [&] {
            page.run(pickArchive + Click("[data-action=\"try-archive\"]"));
            return true;
        },
        [&] { return controller.IsPresetArchiveSessionActive() && controller.presetArchiveSession->presetCount == 2; },
        [&] {
            // The text is matched by its beginning, so the page may add words after the count. The
            // button that ends the session must be visible, because the next step presses it.
            return page.poll(
                "[document.getElementById('lib-session-text').textContent,"
                " document.querySelector('[data-action=\"end-archive-session\"]').hidden]",
                [](const json& v) {
                    return v.is_array() &&
                           v[0].get<std::string>().rfind("Trying Web Tones.quillmoor.presets (2 presets)", 0) == 0 &&
                           v[1] == false;
                });
        },
        [&] {
            page.run(Click("[data-action=\"end-archive-session\"]"));
            return true;
        },
        [&] { return !controller.IsPresetArchiveSessionActive(); },
        [&] {
            return page.poll("document.getElementById('lib-session-text').textContent",
                             [](const json& v) { return v == "No archive is being tried."; });
        },
    };

    // The 90 seconds cover the whole list of steps. The checks below read what the steps
    // collected, so the test stops here if the run did not finish.
    const bool finished = scenario.run(steps, std::chrono::seconds(90));
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << "; page: " << page.value.dump() << "; seen "
                          << seen.dump() << "; installed "
                          << controller.appSettings.value(kPacksKey, json::array()).dump();
    EXPECT_EQ(unlabelled, json::array()) << "controls without a label";

    ASSERT_EQ(saved.value("fileName", ""), "Both.quillmoor.presets");
    std::string error;
    const auto read = raredazo::controller_detail::ParseFactoryPresetArchive(
        "Both.quillmoor.presets", raredazo::util::DecodeBase64(saved.value("data", "")), error);
    ASSERT_TRUE(read.has_value()) << error;
    // Keyed by preset name, so the order of presets in the archive does not matter. Drive A was
    // 0.2 in "Web Clean" and 0.9 in "Web Lead"; applying "Hot" to Drive B in the loaded preset has
    // no part in these values.
    std::map<std::string, double> driveA;
    for (const auto& preset : read->presets)
        for (const auto& node : preset.graph.nodes)
            if (node.title == "Drive A") driveA[preset.name] = node.params.at("drive");
    EXPECT_EQ(driveA, (std::map<std::string, double>{{"Web Clean", 0.2}, {"Web Lead", 0.9}}));

    ASSERT_EQ(exported.value("fileName", ""), "Wide.vornlayout.zip");
    // Takes the one entry out of the decoded zip by the same name the imported layout archive used
    // for its document.
    const auto layoutJson = raredazo::controller_detail::ExtractZipEntry(
        raredazo::util::DecodeBase64(exported.value("data", "")), "layout.json");
    ASSERT_TRUE(layoutJson.has_value());
    const json layoutDocument = json::parse(layoutJson->begin(), layoutJson->end(), nullptr, false);
    EXPECT_EQ(layoutDocument.value("effectType", ""), overdrive);
    EXPECT_EQ(layoutDocument["layout"].value("name", ""), "Wide");
    EXPECT_GT(colours, 20u) << "the Library view looks blank";
    // The editor is destroyed before the adapter it was opened from, and both while `gui` still
    // keeps JUCE running. `controller` and `page` refer into them and must not be used after this.
    rig.editorOwner.reset();
    rig.adapter.reset();
}

}  // namespace
