// The demo clips in the preset view of the program's web UI, in the editor's
// real web view, on the program's own resources as the build places them (the
// page, the factory presets and the demo clips beside the page): a clip
// chosen and played from the page is heard in the adapter's output through
// the preset a fresh profile opens on, Stop silences it, and Render writes the
// clip through that preset into the WAV file chosen in the save dialog. A
// render holds the engine (the live sound stops) and the page: the page says
// "Rendering…", lets it reach the screen before it asks, and says when the live
// sound is back. Each step is checked on the engine's side or in the audio.
#include "WebUiHarness.h"

#include "engine/foundation/AudioDecoder.h"
#include "engine/practice/DemoPreviewService.h"

namespace {

using namespace quillmoor::test::webui;

// Renders silent guitar input through the adapter and returns the left output.
std::vector<float> OutputOverSilentInput(PluginProcessorAdapter& adapter, double seconds) {
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    std::vector<float> out;
    for (double done = 0.0; done < seconds * kRate; done += kBlock) {
        buffer.clear();
        adapter.processBlock(buffer, midi);
        out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kBlock);
    }
    return out;
}

// RMS in dBFS of x from `from` on; -200 for digital silence.
double RmsDbFrom(const std::vector<float>& x, std::size_t from = 0) {
    double energy = 0.0;
    for (std::size_t i = from; i < x.size(); ++i) energy += double(x[i]) * x[i];
    const double rms = x.size() > from ? std::sqrt(energy / double(x.size() - from)) : 0.0;
    return rms > 0.0 ? 20.0 * std::log10(rms) : -200.0;
}

// The status line of the demo clips, and whether Play shows the chosen clip playing.
const std::string kDemoShown =
    "[document.getElementById('demo-status').textContent, "
    "document.querySelector('[data-action=\"demo-play\"]').getAttribute('aria-pressed')]";
std::function<bool(const json&)> Shows(const std::string& text, const std::string& pressed) {
    return [text, pressed](const json& v) { return v.is_array() && v[0] == text && v[1] == pressed; };
}

class WebUiDemoClips : public WebUiFixture {
protected:
    void SetUp() override {
        WebUiFixture::SetUp();
        if (IsSkipped()) return;
        // The program's resources beside it, not the checkout's page: the clips are made by the build.
        ::setenv("QUILLMOOR_RESOURCE_ROOT", QM_STAGED_RESOURCES_DIR, 1);
    }
};

TEST_F(WebUiDemoClips, AClipPlaysThroughThePresetStopsAndRendersToTheChosenWavFile) {
    juce::ScopedJuceInitialiser_GUI gui;
    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    auto& controller = rig.adapter->getController();
    ASSERT_NE(controller.demoPreview, nullptr);
    auto& preview = *controller.demoPreview;
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    Scenario scenario;
    const fs::path rendered = home / "renders" / "clean-through-the-rig.wav";
    fs::create_directories(rendered.parent_path());
    double silenceDb = 0.0, playingDb = -200.0, stoppedDb = 0.0;
    std::string presetName, offeredName;
    std::size_t colours = 0, renderingColours = 0, renderedColours = 0;
    json unlabelled, asked;
    std::vector<float> stopped;

    std::vector<Scenario::Step> steps{
        [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
        // A fresh profile opens on the configured factory preset: a whole rig.
        [&] {
            const auto* graph = ActiveGraph(controller);
            if (graph == nullptr || graph->nodes.empty()) return false;
            presetName = controller.workingPreset->name;
            return true;
        },
        [&] {
            return page.poll("[...document.querySelectorAll('#demo-clip option')].map(o => [o.value, o.textContent])",
                             [](const json& v) {
                                 return v == json::parse(R"([["clean-chords","Clean chords"],)"
                                                         R"(["palm-muted-riff","Palm-muted riff"],)"
                                                         R"(["lead-line","Lead line"]])");
                             });
        },
        [&] {
            unlabelled = json();
            return page.poll(UnlabelledControls("#demo-clips"), [&](const json& v) {
                unlabelled = v;
                return v.is_array();
            });
        },
        // What the rig gives with the guitar silent.
        [&] {
            silenceDb = RmsDbFrom(OutputOverSilentInput(*rig.adapter, 1.0), std::size_t(0.5 * kRate));
            return true;
        },
        // Play, repeating: the chosen clip plays through the rig and the page says so.
        [&] {
            page.run(
                "(() => { const s = document.getElementById('demo-clip'); s.value = 'clean-chords';"
                " s.dispatchEvent(new Event('change')); })();" +
                Click("[data-field=\"demo-repeat\"] input") + Click("[data-action=\"demo-play\"]"));
            return true;
        },
        [&] {
            const auto clip = preview.CurrentBuffer();
            const auto region = preview.CurrentRegion();
            return preview.IsPreviewActive() && clip && clip->id == "clean-chords" && region && region->looping;
        },
        [&] { return page.poll(kDemoShown, Shows("Playing Clean chords", "true")); },
        screenshotStep(rig, "demo-clips-playing", colours),
        [&] {
            playingDb = RmsDbFrom(OutputOverSilentInput(*rig.adapter, 1.5), std::size_t(0.5 * kRate));
            return true;
        },
        // Stop: the preview ends, the page says so, and the rig falls silent.
        [&] {
            page.run(Click("[data-action=\"demo-stop\"]"));
            return true;
        },
        [&] { return !preview.IsPreviewActive(); },
        [&] { return page.poll(kDemoShown, Shows("Stopped Clean chords", "false")); },
        [&] {
            // Whatever the rig's own tail, it has died away within 4 s.
            stopped = OutputOverSilentInput(*rig.adapter, 4.0);
            stoppedDb = RmsDbFrom(stopped, stopped.size() - std::size_t(0.5 * kRate));
            return true;
        },
        // Render: the page says it renders and lets that be drawn (a frame
        // passes) before it asks the engine, which opens the save dialog; the
        // dialog offers the preset's and the clip's name; the clip goes
        // through the rig into the file chosen there.
        [&] {
            page.run(
                "(() => { const q = window.__quillmoor; q.renderAsked = null; let frames = 0;"
                " const count = () => { frames += 1; if (!q.renderAsked) requestAnimationFrame(count); };"
                " requestAnimationFrame(count); const send = window.IPlugSendMsg;"
                " window.IPlugSendMsg = (text) => { if (JSON.parse(text).type === 'renderDemoAudio')"
                "  q.renderAsked = {frames, status: document.getElementById('demo-status').textContent};"
                "  return send(text); }; })();" +
                Click("[data-action=\"demo-render\"]"));
            return true;
        },
        [&] {
            return page.poll("window.__quillmoor.renderAsked", [&](const json& v) {
                asked = v;
                return v.is_object();
            });
        },
        [&] { return OpenFileDialog() != nullptr; },
        screenshotStep(rig, "demo-render-rendering", renderingColours),
        [&] {
            auto* box = OpenFileDialog();
            auto* browser = box != nullptr ? FindChild<juce::FileBrowserComponent>(*box) : nullptr;
            if (browser == nullptr) return false;
            offeredName = browser->getSelectedFile(0).getFileName().toStdString();
            return ChooseInOpenDialog(rendered);
        },
        [&] {
            return page.poll(kDemoShown,
                             Shows("Rendered to " + rendered.string() + ". The live sound is back.", "false"));
        },
        screenshotStep(rig, "demo-render-done", renderedColours),
    };
    ASSERT_TRUE(scenario.run(std::move(steps), std::chrono::seconds(120)))
        << "stopped at step " << scenario.stepsDone() << "; the page answered " << page.value.dump();

    std::cout << "[demo clips] through " << presetName << ": silence " << silenceDb << " dBFS, playing " << playingDb
              << " dBFS, stopped " << stoppedDb << " dBFS; the dialog offered " << offeredName << "\n";
    EXPECT_EQ(unlabelled, json::array());
    EXPECT_GT(colours, 200u);
    EXPECT_GT(playingDb, -40.0);
    EXPECT_GT(playingDb, silenceDb + 40.0);
    EXPECT_LT(stoppedDb, std::max(silenceDb + 6.0, -90.0));
    EXPECT_EQ(offeredName, "Black_Album_Full_Rig_-_Clean_chords-48.wav");
    EXPECT_EQ(asked["status"], "Rendering\u2026 choose where to save it; the live sound stops while the clip renders");
    EXPECT_GE(asked["frames"].get<int>(), 2) << "asked before the page had drawn that it renders";
    EXPECT_GT(renderingColours, 200u);
    EXPECT_GT(renderedColours, 200u);

    // The render: the clip's length (its trailing quiet trimmed, the rig's tail
    // added) in stereo at the device's rate, loud as the live rig was.
    const auto decoded = raredazo::util::DecodeAudioFile(rendered);
    ASSERT_TRUE(decoded) << rendered;
    EXPECT_EQ(decoded->sampleRate, kRate);
    EXPECT_EQ(decoded->channels, 2);
    const double seconds = double(decoded->samples[0].size()) / decoded->sampleRate;
    EXPECT_GT(seconds, 10.5);
    EXPECT_LT(seconds, 20.0);
    const std::vector<float> left(decoded->samples[0].begin(), decoded->samples[0].end());
    const double renderDb = RmsDbFrom(left);
    std::cout << "[demo clips] the render: " << seconds << " s, " << renderDb << " dBFS\n";
    EXPECT_GT(renderDb, -40.0);
    EXPECT_GT(renderDb, silenceDb + 40.0);
}

}  // namespace
