// The practice view's riff library, track EQ and kept settings in the editor's
// real web view: an audio file picked in the page becomes a take that is
// trimmed, saved, loaded back for editing, trimmed and saved again, marked as
// used in a song, and the library moves to a typed and to a chosen folder; the
// track EQ moves the engine's equaliser and is heard in the output; speed,
// pitch, gain, balance, EQ and loop are shown again after a reload of the page,
// with the track the player still holds, and given back to the engine after a
// restart. Each step is checked on the
// engine's side or in the rendered audio.
#include "WebUiPracticeSupport.h"

#include "engine/practice/PracticeToolService.h"

namespace {

using namespace quillmoor::test::webui;

template <typename T>
T* FindDescendant(juce::Component& parent) {
    for (auto* child : parent.getChildren()) {
        if (auto* found = dynamic_cast<T*>(child)) return found;
        if (auto* deeper = FindDescendant<T>(*child)) return deeper;
    }
    return nullptr;
}

// In the open folder dialog (JUCE's own on a desktop without zenity), goes
// into the folder and confirms, as a player would. False while none is open.
bool ChooseInFolderDialog(const fs::path& folder) {
    auto* box =
        dynamic_cast<juce::FileChooserDialogBox*>(juce::ModalComponentManager::getInstance()->getModalComponent(0));
    auto* browser = box != nullptr ? FindDescendant<juce::FileBrowserComponent>(*box) : nullptr;
    if (browser == nullptr) return false;
    browser->setRoot(juce::File(juce::String(folder.string())));
    browser->setFileName({});
    box->exitModalState(1);
    return true;
}

std::vector<std::uint8_t> FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The held take's left channel, or empty.
std::vector<float> HeldTake(raredazo::PluginController& controller, std::string* takeId = nullptr) {
    std::lock_guard lock(controller.engineMutex);
    if (!controller.riffCapture || !controller.riffCapture->completed) return {};
    if (takeId != nullptr) *takeId = controller.riffCapture->takeId;
    return controller.riffCapture->left;
}

std::string SettingOf(raredazo::PluginController& controller, const std::string& key) {
    const auto it = controller.appSettings.find(key);
    return it != controller.appSettings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

using WebUiPracticeLibrary = WebUiFixture;

TEST_F(WebUiPracticeLibrary, AnImportedTakeIsTrimmedSavedEditedMarkedUsedAndTheLibraryMoves) {
    juce::ScopedJuceInitialiser_GUI gui;
    // Two seconds of a 330 Hz sine: one bar at 120 BPM in 4/4.
    constexpr double kHz = 330.0, kAmplitude = 0.2;
    const fs::path wav = home / "riff-330.wav";
    WriteTonesWav(wav, {{kHz, kAmplitude}}, 2.0);
    const fs::path typedFolder = home / "riffs typed";
    const fs::path pickedFolder = home / "riffs-picked";
    fs::create_directories(pickedFolder);

    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    auto& controller = rig.adapter->getController();
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    Scenario scenario;
    std::vector<float> imported, trimmed, edited;
    std::string importedId, trimmedId, editedId, riffId, firstTakeId;
    json savedTakes, usedRiff, unmarkedRiff, unlabelled;
    std::size_t trimColours = 0, libraryColours = 0;
    const std::string title = "Imported riff";

    const auto status = [&](const std::string& phase, const std::string& source, const std::string& text) {
        return page.poll(
            "(() => { const s = document.getElementById('riff-status');"
            " return s && [s.dataset.phase, s.dataset.source, s.textContent]; })()",
            [=](const json& v) {
                return v == json::array({phase, source, text});
            });
    };
    const auto riff = [&]() -> json {
        const json index = RiffIndex(controller);
        const json* found = RiffTitled(index, title);
        return found != nullptr ? *found : json();
    };

    std::vector<Scenario::Step> steps{
        [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
        [&] {
            page.run("window.__quillmoor.show('practice');");
            return true;
        },
        [&] {
            return page.poll("!!document.querySelector('#view-practice:not([hidden]) #riff-import-file')",
                             [](const json& v) { return v == true; });
        },
        // Imported from a file picked in the page: the engine holds it as the take, its bars counted.
        [&] {
            page.run(PickFile("riff-import-file", "riff-330.wav", FileBytes(wav)) +
                     Click("[data-action=\"riff-import\"]"));
            return true;
        },
        [&] {
            imported = HeldTake(controller, &importedId);
            std::lock_guard lock(controller.engineMutex);
            return imported.size() == 96000 && controller.riffCapture->sampleRate == kRate &&
                   controller.riffCapture->config.bars == 1;
        },
        [&] { return status("held", "import", "Imported take: 2.0 s, 1 bar"); },
        // Trimmed to its middle second.
        [&] {
            page.run(TypeInto(FieldInput("trim-start"), "0.5") + TypeInto(FieldInput("trim-end"), "1.5"));
            return true;
        },
        [&] {
            return page.poll("document.querySelector('[data-action=\"riff-trim\"]').disabled",
                             [](const json& v) { return v == false; });
        },
        screenshotStep(rig, "practice-trim", trimColours),
        [&] {
            page.run(Click("[data-action=\"riff-trim\"]"));
            return true;
        },
        [&] {
            trimmed = HeldTake(controller, &trimmedId);
            return trimmed.size() == 48000;
        },
        [&] { return status("held", "trim", "Trimmed take: 1.0 s, 1 bar"); },
        // Saved under a title: one riff with a take of one second.
        [&] {
            page.run("document.querySelector('[data-field=\"riff-title\"]').value = '" + title + "';" +
                     Click("[data-action=\"riff-save\"]"));
            return true;
        },
        [&] {
            const json found = riff();
            if (!found.is_object() || found["takes"].size() != 1) return false;
            riffId = found["id"].get<std::string>();
            firstTakeId = found["takes"][0]["id"].get<std::string>();
            return true;
        },
        [&] {
            return page.poll(
                "[...document.querySelectorAll('#riff-list > li[data-riff-id]')].map(li => "
                "[li.dataset.riffId, li.querySelectorAll('[data-take-id]').length])",
                [&](const json& v) {
                    return v == json::array({json::array({riffId, 1})});
                });
        },
        // Loaded back for editing: a new take of the saved audio; the page names the riff it belongs to.
        [&] {
            page.run(Click("#riff-list [data-action=\"riff-take-edit\"]"));
            return true;
        },
        [&] {
            edited = HeldTake(controller, &editedId);
            return edited.size() == 48000 && editedId != firstTakeId;
        },
        [&] {
            return page.poll(
                "[document.getElementById('riff-editing').textContent, "
                "document.querySelector('[data-field=\"riff-title\"]').value]",
                [&](const json& v) {
                    return v == json::array(
                                    {"Editing take 1 of \u201c" + title + "\u201d: saving adds the edited take to it",
                                     title});
                });
        },
        [&] { return status("held", "editLoad", "Take loaded for editing: 1.0 s, 1 bar"); },
        // Its first half kept and saved: a second take of the same riff.
        [&] {
            page.run(TypeInto(FieldInput("trim-end"), "0.5"));
            return true;
        },
        [&] {
            return page.poll("document.querySelector('[data-action=\"riff-trim\"]').disabled",
                             [](const json& v) { return v == false; });
        },
        [&] {
            page.run(Click("[data-action=\"riff-trim\"]"));
            return true;
        },
        [&] { return HeldTake(controller).size() == 24000; },
        [&] {
            page.run(Click("[data-action=\"riff-save\"]"));
            return true;
        },
        [&] {
            const json found = riff();
            if (!found.is_object() || found["takes"].size() != 2) return false;
            savedTakes = found["takes"];
            return found["id"] == riffId && found["preferredTakeId"] == savedTakes[1]["id"];
        },
        // Marked as used in a song, and not used again.
        [&] {
            return page.poll("!!document.querySelector('#riff-list [data-field=\"riff-song\"]')",
                             [](const json& v) { return v == true; });
        },
        [&] {
            page.run("document.querySelector('#riff-list [data-field=\"riff-song\"]').value = 'Night Song';" +
                     Click("#riff-list [data-action=\"riff-mark-used\"]"));
            return true;
        },
        [&] {
            usedRiff = riff();
            return usedRiff.value("used", false);
        },
        [&] {
            return page.poll("(document.querySelector('#riff-list .riff-used-text') || {}).textContent",
                             [](const json& v) { return v == "Used in \u201cNight Song\u201d"; });
        },
        screenshotStep(rig, "practice-library", libraryColours),
        [&] {
            return page.poll(UnlabelledControls("#view-practice"), [&](const json& v) {
                unlabelled = v;
                return v.is_array();
            });
        },
        [&] {
            page.run(Click("#riff-list [data-action=\"riff-unmark-used\"]"));
            return true;
        },
        [&] {
            unmarkedRiff = riff();
            return unmarkedRiff.is_object() && !unmarkedRiff.value("used", true);
        },
        // The library's folder, typed into the page and then chosen in the host's folder dialog.
        [&] {
            page.run(
                "(() => { const t = document.querySelector('[data-field=\"riff-folder-path\"]');"
                " t.value = '" +
                typedFolder.string() + "'; })();" + Click("[data-action=\"riff-folder-set\"]"));
            return true;
        },
        [&] { return SettingOf(controller, "riffLibrary.path") == typedFolder.string(); },
        [&] {
            return page.poll("document.getElementById('riff-folder').textContent",
                             [&](const json& v) { return v == "Library folder: " + typedFolder.string(); });
        },
        [&] {
            page.run(Click("[data-action=\"riff-folder-browse\"]"));
            return true;
        },
        [&] { return ChooseInFolderDialog(pickedFolder); },
        [&] { return SettingOf(controller, "riffLibrary.path") == pickedFolder.string(); },
        [&] {
            return page.poll(
                "[document.getElementById('riff-folder').textContent, "
                "document.querySelector('[data-field=\"riff-folder-path\"]').value]",
                [&](const json& v) {
                    return v == json::array({"Library folder: " + pickedFolder.string(), pickedFolder.string()});
                });
        },
    };

    const bool finished = scenario.run(steps, std::chrono::seconds(120));
    ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << "; page: " << page.value.dump();

    // The trim kept frames 24000 to 71999 of the file: the same sine from there.
    double worst = 0.0;
    for (std::size_t k = 0; k < trimmed.size(); ++k)
        worst = std::max(
            worst, std::abs(double(trimmed[k]) - kAmplitude * std::sin(2.0 * M_PI * kHz * double(24000 + k) / kRate)));
    EXPECT_LT(worst, 1e-3) << "the trimmed take is not the middle second of the file";
    EXPECT_EQ(trimmedId, importedId) << "a trim keeps the take's identifier";
    // The take loaded for editing is the saved one, sample for sample as 16-bit audio.
    ASSERT_EQ(edited.size(), trimmed.size());
    for (std::size_t k = 0; k < edited.size(); k += 997) EXPECT_NEAR(edited[k], trimmed[k], 1.0 / 32767.0) << k;
    EXPECT_DOUBLE_EQ(savedTakes[0].value("durationSec", 0.0), 1.0);
    EXPECT_DOUBLE_EQ(savedTakes[1].value("durationSec", 0.0), 0.5);
    EXPECT_EQ(usedRiff.value("usedSongTitle", std::string()), "Night Song");
    EXPECT_FALSE(unmarkedRiff.contains("usedSongTitle"));
    EXPECT_TRUE(fs::is_directory(typedFolder));
    EXPECT_EQ(controller.ResolveRiffLibraryPath(), pickedFolder);

    EXPECT_EQ(unlabelled, json::array()) << "controls without a label";
    EXPECT_GT(trimColours, 20u) << "the practice view with a take to trim looks blank";
    EXPECT_GT(libraryColours, 20u) << "the practice view with the library looks blank";

    rig.editorOwner.reset();
    rig.adapter.reset();
}

// What the practice view shows of the kept settings: speed, pitch, gain, balance, low shelf and the EQ switch.
const std::string kShownSettings =
    "(() => { const f = (n) => { const s = document.querySelector('#view-practice [data-field=\"' + n + '\"] "
    "[role=slider]'); return s ? +s.getAttribute('aria-valuenow') : null; };"
    " const eq = document.querySelector('#view-practice [data-field=\"eq-enabled\"] input');"
    " return [f('speed'), f('pitch'), f('gain'), f('balance'), f('eq-lowGain'), f('eq-lowFreq'),"
    " eq ? eq.checked : null]; })()";

TEST_F(WebUiPracticeLibrary, TrackEqIsHeardAndTheSettingsComeBackAfterAReloadAndARestart) {
    juce::ScopedJuceInitialiser_GUI gui;
    // A low and a high tone: a low shelf at 500 Hz lifts the first by its whole gain and leaves the second.
    constexpr double kLowHz = 60.0, kHighHz = 3000.0;
    const fs::path track = home / "backing-two-tones.wav";
    WriteTonesWav(track, {{kLowHz, 0.1}, {kHighHz, 0.1}}, 6.0);
    const json shownBefore = json::array({80, -2, -6, -0.25, 12, 500, true});
    std::vector<float> flat, lifted;
    std::size_t eqColours = 0, reloadColours = 0, restartColours = 0;
    json stored, sentAfterReload, shownAfterReload;
    Scenario scenario;

    const auto openPractice = [&](Page& page) -> std::vector<Scenario::Step> {
        return {
            [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
            [&] {
                page.run("window.__quillmoor.show('practice');");
                return true;
            },
            [&] {
                return page.poll("!!document.querySelector('#view-practice:not([hidden]) [data-field=\"eq-lowGain\"]')",
                                 [](const json& v) { return v == true; });
            },
        };
    };

    {
        Rig rig = open();
        ASSERT_NE(rig.editor, nullptr);
        auto& controller = rig.adapter->getController();
        auto& player = *controller.practiceTool;
        Page page{rig.editor->getBrowser(), {}, {}, 0};
        PacedRender render;
        render.player = &player;
        std::vector<Scenario::Step> steps = openPractice(page);
        const std::vector<Scenario::Step> more{
            [&] {
                page.run("document.getElementById('practice-path').value = '" + track.string() + "';" +
                         Click("[data-action=\"practice-load\"]"));
                return true;
            },
            [&] { return player.CurrentTrack() && player.CurrentTrack()->path == track.string(); },
            [&] {
                return page.poll("document.querySelectorAll('[data-action=\"practice-play\"]').length",
                                 [](const json& v) { return v == 1; });
            },
            [&] {
                page.run(Click("[data-action=\"practice-play\"]"));
                return true;
            },
            [&] { return player.State() == raredazo::PracticeToolService::kPlaying; },
            [&] { return render.into(*rig.adapter, flat); },
            // The track EQ: a low shelf at 500 Hz lifted by 12 dB, switched on.
            [&] {
                page.run(TypeInto(FieldInput("eq-lowFreq"), "500") + TypeInto(FieldInput("eq-lowGain"), "12") +
                         "document.querySelector('#view-practice [data-field=\"eq-enabled\"] input').click();");
                return true;
            },
            [&] {
                std::lock_guard lock(controller.engineMutex);
                return player.EqEnabled() && player.Equalizer().GetParam("lowGain") == 12.0 &&
                       player.Equalizer().GetParam("lowFreq") == 500.0;
            },
            [&] { return render.into(*rig.adapter, lifted); },
            [&] {
                page.run("document.querySelector('#view-practice .practice-eq').scrollIntoView();");
                return true;
            },
            screenshotStep(rig, "practice-eq", eqColours),
            // Speed, pitch, gain, balance and a loop, as a player sets them.
            [&] {
                page.run(TypeInto(FieldInput("speed"), "80") + TypeInto(FieldInput("pitch"), "-2") +
                         TypeInto(FieldInput("gain"), "-6") + TypeInto(FieldInput("balance"), "-0.25") +
                         TypeInto(FieldInput("loop-start"), "1.0") + TypeInto(FieldInput("loop-end"), "3.0") +
                         "document.querySelector('#view-practice [data-field=\"looping\"] input').click();" +
                         Click("[data-action=\"practice-stop\"]"));
                return true;
            },
            [&] {
                const auto loop = player.CurrentLoop();
                return player.Speed() == 0.8 && player.PitchSemitones() == -2.0 && player.Balance() == -0.25 &&
                       std::abs(player.Gain() - std::pow(10.0, -6.0 / 20.0)) < 1e-9 && player.Looping() && loop &&
                       loop->startFrame == 48000 && loop->endFrame == 144000 &&
                       player.State() == raredazo::PracticeToolService::kStopped;
            },
            // What the page keeps, in its UI storage document.
            [&] {
                stored = controller.Store().Get("document", "ui-practice").value_or(json());
                return stored.is_object() && stored.value("speed", 0.0) == 0.8 && stored.contains("loop") &&
                       stored["loop"].is_object() && stored["loop"].value("looping", false);
            },
            // A reload of the page: the settings are shown again; the engine, which kept them, is sent none.
            [&] {
                page.run("window.__qmBeforeReload = true; location.reload();");
                return true;
            },
            [&] {
                return page.poll(
                    "window.__qmBeforeReload === undefined && window.__quillmoor && "
                    "window.__quillmoor.readyAt !== null",
                    [](const json& v) { return v == true; });
            },
            [&] {
                page.run("window.__quillmoor.show('practice');");
                return true;
            },
            [&] { return page.poll(kShownSettings, [&](const json& v) { return v == shownBefore; }); },
            // The track the player still holds, with its loop, as the engine tells it.
            [&] {
                return page.poll(
                    "[document.getElementById('practice-title').textContent,"
                    " (document.getElementById('practice-loop-text') || {}).textContent || null]",
                    [&](const json& v) {
                        shownAfterReload = v;
                        return v.is_array() && v[1].is_string();
                    });
            },
            [&] {
                return page.poll(
                    "Object.keys(window.__quillmoor.metrics.sentByType).filter(t => "
                    "t.startsWith('setPracticeTool'))",
                    [&](const json& v) {
                        sentAfterReload = v;
                        return v.is_array();
                    });
            },
            screenshotStep(rig, "practice-after-reload", reloadColours),
        };
        steps.insert(steps.end(), more.begin(), more.end());
        const bool finished = scenario.run(steps, std::chrono::seconds(120));
        ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << "; page: " << page.value.dump();
        EXPECT_EQ(player.Speed(), 0.8);
        EXPECT_TRUE(player.EqEnabled());
        rig.editorOwner.reset();
        rig.adapter.reset();
    }

    // A restart: a new engine over the same folder starts at its defaults; the
    // page shows the kept settings and gives them to the engine with the track.
    {
        Rig rig = open();
        ASSERT_NE(rig.editor, nullptr);
        auto& controller = rig.adapter->getController();
        auto& player = *controller.practiceTool;
        Page page{rig.editor->getBrowser(), {}, {}, 0};
        std::vector<Scenario::Step> steps = openPractice(page);
        const std::vector<Scenario::Step> more{
            [&] { return page.poll(kShownSettings, [&](const json& v) { return v == shownBefore; }); },
            [&] { return player.Speed() == 1.0 && !player.EqEnabled() && !player.Looping(); },
            [&] {
                page.run("document.getElementById('practice-path').value = '" + track.string() + "';" +
                         Click("[data-action=\"practice-load\"]"));
                return true;
            },
            [&] {
                const auto loop = player.CurrentLoop();
                std::lock_guard lock(controller.engineMutex);
                return player.CurrentTrack() && player.Speed() == 0.8 && player.PitchSemitones() == -2.0 &&
                       player.Balance() == -0.25 && std::abs(player.Gain() - std::pow(10.0, -6.0 / 20.0)) < 1e-9 &&
                       player.EqEnabled() && player.Equalizer().GetParam("lowGain") == 12.0 &&
                       player.Equalizer().GetParam("lowFreq") == 500.0 && player.Looping() && loop &&
                       loop->startFrame == 48000 && loop->endFrame == 144000;
            },
            [&] {
                return page.poll("document.getElementById('practice-loop-text').textContent",
                                 [](const json& v) { return v == "Region 0:01.0\u20130:03.0, looping"; });
            },
            screenshotStep(rig, "practice-after-restart", restartColours),
        };
        steps.insert(steps.end(), more.begin(), more.end());
        const bool finished = scenario.run(steps, std::chrono::seconds(60));
        ASSERT_TRUE(finished) << "after the restart, stopped at step " << scenario.stepsDone()
                              << "; page: " << page.value.dump();
        rig.editorOwner.reset();
        rig.adapter.reset();
    }

    // The shelf, heard: the low tone up by the band's gain, the high one as it was.
    const double lowRise = 10.0 * std::log10(PowerAt(lifted, kLowHz) / PowerAt(flat, kLowHz));
    const double highRise = 10.0 * std::log10(PowerAt(lifted, kHighHz) / PowerAt(flat, kHighHz));
    std::printf("[ practice] track EQ low shelf +12 dB at 500 Hz: %.2f dB at %.0f Hz, %.2f dB at %.0f Hz\n", lowRise,
                kLowHz, highRise, kHighHz);
    EXPECT_NEAR(lowRise, 12.0, 1.0);
    EXPECT_NEAR(highRise, 0.0, 0.5);
    EXPECT_EQ(sentAfterReload, json::array()) << "settings sent to the engine after a reload";
    EXPECT_EQ(shownAfterReload,
              json::array({"backing-two-tones.wav \u00b7 0:06.0", "Region 0:01.0\u20130:03.0, looping"}));
    EXPECT_GT(eqColours, 20u) << "the practice view's EQ looks blank";
    EXPECT_GT(reloadColours, 20u) << "the practice view after a reload looks blank";
    EXPECT_GT(restartColours, 20u) << "the practice view after a restart looks blank";
}

}  // namespace
