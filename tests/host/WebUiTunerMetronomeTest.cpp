// The web UI's tuner and metronome in the editor's real web view: the tuner is
// opened from the top bar and names a plucked string rendered through the
// adapter; the metronome is started from its bar and its clicks are found in
// the adapter's output at the tempo set in the page.
#include "WebUiHarness.h"

#include <complex>
#include <random>

namespace {

using namespace quillmoor::test::webui;

// A plucked string (Karplus-Strong): a noise burst circulating in a loop of a
// delay line, a two-point average and a first-order all-pass that tunes the
// loop to a fractional period. The average delays every frequency by exactly
// half a sample; the all-pass coefficient is solved so that its phase delay at
// the fundamental makes the loop exactly one period long there.
class PluckedString {
public:
    PluckedString(double frequency, double rate, unsigned seed) {
        const double period = rate / frequency;
        const double w = 2.0 * M_PI * frequency / rate;
        length_ = static_cast<std::size_t>(period - 0.6);
        const double wanted = period - double(length_) - 0.5;  // in [0.1, 1.1)
        // Phase delay of (c + z^-1) / (1 + c z^-1) at w falls as c rises.
        const auto delay = [w](double c) {
            const std::complex<double> z1 = std::polar(1.0, -w);
            return -std::arg((c + z1) / (1.0 + c * z1)) / w;
        };
        double lo = -0.99, hi = 0.99;
        for (int i = 0; i < 200; ++i) {
            const double mid = 0.5 * (lo + hi);
            (delay(mid) > wanted ? lo : hi) = mid;
        }
        c_ = 0.5 * (lo + hi);
        line_.resize(length_);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> noise(-0.5, 0.5);
        for (auto& v : line_) v = noise(rng);
    }
    double next() {
        const double x = line_[at_];
        const double averaged = 0.5 * (x + previous_) * 0.9995;
        previous_ = x;
        const double y = c_ * averaged + apIn_ - c_ * apOut_;
        apIn_ = averaged;
        apOut_ = y;
        line_[at_] = y;
        at_ = (at_ + 1) % length_;
        return x;
    }

private:
    std::vector<double> line_;
    std::size_t length_ = 0, at_ = 0;
    double c_ = 0.0, previous_ = 0.0, apIn_ = 0.0, apOut_ = 0.0;
};

// The frequency of the strongest component near a guess: a direct Hann-windowed
// DFT searched on a fine grid.
double PeakFrequency(const std::vector<float>& x, double guess) {
    double best = guess, bestPower = -1.0;
    for (double f = guess - 1.0; f <= guess + 1.0; f += 0.005) {
        const double p = PowerAt(x, f);
        if (p > bestPower) {
            bestPower = p;
            best = f;
        }
    }
    return best;
}

// Sample positions where a click starts: the first sample above a quarter of
// the loudest one, at least 50 ms after the previous start.
std::vector<std::size_t> Onsets(const std::vector<float>& x) {
    float loudest = 0.0f;
    for (float v : x) loudest = std::max(loudest, std::abs(v));
    std::vector<std::size_t> onsets;
    const auto gap = static_cast<std::size_t>(0.05 * kRate);
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::abs(x[i]) > 0.25f * loudest && (onsets.empty() || i >= onsets.back() + gap)) onsets.push_back(i);
    return onsets;
}

float PeakAfter(const std::vector<float>& x, std::size_t from) {
    float peak = 0.0f;
    for (std::size_t i = from; i < std::min(x.size(), from + std::size_t(0.02 * kRate)); ++i)
        peak = std::max(peak, std::abs(x[i]));
    return peak;
}

// The page writes a minus sign (U+2212) before flat cents.
double ShownCents(std::string text) {
    for (std::size_t at; (at = text.find("\u2212")) != std::string::npos;) text.replace(at, 3, "-");
    return std::strtod(text.c_str(), nullptr);
}

class WebUiTunerMetronome : public WebUiFixture {};

// One string plucked into the adapter, then what the tuner shows for it.
struct Plucked {
    double hz = 0.0;
    double noteHz = 0.0;  // the equal-tempered note it is nearest to
    std::vector<float> in, out;
    json shown;
};

TEST_F(WebUiTunerMetronome, TunerNamesPluckedStringsAndTheMetronomeClicksAtTheTempoSetInThePage) {
    juce::ScopedJuceInitialiser_GUI gui;
    Rig rig = openStandalone();
    ASSERT_NE(rig.editor, nullptr);
    ASSERT_TRUE(rig.adapter->IsStandalone());
    auto& controller = rig.adapter->getController();
    auto& tuner = controller.mixer.Tuner();
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    Scenario scenario;
    std::map<std::string, std::size_t> colours;
    const auto shot = [&](const std::string& name) { return screenshotStep(rig, name, colours[name]); };
    const auto run = [&](const std::string& script) {
        return [&, script] {
            page.run(script);
            return true;
        };
    };
    const std::string typeInto =
        "(t, text) => { t.focus(); t.value = text; "
        "t.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); }";
    const auto typeIn = [&](const std::string& field, const std::string& text) {
        return run("(" + typeInto + ")(" + field + ", '" + text + "');");
    };
    const auto sent = [](const std::string& type) {
        return "(window.__quillmoor.metrics.sentByType." + type + " || 0)";
    };

    // The strings: D3 13 cents flat at A4 = 440 Hz, then A2 8 cents sharp at A4 = 432 Hz.
    Plucked d3, a2;
    d3.noteHz = 440.0 * std::exp2(-19.0 / 12.0);
    d3.hz = d3.noteHz * std::exp2(-13.0 / 1200.0);
    a2.noteHz = 432.0 / 4.0;
    a2.hz = a2.noteHz * std::exp2(8.0 / 1200.0);
    const std::string reading =
        "[document.querySelector('.tuner-note-name').textContent, "
        "document.querySelector('.tuner-octave').textContent, "
        "document.querySelector('.tuner-cents').textContent, "
        "window.__quillmoor.metrics.receivedByType.tunerUpdate || 0]";
    // Renders the string at about the pace of real time for 1.5 s, waits half
    // a second for the last reading to reach the page, and reads the display.
    const auto pluck = [&](Plucked& p, unsigned seed) {
        auto string = std::make_shared<PluckedString>(p.hz, kRate, seed);
        auto renderedMs = std::make_shared<int>(0);
        auto waited = std::make_shared<int>(0);
        return std::vector<Scenario::Step>{
            [&, string, renderedMs] {
                auto out = Render(*rig.adapter, int(kRate * 0.05), [&] {
                    const double s = 0.3 * string->next();
                    p.in.push_back(float(s));
                    return s;
                });
                p.out.insert(p.out.end(), out.begin(), out.end());
                return (*renderedMs += 50) >= 1500;
            },
            [waited] { return ++*waited >= 10; },
            [&] {
                return page.poll(reading, [&](const json& v) {
                    p.shown = v;
                    return v.is_array() && v.size() == 4;
                });
            },
        };
    };
    const std::string referenceField = "document.querySelector('[data-control=\"tuner-reference\"] input')";
    const std::string referenceSlider = "document.querySelector('[data-control=\"tuner-reference\"] [role=slider]')";
    const std::string liveBox = "document.querySelector('[data-control=\"tuner-live\"] input')";

    // The metronome: 3/4 grouped 2+1 at 97 bpm.
    const double bpm = 97.0;
    std::vector<float> clicks;
    int beatMessagesBefore = -1;
    json beatMessages;
    int metronomeRequests = -1;
    double tapped = 0.0, tappedExpected = 0.0;
    const std::string bpmField = "document.querySelector('.metronome-bpm')";
    const std::string groupingField = "document.querySelector('.metronome-grouping')";
    const std::string toggle = "[data-action=\"metronome-toggle\"]";

    std::vector<Scenario::Step> steps{
        [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
        [&] { return controller.workingPreset.has_value() && !controller.activePresetId.empty(); },
        // The tuner opens over the view from the top bar and starts the engine's tuner.
        run(Click("[data-action=\"open-tuner\"]")),
        [&] { return tuner.enabled.load(); },
        [&] {
            return page.poll("[document.getElementById('tuner').open, " + referenceField + ".value, " + liveBox +
                                 ".checked, document.getElementById('tuner-open').getAttribute('aria-expanded')]",
                             [](const json& v) {
                                 return v == json::array({true, "440 Hz", true, "true"});
                             });
        },
        // Live mode off: the tuner listens and the output is silent.
        run(liveBox + ".click();"),
        [&] { return !tuner.liveMode.load(); },
        [&] { return page.poll("window.__quillmoor.engine.tuner.liveMode", [](const json& v) { return v == false; }); },
    };
    for (auto& step : pluck(d3, 11)) steps.push_back(step);
    steps.push_back(shot("tuner"));
    // Every control of the tuner and the bar has a label a screen reader can read.
    json unlabelled;
    steps.push_back([&] {
        return page.poll(UnlabelledControls("#tuner, #metronome-bar"), [&](const json& v) {
            unlabelled = v;
            return v.is_array();
        });
    });
    for (auto& step : std::vector<Scenario::Step>{
             // The page hidden while the tuner silences the output: the engine's tuner
             // stops and the dialog closes with it.
             run("Object.defineProperty(document, 'hidden', {configurable: true, get: () => true});"
                 " document.dispatchEvent(new Event('visibilitychange'));"),
             [&] { return !tuner.enabled.load(); },
             [&] {
                 return page.poll("[document.getElementById('tuner').open, window.__quillmoor.engine.tuner.running]",
                                  [](const json& v) {
                                      return v == json::array({false, false});
                                  });
             },
             // Seen again, the tuner opens once more, still without live mode.
             run("delete document.hidden; document.dispatchEvent(new Event('visibilitychange'));"),
             run(Click("[data-action=\"open-tuner\"]")),
             [&] { return tuner.enabled.load() && !tuner.liveMode.load(); },
             // A reference beyond its range is clamped before it is sent; then 432 Hz.
             typeIn(referenceField, "500"),
             [&] { return tuner.GetReferenceFrequency() == 480.0; },
             [&] {
                 return page.poll("[+" + referenceSlider + ".getAttribute('aria-valuenow'), " + referenceField +
                                      ".value, window.__quillmoor.engine.tuner.referenceFrequency]",
                                  [](const json& v) {
                                      return v == json::array({480, "480 Hz", 480});
                                  });
             },
             typeIn(referenceField, "432"),
             [&] { return tuner.GetReferenceFrequency() == 432.0; },
             // Live mode on again: the string is heard.
             run(liveBox + ".click();"),
             [&] { return tuner.liveMode.load(); },
         })
        steps.push_back(step);
    for (auto& step : pluck(a2, 12)) steps.push_back(step);
    for (auto& step : std::vector<Scenario::Step>{
             // Escape closes the tuner, stops the engine's and gives the focus back.
             run("document.getElementById('tuner').dispatchEvent(new KeyboardEvent('keydown', "
                 "{key: 'Escape', bubbles: true, cancelable: true}));"),
             [&] { return !tuner.enabled.load(); },
             [&] {
                 return page.poll("[document.getElementById('tuner').open, document.activeElement.id]",
                                  [](const json& v) {
                                      return v == json::array({false, "tuner-open"});
                                  });
             },

             // The metronome bar shows the engine's metronome.
             [&] {
                 return page.poll(
                     "[" + bpmField + ".value, document.querySelector('" + toggle + "').getAttribute('aria-pressed')]",
                     [](const json& v) {
                         return v == json::array({"120", "false"});
                     });
             },
             // Tap tempo: five taps about 400 ms apart make about 150 bpm; the
             // tempo is that of the taps' own times (a loaded machine makes the
             // page's timers late).
             run("(() => { const b = document.querySelector('[data-action=\"metronome-tap\"]'); let n = 0;"
                 " window.__tapStamps = [];"
                 " const tap = () => { const e = new PointerEvent('pointerdown', {bubbles: true, cancelable: true});"
                 " window.__tapStamps.push(e.timeStamp); b.dispatchEvent(e);"
                 " if (++n < 5) setTimeout(tap, 400); else window.__tapsDone = true; }; tap(); })();"),
             [&] {
                 return page.poll("window.__tapsDone === true ? window.__tapStamps : null", [&](const json& v) {
                     if (!v.is_array() || v.size() != 5) return false;
                     tappedExpected = 60000.0 / ((v[4].get<double>() - v[0].get<double>()) / 4.0);
                     return true;
                 });
             },
             [&] {
                 tapped = controller.metronome->ownTempoBpm.load();
                 return true;
             },
             // A tempo typed beyond the range is clamped; then the tempo of the test.
             typeIn(bpmField, "1000"),
             [&] { return controller.metronome->ownTempoBpm.load() == 300.0; },
             typeIn(bpmField, "97"),
             [&] { return controller.metronome->ownTempoBpm.load() == bpm; },
             // Three beats to the bar, grouped 2+1 (a grouping that does not add up is refused in the page).
             run("(() => { const s = document.querySelector('[aria-label=\"Beats per bar\"]'); s.value = '3';"
                 " s.dispatchEvent(new Event('change')); })();"),
             [&] { return controller.metronome->TimeSigNum() == 3; },
             [&] {
                 return page.poll("document.querySelectorAll('.metronome-beat').length",
                                  [](const json& v) { return v == 3; });
             },
             [&] {
                 return page.poll(sent("setMetronome"), [&](const json& v) {
                     metronomeRequests = v.is_number() ? v.get<int>() : -1;
                     return v.is_number();
                 });
             },
             typeIn(groupingField, "2+2"),
             [&] {
                 return page.poll("[" + groupingField + ".getAttribute('aria-invalid'), " + sent("setMetronome") + "]",
                                  [&](const json& v) {
                                      return v == json::array({"true", metronomeRequests});
                                  });
             },
             typeIn(groupingField, "2 1"),
             [&] { return controller.metronome->Grouping() == "2+1"; },
             [&] {
                 return page.poll(
                     "[" + groupingField +
                         ".value, [...document.querySelectorAll('.metronome-beat')]"
                         ".map(b => b.classList[1])]",
                     [](const json& v) { return v == json::parse(R"(["2+1", ["accent", "normal", "medium"]])"); });
             },
             // On, from the bar's button.
             run(Click(toggle)),
             [&] { return controller.metronome->Enabled(); },
             [&] {
                 return page.poll("[document.querySelector('" + toggle + "').getAttribute('aria-pressed'), " +
                                      bpmField +
                                      ".value, window.__quillmoor.metrics.receivedByType.metronomeBeat || 0]",
                                  [&](const json& v) {
                                      if (!v.is_array() || v.size() != 3 || v[0] != "true" || v[1] != "97")
                                          return false;
                                      beatMessagesBefore = v[2].get<int>();
                                      return true;
                                  });
             },
             // Four seconds of silence in: the clicks are all that comes out.
             [&] {
                 clicks = Render(*rig.adapter, int(kRate * 4.0), [] { return 0.0; });
                 return true;
             },
             [&] {
                 return page.poll("window.__quillmoor.metrics.receivedByType.metronomeBeat || 0", [&](const json& v) {
                     beatMessages = v;
                     return v.is_number() && v.get<int>() > beatMessagesBefore;
                 });
             },
             shot("metronome"),
             run(Click(toggle)),
             [&] { return !controller.metronome->Enabled(); },
         })
        steps.push_back(step);

    const bool finished = scenario.run(steps, std::chrono::seconds(90));
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << "; page: " << page.value.dump();

    EXPECT_EQ(unlabelled, json::array()) << "controls without a label";

    // Each string is at the frequency it was made for (the fixture itself), and
    // the page names its note and its cents to the cent it shows.
    for (const auto* p : {&d3, &a2}) {
        const std::vector<float> tail(p->in.end() - int(kRate), p->in.end());
        EXPECT_NEAR(1200.0 * std::log2(PeakFrequency(tail, p->hz) / p->hz), 0.0, 0.2) << p->hz;
        ASSERT_TRUE(p->shown.is_array()) << p->shown.dump();
        const double trueCents = 1200.0 * std::log2(p->hz / p->noteHz);
        std::printf("[ web ui  ] string %.3f Hz (%+.2f cents): the tuner shows %s%s %s\n", p->hz, trueCents,
                    p->shown[0].get<std::string>().c_str(), p->shown[1].get<std::string>().c_str(),
                    p->shown[2].get<std::string>().c_str());
        EXPECT_LE(std::abs(ShownCents(p->shown[2].get<std::string>()) - trueCents), 1.0) << p->shown.dump();
    }
    EXPECT_EQ(d3.shown[0], "D");
    EXPECT_EQ(d3.shown[1], "3");
    EXPECT_EQ(a2.shown[0], "A");
    EXPECT_EQ(a2.shown[1], "2");
    EXPECT_GT(d3.shown[3].get<int>(), 10) << "tuner updates received";

    // Live mode off: nothing of the first string reached the output; on: the second did.
    const auto loudest = [](const std::vector<float>& x) {
        float peak = 0.0f;
        for (float v : x) peak = std::max(peak, std::abs(v));
        return peak;
    };
    EXPECT_EQ(loudest(d3.out), 0.0f);
    EXPECT_GT(loudest(a2.out), 1e-3f);

    // Whole beats per minute, from the taps' own times: about 150 on a quiet machine.
    EXPECT_NEAR(tapped, std::round(tappedExpected), 0.5) << "tap tempo";
    EXPECT_NEAR(tappedExpected, 150.0, 30.0) << "the taps' own tempo";

    // Clicks every 60/97 s, the first at once; in each bar of 2+1 the accent
    // (the high click at full gain), a beat (the low click at 0.55) and the
    // group's medium accent (the high click at 0.7).
    const auto onsets = Onsets(clicks);
    ASSERT_GE(onsets.size(), 6u);
    const double beat = 60.0 / bpm;
    EXPECT_EQ(onsets.size(), std::size_t(std::floor(4.0 / beat)) + 1);
    EXPECT_LT(double(onsets.front()) / kRate, 0.002);
    double worst = 0.0;
    for (std::size_t i = 1; i < onsets.size(); ++i) {
        const double interval = double(onsets[i] - onsets[i - 1]) / kRate;
        worst = std::max(worst, std::abs(interval - beat));
    }
    EXPECT_LT(worst, 0.002);
    const double gains[3] = {1.0, 0.55, 0.7};
    for (std::size_t i = 0; i < onsets.size(); ++i) {
        const double relative = PeakAfter(clicks, onsets[i]) / PeakAfter(clicks, onsets[i - i % 3]);
        EXPECT_NEAR(relative, gains[i % 3], 0.03) << "click " << i;
    }
    std::printf(
        "[ web ui  ] metronome at %.0f bpm: %zu clicks, intervals within %.3f ms of %.3f ms; %d beat "
        "messages; tapped %.1f bpm\n",
        bpm, onsets.size(), worst * 1000.0, beat * 1000.0, beatMessages.get<int>(), tapped);

    for (const auto& [name, count] : colours) EXPECT_GT(count, 20u) << "view " << name << " looks blank";
    EXPECT_EQ(colours.size(), 2u);
    rig.editorOwner.reset();
    rig.adapter.reset();
}

// In the plug-in the host keeps the tempo and no clicks are played: the bar
// shows the host's tempo and offers nothing to change.
TEST_F(WebUiTunerMetronome, InThePlugInTheBarShowsTheHostTempoAndOffersNoChanges) {
    juce::ScopedJuceInitialiser_GUI gui;
    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    ASSERT_FALSE(rig.adapter->IsStandalone());
    auto& controller = rig.adapter->getController();
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    Scenario scenario;
    json bar;
    const bool finished =
        scenario.run({
                         [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
                         [&] {
                             return page.poll(
                                 "[document.querySelector('.metronome-bpm').value, "
                                 "document.querySelector('.metronome-source').textContent, "
                                 "[...document.querySelectorAll('#metronome-bar button, #metronome-bar input, "
                                 "#metronome-bar select')].filter(e => !e.disabled && !e.closest('[hidden]')).length]",
                                 [&](const json& v) {
                                     bar = v;
                                     return v.is_array() && v.size() == 3 && v[1] != "";
                                 });
                         },
                     },
                     std::chrono::seconds(60));
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << "; page: " << page.value.dump();
    EXPECT_EQ(bar, json::array({"120", "Tempo from the host", 0}));
    EXPECT_DOUBLE_EQ(controller.GetEffectiveTempoBpm(), 120.0);
    rig.editorOwner.reset();
    rig.adapter.reset();
}

}  // namespace
