// The page's level figures in the editor's real web view: whatever level the
// telemetry reports, from near full scale down to silence and no reading at
// all, the figures show it in one form and nothing on the page moves. Levels
// reach the page as the engine sends them ("sld", non-finite values written
// null); -Infinity and NaN, which no message can carry, are put into the
// page's mirror and drawn by the next level message. Each value is given to
// the header's meters and to every node of the chain at once, in the Signal
// path view and in the Global view's diagnostics.
#include "WebUiHarness.h"

#include <cstdio>
#include <limits>

#include "engine/monitoring/TelemetryPublisher.h"

namespace webui_level_figures {

using namespace quillmoor::test::webui;

// The fed levels and what the header's input meter then reads.
struct Fed {
    double db;
    const char* shown;
};
const std::vector<Fed> kLevels{
    {-0.1, "-0.1 dB"},
    {-12.0, "-12.0 dB"},
    {-99.9, "-99.9 dB"},
    {-112.4, "-112.4 dB"},
    {-200.0, "-\u221e dB"},
    {-std::numeric_limits<double>::infinity(), "-\u221e dB"},
    {std::numeric_limits<double>::quiet_NaN(), "\u2013"},
};

// A script that gives every meter and node of the page the level `db`.
std::string FeedScript(double db, int serial) {
    const bool inJson = std::isfinite(db);
    const std::string v = inJson ? json(db).dump() : std::isnan(db) ? "NaN" : "-Infinity";
    // Written as the engine writes it: a level list per stage, five numbers per roster node.
    return "(() => { const q = window.__quillmoor.engine, v = " + v +
           ", list = [v, v, 0, 0];"
           " const d = q.roster.nodes.flatMap(() => [v, v, 0, 0, 2]);"
           " const message = {type: 'sld', seq: q.roster.seq, r: list, i: list, o: list, d};" +
           (inJson ? " window.IPlugReceiveData(JSON.stringify(message));"
                   : " q.levels.input = list; q.levels.output = list;"
                     " q.roster.nodes.forEach(n => q.nodeLevels.set(n.key, [v, v, 0, 0, 2]));"
                     " window.IPlugReceiveData(JSON.stringify({type: 'audioDeviceLevels', input: " +
                         std::to_string(-30 - serial) + "}));") +
           " })();";
}

// Every element's box on the page but the meters' fills (drawn by a transform),
// as "left,top,width,height" by its place in the document and its tag.
const std::string kBoxes =
    "(() => { const out = {}; let i = 0;"
    " for (const e of document.querySelectorAll('body *')) {"
    "  i += 1; if (e.closest('.meter-fill')) continue;"
    "  const r = e.getBoundingClientRect();"
    "  const name = i + ' ' + e.tagName.toLowerCase() + (e.id ? '#' + e.id : '');"
    "  out[name] = [r.left, r.top, r.width, r.height].map(x => Math.round(x * 10) / 10).join(','); }"
    " return out; })()";

class WebUiLevelFigures : public WebUiFixture {};

TEST_F(WebUiLevelFigures, NoLevelMovesThePage) {
    juce::ScopedJuceInitialiser_GUI gui;
    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    auto& controller = rig.adapter->getController();
    auto& telemetry = *controller.telemetry;
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    Scenario scenario;
    const auto original = telemetry.sendToUI;
    bool quiet = false;  // once the page has the roster, only the levels fed here reach it
    telemetry.sendToUI = [&](const std::string& text) {
        if (!quiet) original(text);
    };

    struct Seen {
        std::string header;
        std::string stage;
        json boxes;
    };
    std::map<std::string, std::vector<Seen>> seen;  // view -> one per fed level
    std::size_t colours = 0;
    int serial = 0;

    // Feeds each level in turn in the view shown, and keeps what the page then shows.
    const auto feedAll = [&](const std::string& view) {
        std::vector<Scenario::Step> steps{
            RunScript(page, "window.__quillmoor.show('" + view + "');"),
            Wait(400),
        };
        for (const Fed& fed : kLevels) {
            steps.push_back([&, fed] {
                page.run(FeedScript(fed.db, ++serial));
                return true;
            });
            // The header's figure shows the level (its text is drawn at most four times a second);
            // a figure that never shows it is found out below.
            steps.push_back([&, fed, until = std::make_shared<std::chrono::steady_clock::time_point>()] {
                const auto now = std::chrono::steady_clock::now();
                if (*until == std::chrono::steady_clock::time_point{}) *until = now + std::chrono::seconds(3);
                const bool shown = page.poll("document.querySelector('#meter-in .meter-text').textContent",
                                             [&](const json& v) { return v == fed.shown; });
                if (!shown && now < *until) return false;
                *until = {};
                return true;
            });
            if (view == "global") {
                // The diagnostics draw the levels as they came in a message (NaN and -Infinity never do).
                steps.push_back([&, fed] {
                    if (!std::isfinite(fed.db)) return true;
                    return page.poll("(document.querySelector('.diag-stages dd') || {}).textContent || ''",
                                     [&](const json& v) {
                                         const std::string text = v.is_string() ? v.get<std::string>() : "";
                                         const std::string number =
                                             std::string(fed.shown).substr(0, std::string(fed.shown).find(' '));
                                         return text.rfind(number + " peak", 0) == 0;
                                     });
                });
            }
            steps.push_back(Wait(300));
            steps.push_back([&, view] {
                return page.poll(
                    "[document.querySelector('#meter-in .meter-text').textContent,"
                    " (document.querySelector('.diag-stages dd') || {}).textContent || '', " +
                        kBoxes + "]",
                    [&](const json& v) {
                        if (!v.is_array() || v.size() != 3 || !v[2].is_object()) return false;
                        seen[view].push_back({v[0].get<std::string>(), v[1].get<std::string>(), v[2]});
                        return true;
                    });
            });
            if (view == "chain" && fed.db == -112.4) steps.push_back(screenshotStep(rig, "level-figures", colours));
        }
        return steps;
    };

    std::vector<Scenario::Step> steps{
        [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
        [&] { return page.poll("!!document.querySelector('" + Card("amp_0") + "')", IsTrue); },
        // The roster of the chain's nodes has come; from now on the engine's own levels stay away.
        [&] {
            return page.poll("window.__quillmoor.engine.roster.nodes.length",
                             [](const json& v) { return v.is_number() && v.get<int>() >= 3; });
        },
        [&] {
            quiet = true;
            return true;
        },
        Wait(500),
    };
    for (auto& step : feedAll("chain")) steps.push_back(step);
    for (auto& step : feedAll("global")) steps.push_back(step);

    const bool finished = scenario.run(steps, std::chrono::seconds(90));
    telemetry.sendToUI = original;
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone()
                          << "; page: " << page.value.dump().substr(0, 600);

    for (const auto& [view, list] : seen) {
        SCOPED_TRACE(view + " view");
        ASSERT_EQ(list.size(), kLevels.size());
        const json& first = list.front().boxes;
        for (std::size_t k = 0; k < list.size(); ++k) {
            SCOPED_TRACE(std::string("fed ") + kLevels[k].shown);
            EXPECT_EQ(list[k].header, kLevels[k].shown);
            std::vector<std::string> moved;
            for (const auto& [name, box] : list[k].boxes.items())
                if (!first.contains(name) || first[name] != box)
                    moved.push_back(name + " " + (first.contains(name) ? first[name].get<std::string>() : "?") +
                                    " -> " + box.get<std::string>());
            EXPECT_EQ(list[k].boxes.size(), first.size());
            EXPECT_TRUE(moved.empty()) << moved.size() << " boxes moved, such as " << moved.front();
        }
        std::printf("[ web ui  ] %s view: %zu boxes measured at each level; the last stage line: %s\n", view.c_str(),
                    list.front().boxes.size(), list.back().stage.c_str());
    }
    EXPECT_GT(colours, 20u) << "the page looks blank";
    rig.editorOwner.reset();
    rig.adapter.reset();
}

}  // namespace webui_level_figures
