// The plug-in's web editor in a CLAP host, on a private X server: the CLAP
// wrapper linked into this program makes the real adapter, our CLAP test host
// drives it (audio, the note port's MIDI, timers and descriptors) and embeds
// its editor, and the page is scripted through its controls. A drive knob is
// learned to a controller sent through the note port, further values of that
// controller move the drive (in the edited preset, on the knob and in the
// audio), a second learn is cancelled; then the Automation view and setlist
// navigation.
#include "WebUiHarness.h"

#ifdef QM_TEST_CLAP_HOST

#include "StandaloneTestDoubles.h"
#include "tests/plugin/ClapTestHost.h"

namespace {

using namespace quillmoor::test::webui;
using quillmoor::clap::test::ClapLibrary;
using quillmoor::clap::test::ClapTestHost;
using quillmoor::clap::test::InputEvents;
using quillmoor::clap::test::OutputEvents;
using namespace std::chrono_literals;

// Searches only the active scene and returns the first node labelled Overdrive, or null without a
// preset, scene or node. The pointer leads into the working preset, which edits and preset changes
// can replace, so callers look it up again instead of keeping it.
const raredazo::GraphNode* OverdriveNode(raredazo::PluginController& controller) {
    if (!controller.workingPreset) return nullptr;
    for (const auto& scene : controller.workingPreset->scenes)
        if (scene.id == controller.activeSceneId)
            for (const auto& node : scene.graph.nodes)
                if (node.label == "Overdrive") return &node;
    return nullptr;
}

// A missing node or parameter gives NaN, which equals nothing, not even another NaN. A step that
// compares the result with == therefore keeps waiting instead of passing by accident.
double Param(raredazo::PluginController& controller, const std::string& key) {
    const auto* node = OverdriveNode(controller);
    return node != nullptr && node->params.contains(key) ? node->params.at(key) : std::nan("");
}

// One block of silence carrying these MIDI events on the note port.
void SendMidi(ClapTestHost& host, const std::vector<std::array<uint8_t, 3>>& events) {
    std::vector<std::vector<float>> in(2, std::vector<float>(kBlock)), out(2, std::vector<float>(kBlock));
    InputEvents midi;
    // Each event gets the next sample offset, so two events land at samples 0 and 1 and keep their
    // order within the block. A second block without events follows.
    uint32_t time = 0;
    for (const auto& e : events) midi.Midi(time++, e[0], e[1], e[2]);
    OutputEvents sent;
    host.Process(in, out, midi, sent);
    InputEvents none;
    host.Process(in, out, none, sent);
}

// Harmonics 2..8 of a 440 Hz tone at -30 dBFS through the plug-in, against
// the fundamental, in dB: 1 s to settle, 0.5 s measured.
double HarmonicsDb(ClapTestHost& host) {
    std::vector<std::vector<float>> in(2, std::vector<float>(kBlock)), out(2, std::vector<float>(kBlock));
    std::vector<float> measured;
    // The phase runs on across blocks. Restarting it in each block would make jumps in the tone,
    // whose own spectrum would be measured as distortion.
    double phase = 0.0;
    // Integer division leaves whole blocks: a rate of 48000 with blocks of 256 would give 187 to
    // settle and 93 to measure.
    const int settle = int(kRate) / kBlock, count = int(kRate * 0.5) / kBlock;
    for (int block = 0; block < settle + count; ++block) {
        for (int i = 0; i < kBlock; ++i) {
            // -30 dBFS as an amplitude is 10^(-30/20), about 0.0316; both channels get the same
            // sample.
            in[0][i] = in[1][i] = float(0.0316 * std::sin(phase));
            phase += 2.0 * M_PI * 440.0 / kRate;
        }
        InputEvents none;
        OutputEvents sent;
        host.Process(in, out, none, sent);
        // Only the first output channel is measured, joined block after block into one continuous
        // signal.
        if (block >= settle) measured.insert(measured.end(), out[0].begin(), out[0].end());
    }
    double harmonics = 0.0;
    for (int k = 2; k <= 8; ++k) harmonics += PowerAt(measured, 440.0 * k);
    const double fundamental = PowerAt(measured, 440.0);
    // The powers make this 10 log10, so harmonics at a hundredth of the fundamental give -20 dB.
    // If either sum is zero the result is -200, which avoids a division by zero and the logarithm
    // of zero.
    return fundamental > 0 && harmonics > 0 ? 10.0 * std::log10(harmonics / fundamental) : -200.0;
}

using WebUiAutomation = WebUiFixture;

// Sets up the host, the plug-in and its editor first, then works through a list of small steps
// while the host's loop is pumped. The page, the controller and the audio side answer at different
// times, so a step checks for a result and is tried again later instead of blocking. The measured
// values are compared after the last step.
TEST_F(WebUiAutomation, LearnsADriveKnobFromTheNotePortAndNavigatesASetlist) {
    // Declared first so that it is destroyed last: the window, host and adapter below need JUCE
    // running until they are gone.
    juce::ScopedJuceInitialiser_GUI gui;
    PluginProcessorAdapter* adapter = nullptr;
    // The factory hands the new adapter to its caller and leaves a borrowed pointer here, through
    // which the test reaches the controller behind the CLAP interface.
    standalone_test::setProcessorFactory([&adapter] {
        adapter = new PluginProcessorAdapter();
        return adapter;
    });
    // The factory captures a local variable by reference, so it must be cleared on every way out,
    // including an ASSERT that returns early. Afterwards createPluginFilter makes pass-through
    // processors again.
    struct ResetFactory {
        ~ResetFactory() { standalone_test::setProcessorFactory(nullptr); }
    } resetFactory;

    ClapLibrary library(clap_entry);
    ASSERT_NE(library.Factory(), nullptr) << library.Error();
    ClapTestHost host(library.Factory(), "com.quillmoor.guitar");
    ASSERT_NE(host.Plugin(), nullptr);
    // Set only if the factory ran, so this shows that the hosted plug-in is the adapter the test
    // will inspect.
    ASSERT_NE(adapter, nullptr);
    ASSERT_TRUE(host.Activate(kRate, kBlock));
    auto& controller = adapter->getController();

    // The host's window, and the plug-in's editor in it.
    juce::Component window;
    window.setBounds(20, 20, 1200, 800);
    // The component has no native window until it is on the desktop, and the handle read below
    // would be null.
    window.addToDesktop(0);
    window.setVisible(true);
    auto* guiExt = host.Extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
    ASSERT_NE(guiExt, nullptr);
    // The order matters: the editor is created as an embedded one (false means not floating),
    // given its parent, sized and then shown.
    ASSERT_TRUE(guiExt->create(host.Plugin(), CLAP_WINDOW_API_X11, false));
    clap_window_t parent{CLAP_WINDOW_API_X11, {}};
    // JUCE returns the handle as a void pointer while X11 names windows by integer, hence the
    // conversion through uintptr_t.
    parent.x11 = static_cast<clap_xwnd>(reinterpret_cast<std::uintptr_t>(window.getWindowHandle()));
    ASSERT_TRUE(guiExt->set_parent(host.Plugin(), &parent));
    ASSERT_TRUE(guiExt->set_size(host.Plugin(), 1200, 800));
    ASSERT_TRUE(guiExt->show(host.Plugin()));
    auto* editor = dynamic_cast<PluginEditor*>(adapter->getActiveEditor());
    ASSERT_NE(editor, nullptr);
    editor->getBrowser().openInSystemBrowser = nullptr;
    Page page{editor->getBrowser(), {}, {}, 0};

    // Kept as script text, not as a found element, so each script searches again and still works
    // after the page has rebuilt its cards. The check for .node-type comes first because a card
    // without one would make textContent throw.
    const std::string overdriveCard =
        "[...document.querySelectorAll('.node')].find(c => c.querySelector('.node-type') && "
        "c.querySelector('.node-type').textContent.startsWith('Overdrive'))";
    const auto track = [&](const std::string& key) {
        return "(" + overdriveCard + ").querySelector('[data-param=\"" + key + "\"] [role=slider]')";
    };
    // Gives null while the bar is absent or hidden, so a poll that expects a string goes on
    // waiting.
    const std::string barText =
        "(() => { const b = document.getElementById('midi-learn-bar');"
        " return b && !b.hidden ? b.textContent : null; })()";
    std::string overdriveType, driveSlot, toneSlot, cleanId, leadId;
    double driveMin = std::nan(""), driveMax = std::nan(""), toneBefore = std::nan("");
    double atMin = 0.0, atMax = 0.0;
    std::map<std::string, std::size_t> colours;
    // Makes a step that builds its screenshot step on the first call, when the page has reached
    // that state, and keeps it for later calls. The name is copied because the argument is gone by
    // then. The first call also creates the entry in colours, whose map keeps references valid as
    // other entries are added.
    const auto shoot = [&](const std::string& name) {
        return [&, name, step = std::function<bool()>()]() mutable {
            if (!step) step = ScreenshotStep(display->name(), *editor, name, colours[name]);
            return step();
        };
    };
    const auto slotOf = [&](const std::string& id) { return controller.automation.FindSlot(id); };
    // An empty string stands for no armed learn, so the steps can test both arming and its end
    // with one call.
    const auto learnTarget = [&] {
        const auto& target = controller.automation.LearnTarget();
        return target ? *target : std::string();
    };

    // A step returns true to move on and false to be called again. Checks may therefore run many
    // times and must bear repeating, while a step that clicks, sends or measures returns true at
    // once so that it acts only once.
    std::vector<std::function<bool()>> steps{
        [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
        [&] { return controller.workingPreset.has_value() && !controller.activePresetId.empty(); },
        // An overdrive at the end of the chain, through the add form.
        [&] {
            page.run(AddEffectScript("drive", "Overdrive"));
            return true;
        },
        [&] {
            // The controller gets the node before the page can show its knob, so both are awaited.
            // The type is kept because slot addresses are built from it.
            if (OverdriveNode(controller) == nullptr) return false;
            overdriveType = OverdriveNode(controller)->type;
            return page.poll("!!(" + track("drive") + ")", [](const json& v) { return v == true; });
        },
        // MIDI learn armed from the knob's context action.
        [&] {
            page.run("(" + track("drive") +
                     ").dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true}));");
            return true;
        },
        [&] {
            // Arming has to create a slot for this knob that has no mapping yet; otherwise the
            // later check could pass on an older mapping.
            driveSlot = learnTarget();
            const auto* slot = slotOf(driveSlot);
            return slot != nullptr && slot->address == "node." + overdriveType + ".drive" && !slot->midiMap;
        },
        [&] {
            return page.poll(barText, [](const json& v) {
                return v.is_string() && v.get<std::string>().find("Move a MIDI controller for") != std::string::npos;
            });
        },
        shoot("midi-learn"),
        // Controller 20 on channel 2 through the host's note port: captured, shown.
        [&] {
            // 0xB1 is a control change on the second channel, as the low four bits count channels
            // from 0. The mapping below therefore holds channel 1 while the page shows channel 2.
            SendMidi(host, {{0xB1, 20, 64}});
            return true;
        },
        [&] {
            const auto* slot = slotOf(driveSlot);
            // Capturing the controller also ends the learn, so the target must be empty as well as
            // the mapping filled in.
            return learnTarget().empty() && slot != nullptr && slot->midiMap && slot->midiMap->eventType == 0 &&
                   slot->midiMap->controller == 20 && slot->midiMap->channel == 1;
        },
        [&] {
            return page.poll("[" + barText + ", [...(" + overdriveCard +
                                 ").querySelectorAll('.midi-badge')].map(b => b.textContent)]",
                             [](const json& v) {
                                 return v.is_array() && v.size() == 2 && v[0].is_string() &&
                                        v[0].get<std::string>().find("CC 20 \u00b7 channel 2") != std::string::npos &&
                                        v[1] == json::array({"CC 20"});
                             });
        },
        shoot("midi-learned"),
        // Further values of the controller move the drive: the node, the knob, the sound.
        [&] {
            SendMidi(host, {{0xB1, 20, 0}});
            return true;
        },
        [&] {
            // The range is read from the knob itself, so the test does not depend on fixed limits.
            // Value 0 must bring both the node's parameter and the displayed value to the minimum.
            return page.poll("['aria-valuemin', 'aria-valuemax', 'aria-valuenow'].map(a => +(" + track("drive") +
                                 ").getAttribute(a))",
                             [&](const json& v) {
                                 if (!v.is_array() || v.size() != 3) return false;
                                 driveMin = v[0].get<double>();
                                 driveMax = v[1].get<double>();
                                 return Param(controller, "drive") == driveMin && v[2].get<double>() == driveMin;
                             });
        },
        [&] {
            // Measured before 127 is sent: the measurement processes audio itself, so the other
            // order would take both readings at the top of the range.
            atMin = HarmonicsDb(host);
            SendMidi(host, {{0xB1, 20, 127}});
            return true;
        },
        [&] {
            return Param(controller, "drive") == driveMax &&
                   page.poll("+(" + track("drive") + ").getAttribute('aria-valuenow')",
                             [&](const json& v) { return v.is_number() && v.get<double>() == driveMax; });
        },
        [&] {
            atMax = HarmonicsDb(host);
            return true;
        },
        // A second learn, armed with L on the tone knob and cancelled: its slot goes again.
        [&] {
            // Remembered so that a later step can show that the cancelled learn left the tone
            // where it was.
            toneBefore = Param(controller, "tone");
            page.run(
                "(() => { const t = " + track("tone") +
                "; t.focus();"
                " t.dispatchEvent(new KeyboardEvent('keydown', {key: 'l', bubbles: true, cancelable: true})); })();");
            return true;
        },
        [&] {
            // The slot's id is kept to check that this very slot is removed on cancelling.
            toneSlot = learnTarget();
            return slotOf(toneSlot) != nullptr && slotOf(toneSlot)->address == "node." + overdriveType + ".tone";
        },
        [&] {
            return page.poll("!!document.querySelector('#midi-learn-bar [data-action=\"cancel-learn\"]')",
                             [](const json& v) { return v == true; });
        },
        [&] {
            page.run(Click("#midi-learn-bar [data-action=\"cancel-learn\"]"));
            return true;
        },
        [&] { return learnTarget().empty() && slotOf(toneSlot) == nullptr; },
        [&] {
            // Controller 21 goes first in the same block. Once controller 20 has taken the drive
            // from maximum back to minimum, the block has been handled, so an unchanged tone means
            // that 21 was ignored and not merely late.
            SendMidi(host, {{0xB1, 21, 5}, {0xB1, 20, 0}});
            return true;
        },
        // Controller 21 reached nothing; 20 still drives.
        [&] { return Param(controller, "drive") == driveMin && Param(controller, "tone") == toneBefore; },
        // The Automation view: the learned slot with its mapping; its value set from the page.
        [&] {
            page.run("window.__quillmoor.show('automation');");
            return true;
        },
        [&] {
            // The selector matches only while the view is shown, and the row is found by slot id,
            // so this also waits for the view to open.
            return page.poll(
                "(() => { const r = document.querySelector('#view-automation:not([hidden]) "
                "tr[data-slot-id=\"" +
                    driveSlot +
                    "\"]');"
                    " return r ? r.querySelector('.midi-map').textContent : null; })()",
                [](const json& v) { return v == "CC 20 \u00b7 channel 2"; });
        },
        [&] {
            page.run("(() => { const t = document.querySelector('tr[data-slot-id=\"" + driveSlot +
                     "\"] [role=slider]'); t.focus();"
                     " t.dispatchEvent(new KeyboardEvent('keydown', {key: 'End', bubbles: true})); })();");
            return true;
        },
        [&] { return Param(controller, "drive") == driveMax && slotOf(driveSlot)->value.load() == 1.0f; },
        [&] {
            page.run(Click("tr[data-slot-id=\"" + driveSlot + "\"] [data-action=\"forget-mapping\"]"));
            return true;
        },
        [&] { return !slotOf(driveSlot)->midiMap; },
        [&] {
            return page.poll("document.querySelector('tr[data-slot-id=\"" + driveSlot + "\"] .midi-map').textContent",
                             [](const json& v) { return v == "\u2013"; });
        },
        // The MIDI monitor lists what the note port brought.
        [&] {
            page.run(
                "document.querySelector('#view-automation [aria-label=\"MIDI monitor\"] "
                "input[type=checkbox]').click();");
            return true;
        },
        [&] {
            // The controllers sent earlier must not appear: the list starts empty once the monitor
            // is switched on.
            return page.poll(
                "[...document.querySelectorAll('#view-automation .midi-log li')].map(li => li.textContent)",
                [](const json& v) { return v == json::array({"Nothing received yet"}); });
        },
        [&] {
            // 0x92 is a note-on for channel 3, but with velocity 0, which MIDI treats as a
            // note-off, and the monitor must show it so. Controller 20 must be listed although its
            // mapping is forgotten.
            SendMidi(host, {{0xB1, 20, 64}, {0x92, 60, 0}});
            return true;
        },
        [&] {
            return page.poll(
                "[...document.querySelectorAll('#view-automation .midi-log li')].map(li => li.textContent)",
                [](const json& v) {
                    return v ==
                           json::array({"CC \u00b7 channel 2 \u00b7 20 64", "NoteOff \u00b7 channel 3 \u00b7 60 0"});
                });
        },
        // Two saved presets in a setlist, and a second setlist.
        [&] {
            page.run(SavePresetScript("Clean", false));
            return true;
        },
        [&] {
            // The id is read only once the working preset bears the new name; before that it could
            // still belong to the preset active earlier.
            if (!controller.workingPreset || controller.workingPreset->name != "Clean") return false;
            cleanId = controller.activePresetId;
            page.run(SavePresetScript("Lead", true));
            return true;
        },
        [&] {
            if (!controller.workingPreset || controller.workingPreset->name != "Lead") return false;
            leadId = controller.activePresetId;
            // Equal ids mean that the second save has not yet become a preset of its own, and the
            // step is tried again.
            return leadId != cleanId;
        },
        [&] {
            // Sent straight to the controller as a message, without the page's own controls. The
            // slots refer to presets by id, so both saves must be finished. The arrays are spelled
            // out because nested braces alone can be read as objects.
            controller.HandleUIMessage(json{
                {"type", "setSetlists"},
                {"setlists",
                 json::array(
                     {{{"id", "gig"},
                       {"name", "Friday gig"},
                       {"slots", json::array({{{"presetId", cleanId}}, {{"presetId", leadId}}})}},
                      {{"id", "practice"}, {"name", "Practice"}, {"slots", json::array({{{"presetId", leadId}}})}}})},
                {"activeSetlistId", "gig"}}.dump());
            controller.HandleUIMessage(R"({"type":"getSetlists"})");
            return true;
        },
        [&] {
            // The page finds the names from the preset ids and counts positions from 1, while
            // data-position and the controller's cursor count from 0.
            return page.poll("[...document.querySelectorAll('#setlist-nav [data-position]')].map(b => b.textContent)",
                             [](const json& v) {
                                 return v == json::array({"1. Clean", "2. Lead"});
                             });
        },
        [&] {
            page.run(Click("#setlist-nav [data-position=\"0\"]"));
            return true;
        },
        [&] {
            // Lead was saved last and is active, so choosing position 0 must really load Clean,
            // move the cursor and mark the entry as current.
            return controller.activePresetId == cleanId && controller.setlistCursor.load() == 0 &&
                   page.poll(
                       "document.querySelector('#setlist-nav [aria-current]') && "
                       "document.querySelector('#setlist-nav [aria-current]').dataset.position",
                       [](const json& v) { return v == "0"; });
        },
        [&] {
            page.run(Click("#setlist-nav [data-action=\"next-position\"]"));
            return true;
        },
        [&] {
            // Cursor 1 is the second of two entries, shown as "2 of 2".
            return controller.activePresetId == leadId && controller.setlistCursor.load() == 1 &&
                   page.poll("document.querySelector('#setlist-nav .setlist-where').textContent",
                             [](const json& v) { return v == "2 of 2"; });
        },
        [&] {
            page.run(Click("#setlist-nav [data-action=\"previous-position\"]"));
            return true;
        },
        [&] {
            if (controller.activePresetId != cleanId || controller.setlistCursor.load() != 0) return false;
            // Drops the focus and scrolls to the top so that the screenshot that follows starts
            // from a known state of the view.
            page.run("document.activeElement.blur(); document.getElementById('view-automation').scrollTop = 0;");
            return true;
        },
        shoot("automation"),
        [&] {
            page.run(Click("#setlist-nav [data-action=\"next-setlist\"]"));
            return true;
        },
        [&] {
            // The second setlist has one entry, so Lead, which was number 2 before, is now number
            // 1.
            return controller.LoadSetlistDocument().value("activeSetlistId", "") == "practice" &&
                   page.poll(
                       "[document.querySelector('#setlist-nav select').value, "
                       "[...document.querySelectorAll('#setlist-nav [data-position]')].map(b => b.textContent)]",
                       [](const json& v) {
                           return v == json::array({"practice", json::array({"1. Lead"})});
                       });
        },
    };

    // Kept outside the loop so that a timeout can report the step it stopped at, counted from 0.
    std::size_t done = 0;
    auto poll = std::chrono::steady_clock::now();
    const bool finished = host.PumpUntil(
        [&] {
            // Tries the steps at most once every 50 ms and leaves the host's loop free to deliver
            // messages in between. Within one turn, steps that succeed run on directly to the
            // next.
            if (std::chrono::steady_clock::now() < poll) return false;
            while (done < steps.size() && steps[done]()) ++done;
            poll = std::chrono::steady_clock::now() + 50ms;
            return done == steps.size();
        },
        120s);
    ASSERT_TRUE(finished) << "stopped at step " << done << "; page: " << page.value.dump() << "; learn target '"
                          << learnTarget() << "'; drive " << Param(controller, "drive");

    // Driven from the note port, the overdrive sounded it: far more harmonics at the top.
    std::printf("[ web ui  ] drive %.2f by controller value 0: harmonics %.1f dB; %.2f by 127: %.1f dB\n", driveMin,
                atMin, driveMax, atMax);
    // Also fails if a limit was never read, since comparisons with NaN are false.
    EXPECT_LT(driveMin, driveMax);
    // A rise of 10 dB means ten times the harmonic power relative to the fundamental, so a change
    // in level alone cannot pass.
    EXPECT_GT(atMax, atMin + 10.0);
    for (const auto& [name, count] : colours) EXPECT_GT(count, 20u) << "view " << name << " looks blank";
    // One entry for each screenshot step, midi-learn, midi-learned and automation, so none of them
    // was passed over.
    EXPECT_EQ(colours.size(), 3u);

    // Every control of the new view has a label.
    json unlabelled;
    // The result of the wait needs no check: without an answer the value stays null, which differs
    // from an empty array and fails the comparison below.
    host.PumpUntil(
        [&] {
            return page.poll(UnlabelledControls("#view-automation"), [&](const json& v) {
                unlabelled = v;
                return v.is_array();
            });
        },
        10s);
    EXPECT_EQ(unlabelled, json::array()) << "controls without a label";

    // The editor goes first, and the loop runs on for a while so that messages from its closing
    // are handled while the plug-in still exists.
    guiExt->destroy(host.Plugin());
    host.Pump(300ms);
    host.Deactivate();
}

}  // namespace

#endif  // QM_TEST_CLAP_HOST
