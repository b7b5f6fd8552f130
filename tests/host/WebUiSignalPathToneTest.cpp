// The signal path test from the Signal path view in the editor's real web
// view, with a quiet guitar played into the adapter at the pace of a device.
// Pressed (twice: the second press while it runs sends nothing), the button
// says the guitar is muted while the engine's tone plays; the verdict and the
// levels the page then shows are those of the "signalPathTestResult" the engine
// sent, and each card says whether the tone reached its node at the level the
// chain gives it there, a level the engine's telemetry sent for that node
// during the test. Two chains: one that passes (bypassed nodes and a Gain at
// -6 dB) and one whose mixer is muted (the nodes from it on show no signal and
// the test fails at the mixer, which the verdict names). The result stays
// until the chain changes. With the Mixer view's output muted every node
// passes the tone and the verdict names the muted output; unmuting it clears
// the result. Without audio the page stops waiting once the engine has
// dropped the test, and says so.
#include "WebUiHarness.h"

#include <cstdio>

#include "engine/monitoring/SignalTestService.h"
#include "engine/monitoring/TelemetryPublisher.h"

namespace webui_signal_path_tone {

using namespace quillmoor::test::webui;

// A message as the page sends it, through its own bridge.
std::string PageSends(const json& message) {
    return "window.IPlugSendMsg(" + json(message.dump()).dump() + ");";
}

// The test tone's RMS in dB at each node's output, worked out from the chain as
// the engine holds it (a series chain): a full-scale sine has an RMS of
// 1/sqrt(2); a Gain moves it by its dB, a mixer's centred port by the pan
// law's -3 dB, and a muted port silences it (nullopt). Bypassed nodes pass it.
std::map<std::string, std::optional<double>> ToneDbAtNodes(const raredazo::SignalGraph& graph) {
    const std::string gain = raredazo::EffectRegistry::Instance().Resolve("gain");
    std::map<std::string, std::optional<double>> expected;
    std::optional<double> db = 20.0 * std::log10(std::sqrt(0.5));
    std::string at = "__input__";
    for (std::size_t hops = 0; hops < graph.nodes.size(); ++hops) {
        const auto edge =
            std::find_if(graph.edges.begin(), graph.edges.end(), [&](const auto& e) { return e.from == at; });
        if (edge == graph.edges.end() || edge->to == "__output__") break;
        at = edge->to;
        const auto node =
            std::find_if(graph.nodes.begin(), graph.nodes.end(), [&](const auto& n) { return n.id == at; });
        if (node == graph.nodes.end()) break;
        const auto param = [&](const char* key) { return node->params.contains(key) ? node->params.at(key) : 0.0; };
        if (node->enabled && db && node->type == gain) *db += param("gainDb");
        if (node->enabled && db && node->type == raredazo::executor_ids::kMixerType) {
            if (param("mute_0") > 0.5)
                db.reset();
            else
                *db += 20.0 * std::log10(std::sqrt(0.5)) + param("level_0") + param("masterLevel");
        }
        expected[at] = db;
    }
    return expected;
}

std::string DbText(double rms) {
    if (!(rms > 0.0)) return "-\u221e dB";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dB", 20.0 * std::log10(rms));
    return text;
}

// What one test left: the engine's result, the chain it ran on, what the
// telemetry sent of each node while it ran (RMS in dB, as sent) and what the
// page shows.
struct ToneRun {
    json result;
    std::map<std::string, std::optional<double>> expected;
    std::map<std::string, std::set<std::string>> sentRms;  // node -> each RMS sent, as the page writes it
    json whileRunning;
    json shown;
};

// The page's test control and notes, as shown.
const std::string kShownTest =
    "(() => { const b = document.getElementById('signal-test'), s = document.getElementById('signal-test-result');"
    " return {disabled: b.disabled, label: b.textContent, title: b.title, statusHidden: s.hidden,"
    " tone: s.dataset.tone || '', verdict: s.querySelector('.signal-test-verdict').textContent,"
    " levels: s.querySelector('.signal-test-levels').textContent,"
    " sent: window.__quillmoor.metrics.sentByType.runSignalPathTest || 0,"
    " received: window.__quillmoor.metrics.receivedByType.signalPathTestResult || 0,"
    " notes: Object.fromEntries([...document.querySelectorAll('[data-signal-test]')]"
    "   .map(n => [n.dataset.signalTest, n.hidden ? null : n.textContent])) }; })()";

const std::string kResultsReceived = "window.__quillmoor.metrics.receivedByType.signalPathTestResult || 0";

// A result of the engine's test service in the members of its "signalPathTestResult".
json ResultAsSent(const raredazo::SignalTestService::Result& r) {
    return {{"duration", r.duration},
            {"frequency", r.frequency},
            {"inputRMS", r.inputRms},
            {"outputRMS", {r.outputRmsLeft, r.outputRmsRight}},
            {"passed", r.passed}};
}

class WebUiSignalPathTone : public WebUiFixture {};

TEST_F(WebUiSignalPathTone, TheTestToneIsShownNodeByNodeWithTheEnginesVerdict) {
    juce::ScopedJuceInitialiser_GUI gui;
    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    auto& controller = rig.adapter->getController();
    auto& telemetry = *controller.telemetry;
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    Scenario scenario;
    // A quiet guitar (220 Hz at -30 dBFS), so the engine's test and telemetry see a live device.
    SinePlayer guitar(*rig.adapter);
    guitar.hz = 220.0;
    guitar.amplitude = 0.0316;

    // The engine's side: the node levels its telemetry sends while a test runs.
    std::vector<ToneRun> runs;
    std::map<std::uint32_t, std::vector<std::string>> rosters;  // seq -> node ids of the active preset's voice
    const auto original = telemetry.sendToUI;
    telemetry.sendToUI = [&](const std::string& text) {
        const json message = json::parse(text);
        if (message["type"] == "sldRoster") {
            auto& ids = rosters[message["seq"].get<std::uint32_t>()];
            for (const auto& n : message["nodes"])
                ids.push_back(n[0] == "preset" && n[1] == controller.activePresetId ? n[2].get<std::string>() : "");
        }
        const bool testing = !runs.empty() && runs.back().result.is_null();
        if (message["type"] == "sld" && testing && rosters.contains(message["seq"].get<std::uint32_t>())) {
            const auto& ids = rosters[message["seq"].get<std::uint32_t>()];
            for (std::size_t i = 0; i < ids.size() && i * 5 + 1 < message["d"].size(); ++i) {
                char rms[32];
                std::snprintf(rms, sizeof rms, "%.1f", message["d"][i * 5 + 1].get<double>());
                if (!ids[i].empty()) runs.back().sentRms[ids[i]].insert(rms);
            }
        }
        original(text);
    };

    std::string gainId, mixerId;
    std::size_t colours = 0;
    // One test: pressed twice at once, shown running (with the engine's test
    // running), then answered; the chain as it stood is the reference.
    const auto test = [&] {
        return std::vector<Scenario::Step>{
            [&] {
                runs.push_back({});
                runs.back().expected = ToneDbAtNodes(*ActiveGraph(controller));
                page.run(Click("#signal-test") + Click("#signal-test"));
                return true;
            },
            [&] {
                return page.poll(kShownTest, [&](const json& v) {
                    if (!v.is_object() || v["disabled"] != true) return false;
                    runs.back().whileRunning = v;
                    runs.back().whileRunning["engineRunning"] = controller.signalTest->running.load();
                    return true;
                });
            },
            // Once the page has the engine's answer, the service's last result is it.
            [&] {
                return page.poll(kResultsReceived, [&](const json& v) {
                    if (v != int(runs.size())) return false;
                    runs.back().result = ResultAsSent(controller.signalTest->LastResult());
                    return true;
                });
            },
            [&] {
                return page.poll(kShownTest, [&](const json& v) {
                    if (!v.is_object() || v["disabled"] != false || v["tone"] == "running") return false;
                    runs.back().shown = v;
                    return true;
                });
            },
        };
    };

    std::vector<Scenario::Step> steps{
        [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
        [&] { return controller.workingPreset.has_value() && !controller.activePresetId.empty(); },
        [&] { return page.poll("!!document.querySelector('" + Card("amp_0") + "')", IsTrue); },
        // A Gain at -6 dB, added and set on its card as a player does.
        RunScript(page, AddEffectScript("utility", "Gain")),
        [&] {
            gainId = NodeIdOfType(controller, "gain");
            return !gainId.empty();
        },
        [&] {
            return page.poll("(() => { const t = document.querySelector('" + Card(gainId) +
                                 " [data-param=\"gainDb\"] input'); if (!t) return false; t.focus(); t.value = '-6';"
                                 " t.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
                                 " return true; })()",
                             IsTrue);
        },
        [&] {
            const auto* node = NodeWithId(controller, gainId);
            return node && node->params.contains("gainDb") && node->params.at("gainDb") == -6.0;
        },
        Wait(300),
    };
    for (auto& step : test()) steps.push_back(step);
    const std::vector<Scenario::Step> between{
        // The result stays while nothing changes.
        Wait(1500),
        [&] {
            return page.poll(kShownTest, [&](const json& v) {
                if (!v.is_object()) return false;
                EXPECT_EQ(v["tone"], runs[0].shown["tone"]) << "the result went while the chain stayed";
                EXPECT_EQ(v["notes"], runs[0].shown["notes"]);
                return true;
            });
        },
        // A mixer after the amp: the chain changed, so the result goes.
        RunScript(page, PageSends({{"type", "addSignalPathNode"}, {"effectType", "mixer"}, {"insertAfter", "amp_0"}})),
        [&] {
            mixerId = NodeIdOfType(controller, "mixer");
            return !mixerId.empty();
        },
        [&] {
            return page.poll(kShownTest, [&](const json& v) {
                if (!v.is_object() || !v["notes"].contains(mixerId)) return false;
                return v["statusHidden"] == true &&
                       std::all_of(v["notes"].begin(), v["notes"].end(), [](const json& n) { return n.is_null(); });
            });
        },
        // Its input muted: nothing gets past it.
        [&] {
            page.run(PageSends(
                {{"type", "updateSignalPathNodeParam"}, {"nodeId", mixerId}, {"paramKey", "mute_0"}, {"value", 1}}));
            return true;
        },
        [&] {
            const auto* node = NodeWithId(controller, mixerId);
            return node && node->params.contains("mute_0") && node->params.at("mute_0") == 1.0;
        },
        Wait(300),
    };
    steps.insert(steps.end(), between.begin(), between.end());
    for (auto& step : test()) steps.push_back(step);
    steps.push_back([&] { return page.poll("!!document.querySelector('" + Card(mixerId) + "')", IsTrue); });
    steps.push_back([&] {
        page.run("document.querySelector('" + Card(mixerId) + "').scrollIntoView();");
        return true;
    });
    steps.push_back(screenshotStep(rig, "signal-path-test", colours));

    const bool finished = scenario.run(Playing(guitar, steps), std::chrono::seconds(90));
    telemetry.sendToUI = original;
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone()
                          << "; page: " << page.value.dump().substr(0, 800);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs.back().shown["received"], 2) << "one test per press";

    for (std::size_t i = 0; i < runs.size(); ++i) {
        const ToneRun& r = runs[i];
        const bool passes = i == 0;
        SCOPED_TRACE(passes ? "the chain that passes" : "the chain with the muted mixer");
        // While it ran: the button said so, the guitar muted, and could not be pressed again.
        EXPECT_TRUE(r.whileRunning["engineRunning"].get<bool>());
        EXPECT_EQ(r.whileRunning["label"], "Testing\u2026 guitar muted");
        EXPECT_NE(r.whileRunning["title"].get<std::string>().find("the guitar is muted"), std::string::npos);
        EXPECT_EQ(r.whileRunning["tone"], "running");
        EXPECT_EQ(r.shown["sent"], int(i) + 1) << "a second press while the test ran sent another request";
        EXPECT_EQ(r.shown["label"], "Test signal path");

        // The engine's verdict and levels, as it sent them.
        const json& result = r.result;
        EXPECT_EQ(result["passed"], passes);
        EXPECT_EQ(r.shown["tone"], passes ? "passed" : "failed");
        EXPECT_EQ(r.shown["verdict"], passes ? "\u2713 Passed: the test tone came through the chain"
                                             : "\u2717 Failed: the tone stopped at Mixer: it put out no signal");
        const std::string levels =
            "In " + DbText(result["inputRMS"].get<double>()) + ", out " + DbText(result["outputRMS"][0].get<double>()) +
            " left, " + DbText(result["outputRMS"][1].get<double>()) + " right (RMS of a 440 Hz tone for 1.0 s)";
        EXPECT_EQ(r.shown["levels"], levels);

        // Each card: the tone's level where the chain lets it through, no signal from the mute on.
        ASSERT_EQ(r.shown["notes"].size(), r.expected.size()) << r.shown["notes"].dump();
        for (const auto& [nodeId, db] : r.expected) {
            const json& note = r.shown["notes"][nodeId];
            SCOPED_TRACE(nodeId + ": " + note.dump());
            ASSERT_TRUE(note.is_string());
            const std::string text = note.get<std::string>();
            if (!db) {
                EXPECT_EQ(text, "Test: no signal \u2717");
                continue;
            }
            double shownDb = 0.0;
            char dbText[16] = {};
            ASSERT_EQ(std::sscanf(text.c_str(), "Test: %15s dB", dbText), 1);
            shownDb = std::stod(dbText);
            EXPECT_EQ(text, std::string("Test: ") + dbText + " dB \u2713");
            // Blocks of 256 samples hold no whole number of periods: a block's RMS strays by up to 0.3 dB.
            EXPECT_NEAR(shownDb, *db, 0.5);
            EXPECT_TRUE(r.sentRms.contains(nodeId) && r.sentRms.at(nodeId).contains(dbText))
                << "not a level the engine sent for the node during the test";
        }
        std::printf("[ web ui  ] %s: %s; %s\n", passes ? "passing chain" : "muted chain",
                    r.shown["verdict"].get<std::string>().c_str(), r.shown["notes"].dump().c_str());
    }
    EXPECT_GT(colours, 20u) << "the signal path looks blank";
    rig.editorOwner.reset();
    rig.adapter.reset();
}

// The Mixer view's "Mute output" on: the tone comes through every node and is
// silenced at the output, which the verdict names (the engine measured the
// tone there, before the mute). Unmuting it in the Mixer view clears the result.
TEST_F(WebUiSignalPathTone, AMutedOutputIsNamedAndUnmutingItInTheMixerClearsTheResult) {
    juce::ScopedJuceInitialiser_GUI gui;
    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    auto& controller = rig.adapter->getController();
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    Scenario scenario;
    SinePlayer guitar(*rig.adapter);
    guitar.hz = 220.0;
    guitar.amplitude = 0.0316;
    const std::string toggleMute =
        "window.__quillmoor.show('mixer'); [...document.querySelectorAll('#mixer label')]"
        ".find(l => l.textContent === 'Mute output').control.click();";
    json shown, cleared;
    raredazo::SignalTestService::Result result;
    std::size_t colours = 0;
    const std::vector<Scenario::Step> steps{
        [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
        [&] { return page.poll("!!document.querySelector('" + Card("amp_0") + "')", IsTrue); },
        [&] { return page.poll("!!document.querySelector('#mixer label')", IsTrue); },
        RunScript(page, toggleMute),
        [&] { return controller.mixer.IsOutputMuted(); },
        RunScript(page, "window.__quillmoor.show('chain');" + Click("#signal-test")),
        [&] { return page.poll(kResultsReceived, [](const json& v) { return v == 1; }); },
        [&] {
            return page.poll(kShownTest, [&](const json& v) {
                if (!v.is_object() || v["disabled"] != false || v["tone"] == "running") return false;
                shown = v;
                result = controller.signalTest->LastResult();
                return true;
            });
        },
        screenshotStep(rig, "signal-test-muted-output", colours),
        RunScript(page, toggleMute),
        [&] { return !controller.mixer.IsOutputMuted(); },
        RunScript(page, "window.__quillmoor.show('chain');"),
        [&] {
            return page.poll(kShownTest, [&](const json& v) {
                cleared = v;
                return v.is_object() && v["statusHidden"] == true;
            });
        },
    };
    const bool finished = scenario.run(Playing(guitar, steps), std::chrono::seconds(60));
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone()
                          << "; page: " << page.value.dump().substr(0, 800);
    // The engine's result: silence out, the tone at the output stage, the output muted.
    EXPECT_FALSE(result.passed);
    EXPECT_TRUE(result.outputMuted);
    EXPECT_GT(std::max(result.chainRmsLeft, result.chainRmsRight), 0.1);
    EXPECT_EQ(shown["tone"], "failed");
    EXPECT_EQ(shown["verdict"], "\u2717 Failed: the tone came through the chain, but the Mixer's output is muted");
    ASSERT_FALSE(shown["notes"].empty());
    for (const auto& [nodeId, note] : shown["notes"].items())
        EXPECT_TRUE(note.is_string() && note.get<std::string>().find("\u2713") != std::string::npos)
            << nodeId << ": " << note.dump();
    EXPECT_TRUE(std::all_of(cleared["notes"].begin(), cleared["notes"].end(), [](const json& n) {
        return n.is_null();
    })) << cleared.dump();
    EXPECT_GT(colours, 20u) << "the signal path looks blank";
    rig.editorOwner.reset();
    rig.adapter.reset();
}

// No audio device running: no block plays the tone, the engine never answers
// and drops the test 5 s after its due end. The page waits no less than that,
// then says what went wrong and takes a press again.
TEST_F(WebUiSignalPathTone, WithoutAudioThePageStopsWaitingAndSaysSo) {
    juce::ScopedJuceInitialiser_GUI gui;
    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    auto& controller = rig.adapter->getController();
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    Scenario scenario;
    std::chrono::steady_clock::time_point pressed;
    double waited = 0.0;
    bool engineStillTesting = true;
    json shown;
    const bool finished = scenario.run(
        {
            [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
            [&] { return page.poll("!!document.querySelector('" + Card("amp_0") + "')", IsTrue); },
            [&] {
                page.run(Click("#signal-test"));
                pressed = std::chrono::steady_clock::now();
                return true;
            },
            [&] { return controller.signalTest->running.load(); },
            [&] {
                return page.poll(kShownTest, [&](const json& v) {
                    if (!v.is_object() || v["tone"] != "unanswered") return false;
                    waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
                    engineStillTesting = controller.signalTest->running.load();
                    shown = v;
                    return true;
                });
            },
        },
        std::chrono::seconds(40));
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone()
                          << "; page: " << page.value.dump().substr(0, 800);
    EXPECT_GE(waited, 1.0 + 5.0) << "the page gave up before the engine would have answered";
    EXPECT_FALSE(engineStillTesting) << "the engine still refuses previews for a test that can never end";
    EXPECT_EQ(shown["verdict"], "No result: the engine played no test tone. Is the audio device running?");
    EXPECT_EQ(shown["levels"], "");
    EXPECT_EQ(shown["disabled"], false);
    EXPECT_EQ(shown["label"], "Test signal path");
    EXPECT_EQ(shown["received"], 0);
    EXPECT_TRUE(std::all_of(shown["notes"].begin(), shown["notes"].end(), [](const json& n) { return n.is_null(); }))
        << shown["notes"].dump();
    rig.editorOwner.reset();
    rig.adapter.reset();
}

}  // namespace webui_signal_path_tone
