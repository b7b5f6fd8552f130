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

// Renders `samples` of input through the adapter; returns the left output.
template <typename Input>
std::vector<float> Render(PluginProcessorAdapter& adapter, int samples, Input input) {
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    std::vector<float> out;
    for (int done = 0; done < samples; done += kBlock) {
        for (int i = 0; i < kBlock; ++i) {
            const float s = float(input());
            buffer.setSample(0, i, s);
            buffer.setSample(1, i, s);
        }
        adapter.processBlock(buffer, midi);
        out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kBlock);
    }
    return out;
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

class WebUiTunerMetronome : public WebUiFixture {
protected:
    // The standalone program's adapter: only it plays metronome clicks.
    Rig openStandalone() {
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        Rig rig = open();
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        return rig;
    }
};

TEST_F(WebUiTunerMetronome, TunerNamesAPluckedStringAndTheMetronomeClicksAtTheTempoSetInThePage) {
    juce::ScopedJuceInitialiser_GUI gui;
    Rig rig = openStandalone();
    ASSERT_NE(rig.editor, nullptr);
    ASSERT_TRUE(rig.adapter->IsStandalone());
    auto& controller = rig.adapter->getController();
    auto& tuner = controller.mixer.Tuner();
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    Scenario scenario;
    std::map<std::string, std::size_t> colours;
    const auto shot = [&](const std::string& name) {
        return [&, name] {
            // A few frames for the view to reach the screen.
            static int waited = 0;
            if (++waited < 4) return false;
            waited = 0;
            const auto image = screenshot(rig, name);
            colours[name] = image ? DistinctColours(*image) : 0;
            return true;
        };
    };

    // D3 (146.83 Hz at A4 = 440 Hz) tuned 13 cents flat.
    const double d3 = 440.0 * std::exp2(-19.0 / 12.0);
    const double stringHz = d3 * std::exp2(-13.0 / 1200.0);
    PluckedString string(stringHz, kRate, 11);
    std::vector<float> stringIn, stringOut;
    int renderedMs = 0;
    json shown;
    const std::string reading = "[document.querySelector('.tuner-note-name').textContent, "
                                "document.querySelector('.tuner-octave').textContent, "
                                "document.querySelector('.tuner-cents').textContent, "
                                "window.__quillmoor.metrics.receivedByType.tunerUpdate || 0]";
    const std::string typeInto = "(t, text) => { t.focus(); t.value = text; "
                                 "t.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); }";
    const std::string referenceField = "document.querySelector('[data-control=\"tuner-reference\"] input')";
    const std::string referenceSlider = "document.querySelector('[data-control=\"tuner-reference\"] [role=slider]')";

    // The metronome: 3/4 at 97 bpm.
    const double bpm = 97.0;
    std::vector<float> clicks;
    int beatMessagesBefore = -1;
    json beatMessages;

    std::vector<Scenario::Step> steps{
        [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
        [&] { return controller.workingPreset.has_value() && !controller.activePresetId.empty(); },
        // The tuner opens over the view from the top bar and starts the engine's tuner.
        [&] {
            page.run(Click("[data-action=\"open-tuner\"]"));
            return true;
        },
        [&] { return tuner.enabled.load(); },
        [&] {
            return page.poll("[document.getElementById('tuner').open, " + referenceField + ".value, "
                             "document.getElementById('tuner-open').getAttribute('aria-expanded')]",
                             [](const json& v) { return v == json::array({true, "440 Hz", "true"}); });
        },
        // A reference beyond its range is clamped before it is sent.
        [&] {
            page.run("(" + typeInto + ")(" + referenceField + ", '500');");
            return true;
        },
        [&] { return tuner.GetReferenceFrequency() == 480.0; },
        [&] {
            return page.poll("[+" + referenceSlider + ".getAttribute('aria-valuenow'), "
                             "window.__quillmoor.engine.tuner.referenceFrequency]",
                             [](const json& v) { return v == json::array({480, 480}); });
        },
        [&] {
            page.run("(" + typeInto + ")(" + referenceField + ", '440');");
            return true;
        },
        [&] { return tuner.GetReferenceFrequency() == 440.0; },
        // Live mode off: the output is silent while the tuner listens.
        [&] {
            page.run(Click("[data-control=\"tuner-live\"] input"));
            return true;
        },
        [&] { return !tuner.liveMode.load(); },
        [&] {
            return page.poll("window.__quillmoor.engine.tuner.liveMode", [](const json& v) { return v == false; });
        },
        // The string, rendered at about the pace of real time for 1.5 s.
        [&] {
            const int samples = int(kRate * 0.05);
            auto out = Render(*rig.adapter, samples, [&] {
                const double s = 0.3 * string.next();
                stringIn.push_back(float(s));
                return s;
            });
            stringOut.insert(stringOut.end(), out.begin(), out.end());
            renderedMs += 50;
            return renderedMs >= 1500;
        },
        // The last reading reaches the page (half a second for the idle ticks).
        [&] {
            static int waited = 0;
            return ++waited >= 10;
        },
        [&] {
            return page.poll(reading, [&](const json& v) {
                shown = v;
                return v.is_array() && v.size() == 4;
            });
        },
        shot("tuner"),
        // Escape closes the tuner and stops the engine's.
        [&] {
            page.run("document.getElementById('tuner').dispatchEvent(new KeyboardEvent('keydown', "
                     "{key: 'Escape', bubbles: true, cancelable: true}));");
            return true;
        },
        [&] { return !tuner.enabled.load(); },
        [&] {
            return page.poll("[document.getElementById('tuner').open, document.activeElement.id]",
                             [](const json& v) { return v == json::array({false, "tuner-open"}); });
        },

        // The metronome bar shows the engine's metronome.
        [&] {
            return page.poll("[document.querySelector('.metronome-bpm').value, "
                             "document.querySelector('[data-action=\"metronome-toggle\"]').getAttribute('aria-pressed')]",
                             [](const json& v) { return v == json::array({"120", "false"}); });
        },
        // Tempo typed into the bar, then 3 beats to the bar, then on.
        [&] {
            page.run("(" + typeInto + ")(document.querySelector('.metronome-bpm'), '97');");
            return true;
        },
        [&] { return controller.metronome->ownTempoBpm.load() == bpm; },
        [&] {
            page.run("(() => { const s = document.querySelector('[aria-label=\"Beats per bar\"]'); s.value = '3';"
                     " s.dispatchEvent(new Event('change')); })();");
            return true;
        },
        [&] { return controller.metronome->TimeSigNum() == 3; },
        [&] {
            return page.poll("document.querySelectorAll('.metronome-beat').length", [](const json& v) { return v == 3; });
        },
        [&] {
            page.run(Click("[data-action=\"metronome-toggle\"]"));
            return true;
        },
        [&] { return controller.metronome->Enabled(); },
        [&] {
            return page.poll("[document.querySelector('[data-action=\"metronome-toggle\"]').getAttribute('aria-pressed'), "
                             "document.querySelector('.metronome-bpm').value, "
                             "window.__quillmoor.metrics.receivedByType.metronomeBeat || 0]",
                             [&](const json& v) {
                                 if (!v.is_array() || v.size() != 3 || v[0] != "true" || v[1] != "97") return false;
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
        [&] {
            page.run(Click("[data-action=\"metronome-toggle\"]"));
            return true;
        },
        [&] { return !controller.metronome->Enabled(); },
    };

    const bool finished = scenario.run(steps, std::chrono::seconds(90));
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << "; page: " << page.value.dump();

    // The string is at the frequency it was made for (the fixture itself).
    const std::vector<float> tail(stringIn.end() - int(kRate), stringIn.end());
    EXPECT_NEAR(1200.0 * std::log2(PeakFrequency(tail, stringHz) / stringHz), 0.0, 0.2);

    // The page names D3, 13 cents flat, to the cent it shows.
    ASSERT_TRUE(shown.is_array()) << shown.dump();
    const double trueCents = 1200.0 * std::log2(stringHz / d3);
    const double cents = ShownCents(shown[2].get<std::string>());
    std::printf("[ web ui  ] string %.3f Hz (%+.2f cents from D3): the tuner shows %s%s %s\n", stringHz, trueCents,
                shown[0].get<std::string>().c_str(), shown[1].get<std::string>().c_str(),
                shown[2].get<std::string>().c_str());
    EXPECT_EQ(shown[0], "D");
    EXPECT_EQ(shown[1], "3");
    EXPECT_LE(std::abs(cents - trueCents), 1.0) << shown.dump();
    EXPECT_GT(shown[3].get<int>(), 10) << "tuner updates received";

    // Live mode off: nothing of the string reached the output.
    float loudest = 0.0f;
    for (float v : stringOut) loudest = std::max(loudest, std::abs(v));
    EXPECT_EQ(loudest, 0.0f);

    // Clicks every 60/97 s, the first at once, every third one the accent.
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
    for (std::size_t i = 0; i < onsets.size(); ++i) {
        const float peak = PeakAfter(clicks, onsets[i]);
        const float accent = PeakAfter(clicks, onsets[i - i % 3]);
        if (i % 3 != 0) {
            EXPECT_LT(peak, 0.7f * accent) << "click " << i;
        }
    }
    std::printf("[ web ui  ] metronome at %.0f bpm: %zu clicks, intervals within %.3f ms of %.3f ms; %d beat messages\n",
                bpm, onsets.size(), worst * 1000.0, beat * 1000.0, beatMessages.get<int>());

    for (const auto& [name, count] : colours) EXPECT_GT(count, 20u) << "view " << name << " looks blank";
    EXPECT_EQ(colours.size(), 2u);
    rig.editorOwner.reset();
    rig.adapter.reset();
}

}  // namespace
