// The page as a new guitarist meets it, in the editor's real web view: unsaved
// edits are not lost without a question (New, and the standalone's quit, also
// through its window's close button) nor without one (a window gone unasked
// keeps them as a draft that the next one offers), an added drive lands before the amp,
// amounts read 0 to 10, a closed or missing audio device says so over the
// views, and the Library lists imported models.
#include "WebUiHarness.h"
#include "WebUiStandaloneWindows.h"

namespace {

using namespace quillmoor::test::webui;

const raredazo::GraphNode* NodeLabelled(raredazo::PluginController& controller, const std::string& label) {
    const auto* graph = ActiveGraph(controller);
    if (graph == nullptr) return nullptr;
    for (const auto& node : graph->nodes)
        if (node.label == label) return &node;
    return nullptr;
}

const std::string kDialogOpen = "window.__quillmoor.unsaved.isOpen()";
// Open for its n-th question (a count, so that an answer left from an earlier question never passes).
std::string DialogAsking(int n) {
    return "window.__quillmoor.unsaved.isOpen() && window.__quillmoor.unsaved.asked === " + std::to_string(n);
}
const std::string kPageDirty = "!!window.__quillmoor.engine.state.activePresetDirty";
const std::string kDriveCard =
    "[...document.querySelectorAll('.node')].find(c => "
    "c.querySelector('.node-type').textContent.startsWith('Overdrive'))";
const std::string kDriveTyped = "(" + kDriveCard + ").querySelector('[data-param=\"drive\"] input')";

using WebUiPlayer = WebUiFixture;

TEST_F(WebUiPlayer, UnsavedEditsSurviveNewAndQuitUntilThePlayerDiscardsThem) {
    juce::ScopedJuceInitialiser_GUI gui;
    Scenario scenario;
    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    auto& controller = rig.adapter->getController();
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    std::vector<int> quitAnswers;
    rig.adapter->setQuitAnswerHandler([&](bool quit) { quitAnswers.push_back(quit ? 1 : 0); });
    std::string edited;  // the preset with the unsaved edit
    std::size_t chainColours = 0, dialogColours = 0;
    json driveShown;

    const auto addOverdrive = [&] {
        page.run("window.__quillmoor.show('chain');" + AddEffectScript("drive", "Overdrive"));
        return true;
    };
    const auto waitDirty = [&] { return controller.activePresetDirty && page.poll(kPageDirty, IsTrue); };
    const auto click = [&](const std::string& selector) {
        return [&, selector] {
            page.run(Click(selector));
            return true;
        };
    };
    std::vector<Scenario::Step> steps{
        [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
        [&] { return controller.workingPreset.has_value() && !controller.activePresetId.empty(); },
        addOverdrive,
        [&] { return NodeLabelled(controller, "Overdrive") != nullptr; },
        // A drive goes where a player puts it: after the gate, before the amps.
        [&] {
            const auto* graph = ActiveGraph(controller);
            EXPECT_EQ(Feeding(*graph, NodeLabelled(controller, "Overdrive")->id), "gate_0");
            EXPECT_EQ(Feeding(*graph, "fx_0"), NodeLabelled(controller, "Overdrive")->id);
            return true;
        },
        // A drive of 5 typed as a player reads it reaches the engine as 0.5 and reads "5.0".
        [&] { return page.poll("!!(" + kDriveTyped + ")", IsTrue); },
        [&] {
            page.run("(() => { const t = " + kDriveTyped +
                     "; t.focus(); t.value = '5';"
                     " t.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); t.blur(); })();");
            return true;
        },
        [&] {
            const auto* node = NodeLabelled(controller, "Overdrive");
            return node && node->params.count("drive") && std::abs(node->params.at("drive") - 0.5) < 1e-9;
        },
        [&] {
            return page.poll(
                "[" + kDriveTyped + ".value, (" + kDriveCard +
                    ").querySelector('[data-param=\"drive\"] [role=slider]').getAttribute('aria-valuetext')]",
                [&](const json& v) {
                    driveShown = v;
                    return v.is_array() && v[0] == "5.0";
                });
        },
        waitDirty,
        [&] {
            edited = controller.activePresetId;
            return true;
        },
        screenshotStep(rig, "player-chain", chainColours),
        // Dragged by its grip onto the right half of the amp's card, the drive follows the amp.
        [&] {
            page.run(
                "(() => { const card = label => [...document.querySelectorAll('.node')].find(c =>"
                " c.querySelector('.node-type').textContent.startsWith(label));"
                " const amp = card('Neural Amp'); const box = amp.getBoundingClientRect();"
                " const at = {bubbles: true, cancelable: true, clientX: box.right - 5, clientY: box.top + 20};"
                " (" +
                kDriveCard +
                ").querySelector('.node-grip').dispatchEvent(new DragEvent('dragstart', at));"
                " amp.dispatchEvent(new DragEvent('dragover', at)); amp.dispatchEvent(new DragEvent('drop', at)); "
                "})();");
            return true;
        },
        [&] {
            const auto* graph = ActiveGraph(controller);
            const auto* drive = NodeLabelled(controller, "Overdrive");
            return graph && drive && Feeding(*graph, drive->id) == "amp_0" && Feeding(*graph, "fx_0") == "gate_0";
        },

        // New with the edit unsaved: the question comes, nothing is replaced yet.
        click("[data-action=\"new-preset\"]"),
        [&] { return page.poll(DialogAsking(1), IsTrue); },
        screenshotStep(rig, "player-unsaved-dialog", dialogColours),
        [&] { return controller.activePresetId == edited && NodeLabelled(controller, "Overdrive") != nullptr; },
        // Cancel keeps the edit.
        click("#unsaved [data-answer=\"cancel\"]"),
        [&] { return page.poll(kDialogOpen, IsFalse); },
        // The next check of the dirty flag has passed; the edit is still there and still unsaved.
        [&] {
            return page.poll("window.__quillmoor.metrics.sentByType.newPreset || 0",
                             [](const json& v) { return v == 1; });
        },
        [&] {
            EXPECT_EQ(controller.activePresetId, edited);
            EXPECT_NE(NodeLabelled(controller, "Overdrive"), nullptr);
            EXPECT_TRUE(controller.activePresetDirty);
            return true;
        },
        // Discard starts the new preset without the edit.
        click("[data-action=\"new-preset\"]"),
        [&] { return page.poll(DialogAsking(2), IsTrue); },
        click("#unsaved [data-answer=\"discard\"]"),
        [&] { return controller.activePresetId != edited && controller.activePresetId.rfind("user-", 0) == 0; },
        [&] { return NodeLabelled(controller, "Overdrive") == nullptr && !controller.activePresetDirty; },

        // Save keeps the edit in the library first, then starts the new preset.
        addOverdrive,
        waitDirty,
        [&] {
            edited = controller.activePresetId;
            return true;
        },
        click("[data-action=\"new-preset\"]"),
        [&] { return page.poll(DialogAsking(3), IsTrue); },
        click("#unsaved [data-answer=\"save\"]"),
        [&] { return controller.activePresetId != edited && NodeLabelled(controller, "Overdrive") == nullptr; },
        [&] {
            return page.poll("window.__quillmoor.engine.presets.map(p => p.id)", [&](const json& ids) {
                return ids.is_array() && std::find(ids.begin(), ids.end(), json(edited)) != ids.end();
            });
        },

        // The standalone's close asks the page the same question.
        addOverdrive,
        waitDirty,
        [&] {
            rig.adapter->SendMessageToUI(R"({"type":"quitRequested"})");
            return true;
        },
        [&] { return page.poll(DialogAsking(4), IsTrue); },
        click("#unsaved [data-answer=\"cancel\"]"),
        [&] { return quitAnswers.size() == 1; },
        [&] {
            rig.adapter->SendMessageToUI(R"({"type":"quitRequested"})");
            return true;
        },
        [&] { return page.poll(DialogAsking(5), IsTrue); },
        click("#unsaved [data-answer=\"discard\"]"),
        [&] { return quitAnswers.size() == 2; },
    };
    ASSERT_TRUE(scenario.run(steps, std::chrono::seconds(120)))
        << "stopped at step " << scenario.stepsDone() << "; drive shown " << driveShown.dump();
    EXPECT_EQ(driveShown, json::array({"5.0", "5.0"}));
    EXPECT_EQ(quitAnswers, (std::vector<int>{0, 1}));
    EXPECT_GT(chainColours, 50u);
    EXPECT_GT(dialogColours, 50u);
}

// What the standalone's device holder answers: a driver without devices (no
// sound card, no JACK server), JACK waiting for its server to come back, or an
// open device (ALSA's "Dummy", JACK's "system").
enum class Device { none, waiting, open };
std::string DeviceState(Device device, const std::string& driver = "ALSA") {
    json state = {{"deviceTypes", {"ALSA", "JACK"}},
                  {"deviceType", driver},
                  {"separateIO", true},
                  {"inputDevices", json::array()},
                  {"outputDevices", json::array()},
                  {"inputDevice", ""},
                  {"outputDevice", ""},
                  {"deviceOpen", false},
                  {"reconnecting", false},
                  {"sampleRates", json::array()},
                  {"bufferSizes", json::array()},
                  {"sampleRate", 0},
                  {"bufferSize", 0},
                  {"inputLatency", 0},
                  {"outputLatency", 0}};
    const std::string name = driver == "JACK" ? "system" : "Dummy";
    if (device != Device::none) {
        state["inputDevices"] = state["outputDevices"] = {name};
        state["inputDevice"] = state["outputDevice"] = name;
    }
    state["reconnecting"] = device == Device::waiting;
    if (device == Device::open) {
        state["deviceOpen"] = true;
        state["sampleRates"] = {48000.0};
        state["bufferSizes"] = {256};
        state["sampleRate"] = 48000.0;
        state["bufferSize"] = 256;
    }
    return json{{"type", "audioDeviceState"}, {"available", true}, {"error", ""}, {"state", state}}.dump();
}

TEST_F(WebUiPlayer, NoDeviceNoticeLeadsToTheSettingsAndTheLibraryListsImportedModels) {
    juce::ScopedJuceInitialiser_GUI gui;
    Scenario scenario;
    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    auto& controller = rig.adapter->getController();
    // The standalone's device holder, played here: it answers every request
    // with the device as it stands, and announces a device that opens.
    bool deviceOpen = false;
    int deviceRequests = 0;
    rig.adapter->setAudioDeviceRequestHandler([&](const std::string&) {
        ++deviceRequests;
        rig.adapter->SendMessageToUI(DeviceState(deviceOpen ? Device::open : Device::none));
    });
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    std::map<std::string, std::size_t> colours;
    json notice, status;
    const std::string kNotice =
        "(() => { const n = document.getElementById('audio-notice');"
        " return n.hidden ? null : n.textContent; })()";
    const std::string kStatus =
        "(() => { const s = document.querySelector('#devices .device-status');"
        " return s ? s.textContent : null; })()";
    std::vector<Scenario::Step> steps{
        [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
        // Asked once at the start, the closed device shows over the signal path.
        [&] {
            return page.poll(kNotice, [&](const json& v) {
                notice = v;
                return v.is_string();
            });
        },
        [&] { return page.poll("window.__quillmoor.view()", [](const json& v) { return v == "chain"; }); },
        screenshotStep(rig, "player-no-device", colours["no-device"]),
        // Its one step opens the device settings, where the notice gives way to the settings.
        [&] {
            page.run(Click("#audio-notice [data-action=\"open-device-settings\"]"));
            return true;
        },
        [&] { return page.poll("window.__quillmoor.view()", [](const json& v) { return v == "devices"; }); },
        [&] { return page.poll(kNotice, [](const json& v) { return v.is_null(); }); },
        [&] {
            return page.poll(kStatus, [&](const json& v) {
                status = v;
                return v.is_string();
            });
        },
        // A device opens: the notice stays away on the other views too.
        [&] {
            deviceOpen = true;
            rig.adapter->SendMessageToUI(DeviceState(Device::open));
            return true;
        },
        [&] {
            return page.poll(kStatus, [&](const json& v) {
                if (!v.is_string() || v.get<std::string>().find("open") == std::string::npos) return false;
                status = v;
                return true;
            });
        },
        screenshotStep(rig, "player-devices-open", colours["devices"]),
        [&] {
            page.run("window.__quillmoor.show('chain');");
            return true;
        },
        [&] { return page.poll("window.__quillmoor.view()", [](const json& v) { return v == "chain"; }); },
        [&] { return page.poll(kNotice, [](const json& v) { return v.is_null(); }); },

        // A model imported from a file is in the engine's library and listed in the Library tab.
        [&] {
            page.run(
                "window.__quillmoor.show('library');"
                "window.__quillmoor.resources.importFile('nam', new File("
                "[new TextEncoder().encode('{\"version\":\"0.5.4\",\"architecture\":\"Linear\"}')],"
                " 'Plexi crunch.nam'));");
            return true;
        },
        [&] {
            for (const auto& resource : controller.resourceLibrary.GetAllResources())
                if (resource.type == "nam" && resource.name == "Plexi crunch") return true;
            return false;
        },
        [&] {
            return page.poll(
                "[...document.querySelectorAll('[data-resource-list=\"nam\"] li')].map(li => "
                "li.firstChild.textContent)",
                [](const json& v) { return v == json::array({"Plexi crunch"}); });
        },
        [&] {
            return page.poll("document.getElementById('resources-status').textContent",
                             [](const json& v) { return v == "Imported Plexi crunch."; });
        },
        screenshotStep(rig, "player-library", colours["library"]),
    };
    ASSERT_TRUE(scenario.run(steps, std::chrono::seconds(90)))
        << "stopped at step " << scenario.stepsDone() << "; notice " << notice.dump() << "; status " << status.dump();
    EXPECT_NE(notice.get<std::string>().find("no audio device was found for ALSA"), std::string::npos) << notice;
    EXPECT_NE(notice.get<std::string>().find("Choose an audio device"), std::string::npos) << notice;
    EXPECT_EQ(status, "Dummy · open · latency 5.3 ms");
    EXPECT_GE(deviceRequests, 1);
    for (const auto& [name, count] : colours) EXPECT_GT(count, 50u) << name;
}

// Playing through JACK, whose server is not running: the notice names JACK and
// its one step; Reconnect rescans, and a server that stops and comes back
// shows, then takes away, the notice without the player doing anything.
TEST_F(WebUiPlayer, JackNotRunningSaysSoOverTheViewsAndReconnectRescans) {
    juce::ScopedJuceInitialiser_GUI gui;
    Scenario scenario;
    Rig rig = open();
    ASSERT_NE(rig.editor, nullptr);
    // The standalone's device holder, played here: JACK waits for its server
    // until a rescan finds it.
    Device device = Device::waiting;
    std::vector<json> requests;
    rig.adapter->setAudioDeviceRequestHandler([&](const std::string& text) {
        requests.push_back(json::parse(text, nullptr, false));
        if (requests.back().value("rescan", false)) device = Device::open;
        rig.adapter->SendMessageToUI(DeviceState(device, "JACK"));
    });
    const auto announce = [&](Device now) {
        return [&, now] {
            device = now;
            rig.adapter->SendMessageToUI(DeviceState(device, "JACK"));
            return true;
        };
    };
    Page page{rig.editor->getBrowser(), {}, {}, 0};
    std::size_t colours = 0;
    json notice, afterStop;
    const std::string kNotice =
        "(() => { const n = document.getElementById('audio-notice');"
        " return n.hidden ? null : [...n.children].map(c => c.textContent); })()";
    const auto noticeGone = [&] { return page.poll(kNotice, [](const json& v) { return v.is_null(); }); };
    std::vector<Scenario::Step> steps{
        [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
        [&] {
            return page.poll(kNotice, [&](const json& v) {
                notice = v;
                return v.is_array();
            });
        },
        screenshotStep(rig, "player-jack-not-running", colours),
        [&] {
            page.run(Click("#audio-notice [data-action=\"reconnect-audio-device\"]"));
            return true;
        },
        [&] { return !requests.empty() && requests.back().value("rescan", false); },
        noticeGone,
        // The server stops while the program plays, and comes back.
        announce(Device::waiting),
        [&] {
            return page.poll(kNotice, [&](const json& v) {
                afterStop = v;
                return v.is_array();
            });
        },
        announce(Device::open),
        noticeGone,
    };
    ASSERT_TRUE(scenario.run(steps, std::chrono::seconds(60)))
        << "stopped at step " << scenario.stepsDone() << "; notice " << notice.dump();
    const json expected = {"JACK is not running: start it; the program reconnects by itself", "Reconnect"};
    EXPECT_EQ(notice, expected);
    EXPECT_EQ(afterStop, expected);
    EXPECT_EQ(requests.back(), json::parse(R"({"type":"audioDevice","action":"getState","rescan":true})"));
    EXPECT_GT(colours, 50u);
}

// The standalone's own window, as the program opens it: its close button (what
// a window manager's close sends) asks while the edits are unsaved, and the
// program quits, storing the processor's state, only when the player says so.
TEST_F(WebUiPlayer, TheWindowsCloseAsksWhileEditsAreUnsavedAndQuitsOnTheAnswer) {
    juce::ScopedJuceInitialiser_GUI gui;
    StandaloneWindows windows(home);
    auto& settings = windows.settings;
    auto window = windows.open();
    auto* adapter = dynamic_cast<PluginProcessorAdapter*>(window->getPluginHolder()->processor.get());
    auto* editor = dynamic_cast<PluginEditor*>(window->getContentComponent());
    ASSERT_NE(adapter, nullptr);
    ASSERT_NE(editor, nullptr);
    auto& controller = adapter->getController();
    Page page{editor->getBrowser(), {}, {}, 0};
    Scenario scenario;
    const auto click = [&](const std::string& selector) {
        return [&, selector] {
            page.run(Click(selector));
            return true;
        };
    };
    const auto close = [&] {
        window->closeButtonPressed();
        return true;
    };
    const auto quitRan = [&] { return settings.containsKey("filterState"); };
    std::vector<Scenario::Step> steps{
        [&] { return editor->isPageLoaded() && page.poll(kReady, [](const json& v) { return v.is_object(); }); },
        [&] { return controller.workingPreset.has_value() && !controller.activePresetId.empty(); },
        [&] {
            page.run("window.__quillmoor.show('chain');" + AddEffectScript("drive", "Overdrive"));
            return true;
        },
        [&] { return controller.activePresetDirty && page.poll(kPageDirty, IsTrue); },
        close,
        [&] { return page.poll(DialogAsking(1), IsTrue); },
        [&] {
            EXPECT_FALSE(quitRan());
            return true;
        },
        // Cancel: the window stays and the edit with it.
        click("#unsaved [data-answer=\"cancel\"]"),
        [&] { return page.poll(kDialogOpen, IsFalse); },
        [&] {
            EXPECT_FALSE(quitRan());
            EXPECT_TRUE(controller.activePresetDirty);
            return true;
        },
        // Closed again, it asks again; Discard quits.
        close,
        [&] { return page.poll(DialogAsking(2), IsTrue); },
        click("#unsaved [data-answer=\"discard\"]"),
        quitRan,
    };
    ASSERT_TRUE(scenario.run(steps, std::chrono::seconds(90))) << "stopped at step " << scenario.stepsDone();
}

// A window that goes without the player's answer (the program ended by a
// signal or the session ending) keeps the unsaved edit as a draft; the next
// window offers it, and a normal close of that one, with nothing unsaved,
// drops the draft it did not take up.
TEST_F(WebUiPlayer, AWindowGoneUnaskedKeepsTheEditAndTheNextOffersIt) {
    juce::ScopedJuceInitialiser_GUI gui;
    StandaloneWindows windows(home);
    const std::string kOffered = "window.__quillmoor.drafts.isOpen()";
    const std::string kOffers = "window.__quillmoor.drafts.offered";
    std::string editedId;
    std::optional<json> kept;

    // The first window: an edit, then gone as after a signal.
    {
        auto window = windows.open();
        auto& controller = StandaloneWindows::controllerOf(*window);
        auto* editor = dynamic_cast<PluginEditor*>(window->getContentComponent());
        ASSERT_NE(editor, nullptr);
        Page page{editor->getBrowser(), {}, {}, 0};
        Scenario scenario;
        std::vector<Scenario::Step> steps{
            [&] { return editor->isPageLoaded() && page.poll(kReady, [](const json& v) { return v.is_object(); }); },
            [&] { return controller.workingPreset.has_value() && !controller.activePresetId.empty(); },
            [&] { return page.poll(kOffers, [](const json& v) { return v == 0; }); },
            [&] {
                page.run("window.__quillmoor.show('chain');" + AddEffectScript("drive", "Overdrive"));
                return true;
            },
            [&] { return NodeLabelled(controller, "Overdrive") != nullptr; },
        };
        ASSERT_TRUE(scenario.run(steps, std::chrono::seconds(60))) << "stopped at step " << scenario.stepsDone();
        editedId = controller.activePresetId;
    }

    // The next window offers the draft; closed before the player answers, it keeps it.
    const auto closeOffered = [&](bool discard) {
        auto window = windows.open();
        auto& controller = StandaloneWindows::controllerOf(*window);
        auto* editor = dynamic_cast<PluginEditor*>(window->getContentComponent());
        ASSERT_NE(editor, nullptr);
        kept = controller.Store().Get("document", "preset-draft");
        ASSERT_TRUE(kept && kept->is_object());
        EXPECT_EQ((*kept)["presetId"], editedId);
        EXPECT_NE((*kept)["preset"].dump().find("\"label\":\"Overdrive\""), std::string::npos);
        Page page{editor->getBrowser(), {}, {}, 0};
        Scenario scenario;
        std::vector<Scenario::Step> steps{
            [&] { return editor->isPageLoaded() && page.poll(kReady, [](const json& v) { return v.is_object(); }); },
            [&] { return page.poll(kOffered, IsTrue); },
            [&] {
                if (discard) page.run(Click("#draft [data-answer=\"discard\"]"));
                return true;
            },
            [&] { return !discard || !controller.Store().Has("document", "preset-draft"); },
            [&] {
                window->closeButtonPressed();
                return true;
            },
            [&] { return windows.settings.containsKey("filterState"); },
        };
        ASSERT_TRUE(scenario.run(steps, std::chrono::seconds(60))) << "stopped at step " << scenario.stepsDone();
        EXPECT_FALSE(controller.activePresetDirty);
    };
    closeOffered(false);
    // Offered again, and discarded: the one after that offers nothing.
    closeOffered(true);
    {
        auto window = windows.open();
        auto& controller = StandaloneWindows::controllerOf(*window);
        EXPECT_FALSE(controller.Store().Has("document", "preset-draft"));
        EXPECT_TRUE(controller.presetDraftOffer.is_null());
    }
}

}  // namespace
