// The telemetry pictures in the editor's real web view, with a sine played into
// the adapter at the pace of a device: the signal path's spectrum (the engine's
// watch set while it is shown and cleared when not, the drawn curve's peak at
// the sine's frequency and its points the engine's reply), the level meter on
// a node card following the input level and falling silent with it, and the
// 3D panner's dot following its parameters. Each step is checked on the
// engine's side.
#include "WebUiHarness.h"

#include "engine/monitoring/TelemetryPublisher.h"

namespace {

using namespace quillmoor::test::webui;

// The frequency of a band of the engine's spectrum: 128 bands spaced
// logarithmically over the reply's range.
double BandHz(const json& reply, int band) {
    const double lo = reply["r"][0].get<double>(), hi = reply["r"][1].get<double>();
    return lo * std::pow(hi / lo, band / 127.0);
}

class WebUiTelemetry : public WebUiFixture {
protected:
    // The page ready and a new preset playing.
    std::vector<Scenario::Step> ready(Page& page, raredazo::PluginController& controller) {
        return {
            [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
            [&] { return controller.workingPreset.has_value() && !controller.activePresetId.empty(); },
            [&] {
                return page.poll("!!document.querySelector('" + Card("amp_0") + "')",
                                 [](const json& v) { return v == true; });
            },
        };
    }
};

TEST_F(WebUiTelemetry, SpectrumIsWatchedWhileShownAndDrawsTheEngineReplyWithItsPeakAtTheSine) {
    juce::ScopedJuceInitialiser_GUI gui;
    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    auto& controller = rig.adapter->getController();
    auto& telemetry = *controller.telemetry;
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    Scenario scenario;
    SinePlayer player(*rig.adapter);
    player.amplitude = 0.1;

    // The replies as the engine sends them.
    std::vector<json> sent;
    const auto original = telemetry.sendToUI;
    telemetry.sendToUI = [&sent, original](const std::string& text) {
        if (text.ends_with(R"("type":"sldS"})")) sent.push_back(json::parse(text));
        original(text);
    };

    const std::string drawn = "window.__quillmoor.spectrum.drawn()";
    struct Check {
        std::string what;
        json drawn;
        double peakHz = 0.0;
        bool engineReply = false;
        double worstPointError = 1e9;
    };
    std::vector<Check> checks;
    // Waits for a drawn curve whose reply the engine sent for `nodeId`, then
    // reads its peak off the axis and holds every point to the engine's numbers.
    const auto curveOf = [&](const std::string& nodeId, const std::string& what) {
        return [&, nodeId, what] {
            return page.poll(drawn, [&](const json& v) {
                if (!v.is_object() || !v["reply"].is_object() || v["reply"].value("id", "") != nodeId) return false;
                const json& reply = v["reply"];
                const json& points = v["points"];
                const double width = v["width"].get<double>(), height = v["height"].get<double>();
                if (points.size() != 128 || width <= 0 || height <= 0) return false;
                Check check{what, v};
                // The engine sent this very reply.
                for (const auto& message : sent)
                    if (message["s"] == reply["s"] && message["id"] == reply["id"]) check.engineReply = true;
                // Each point at its band's frequency on the log axis and its level on the dB axis.
                const double lo = reply["r"][0].get<double>(), hi = reply["r"][1].get<double>();
                const double dbLo = reply["r"][2].get<double>(), dbHi = reply["r"][3].get<double>();
                check.worstPointError = 0.0;
                std::size_t top = 0;
                for (std::size_t i = 0; i < 128; ++i) {
                    const double x = width * std::log(BandHz(reply, int(i)) / lo) / std::log(hi / lo);
                    const double level = std::clamp(reply["s"][i].get<double>(), dbLo, dbHi);
                    const double y = height * (dbHi - level) / (dbHi - dbLo);
                    check.worstPointError = std::max({check.worstPointError, std::abs(points[i][0].get<double>() - x),
                                                      std::abs(points[i][1].get<double>() - y)});
                    if (points[i][1].get<double>() < points[top][1].get<double>()) top = i;
                }
                // The peak read back off the drawn axis, as a player reads it.
                check.peakHz = lo * std::pow(hi / lo, points[top][0].get<double>() / width);
                // A sine stands well above the rest; a curve before the tone arrived does not count.
                if (reply["s"][top].get<double>() < -60.0) return false;
                checks.push_back(check);
                return true;
            });
        };
    };
    const auto watched = [&](const std::string& scope, const std::string& presetId, const std::string& nodeId) {
        return [&, scope, presetId, nodeId] {
            return telemetry.watch && telemetry.watch->scope == scope && telemetry.watch->presetId == presetId &&
                   telemetry.watch->nodeId == nodeId;
        };
    };
    const auto run = [&](const std::string& script) { return RunScript(page, script); };
    const std::string received = "(window.__quillmoor.metrics.receivedByType.sldS || 0)";
    int receivedWhenHidden = -1, receivedLater = -2;
    std::size_t colours = 0;

    auto steps = ready(page, controller);
    const std::vector<Scenario::Step> session{
        // Closed: nothing watched.
        [&] { return !telemetry.watch.has_value(); },
        // Opened on the Neural Amp as a player does: the panel, then the node.
        run(Click("#spectrum-toggle")),
        [&] {
            return page.poll("[...document.querySelectorAll('#spectrum-target option')].map(o => o.textContent)",
                             [](const json& v) {
                                 return v.is_array() && !v.empty() && v[0] == "Output" &&
                                        std::find(v.begin(), v.end(), "Neural Amp") != v.end();
                             });
        },
        watched("post", "", "__output__"),
        run("(() => { const s = document.getElementById('spectrum-target'); s.value = 'amp_0';"
            " s.dispatchEvent(new Event('change')); })();"),
        [&] { return watched("preset", controller.activePresetId, "amp_0")(); },
        curveOf("amp_0", "Neural Amp"),
        screenshotStep(rig, "spectrum", colours),
        // The output.
        run("(() => { const s = document.getElementById('spectrum-target'); s.value = 'output';"
            " s.dispatchEvent(new Event('change')); })();"),
        watched("post", "", "__output__"),
        curveOf("__output__", "Output"),
        // Past the engine's 5 s lapse the page has kept the watch alive.
        Wait(6000),
        watched("post", "", "__output__"),
        // Another view: the watch is cleared and the replies stop.
        run("window.__quillmoor.show('global');"),
        [&] { return !telemetry.watch.has_value(); },
        Wait(400),
        [&] {
            return page.poll(received, [&](const json& v) {
                receivedWhenHidden = v.is_number() ? v.get<int>() : -1;
                return v.is_number();
            });
        },
        Wait(1000),
        [&] {
            return page.poll(received, [&](const json& v) {
                receivedLater = v.is_number() ? v.get<int>() : -2;
                return v.is_number();
            });
        },
        // Back on the signal path, still open: watched again; closed: cleared.
        run("window.__quillmoor.show('chain');"),
        watched("post", "", "__output__"),
        run(Click("#spectrum-toggle")),
        [&] { return !telemetry.watch.has_value(); },
        [&] {
            return page.poll(
                "[document.getElementById('spectrum').hidden, "
                "document.getElementById('spectrum-toggle').getAttribute('aria-expanded')]",
                [](const json& v) {
                    return v == json::array({true, "false"});
                });
        },
    };
    steps.insert(steps.end(), session.begin(), session.end());

    const bool finished = scenario.run(Playing(player, steps), std::chrono::seconds(90));
    telemetry.sendToUI = original;
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone()
                          << "; page: " << page.value.dump().substr(0, 600) << "; watch "
                          << (telemetry.watch ? telemetry.watch->scope + "/" + telemetry.watch->nodeId : "none") << "; "
                          << sent.size() << " replies sent";
    ASSERT_EQ(checks.size(), 2u);
    for (const auto& check : checks) {
        std::printf("[ web ui  ] spectrum of %s: peak drawn at %.1f Hz for a 440 Hz sine, points within %.2g px\n",
                    check.what.c_str(), check.peakHz, check.worstPointError);
        EXPECT_TRUE(check.engineReply) << check.what << ": the drawn reply is not one the engine sent";
        EXPECT_LT(check.worstPointError, 1e-6) << check.what;
        // Within half a band of the sine: bands lie 1000^(1/127) apart, under a semitone.
        EXPECT_LT(std::abs(std::log(check.peakHz / 440.0)), 0.5 * std::log(1000.0) / 127.0 + 1e-9) << check.what;
    }
    // While hidden no reply reached the page (one batch on its way may land).
    EXPECT_GE(receivedWhenHidden, 0);
    EXPECT_LE(receivedLater - receivedWhenHidden, 0) << "replies kept coming while the spectrum was hidden";
    EXPECT_GT(colours, 20u) << "the spectrum looks blank";
    rig.editorOwner.reset();
    rig.adapter.reset();
}

// The first node of this type in the graph, or "".
std::string NodeOfType(const raredazo::SignalGraph& graph, const std::string& type) {
    for (const auto& node : graph.nodes)
        if (node.type == type) return node.id;
    return {};
}

TEST_F(WebUiTelemetry, NodeMetersFollowTheLevelAndThePannersDotFollowsItsParameters) {
    juce::ScopedJuceInitialiser_GUI gui;
    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    auto& controller = rig.adapter->getController();
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    Scenario scenario;
    SinePlayer player(*rig.adapter);
    const auto run = [&](const std::string& script) { return RunScript(page, script); };

    // The Neural Amp's meter at three input levels: as drawn, and the level it was drawn from.
    struct Reading {
        double inputDb = 0.0;
        json shown;
    };
    std::vector<Reading> readings;
    const auto meterAt = [&](double inputDb) {
        return std::vector<Scenario::Step>{
            [&, inputDb] {
                player.amplitude = inputDb <= -120.0 ? 0.0 : std::pow(10.0, inputDb / 20.0);
                return true;
            },
            [&, inputDb] {
                return page.poll("window.__quillmoor.nodeMeters.shown('amp_0')", [&, inputDb](const json& v) {
                    if (!v.is_object() || !v["level"].is_array() || !v["onScreen"].get<bool>()) return false;
                    const double level = v["level"][0].get<double>();
                    // Settled at the input's peak (a silent block reads -120), and drawn:
                    // the bar fills from -60 dB to full scale.
                    if (std::abs(level - std::max(inputDb, -120.0)) > 0.3) return false;
                    if (v["width"] != std::lround(std::clamp((level + 60.0) / 60.0, 0.0, 1.0) * 100.0)) return false;
                    readings.push_back({inputDb, v});
                    return true;
                });
            },
        };
    };
    std::string panner, analyzer;
    // Brings a node's card into view (the row is drawn anew, at its start, when
    // the chain changes); the node is named once it has been found.
    const auto onScreen = [&](const std::string& nodeIdOnceFound) {
        return [&] {
            const std::string& id = nodeIdOnceFound;
            const std::string card = "document.querySelector('" + Card(id) + "')";
            const std::string meter = "window.__quillmoor.nodeMeters.shown('" + id + "')";
            return page.poll("(() => { const c = " + card + "; if (!c) return false; c.scrollIntoView(); const m = " +
                                 meter + "; return !!m && m.onScreen; })()",
                             [](const json& v) { return v == true; });
        };
    };
    // Adds an effect through the add form; its node is named once the engine holds it.
    const auto add = [&](const std::string& category, const std::string& name, const std::string& type,
                         std::string& id) {
        return std::vector<Scenario::Step>{run(AddEffectScript(category, name)),
                                           [&, type] {
                                               const auto* graph = ActiveGraph(controller);
                                               id = graph ? NodeOfType(*graph, type) : "";
                                               return !id.empty();
                                           },
                                           onScreen(id)};
    };
    // The panner's dot: where it is drawn, and what its card says.
    std::vector<json> dots;
    // The dot at (cx, cy), once its reading also says `reading` (the
    // position settles within a quarter pixel before the angle's last degree).
    const auto dotAt = [&](double cx, double cy, std::string reading = {}) {
        return [&, cx, cy, reading] {
            const std::string dot = "document.querySelector('" + Card(panner) + " [data-spatial-dot]')";
            return page.poll("[+" + dot + ".getAttribute('cx'), +" + dot + ".getAttribute('cy'), " + dot +
                                 ".closest('.node-spatial').querySelector('.node-reading').textContent]",
                             [&, cx, cy, reading](const json& v) {
                                 if (!v.is_array() || std::abs(v[0].get<double>() - cx) > 0.25 ||
                                     std::abs(v[1].get<double>() - cy) > 0.25 ||
                                     v[2].get<std::string>().find(reading) == std::string::npos)
                                     return false;
                                 dots.push_back(v);
                                 return true;
                             });
        };
    };
    // Sets parameters of the panner by typing into its card, as a player does.
    const auto typeParams = [&](std::map<std::string, std::string> values) {
        return [&, values] {
            for (const auto& [key, value] : values) {
                const std::string field =
                    "document.querySelector('" + Card(panner) + " [data-param=\"" + key + "\"] input')";
                page.run("(t => { t.focus(); t.value = '" + value + "'; t.dispatchEvent(new KeyboardEvent('keydown', " +
                         "{key: 'Enter', bubbles: true})); })(" + field + ");");
            }
            return true;
        };
    };
    const auto holds = [&](std::map<std::string, double> values) {
        return [&, values] {
            for (const auto& node : ActiveGraph(controller)->nodes)
                if (node.id == panner)
                    return std::all_of(values.begin(), values.end(), [&](const auto& kv) {
                        return node.params.contains(kv.first) && node.params.at(kv.first) == kv.second;
                    });
            return false;
        };
    };
    std::map<std::string, std::size_t> colours;
    const std::string amp = "amp_0";
    const double nearRadius = 54.0 * std::log1p(1.5) / std::log1p(10.0);  // the default 1.5 m on the map

    auto steps = ready(page, controller);
    steps.push_back(onScreen(amp));
    // Louder, then quieter than before, then silence.
    for (const double db : {-40.0, -10.0, -120.0})
        for (auto& step : meterAt(db)) steps.push_back(step);
    steps.push_back([&] {
        player.amplitude = 0.1;
        return true;
    });
    // A Signal Analyzer shows its reading on its card.
    for (auto& step : add("utility", "Signal Analyzer", "2ea17ea3-8f2a-4eea-8e14-babf0d8be5a6", analyzer))
        steps.push_back(step);
    steps.push_back([&] {
        const std::string card = "document.querySelector('" + Card(analyzer) + "')";
        return page.poll("[" + card + ".querySelector('.node-reading').textContent, [..." + card +
                             ".querySelectorAll('.node-bark rect')].filter(r => +r.getAttribute('height') > 0).length]",
                         [](const json& v) {
                             return v.is_array() && v[0].get<std::string>().find(" dBu") != std::string::npos &&
                                    v[1].get<int>() > 3;
                         });
    });
    // A 3D panner: ahead at its default 1.5 m, then right, then far left.
    for (auto& step : add("modulation", "Spatial 3D", "a3196960-a89b-4388-829e-cbf8d8dd91c3", panner))
        steps.push_back(step);
    const std::vector<Scenario::Step> moves{
        dotAt(60.0, 60.0 - nearRadius),
        typeParams({{"azimuth", "90"}}),
        holds({{"azimuth", 90.0}}),
        dotAt(60.0 + nearRadius, 60.0, "90\u00b0 right"),
        screenshotStep(rig, "node-cards", colours["node-cards"]),
        typeParams({{"azimuth", "-90"}, {"distance", "10"}}),
        holds({{"azimuth", -90.0}, {"distance", 10.0}}),
        dotAt(6.0, 60.0, "90\u00b0 left"),
    };
    steps.insert(steps.end(), moves.begin(), moves.end());

    const bool finished = scenario.run(Playing(player, steps), std::chrono::seconds(90));
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone()
                          << "; page: " << page.value.dump().substr(0, 600);
    ASSERT_EQ(readings.size(), 3u);
    for (const auto& r : readings)
        std::printf("[ web ui  ] input at %.0f dBFS: the Neural Amp's meter %d %% full at %.1f dB\n", r.inputDb,
                    r.shown["width"].get<int>(), r.shown["level"][0].get<double>());
    EXPECT_LT(readings[0].shown["width"].get<int>(), readings[1].shown["width"].get<int>()) << "louder reads higher";
    EXPECT_GT(readings[0].shown["width"].get<int>(), 0);
    EXPECT_EQ(readings[2].shown["width"].get<int>(), 0) << "silence reads empty";
    ASSERT_EQ(dots.size(), 3u);
    EXPECT_NE(dots[1][2].get<std::string>().find("90\u00b0 right"), std::string::npos) << dots[1].dump();
    EXPECT_NE(dots[2][2].get<std::string>().find("90\u00b0 left"), std::string::npos) << dots[2].dump();
    EXPECT_NE(dots[2][2].get<std::string>().find("10.0 m"), std::string::npos) << dots[2].dump();
    for (const auto& [name, count] : colours) EXPECT_GT(count, 20u) << "view " << name << " looks blank";
    rig.editorOwner.reset();
    rig.adapter.reset();
}

}  // namespace
