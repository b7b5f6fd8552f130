// The practice view of the program's web UI in the editor's real web view: a
// backing track written here is loaded, played, looped and sped up from the
// page and heard in the adapter's output; a riff is armed, played in through
// the adapter, stopped, saved, listed, previewed and deleted from the page.
// Each step is checked on the engine's side.
#include "WebUiPracticeSupport.h"

#include "engine/practice/DemoPreviewService.h"
#include "engine/practice/PracticeToolService.h"

namespace {

using namespace quillmoor::test::webui;

constexpr double kTrackHz = 660.0;
constexpr double kTrackAmplitude = 0.25;
constexpr double kTrackSeconds = 4.0;

double RatioDb(const std::vector<float>& x, double wanted, double other) {
    const double a = PowerAt(x, wanted), b = PowerAt(x, other);
    return a > 0.0 && b > 0.0 ? 10.0 * std::log10(a / b) : (a > 0.0 ? 200.0 : -200.0);
}

using WebUiPractice = WebUiFixture;

TEST_F(WebUiPractice, BackingTrackPlaysLoopsAndSpeedsUpAndARiffIsRecordedListedAndDeleted) {
    juce::ScopedJuceInitialiser_GUI gui;
    const fs::path track = home / "backing-660.wav";
    WriteTonesWav(track, {{kTrackHz, kTrackAmplitude}}, kTrackSeconds);

    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    auto& controller = rig.adapter->getController();
    ASSERT_NE(controller.practiceTool, nullptr);
    auto& player = *controller.practiceTool;
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    Scenario scenario;
    PacedRender render;
    render.player = &player;
    std::vector<float> atSpeed1, atSpeed15, atPitchDown;
    std::size_t colours = 0, takeColours = 0;
    json unlabelled;
    std::uint64_t capturedFrames = 0;
    double takeLevelDb = -200.0;
    std::string takeFile;
    int takeBars = 0;
    std::string riffId;
    const std::string riffTitle = "Web UI riff";
    constexpr int kTakeBlocks = 282;  // 72192 frames, about 1.5 s

    const auto pagePhase = [&](const std::string& phase) {
        return page.poll(
            "document.getElementById('riff-status') && document.getElementById('riff-status').dataset.phase",
            [phase](const json& v) { return v == phase; });
    };

    std::vector<Scenario::Step> steps{
        [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
        [&] { return controller.workingPreset.has_value(); },
        [&] {
            page.run("window.__quillmoor.show('practice');");
            return true;
        },
        // Loads the track by the path typed into the page.
        [&] {
            return page.poll("!!document.querySelector('#view-practice:not([hidden]) #practice-path')",
                             [](const json& v) { return v == true; });
        },
        [&] {
            page.run("document.getElementById('practice-path').value = '" + track.string() + "';" +
                     Click("[data-action=\"practice-load\"]"));
            return true;
        },
        [&] {
            const auto current = player.CurrentTrack();
            return current && current->path == track.string() &&
                   current->frameCount == static_cast<std::uint64_t>(kTrackSeconds * kRate);
        },
        [&] {
            return page.poll(
                "[document.getElementById('practice-title').textContent, "
                "document.querySelectorAll('[data-action=\"practice-play\"]').length]",
                [](const json& v) {
                    return v.is_array() && v[0].is_string() && v[0].get<std::string>().find("backing-660.wav") == 0 &&
                           v[0].get<std::string>().find("0:04.0") != std::string::npos && v[1] == 1;
                });
        },
        // Play: the engine plays and the page shows what the engine reports.
        [&] {
            page.run(Click("[data-action=\"practice-play\"]"));
            return true;
        },
        [&] { return player.State() == raredazo::PracticeToolService::kPlaying && player.RenderCaughtUp(); },
        [&] { return render.into(*rig.adapter, atSpeed1); },
        [&] {
            return page.poll(
                "[document.getElementById('practice-state').textContent, "
                "document.querySelector('[data-action=\"practice-play\"]').getAttribute('aria-pressed')]",
                [](const json& v) {
                    return v.is_array() && v[0].is_string() && v[0].get<std::string>().rfind("Playing", 0) == 0 &&
                           v[1] == "true";
                });
        },
        // A loop region and looping from the page.
        [&] {
            page.run(TypeInto(FieldInput("loop-start"), "1.0"));
            return true;
        },
        [&] {
            page.run(TypeInto(FieldInput("loop-end"), "2.5"));
            return true;
        },
        [&] {
            const auto loop = player.CurrentLoop();
            return loop && loop->startFrame == 48000 && loop->endFrame == 120000;
        },
        [&] {
            page.run("document.querySelector('#view-practice [data-field=\"looping\"] input').click();");
            return true;
        },
        [&] { return player.Looping(); },
        [&] {
            return page.poll("document.getElementById('practice-loop-text').textContent",
                             [](const json& v) { return v == "Region 0:01.0\u20130:02.5, looping"; });
        },
        // Speed 150 %: the engine holds 1.5, and the tone keeps its pitch.
        [&] {
            page.run(TypeInto(FieldInput("speed"), "150"));
            return true;
        },
        // Measured once the render thread has acted on the change: until then the queued audio is the old setting's.
        [&] { return player.Speed() == 1.5 && player.RenderCaughtUp(); },
        [&] { return render.into(*rig.adapter, atSpeed15); },
        // Pitch an octave down: the tone moves to half its frequency.
        [&] {
            page.run(TypeInto(FieldInput("pitch"), "-12"));
            return true;
        },
        [&] { return player.PitchSemitones() == -12.0 && player.RenderCaughtUp(); },
        [&] { return render.into(*rig.adapter, atPitchDown); },
        [&] {
            page.run(Click("[data-action=\"practice-stop\"]"));
            return true;
        },
        [&] { return player.State() == raredazo::PracticeToolService::kStopped; },
        [&] {
            return page.poll("document.getElementById('practice-state').textContent", [](const json& v) {
                return v.is_string() && v.get<std::string>().rfind("Stopped", 0) == 0;
            });
        },

        // The riff recorder: 2 bars at 120 BPM in 4/4 without count-in.
        [&] {
            page.run(TypeInto(FieldInput("bars"), "2") + TypeInto(FieldInput("count-in"), "0") +
                     TypeInto(FieldInput("tempo"), "120"));
            return true;
        },
        [&] {
            page.run(Click("[data-action=\"riff-arm\"]"));
            return true;
        },
        [&] {
            std::lock_guard lock(controller.engineMutex);
            return controller.riffCapture && controller.riffCapture->armed &&
                   controller.riffCapture->config.bars == 2 && controller.riffCapture->countInSamples == 0 &&
                   controller.riffCapture->config.tempoBpm == 120.0;
        },
        [&] { return pagePhase("armed"); },
        // Silence, then the guitar: recording starts with the first played block.
        [&] {
            juce::AudioBuffer<float> buffer(2, kBlock);
            juce::MidiBuffer midi;
            double phase = 0.0;
            for (int block = 0; block < 4 + kTakeBlocks; ++block) {
                for (int i = 0; i < kBlock; ++i) {
                    const float s = block < 4 ? 0.0f : float(0.1 * std::sin(phase));
                    if (block >= 4) phase += 2.0 * M_PI * 440.0 / kRate;
                    buffer.setSample(0, i, s);
                    buffer.setSample(1, i, s);
                }
                rig.adapter->processBlock(buffer, midi);
            }
            return true;
        },
        [&] { return pagePhase("recording"); },
        [&] {
            page.run(Click("[data-action=\"riff-stop\"]"));
            return true;
        },
        [&] {
            std::lock_guard lock(controller.engineMutex);
            if (!controller.riffCapture || !controller.riffCapture->completed) return false;
            capturedFrames = controller.riffCapture->left.size();
            takeLevelDb = LevelDb(controller.riffCapture->left);
            return true;
        },
        [&] { return pagePhase("held"); },
        [&] {
            return page.poll("document.getElementById('riff-status').textContent",
                             [](const json& v) { return v == "Take held: 1.5 s, 1 bar"; });
        },
        screenshotStep(rig, "practice-take", takeColours),
        // The held take previews through the chain before it is saved.
        [&] {
            page.run(Click("[data-action=\"riff-preview-capture\"]"));
            return true;
        },
        [&] { return controller.demoPreview && controller.demoPreview->IsPreviewActive(); },
        [&] {
            return page.poll("document.getElementById('riff-preview-status').textContent",
                             [](const json& v) { return v == "Previewing Captured Riff"; });
        },
        [&] {
            page.run(Click("[data-action=\"riff-preview-stop\"]"));
            return true;
        },
        [&] { return !controller.demoPreview->IsPreviewActive(); },
        // Saved under a title typed into the page, listed by the engine and the page.
        [&] {
            page.run("(() => { const t = document.querySelector('[data-field=\"riff-title\"]'); t.value = '" +
                     riffTitle + "'; })();" + Click("[data-action=\"riff-save\"]"));
            return true;
        },
        [&] {
            const json index = RiffIndex(controller);
            const json* riff = RiffTitled(index, riffTitle);
            if (riff == nullptr || !(*riff)["takes"].is_array() || (*riff)["takes"].size() != 1) return false;
            riffId = (*riff)["id"].get<std::string>();
            takeFile = (*riff)["takes"][0].value("filePath", std::string());
            takeBars = (*riff)["takes"][0].value("bars", 0);
            return true;
        },
        [&] {
            return page.poll(
                "[...document.querySelectorAll('#riff-list > li[data-riff-id]')].map(li => "
                "[li.dataset.riffId, li.querySelector('.riff-title').textContent, "
                "li.querySelectorAll('[data-take-id]').length])",
                [&](const json& v) {
                    return v == json::array({json::array({riffId, riffTitle, 1})});
                });
        },
        [&] {
            page.run(Click("#riff-list [data-action=\"riff-favorite\"]"));
            return true;
        },
        [&] {
            const json index = RiffIndex(controller);
            const json* riff = RiffTitled(index, riffTitle);
            return riff != nullptr && riff->value("favorite", false);
        },
        [&] {
            return page.poll(
                "document.querySelector('#riff-list [data-action=\"riff-favorite\"]').getAttribute('aria-pressed')",
                [](const json& v) { return v == "true"; });
        },
        // The saved take previews through the chain.
        [&] {
            page.run(Click("#riff-list [data-action=\"riff-take-preview\"]"));
            return true;
        },
        [&] { return controller.demoPreview && controller.demoPreview->IsPreviewActive(); },
        [&] {
            return page.poll("document.getElementById('riff-preview-status').textContent",
                             [&](const json& v) { return v == "Previewing " + riffTitle; });
        },
        [&] {
            page.run(Click("[data-action=\"riff-preview-stop\"]"));
            return true;
        },
        [&] { return !controller.demoPreview->IsPreviewActive(); },
        [&] {
            return page.poll("document.getElementById('riff-preview-status').textContent",
                             [](const json& v) { return v == ""; });
        },
        // The view with a track and a riff, on the screen.
        screenshotStep(rig, "practice", colours),
        [&] {
            return page.poll(UnlabelledControls("#view-practice"), [&](const json& v) {
                unlabelled = v;
                return v.is_array();
            });
        },
        // Deleted from the page: gone from the engine's library, its file and the list.
        [&] {
            page.run(Click("#riff-list [data-action=\"riff-delete\"]"));
            return true;
        },
        [&] { return RiffTitled(RiffIndex(controller), riffTitle) == nullptr; },
        [&] {
            return page.poll(
                "[document.querySelectorAll('#riff-list > li[data-riff-id]').length, "
                "document.querySelector('#riff-list > li.empty') !== null]",
                [](const json& v) {
                    return v == json::array({0, true});
                });
        },
    };

    const bool finished = scenario.run(steps, std::chrono::seconds(120));
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << "; page: " << page.value.dump();

    // The track is heard: its tone at its level (within 0.5 dB), whatever the
    // speed and pitch; an octave down moves it to half the frequency.
    const double expectedDb = 20.0 * std::log10(kTrackAmplitude / std::sqrt(2.0));
    std::printf("[ practice] track level %.2f dBFS at speed 1, %.2f at 1.5, %.2f an octave down (expected %.2f)\n",
                LevelDb(atSpeed1), LevelDb(atSpeed15), LevelDb(atPitchDown), expectedDb);
    EXPECT_NEAR(LevelDb(atSpeed1), expectedDb, 0.5);
    EXPECT_GT(RatioDb(atSpeed1, kTrackHz, kTrackHz / 2.0), 30.0);
    EXPECT_GT(RatioDb(atSpeed1, kTrackHz, 440.0), 30.0);
    EXPECT_NEAR(LevelDb(atSpeed15), expectedDb, 0.5);
    EXPECT_GT(RatioDb(atSpeed15, kTrackHz, kTrackHz * 1.5), 30.0);
    EXPECT_GT(RatioDb(atSpeed15, kTrackHz, kTrackHz / 1.5), 30.0);
    EXPECT_NEAR(LevelDb(atPitchDown), expectedDb, 0.5);
    EXPECT_GT(RatioDb(atPitchDown, kTrackHz / 2.0, kTrackHz), 20.0);

    // The take holds the played guitar from its first block: 72192 frames of a
    // sine of amplitude 0.1.
    EXPECT_EQ(capturedFrames, std::uint64_t(kTakeBlocks) * kBlock);
    EXPECT_NEAR(takeLevelDb, 20.0 * std::log10(0.1 / std::sqrt(2.0)), 0.2);
    // Saved with the length in bars the engine counted when the capture stopped.
    EXPECT_EQ(takeBars, 1);
    EXPECT_FALSE(takeFile.empty());
    EXPECT_FALSE(fs::exists(takeFile)) << "the deleted riff's take is still on disk";

    EXPECT_EQ(unlabelled, json::array()) << "controls without a label";
    EXPECT_GT(colours, 20u) << "the practice view looks blank";
    EXPECT_GT(takeColours, 20u) << "the practice view with a held take looks blank";

    rig.editorOwner.reset();
    rig.adapter.reset();
}

}  // namespace
