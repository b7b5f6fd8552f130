// The metronome's click kits, the keyboard shortcuts and the diagnostics panel
// in the editor's real web view. The standalone program's own kit "kit1",
// installed beside it as the build makes it, is what the metronome plays; a
// kit of the player's WAV files is added from the metronome bar and played. A
// key given to "Next preset" in the Automation view is stored by the engine,
// is there again after a reload and loads the next preset, a key typed into a
// field does nothing, and a stepping key moves its slot with the source
// "keyboard". The Global view's diagnostics show the engine's figures, are
// asked for only while shown, and "Capture debug snapshot" gets the file.
#include "WebUiHarness.h"

#include "engine/foundation/FileIO.h"
#include "engine/foundation/Wav.h"
#include "engine/monitoring/DebugSnapshot.h"

namespace {

using namespace quillmoor::test::webui;

// The first channel of a WAV file.
std::vector<float> WavSamples(const fs::path& path) {
    const auto decoded = raredazo::util::DecodePcmWav(raredazo::util::ReadFileBytes(path));
    std::vector<float> out;
    if (decoded)
        for (const double v : decoded->samples.front()) out.push_back(float(v));
    return out;
}

// How well `out` from `at` on is `click` at one gain: the least-squares gain
// and the largest difference left.
struct Fit {
    double gain = 0.0;
    double worst = 1.0;
};
Fit FitClick(const std::vector<float>& out, std::size_t at, const std::vector<float>& click) {
    Fit fit;
    if (click.empty() || out.size() < at + click.size()) return fit;
    double cross = 0.0, energy = 0.0;
    for (std::size_t i = 0; i < click.size(); ++i) {
        cross += double(out[at + i]) * click[i];
        energy += double(click[i]) * click[i];
    }
    fit.gain = cross / energy;
    fit.worst = 0.0;
    for (std::size_t i = 0; i < click.size(); ++i)
        fit.worst = std::max(fit.worst, std::abs(double(out[at + i]) - fit.gain * click[i]));
    return fit;
}

// A decaying sine as a click of the player's own.
void WriteClick(const fs::path& path, double hz, double level) {
    std::vector<float> samples(2400);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(level * std::exp(-double(i) / 400.0) * std::sin(2.0 * M_PI * hz * double(i) / kRate));
    ASSERT_TRUE(raredazo::util::WriteStereo16BitWav(path, samples, samples, int(kRate)));
}

class WebUiKitsKeysDiagnostics : public WebUiFixture {
protected:
    // A step that runs a script in the page and is done.
    static Scenario::Step Run(Page& page, const std::string& script) {
        return [&page, script] {
            page.run(script);
            return true;
        };
    }
    // A step that waits this many polls (50 ms each).
    static Scenario::Step Wait(int polls) {
        auto left = std::make_shared<int>(polls);
        return [left] { return --*left <= 0; };
    }
    // A screenshot of the rig's editor, counted in `colours`.
    Scenario::Step shot(const Rig& rig, const std::string& name) { return screenshotStep(rig, name, colours[name]); }
    // Every view captured shows something; then the editor and the adapter go.
    void finish(Rig& rig) {
        for (const auto& [name, count] : colours) EXPECT_GT(count, 20u) << "view " << name << " looks blank";
        rig.editorOwner.reset();
        rig.adapter.reset();
    }

    std::map<std::string, std::size_t> colours;
};

// Types into a field the way a player does, then presses Enter in it.
std::string TypeAndEnter(const std::string& field, const std::string& text) {
    return "(() => { const f = " + field + "; f.focus(); f.value = " + json(text).dump() +
           "; f.dispatchEvent(new Event('input', {bubbles: true}));"
           " f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); })();";
}

// A key pressed on an element of the page (its keydown, as the browser sends it).
std::string Press(const std::string& target, const std::string& key, bool shift = false) {
    return target + ".dispatchEvent(new KeyboardEvent('keydown', {key: " + json(key).dump() +
           ", shiftKey: " + (shift ? "true" : "false") + ", bubbles: true, cancelable: true}));";
}

TEST_F(WebUiKitsKeysDiagnostics, TheInstalledKitClicksAndAKitOfThePlayersOwnFilesIsAddedAndChosen) {
    // A resource root as the program's install holds it: the page, and the
    // click kit as the build made it.
    const fs::path root = home / "resources";
    fs::create_directories(root);
    fs::copy(fs::path(QM_TEST_SOURCE_DIR) / ".." / "ui", root / "ui", fs::copy_options::recursive);
    fs::copy(fs::path(QM_FACTORY_CONTENT_DIR) / "metronome", root / "metronome", fs::copy_options::recursive);
    ::setenv("QUILLMOOR_RESOURCE_ROOT", root.c_str(), 1);
    const std::vector<float> woodblockHigh = WavSamples(root / "metronome/kit1/High.wav");
    ASSERT_GT(woodblockHigh.size(), 1000u);

    // The player's own clicks, in a folder of their own.
    const fs::path mine = home / "My clicks";
    fs::create_directories(mine);
    WriteClick(mine / "Clave High.wav", 3000.0, 0.8);
    WriteClick(mine / "Clave Low.wav", 1000.0, 0.8);
    WriteClick(mine / "Clave Sub.wav", 2000.0, 0.4);
    fs::create_directories(mine / "older");
    std::ofstream(mine / "notes.txt") << "not a click";
    const std::vector<float> claveHigh = WavSamples(mine / "Clave High.wav");

    juce::ScopedJuceInitialiser_GUI gui;
    Rig rig = openStandalone();
    ASSERT_NE(rig.editor, nullptr);
    auto& controller = rig.adapter->getController();
    auto& metronome = *controller.metronome;
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    Scenario scenario;
    const std::string kit = "document.querySelector('.metronome-kit')";
    const std::string toggle = "[data-action=\"metronome-toggle\"]";
    const std::string form = "document.querySelector('.metronome-kit-form')";
    const std::string voices =
        "['Low click', 'High click', 'Subdivision click'].map(l => "
        "document.querySelector('.metronome-kit-form [aria-label=\"' + l + '\"]').value)";
    std::vector<float> woodblockOut, claveOut;
    json shownKit, offered;
    json unlabelled;

    const bool finished = scenario.run(
        {
            [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
            [&] { return controller.workingPreset.has_value(); },
            // The bar offers the installed kit and has it chosen.
            [&] {
                return page.poll(
                    "[" + kit + ".value, " + kit + ".selectedOptions[0].textContent, " + kit + ".disabled]",
                    [&](const json& v) {
                        shownKit = v;
                        return v.is_array() && v[0] == "kit1";
                    });
            },
            [&] {
                const auto samples = metronome.CurrentSamples();
                return metronome.ClickType() == "kit1" && samples && !samples->subdivision.empty();
            },
            Run(page, Click(toggle)),
            [&] { return metronome.Enabled(); },
            // The page shows it on before it is clicked off: a click before the
            // engine's state arrives would ask for "on" again.
            [&] {
                return page.poll("document.querySelector('" + toggle + "').getAttribute('aria-pressed')",
                                 [](const json& v) { return v == "true"; });
            },
            [&] {
                woodblockOut = Render(*rig.adapter, int(kRate * 0.3), [] { return 0.0; });
                return true;
            },
            Run(page, Click(toggle)),
            [&] { return !metronome.Enabled(); },

            // A kit of the player's own: the folder typed in, its WAV files
            // listed and matched to the clicks by their names.
            Run(page, Click("[data-action=\"metronome-add-kit\"]")),
            [&] { return page.poll(form + ".hidden", [](const json& v) { return v == false; }); },
            Run(page, TypeAndEnter("document.querySelector('.metronome-kit-folder')", mine.string())),
            [&] {
                return page.poll("[document.querySelector('.metronome-kit-status').textContent, " + voices + "]",
                                 [&](const json& v) {
                                     offered = v;
                                     return v.is_array() && v[0] == "3 WAV files";
                                 });
            },
            Run(page,
                "(() => { const n = document.querySelector('.metronome-kit-form [aria-label=\"Name of the kit\"]');"
                " n.value = 'Clave'; n.dispatchEvent(new Event('input', {bubbles: true})); })();"),
            [&] {
                return page.poll(UnlabelledControls("#metronome-bar"), [&](const json& v) {
                    unlabelled = v;
                    return v.is_array();
                });
            },
            shot(rig, "metronome-kit-form"),
            Run(page, Click("[data-action=\"metronome-kit-add\"]")),
            [&] { return metronome.ClickType() == "user-clave"; },
            [&] {
                return page.poll("[" + kit + ".value, " + kit + ".selectedOptions[0].textContent, " + kit +
                                     ".selectedOptions[0].parentElement.label, " + form + ".hidden]",
                                 [](const json& v) {
                                     return v == json::array({"user-clave", "Clave", "Your kits", true});
                                 });
            },
            Run(page, Click(toggle)),
            [&] { return metronome.Enabled(); },
            // The page shows it on before it is clicked off: a click before the
            // engine's state arrives would ask for "on" again.
            [&] {
                return page.poll("document.querySelector('" + toggle + "').getAttribute('aria-pressed')",
                                 [](const json& v) { return v == "true"; });
            },
            [&] {
                claveOut = Render(*rig.adapter, int(kRate * 0.3), [] { return 0.0; });
                return true;
            },
            shot(rig, "metronome-own-kit"),
            Run(page, Click(toggle)),
            [&] { return !metronome.Enabled(); },
        },
        std::chrono::seconds(90));
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << "; page: " << page.value.dump();

    EXPECT_EQ(shownKit, json::array({"kit1", "Woodblock", false}));
    EXPECT_EQ(offered, json::array({"3 WAV files",
                                    json::array({(mine / "Clave Low.wav").string(), (mine / "Clave High.wav").string(),
                                                 (mine / "Clave Sub.wav").string()})}));
    EXPECT_EQ(unlabelled, json::array()) << "controls without a label";
    EXPECT_EQ(controller.appSettings["metronome.clickConfig"],
              json::array({{{"id", "user-clave"},
                            {"label", "Clave"},
                            {"lowPath", (mine / "Clave Low.wav").string()},
                            {"highPath", (mine / "Clave High.wav").string()},
                            {"subPath", (mine / "Clave Sub.wav").string()}}}));

    // The accent that starts each run is the kit's high click, at the
    // metronome's -12 dB on a centred pan, and nothing else.
    const double gain = std::pow(10.0, -12.0 / 20.0) * std::cos(M_PI / 4.0);
    for (const auto& [name, out, click] :
         {std::tuple{"Woodblock", &woodblockOut, &woodblockHigh}, std::tuple{"Clave", &claveOut, &claveHigh}}) {
        const Fit fit = FitClick(*out, 0, *click);
        std::printf(
            "[ web ui  ] %s: the first click is the kit's high sample at gain %.4f (%.4f wanted), "
            "largest difference %.2g\n",
            name, fit.gain, gain, fit.worst);
        EXPECT_NEAR(fit.gain, gain, gain * 0.01) << name;
        EXPECT_LT(fit.worst, 1e-3) << name;
    }

    finish(rig);
}

TEST_F(WebUiKitsKeysDiagnostics, KeysAssignedInTheAutomationViewAreStoredSurviveAReloadAndRunTheirActions) {
    juce::ScopedJuceInitialiser_GUI gui;
    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    auto& controller = rig.adapter->getController();
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    Scenario scenario;
    const auto assign = [&](const std::string& slotId) {
        return Run(page, Click("[data-key-slot=\"" + slotId + "\"] [data-action=\"assign-key\"]"));
    };
    const auto keysOf = [](const std::string& slotId) {
        return "[...document.querySelectorAll('[data-key-slot=\"" + slotId + "\"] kbd')].map(k => k.textContent)";
    };
    std::string cleanId, leadId, bypassedId;
    // The working preset has this name now; its identifier goes to `id`.
    const auto savedAs = [&](const std::string& name, std::string& id) {
        if (!controller.workingPreset || controller.workingPreset->name != name) return false;
        id = controller.activePresetId;
        return true;
    };
    double trimBefore = 0.0;
    json automationDocument;
    json afterReload;

    const bool finished = scenario.run(
        {
            [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
            [&] { return controller.workingPreset.has_value(); },
            // Two saved presets; the first one loaded.
            Run(page, SavePresetScript("Clean", false)),
            [&] { return savedAs("Clean", cleanId); },
            Run(page, SavePresetScript("Lead", true)),
            [&] { return savedAs("Lead", leadId) && leadId != cleanId; },
            [&] {
                return page.poll("document.querySelectorAll('#preset-list [data-preset-id]').length",
                                 [](const json& v) { return v == 2; });
            },
            [&] {
                page.run("document.querySelector('#preset-list [data-preset-id=\"" + cleanId +
                         "\"]').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));");
                return true;
            },
            [&] { return controller.activePresetId == cleanId; },

            // The Automation view: N for the next preset, Shift+ArrowUp to raise the output level.
            Run(page, Click("#tab-automation")),
            [&] {
                return page.poll("document.querySelectorAll('[data-key-slot]').length",
                                 [](const json& v) { return v.is_number() && v.get<int>() >= 22; });
            },
            assign("page.nextPreset"),
            Run(page, Press("document.body", "n")),
            [&] {
                const auto* slot = controller.automation.FindSlot("page.nextPreset");
                return slot != nullptr && slot->keyMaps.size() == 1;
            },
            assign("default.outputLevel"),
            Run(page, Press("document.body", "ArrowUp", true)),
            [&] {
                const auto* slot = controller.automation.FindSlot("default.outputLevel");
                return slot != nullptr && slot->keyMaps.size() == 1;
            },
            [&] {
                return page.poll(keysOf("page.nextPreset") + ".concat(" + keysOf("default.outputLevel") + ")",
                                 [](const json& v) {
                                     return v == json::array({"N", "Shift+ArrowUp"});
                                 });
            },
            // T for the tuner, B to bypass the focused effect.
            assign("page.tuner"),
            Run(page, Press("document.body", "t")),
            assign("page.bypassFocused"),
            Run(page, Press("document.body", "b")),
            [&] {
                return page.poll(keysOf("page.tuner") + ".concat(" + keysOf("page.bypassFocused") + ")",
                                 [](const json& v) {
                                     return v == json::array({"T", "B"});
                                 });
            },
            Run(page,
                "document.querySelector('[data-key-slot=\"default.outputLevel\"]').scrollIntoView({block: 'center'});"),
            shot(rig, "automation-keys"),
            Run(page, Press("document.body", "t")),
            [&] { return controller.mixer.Tuner().enabled.load(); },
            Run(page, Press("document.body", "t")),
            [&] { return !controller.mixer.Tuner().enabled.load(); },
            // The effect whose card holds the focus: its own Bypass button, in the Signal path view.
            Run(page, Click("#tab-chain")),
            [&] {
                const auto* graph = ActiveGraph(controller);
                for (const auto& node : graph ? graph->nodes : std::vector<raredazo::GraphNode>{})
                    if (node.enabled && node.id.rfind("amp", 0) == 0) bypassedId = node.id;
                if (bypassedId.empty()) return false;
                page.run("document.querySelector('#chain .node[data-node-id=\"" + bypassedId +
                         "\"] [data-action=\"bypass\"]').focus();" + Press("document.activeElement", "b"));
                return true;
            },
            [&] {
                const auto* graph = ActiveGraph(controller);
                for (const auto& node : graph ? graph->nodes : std::vector<raredazo::GraphNode>{})
                    if (node.id == bypassedId) return !node.enabled;
                return false;
            },
            // B again brings it back, and the preset is as saved again.
            Run(page, Press("document.activeElement", "b")),
            [&] {
                const auto* graph = ActiveGraph(controller);
                for (const auto& node : graph ? graph->nodes : std::vector<raredazo::GraphNode>{})
                    if (node.id == bypassedId) return node.enabled;
                return false;
            },
            [&] {
                return !controller.activePresetDirty && page.poll("window.__quillmoor.engine.state.activePresetDirty",
                                                                  [](const json& v) { return v == false; });
            },
            [&] {
                automationDocument = controller.automation.SaveToJson();
                return true;
            },

            // A reload reads the keys back from the engine.
            Run(page, "window.__beforeReload = true; location.reload();"),
            [&] {
                return page.poll(
                    "window.__beforeReload === undefined && window.__quillmoor && "
                    "window.__quillmoor.readyAt !== null",
                    [](const json& v) { return v == true; });
            },
            [&] {
                return page.poll(keysOf("page.nextPreset") + ".concat(" + keysOf("default.outputLevel") + ")",
                                 [&](const json& v) {
                                     afterReload = v;
                                     return v.is_array() && v.size() == 2;
                                 });
            },
            // N typed into the search field is text, not a shortcut.
            Run(page, Press("document.getElementById('preset-search')", "n")),
            Wait(10),
            [&] { return controller.activePresetId == cleanId; },
            // N on the page loads the next preset.
            Run(page, Press("document.body", "n")),
            [&] { return controller.activePresetId == leadId; },
            // Shift+ArrowUp steps the output level by its key map's 0.05 of the
            // trim's 60 dB, from where the trim is, as the keyboard.
            [&] {
                trimBefore = controller.mixer.GetGlobalChainConfig().outputGain;
                page.run(Press("document.body", "ArrowUp", true));
                return true;
            },
            [&] { return controller.mixer.GetGlobalChainConfig().outputGain != trimBefore; },
        },
        std::chrono::seconds(90));
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << "; page: " << page.value.dump();

    // Stored in the engine's automation document: a custom slot of its own for
    // the page's action (no address, so the engine moves nothing for it), a
    // key map on the built-in slot.
    json next;
    for (const auto& slot : automationDocument["customSlots"])
        if (slot["slotId"] == "page.nextPreset") next = slot;
    EXPECT_EQ(next, json::parse(R"({"slotId": "page.nextPreset", "label": "Next preset", "address": "",
                                    "keyMap": [{"key": "N", "mode": 0, "value": 1.0}]})"));
    EXPECT_EQ(automationDocument["defaultSlotOverrides"]["default.outputLevel"]["keyMap"],
              json::parse(R"([{"key": "Shift+ArrowUp", "mode": 1, "value": 0.05000000074505806}])"));
    EXPECT_EQ(afterReload, json::array({"N", "Shift+ArrowUp"}));
    EXPECT_NEAR(controller.mixer.GetGlobalChainConfig().outputGain, trimBefore + 3.0, 1e-3);
    const auto* level = controller.automation.FindSlot("default.outputLevel");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->source.load(), raredazo::AutomationSource::Keyboard);

    finish(rig);
}

TEST_F(WebUiKitsKeysDiagnostics, TheDiagnosticsPanelShowsTheEngineFiguresOnlyWhileShownAndCapturesASnapshot) {
    juce::ScopedJuceInitialiser_GUI gui;
    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    auto& controller = rig.adapter->getController();
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    Scenario scenario;
    const std::string asked =
        "[window.__quillmoor.metrics.sentByType.getSignalDiagnostics || 0, "
        "window.__quillmoor.metrics.sentByType.getPerformanceStats || 0]";
    json askedHidden, askedShown, askedAfter, figures, rows;
    std::string snapshotPath;
    std::vector<std::string> nodeKeys;
    std::uint32_t noise = 1;
    const auto render = [&] {
        Render(*rig.adapter, int(kRate * 0.1), [&] {
            noise = noise * 1664525u + 1013904223u;
            return 0.1 * (double(noise >> 8) / double(1u << 24) - 0.5);
        });
        return true;
    };

    const bool finished = scenario.run(
        {
            [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
            [&] {
                const auto* graph = ActiveGraph(controller);
                if (graph == nullptr || graph->nodes.empty()) return false;
                for (const auto& node : graph->nodes) nodeKeys.push_back(controller.activePresetId + "::" + node.id);
                return true;
            },
            // With the Global view closed the page asks for nothing.
            render,
            Wait(10),
            render,
            Wait(10),
            [&] {
                return page.poll(asked, [&](const json& v) {
                    askedHidden = v;
                    return v.is_array();
                });
            },
            Run(page, Click("#tab-global")),
            render,
            render,
            render,
            [&] {
                return page.poll(
                    "[...document.querySelectorAll('.diag-figures:not(.diag-stages) dd')].map(d => d.textContent)",
                    [&](const json& v) {
                        figures = v;
                        return v.is_array() && v.size() == 5 && v[0] != "\u2013" && v[1] != "\u2013";
                    });
            },
            [&] {
                render();
                return page.poll(
                    "[...document.querySelectorAll('.diag-nodes tbody tr[data-node-key]')].map(r => "
                    "[r.dataset.nodeKey, r.cells[5].textContent])",
                    [&](const json& v) {
                        // Every node of the preset is listed, and the
                        // ones that ran have their time.
                        rows = v;
                        if (!v.is_array()) return false;
                        std::size_t listed = 0, timed = 0;
                        for (const auto& key : nodeKeys)
                            for (const auto& row : v)
                                if (row[0] == key) {
                                    ++listed;
                                    if (row[1] != "\u2013") ++timed;
                                }
                        return listed == nodeKeys.size() && timed > 0;
                    });
            },
            [&] {
                return page.poll(asked, [&](const json& v) {
                    askedShown = v;
                    return v.is_array();
                });
            },
            Run(page, "document.getElementById('diagnostics').scrollIntoView();"),
            shot(rig, "diagnostics"),
            // Closed again: no more requests.
            Run(page, Click("#tab-chain")),
            render,
            Wait(30),
            render,
            [&] {
                return page.poll(asked, [&](const json& v) {
                    askedAfter = v;
                    return v.is_array();
                });
            },
            // The snapshot for a bug report.
            Run(page, Click("#tab-global")),
            Run(page, Click("[data-action=\"capture-debug-snapshot\"]")),
            [&] {
                return page.poll("document.querySelector('.diag-snapshot').dataset.path || ''", [&](const json& v) {
                    if (!v.is_string() || v.get<std::string>().empty()) return false;
                    snapshotPath = v.get<std::string>();
                    return true;
                });
            },
        },
        std::chrono::seconds(90));
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << "; page: " << page.value.dump();

    EXPECT_EQ(askedHidden, json::array({0, 0})) << "asked while the panel was hidden";
    ASSERT_TRUE(askedShown.is_array());
    EXPECT_GE(askedShown[0].get<int>(), 1);
    EXPECT_GE(askedShown[1].get<int>(), 1);
    EXPECT_EQ(askedAfter, askedShown) << "asked after the panel was closed";

    // The figures are the engine's: its rate, block and latency.
    ASSERT_EQ(figures.size(), 5u) << figures.dump();
    EXPECT_EQ(figures[2], "48000 Hz");
    EXPECT_EQ(figures[3], "256 samples");
    const int latency = controller.mixer.GetTotalLatencySamples();
    EXPECT_EQ(figures[4].get<std::string>().rfind(std::to_string(latency) + " samples (", 0), 0u) << figures.dump();
    std::printf("[ web ui  ] diagnostics: %s; %zu node rows\n", figures.dump().c_str(), rows.size());

    // The snapshot file is where the page says, with the page's own state.
    const fs::path written = snapshotPath;
    EXPECT_EQ(written, raredazo::controller_detail::ResolveDebugSnapshotPath(controller.fileSystem));
    std::ifstream in(written);
    const json snapshot = json::parse(in, nullptr, false);
    ASSERT_TRUE(snapshot.is_object()) << snapshotPath;
    EXPECT_EQ(snapshot["type"], "debugSnapshot");
    EXPECT_EQ(snapshot["source"], "manual");
    EXPECT_EQ(snapshot["ui"]["view"], "global");
    EXPECT_EQ(snapshot["ui"]["activePresetId"], controller.activePresetId);
    EXPECT_TRUE(snapshot["backend"].is_object());

    finish(rig);
}

}  // namespace
