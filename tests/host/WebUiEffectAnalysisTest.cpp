// The analyses on the node cards, in the editor's real web view. A Simple
// Cabinet's "Response" asks the engine only while open, draws the curve the
// engine computed for the card's settings point by point (flat at the output
// level with the mix at 0, as the cabinet's dry path must be), asks once more
// after a burst of changes, and "Export as IR" saves the cabinet's impulse in
// the Library (the chain, drawn again for it, keeps its place). An IR Cabinet holding an impulse made here and its
// delayed, inverted copy shows the engine's alignment of the two, and the Simple Cabinet fitted to the impulse, which
// the card adds to the chain. Each step is checked on the engine's side.
#include "WebUiHarness.h"

#include "engine/effects/cabinets/IRWav.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/Wav.h"
#include "engine/monitoring/EffectAnalysis.h"

namespace {

using namespace quillmoor::test::webui;
using raredazo::effect_analysis::ParamSet;

ParamSet ParamsOf(const raredazo::GraphNode& node) {
    return ParamSet(node.params.begin(), node.params.end());
}

// Types a value into a parameter's field on the card and presses Enter, as a player would.
std::string TypeValue(const std::string& nodeId, const std::string& key, const std::string& text) {
    return "(() => { const i = document.querySelector('" + Card(nodeId) + " [data-param=\"" + key +
           "\"] input[type=\"text\"]'); i.focus(); i.value = '" + text +
           "'; i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); i.blur(); })();";
}
std::string ClickCardAction(const std::string& nodeId, const std::string& action) {
    return Click(Card(nodeId) + " [data-action=\"" + action + "\"]");
}
std::string Sent(const std::string& type) {
    return "(window.__quillmoor.metrics.sentByType['" + type + "'] || 0)";
}
std::string Reply(const std::string& nodeId, const std::string& name) {
    return "((window.__quillmoor.analysis.replies['" + nodeId + "'] || {})['" + name + "'] || null)";
}
// What a card's response view shows: the curve's path and its plot's axes, the
// caption, the engine's reply and how often the page asked.
std::string ResponseShown(const std::string& nodeId) {
    const std::string view = Card(nodeId) + " [data-analysis=\"response\"]";
    return "(() => { const s = document.querySelector('" + view +
           "'); const p = s && s.querySelector('[data-curve]');"
           " const plot = p && p.closest('svg');"
           " return {open: !!s && !s.hidden, d: p ? p.getAttribute('d') : null,"
           " width: plot ? Number(plot.dataset.plotWidth) : 0, height: plot ? Number(plot.dataset.plotHeight) : 0,"
           " top: plot ? Number(plot.dataset.dbTop) : 0, bottom: plot ? Number(plot.dataset.dbBottom) : 0,"
           " text: s ? s.textContent : '', asked: " +
           Sent("getEffectResponse") + ", reply: " + Reply(nodeId, "response") +
           ", updating: !!s && s.textContent.includes('Updating') }; })()";
}
// Where a card's left edge is on the screen.
std::string CardLeft(const std::string& nodeId) {
    return "document.querySelector('" + Card(nodeId) + "').getBoundingClientRect().left";
}
// A step that lets this many polls (50 ms each) pass.
Scenario::Step Pause(int polls) {
    auto left = std::make_shared<int>(polls);
    return [left] { return --*left < 0; };
}
std::string SectionText(const std::string& nodeId, const std::string& kind) {
    return "(() => { const s = document.querySelector('" + Card(nodeId) + " [data-analysis=\"" + kind +
           "\"]'); return s && !s.hidden ? s.textContent : null; })()";
}

// The (x, y) pairs of an SVG path of "M x y L x y ..." steps.
std::vector<std::pair<double, double>> PathPoints(const std::string& d) {
    std::vector<std::pair<double, double>> points;
    std::istringstream in(d);
    char step = 0;
    double x = 0.0, y = 0.0;
    while (in >> step >> x >> y) points.emplace_back(x, y);
    return points;
}

// The reply is the Simple Cabinet's response for the card's settings (as the
// engine holds them), to the hundredth of a dB it is sent in.
void ExpectEngineResponse(const json& reply, const ParamSet& params) {
    const auto frequencies = raredazo::effect_analysis::LogFrequencies(160);
    const auto magnitudes = raredazo::effect_analysis::MagnitudeResponseDb("cab_simple", params, frequencies);
    ASSERT_TRUE(magnitudes);
    ASSERT_EQ(reply["magnitudesDb"].size(), magnitudes->size());
    for (std::size_t i = 0; i < magnitudes->size(); ++i) {
        EXPECT_NEAR(reply["frequencies"][i].get<double>(), frequencies[i], 1e-9) << i;
        EXPECT_NEAR(reply["magnitudesDb"][i].get<double>(), (*magnitudes)[i], 0.005 + 1e-9) << i;
    }
}

// The drawn curve goes through the reply's points: across at the log of the
// frequency over the three decades, down at the dB within the plot's axis.
void ExpectCurveDrawsReply(const json& shown) {
    const auto points = PathPoints(shown["d"].get<std::string>());
    const json& reply = shown["reply"];
    ASSERT_EQ(points.size(), reply["frequencies"].size()) << shown["d"];
    const double width = shown["width"], height = shown["height"], top = shown["top"], bottom = shown["bottom"];
    ASSERT_GT(width, 0.0);
    ASSERT_GT(top, bottom);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double frequency = reply["frequencies"][i], db = reply["magnitudesDb"][i];
        EXPECT_NEAR(points[i].first, width * std::log10(frequency / 20.0) / 3.0, 0.0051) << "point " << i;
        const double level = std::clamp(db, bottom, top);
        EXPECT_NEAR(points[i].second, height * (top - level) / (top - bottom), 0.0051) << "point " << i;
    }
}

// An impulse at 48 kHz as a 16-bit mono WAV file.
std::vector<std::uint8_t> Wav(const std::vector<float>& samples) {
    const std::vector<float>* channels[] = {&samples};
    return raredazo::util::Encode16BitWav(channels, 48000);
}
std::string ImportInPage(const std::string& fileName, const std::vector<std::uint8_t>& bytes) {
    return "window.__quillmoor.resources.importFile('ir', new File([Uint8Array.from(atob('" +
           raredazo::util::EncodeBase64(bytes) + "'), c => c.charCodeAt(0))], '" + fileName + "'));";
}

// The editor at 1280×800 on the screen, with the steps that start a new preset
// (gate, effect model, neural amp, IR cabinet) and take screenshots.
class WebUiEffectAnalysis : public WebUiFixture {
protected:
    bool start() {
        gui.emplace();
        rig = open();
        if (rig.editor == nullptr) return false;
        rig.editor->setBounds(0, 0, 1280, 800);
        page.emplace(Page{rig.editor->getBrowser(), {}, {}, 0});
        return true;
    }
    void TearDown() override {
        rig.editorOwner.reset();
        rig.adapter.reset();
        gui.reset();
        WebUiFixture::TearDown();
    }
    std::vector<Scenario::Step> newPresetSteps() {
        return {
            [this] { return page->poll(kReady, [](const json& v) { return v.is_object(); }); },
            [this] {
                presetBefore = rig.adapter->getController().activePresetId;
                page->run("window.IPlugSendMsg(JSON.stringify({type: 'newPreset'}));");
                return true;
            },
            [this] {
                auto& controller = rig.adapter->getController();
                return controller.activePresetId != presetBefore && NodeWithId(controller, "gate_0") != nullptr &&
                       NodeWithId(controller, "cab_0") != nullptr;
            },
        };
    }
    Scenario::Step shot(const std::string& name) { return screenshotStep(rig, name, colours[name]); }

    std::optional<juce::ScopedJuceInitialiser_GUI> gui;
    Rig rig;
    std::optional<Page> page;
    std::map<std::string, std::size_t> colours;
    std::string presetBefore;
};

TEST_F(WebUiEffectAnalysis, ResponseDrawsTheEnginesCurveOnlyWhileOpenAndExportSavesTheImpulse) {
    ASSERT_TRUE(start());
    Scenario scenario;
    auto& controller = rig.adapter->getController();
    Page& page = *this->page;

    std::string cab;
    json flat, burst, closedAsked, unsupported, exported, exportText, placeBefore, placeAfter;
    int askedBeforeBurst = 0;
    ParamSet flatParams, burstParams;

    std::vector<Scenario::Step> steps = newPresetSteps();
    steps.insert(
        steps.end(),
        {
            [&] {
                page.run(AddEffectScript("cab", "Simple Cabinet"));
                return true;
            },
            [&] { return !(cab = NodeIdOfType(controller, "cab_simple")).empty(); },
            // Closed, the card asks nothing, also while its settings change.
            [&] {
                return page.poll("document.querySelector('" + Card(cab) + " [data-action=\"show-response\"]') !== null",
                                 [](const json& v) { return v == true; });
            },
            [&] {
                page.run(TypeValue(cab, "mix", "0") + TypeValue(cab, "outputGain", "-6"));
                return true;
            },
            [&] {
                const auto* node = NodeWithId(controller, cab);
                return node != nullptr && node->params.count("mix") && node->params.at("mix") == 0.0 &&
                       node->params.count("outputGain") && node->params.at("outputGain") == -6.0;
            },
            [&] {
                return page.poll(Sent("getEffectResponse"), [&](const json& v) {
                    closedAsked = v;
                    return v.is_number();
                });
            },
            // Open: one request, the curve of the card's settings.
            [&] {
                flatParams = ParamsOf(*NodeWithId(controller, cab));
                page.run(ClickCardAction(cab, "show-response") + "document.querySelector('" + Card(cab) +
                         "').scrollIntoView();");
                return true;
            },
            [&] {
                return page.poll(ResponseShown(cab), [&](const json& v) {
                    flat = v;
                    return v.is_object() && v["d"].is_string() && v["reply"].is_object();
                });
            },
            shot("response-flat"),
            // A burst of changes while open: one more request, after the last.
            [&] {
                askedBeforeBurst = flat["asked"];
                page.run(TypeValue(cab, "mix", "100") + TypeValue(cab, "outputGain", "-5") +
                         TypeValue(cab, "outputGain", "-4") + TypeValue(cab, "outputGain", "-3"));
                return true;
            },
            [&] {
                const auto* node = NodeWithId(controller, cab);
                return node != nullptr && node->params.at("outputGain") == -3.0 && node->params.at("mix") == 1.0;
            },
            [&] {
                burstParams = ParamsOf(*NodeWithId(controller, cab));
                return page.poll(ResponseShown(cab), [&](const json& v) {
                    burst = v;
                    return v.is_object() && v["reply"].is_object() &&
                           v["reply"]["requestId"] != flat["reply"]["requestId"] && v["d"].is_string() &&
                           !v["updating"].get<bool>();
                });
            },
            // A moment later still no further request.
            Pause(10),
            [&] {
                return page.poll(Sent("getEffectResponse"), [&](const json& v) {
                    burst["askedLater"] = v;
                    return v.is_number();
                });
            },
            shot("response-cabinet"),
            // Export as IR: the engine saves the impulse in the Library.
            [&] {
                return page.poll(CardLeft(cab), [&](const json& v) {
                    placeBefore = v;
                    return v.is_number();
                });
            },
            [&] {
                page.run(ClickCardAction(cab, "export-effect-ir"));
                return true;
            },
            [&] {
                return page.poll(Reply(cab, "exported"), [&](const json& v) {
                    exported = v;
                    return v.is_object() && v.value("type", "") != "";
                });
            },
            [&] {
                return page.poll("document.querySelector('" + Card(cab) + " [data-export-status]').textContent",
                                 [&](const json& v) {
                                     exportText = v;
                                     return v.is_string() && v.get<std::string>().find("Saved") == 0;
                                 });
            },
            // The chain drawn again for the Library's new impulse keeps the card where the player scrolled it.
            [&] {
                return page.poll(CardLeft(cab), [&](const json& v) {
                    placeAfter = v;
                    return v.is_number();
                });
            },
            shot("response-exported"),
            // Closed again: changes ask nothing.
            [&] {
                page.run(ClickCardAction(cab, "show-response") + TypeValue(cab, "outputGain", "-9"));
                return true;
            },
            [&] { return NodeWithId(controller, cab)->params.at("outputGain") == -9.0; },
            Pause(10),
            [&] {
                return page.poll(Sent("getEffectResponse"), [&](const json& v) {
                    burst["askedClosed"] = v;
                    return v.is_number();
                });
            },
            // An effect without a fixed response says so, with nothing to export.
            [&] {
                page.run(ClickCardAction("gate_0", "show-response"));
                return true;
            },
            [&] {
                return page.poll(
                    "(() => { const s = document.querySelector('" + Card("gate_0") +
                        " [data-analysis=\"response\"]'); return s && " + Reply("gate_0", "response") +
                        " ? {text: s.textContent, exports: !!s.querySelector('[data-action=\"export-effect-ir\"]'),"
                        " curve: !!s.querySelector('[data-curve]')} : null; })()",
                    [&](const json& v) {
                        unsupported = v;
                        return v.is_object();
                    });
            },
        });
    const bool finished = scenario.run(steps, std::chrono::seconds(120));
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << "; page "
                          << page.value.dump(1).substr(0, 2000);

    EXPECT_EQ(closedAsked, 0) << "asked while closed";
    // The dry path alone (mix 0) is the output level at every frequency.
    EXPECT_EQ(flat["asked"], 1);
    ASSERT_EQ(flat["reply"]["supported"], true);
    ASSERT_EQ(flat["reply"]["magnitudesDb"].size(), 160u);
    for (const auto& db : flat["reply"]["magnitudesDb"]) EXPECT_NEAR(db.get<double>(), -6.0, 0.005);
    ExpectEngineResponse(flat["reply"], flatParams);
    ExpectCurveDrawsReply(flat);
    EXPECT_NE(flat["text"].get<std::string>().find("Peak −6.0 dB at 20 Hz"), std::string::npos) << flat["text"];

    // After the burst: the cabinet at -3 dB, asked once more, drawn as the engine computed it.
    EXPECT_EQ(burst["asked"], askedBeforeBurst + 1);
    EXPECT_EQ(burst["askedLater"], askedBeforeBurst + 1);
    ExpectEngineResponse(burst["reply"], burstParams);
    ExpectCurveDrawsReply(burst);
    EXPECT_EQ(burst["askedClosed"], askedBeforeBurst + 1) << "asked while closed";

    // The export: a library impulse whose file is the cabinet's rendered impulse.
    ASSERT_EQ(exported["type"], "resourceImported") << exported;
    EXPECT_EQ(exported["name"], "Simple Cabinet IR");
    const auto entry = controller.resourceLibrary.LookupResource("ir", exported["id"].get<std::string>());
    ASSERT_TRUE(entry);
    const fs::path file = fs::u8path(exported["filePath"].get<std::string>());
    EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(exportText, "Saved in the Library as \xE2\x80\x9CSimple Cabinet IR\xE2\x80\x9D: " + file.string());
    EXPECT_EQ(placeAfter, placeBefore) << "the card moved when the chain was drawn again";
    raredazo::IRWavData wav;
    ASSERT_TRUE(raredazo::irwav::LoadAudioFile(file, wav));
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.sampleRate, 48000.0);
    // The cabinet as the card held it at the export, rendered here: 8192 frames, its peak held below full scale.
    const auto rendered = raredazo::effect_analysis::RenderImpulse("cab_simple", burstParams, 8192);
    ASSERT_TRUE(rendered && rendered->size() == 1);
    std::vector<float> expected = rendered->front();
    float peak = 0.0f;
    for (const float s : expected) peak = std::max(peak, std::abs(s));
    if (peak > 0.999f)
        for (float& s : expected) s *= 0.999f / peak;
    ASSERT_EQ(wav.samples.size(), expected.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        worst = std::max(worst, std::abs(double(wav.samples[i]) - double(expected[i])));
    EXPECT_LT(worst, 1.0 / 32768.0) << "the file holds the cabinet's impulse to 16 bits";

    ASSERT_TRUE(unsupported.is_object());
    EXPECT_NE(unsupported["text"].get<std::string>().find("This effect has no fixed response to draw."),
              std::string::npos)
        << unsupported;
    EXPECT_EQ(unsupported["exports"], false);
    EXPECT_EQ(unsupported["curve"], false);
    for (const auto& [name, count] : colours) EXPECT_GT(count, 50u) << name;
}

TEST_F(WebUiEffectAnalysis, ImpulseCabinetShowsTheEnginesAlignmentAndAddsTheMatchedSimpleCabinet) {
    ASSERT_TRUE(start());
    Scenario scenario;
    auto& controller = rig.adapter->getController();
    Page& page = *this->page;

    // Impulse A: the Simple Cabinet's 4x12 row rendered here; B: A 24 samples later and inverted.
    const ParamSet voiced = {{"cabinet", 2.0}};
    const auto rendered = raredazo::effect_analysis::RenderImpulse("cab_simple", voiced, 4800);
    ASSERT_TRUE(rendered);
    std::vector<float> a = rendered->front();
    float peak = 0.0f;
    for (const float s : a) peak = std::max(peak, std::abs(s));
    for (float& s : a) s *= 0.9f / peak;
    std::vector<float> b(a.size(), 0.0f);
    for (std::size_t i = 0; i + 24 < a.size(); ++i) b[i + 24] = -a[i];

    std::string idA, idB, added;
    bool emptyCabinet = false;
    json noImpulse, alignment, alignmentText, match, matchText, matchNote, unlabelled;
    std::vector<std::string> idsBefore;

    std::vector<Scenario::Step> steps = newPresetSteps();
    steps.insert(
        steps.end(),
        {
            // Opened on a cabinet without an impulse, the match says so in the engine's words.
            [&] {
                emptyCabinet = NodeWithId(controller, "cab_0")->resources.empty();
                if (emptyCabinet) page.run(ClickCardAction("cab_0", "show-simple-cab-match"));
                return true;
            },
            [&] {
                return !emptyCabinet || page.poll(SectionText("cab_0", "match"), [&](const json& v) {
                    noImpulse = v;
                    return v.is_string() && v != "Fitting a Simple Cabinet to the impulse\u2026";
                });
            },
            [&] {
                page.run(ImportInPage("Cab A.wav", Wav(a)) + ImportInPage("Cab B.wav", Wav(b)));
                return true;
            },
            [&] {
                for (const auto& resource : controller.resourceLibrary.GetAllResources()) {
                    if (resource.type == "ir" && resource.name == "Cab A") idA = resource.id;
                    if (resource.type == "ir" && resource.name == "Cab B") idB = resource.id;
                }
                return !idA.empty() && !idB.empty();
            },
            // A in slot A from the card's list; B in slot B, as a preset holding two would have it.
            [&] {
                return page.poll("!!document.querySelector('" + Card("cab_0") +
                                     " select[data-resource-pick] option[value=\"" + idA + "\"]')",
                                 [](const json& v) { return v == true; });
            },
            [&] {
                page.run("(() => { const s = document.querySelector('" + Card("cab_0") +
                         " select[data-resource-pick]'); s.value = '" + idA +
                         "'; s.dispatchEvent(new Event('change')); })();");
                return true;
            },
            [&] {
                const auto* node = NodeWithId(controller, "cab_0");
                return node != nullptr && !node->resources.empty() && node->resources[0].resourceId == idA;
            },
            [&] {
                page.run(
                    "window.IPlugSendMsg(JSON.stringify({type: 'updateNodeResource', nodeId: 'cab_0',"
                    " resourceType: 'ir', resourceId: '" +
                    idB + "', resourceIndex: 1}));");
                return true;
            },
            [&] {
                const auto* node = NodeWithId(controller, "cab_0");
                return node != nullptr && node->resources.size() == 2 && node->resources[1].resourceId == idB;
            },
            [&] {
                // The page's mirror holds both impulses too.
                return page.poll(
                    "(() => { const st = window.__quillmoor.engine.state, p = st.preset;"
                    " const scene = (p.scenes || []).find(s => s.id === st.activeSceneId);"
                    " const graph = (scene && scene.graph) || p.graph;"
                    " const n = graph.nodes.find(n => n.id === 'cab_0');"
                    " return !!n && (n.resources || []).length === 2; })()",
                    [](const json& v) { return v == true; });
            },
            // The alignment: what the engine found, in words and as waveforms.
            [&] {
                page.run(ClickCardAction("cab_0", "show-ir-alignment") + "document.querySelector('" + Card("cab_0") +
                         "').scrollIntoView();");
                return true;
            },
            [&] {
                return page.poll(Reply("cab_0", "alignment"), [&](const json& v) {
                    alignment = v;
                    return v.is_object() && v.contains("alignedOffsetMs");
                });
            },
            [&] {
                return page.poll(
                    "(() => { const s = document.querySelector('" + Card("cab_0") +
                        " [data-analysis=\"alignment\"]'); return s ? {rows: [...s.querySelectorAll('dt')].map(d => "
                        "[d.textContent, d.nextElementSibling.textContent]), waves: "
                        "s.querySelectorAll('[data-wave]').length}"
                        " : null; })()",
                    [&](const json& v) {
                        alignmentText = v;
                        return v.is_object() && v["rows"].size() >= 4;
                    });
            },
            // The match (the view is open: the new impulse was asked about at once).
            [&] {
                if (!emptyCabinet) page.run(ClickCardAction("cab_0", "show-simple-cab-match"));
                return true;
            },
            [&] {
                return page.poll(Reply("cab_0", "match"), [&](const json& v) {
                    match = v;
                    return v.is_object() && v.contains("params");
                });
            },
            [&] {
                return page.poll("(() => { const s = document.querySelector('" + Card("cab_0") +
                                     " [data-analysis=\"match\"]'); return s ? [...s.querySelectorAll('dt')].map(d => "
                                     "[d.textContent, d.nextElementSibling.textContent]) : null; })()",
                                 [&](const json& v) {
                                     matchText = v;
                                     return v.is_array() && !v.empty();
                                 });
            },
            [&] {
                return page.poll("(document.querySelector('" + Card("cab_0") +
                                     " [data-analysis=\"match\"] .analysis-level') || {}).textContent || null",
                                 [&](const json& v) {
                                     matchNote = v;
                                     return v.is_string();
                                 });
            },
            [&] {
                return page.poll(UnlabelledControls("#view-chain"), [&](const json& v) {
                    unlabelled = v;
                    return v.is_array();
                });
            },
            // The fit's rows and its note in sight for the picture.
            [&] {
                page.run("document.querySelector('" + Card("cab_0") +
                         " [data-analysis=\"match\"] .analysis-level').scrollIntoView({block: 'center'});");
                return true;
            },
            shot("ir-cabinet-analysis"),
            // Added: a Simple Cabinet of the fitted settings after the IR cabinet, which is bypassed.
            [&] {
                for (const auto& node : ActiveGraph(controller)->nodes) idsBefore.push_back(node.id);
                page.run(ClickCardAction("cab_0", "add-matched-cab"));
                return true;
            },
            [&] {
                const auto* graph = ActiveGraph(controller);
                for (const auto& node : graph->nodes)
                    if (std::find(idsBefore.begin(), idsBefore.end(), node.id) == idsBefore.end()) added = node.id;
                return !added.empty() && !NodeWithId(controller, "cab_0")->enabled;
            },
        });
    const bool finished = scenario.run(steps, std::chrono::seconds(120));
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << "; page "
                          << page.value.dump(1).substr(0, 2000);

    if (emptyCabinet) {
        EXPECT_EQ(noImpulse, "No IR chosen");
    }

    // B is A delayed by 0.5 ms and inverted: the engine says so, and the card shows it.
    EXPECT_NEAR(alignment["alignedOffsetMs"].get<double>(), -0.5, 1e-6) << alignment.dump().substr(0, 400);
    EXPECT_EQ(alignment["invertB"], true);
    EXPECT_GT(alignment["match"].get<double>(), 0.99);
    EXPECT_NEAR(alignment["onsetBMs"].get<double>() - alignment["onsetAMs"].get<double>(), 0.5, 1e-9);
    EXPECT_EQ(alignment["matchByOffset"].size(), 961u);
    char onsets[96];
    std::snprintf(onsets, sizeof onsets, "IR A %.2f ms, IR B %.2f ms", alignment["onsetAMs"].get<double>(),
                  alignment["onsetBMs"].get<double>());
    char matched[32];
    std::snprintf(matched, sizeof matched, "%.1f %%", alignment["match"].get<double>() * 100.0);
    ASSERT_TRUE(alignmentText.is_object()) << alignmentText;
    const json rows = alignmentText["rows"];
    EXPECT_EQ(rows[0], json::array({"Offset",
                                    "\xE2\x88\x92"
                                    "0.50 ms: IR B comes 0.50 ms later"}))
        << rows;
    EXPECT_EQ(rows[1], json::array({"Polarity", "IR B is inverted against IR A"})) << rows;
    EXPECT_EQ(rows[2], json::array({"Match", matched})) << rows;
    EXPECT_EQ(rows[3], json::array({"Onsets", onsets})) << rows;
    EXPECT_EQ(alignmentText["waves"], 2);

    // The fit finds the cabinet row the impulse was rendered from, and the card lists it by name.
    ASSERT_TRUE(match.contains("params")) << match;
    EXPECT_EQ(match["resourceId"], idA);
    EXPECT_EQ(match["params"]["cabinet"], 2.0) << match;
    EXPECT_LT(match["rmsErrorDb"].get<double>(), 1.0) << match;
    ASSERT_TRUE(matchText.is_array());
    EXPECT_EQ(matchText[0][0], "Cabinet") << matchText;
    // The fit's figure named for what it is, the shape's error, and the level it leaves out beside it.
    ASSERT_TRUE(match.contains("levelDb")) << match;
    const double level = match["levelDb"].get<double>();
    char against[96];
    std::snprintf(against, sizeof against, "shape error %.2f dB \u00b7 level %s%.1f dB",
                  match["rmsErrorDb"].get<double>(),
                  std::round(level * 10.0) == 0.0 ? ""
                  : level > 0.0                   ? "+"
                                                  : "\u2212",
                  std::abs(level));
    EXPECT_EQ(matchText.back(), json::array({"Against the impulse", against})) << matchText;
    EXPECT_TRUE(matchNote.is_string() && matchNote.get<std::string>().find("louder") != std::string::npos) << matchNote;

    const auto* cabinet = NodeWithId(controller, added);
    ASSERT_NE(cabinet, nullptr);
    EXPECT_EQ(cabinet->type, raredazo::EffectRegistry::Instance().Resolve("cab_simple"));
    EXPECT_EQ(Feeding(*ActiveGraph(controller), added), "cab_0");
    for (const auto& [key, value] : match["params"].items()) {
        ASSERT_TRUE(cabinet->params.count(key)) << key;
        EXPECT_EQ(cabinet->params.at(key), value.get<double>()) << key;
    }
    EXPECT_EQ(unlabelled, json::array()) << "controls without a label";
    for (const auto& [name, count] : colours) EXPECT_GT(count, 50u) << name;
}

}  // namespace
