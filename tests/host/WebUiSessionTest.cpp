// The program's own web UI (ui/ in the checkout) in the editor's real web view
// on a private X server: a scripted session through the page's controls and
// its test hook (window.__quillmoor), checked on the engine's side and in the
// audio the adapter renders, then again after a restart of the adapter.
#include "WebUiHarness.h"

namespace {

using namespace quillmoor::test::webui;

// The overdrive node in any scene of the edited preset, if any.
const raredazo::GraphNode* OverdriveNodeInAnyScene(raredazo::PluginController& controller) {
    // The pointer returned leads into the controller's working preset, so it holds only until that
    // preset is edited or replaced. The steps below therefore look the node up again each time
    // instead of keeping it. With several matches the first in scene order wins, and without a
    // working preset the answer is null.
    if (!controller.workingPreset) return nullptr;
    const auto& preset = *controller.workingPreset;
    for (const auto& scene : preset.scenes)
        for (const auto& node : scene.graph.nodes)
            if (node.label == "Overdrive") return &node;
    return nullptr;
}

// Searches a single graph, where the lookup above goes through all scenes. The result points into
// the graph passed in and must not outlive it.
const raredazo::GraphNode* NodeLabelled(const raredazo::SignalGraph& graph, const std::string& label) {
    for (const auto& node : graph.nodes)
        if (node.label == label) return &node;
    return nullptr;
}

// Both figures start at -200 dB, which is also what RenderTone reports for silence, so no
// logarithm of zero reaches the comparisons.
struct Measured {
    double levelDb = -200.0;
    double harmonicsDb = -200.0;  // harmonics 2..8 against the fundamental
};

// A 440 Hz sine at -30 dBFS (a guitar's level) through the adapter: 1 s to settle, 0.5 s measured.
Measured RenderTone(PluginProcessorAdapter& adapter) {
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    std::vector<float> out;
    double phase = 0.0;
    // Both lengths are rounded down to whole blocks. The phase runs on from block to block, so the
    // sine has no jumps at block borders that would add to the harmonics being measured.
    const int settle = int(kRate * 1.0) / kBlock;
    const int measured = int(kRate * 0.5) / kBlock;
    for (int block = 0; block < settle + measured; ++block) {
        for (int i = 0; i < kBlock; ++i) {
            // The peak of 0.0316 is 20 * log10(0.0316) = -30.0 dB. Both channels are filled anew
            // for each block because processBlock works in place and leaves its output in the
            // buffer.
            const float s = float(0.0316 * std::sin(phase));
            phase += 2.0 * M_PI * 440.0 / kRate;
            buffer.setSample(0, i, s);
            buffer.setSample(1, i, s);
        }
        adapter.processBlock(buffer, midi);
        // Output from the settling blocks is dropped, so what a change of the drive or the start
        // of the tone leaves behind does not count. Only the left channel is kept.
        if (block >= settle) out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kBlock);
    }
    Measured m;
    double energy = 0.0;
    for (float v : out) energy += double(v) * v;
    // This is an RMS level, not a peak: the input sine passed through unchanged would read 0.0316
    // / sqrt(2) = 0.0223, or about -33 dB.
    const double rms = std::sqrt(energy / double(out.size()));
    m.levelDb = rms > 0 ? 20.0 * std::log10(rms) : -200.0;
    const double fundamental = PowerAt(out, 440.0);
    double harmonics = 0.0;
    for (int k = 2; k <= 8; ++k) harmonics += PowerAt(out, 440.0 * k);
    // The ratio is treated as one of powers, hence the factor 10: harmonics that add up to a
    // hundredth of the fundamental give -20 dB. If either sum is zero the floor of -200 stands in.
    m.harmonicsDb = fundamental > 0 && harmonics > 0 ? 10.0 * std::log10(harmonics / fundamental) : -200.0;
    return m;
}

using WebUiSession = WebUiFixture;

std::string OverdriveCard() {
    // This is a JavaScript expression and not a stored element, so each script that contains it
    // finds the card afresh, even after the page has redrawn the chain. It yields undefined when
    // no card matches, and a property read on that throws, so steps that act on the card come
    // after one that waits for it.
    return "[...document.querySelectorAll('.node')].find(c => c.querySelector('.node-type') && "
           "c.querySelector('.node-type').textContent.startsWith('Overdrive'))";
}
std::string DriveTrack() {
    return "(" + OverdriveCard() + ").querySelector('[data-param=\"drive\"] .slider-track')";
}

TEST_F(WebUiSession, PresetWithAnOverdriveIsMadeDrivenSavedAndLoadedAgainAfterARestart) {
    // Declared before both sessions so that it is destroyed last: JUCE's message system has to
    // outlive every editor and adapter made below.
    juce::ScopedJuceInitialiser_GUI gui;
    Scenario scenario;
    // These variables sit outside the two sessions because the steps fill them by reference. The
    // second session depends on savedId and driveMax from the first.
    double driveMin = 0.0, driveMax = 0.0;
    Measured atMin, atMax;
    double loadMs = -1.0, openToReadyMs = -1.0;
    json drag;
    json meters;
    std::string savedId;
    // Text beyond ASCII both ways: typed in the page, listed back by the engine.
    const std::string presetName = "Web UI drive \u00b7 Caf\u00e9";

    {
        Rig rig = open();
        ASSERT_NE(rig.editor, nullptr);
        auto& controller = rig.adapter->getController();
        Page page{rig.editor->getBrowser(), {}, {}, 0};
        // Each view's screenshot step writes its colour count into an entry of this map.
        // References to map entries stay valid as more are added, and an entry starts at 0, so a
        // count that was not filled in fails the blank check at the end.
        std::map<std::string, std::size_t> colours;
        const auto view = [&](const std::string& name, const std::string& expectedControls) {
            // The name and the expected controls are copied into the steps, because the steps run
            // long after this call's arguments are gone. The screenshot comes last, once the
            // controls are known to be there.
            return std::vector<Scenario::Step>{
                [&, name] {
                    page.run("window.__quillmoor.show('" + name + "');");
                    return true;
                },
                [&, expectedControls] {
                    return page.poll(expectedControls, [](const json& v) { return v.is_boolean() && v.get<bool>(); });
                },
                screenshotStep(rig, name, colours[name]),
            };
        };

        // A step that returns false is called again until it returns true or time runs out. Steps
        // that act on the page therefore return true at once, so that they act a single time, and
        // the wait for the effect is a step of its own. The lambdas hold references to locals,
        // which must live until scenario.run returns.
        std::vector<Scenario::Step> steps{
            // The page loads, asks for the state and draws it with the catalogue.
            [&] {
                const bool ok = page.poll(kReady, [](const json& v) { return v.is_object(); });
                if (ok) {
                    // Both times are taken only on the try that succeeds. The first is the page's
                    // own figure, the second is measured here from the opening of the editor, so
                    // it also contains the wait between tries.
                    loadMs = page.value["ready"].get<double>();
                    openToReadyMs =
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - rig.openedAt)
                            .count();
                }
                return ok;
            },
            // A fresh profile: the page starts a new preset, so there is something to hear.
            [&] { return controller.workingPreset.has_value() && !controller.activePresetId.empty(); },
            // Adds an overdrive at the end of the chain through the add form.
            [&] {
                page.run(AddEffectScript("drive", "Overdrive"));
                return true;
            },
            [&] { return OverdriveNodeInAnyScene(controller) != nullptr; },
            [&] { return page.poll("!!(" + DriveTrack() + ")", [](const json& v) { return v == true; }); },
            // Drive to its minimum with the keyboard (Home).
            [&] {
                page.run(
                    "(() => { const t = " + DriveTrack() +
                    "; t.focus(); t.dispatchEvent(new KeyboardEvent('keydown', {key: 'Home', bubbles: true})); })();");
                return true;
            },
            [&] {
                const auto* node = OverdriveNodeInAnyScene(controller);
                if (node == nullptr || !node->params.contains("drive")) return false;
                // The value is read again on every try. While the engine still holds the drive's
                // starting value, aria-valuemin differs from it and the step repeats, so driveMin
                // ends up as the true minimum. The unary plus in the script turns the attribute
                // texts into numbers for an exact comparison.
                driveMin = node->params.at("drive");
                // The engine holds the catalogue's minimum, and the page shows it.
                return page.poll("['aria-valuemin', 'aria-valuenow'].map(a => +(" + DriveTrack() + ").getAttribute(a))",
                                 [&](const json& v) {
                                     return v.is_array() && v.size() == 2 && v[0] == driveMin && v[1] == driveMin;
                                 });
            },
            [&] {
                // This has to run between the Home key and the drag, as it measures whatever drive
                // the engine holds now. The meter check that follows reads the levels this tone
                // leaves behind.
                atMin = RenderTone(*rig.adapter);
                return true;
            },
            // The meters show the engine's telemetry of that audio: the tone's
            // peak (-30 dBFS) at the input, a signal at the output, a DSP load.
            [&] {
                // The levels and the texts are fetched in one script, so they belong to the same
                // moment and can be compared with each other. Telemetry may arrive later than the
                // audio, which is why a mismatch means another try.
                return page.poll(
                    "[window.__quillmoor.engine.levels, "
                    "document.querySelector('#meter-in .meter-text').textContent, "
                    "document.querySelector('#meter-out .meter-text').textContent, "
                    "document.querySelector('#dsp-load .meter-text').textContent]",
                    [&](const json& v) {
                        meters = v;
                        if (!v.is_array() || v.size() != 4 || !v[0].is_object()) return false;
                        const json& levels = v[0];
                        if (!levels["input"].is_array() || !levels["output"].is_array() ||
                            !levels["dspLoad"].is_number())
                            return false;
                        const double in = levels["input"][0].get<double>();
                        const double out = levels["output"][0].get<double>();
                        char inText[32];
                        // The level is formatted here with one decimal, as the page is expected to
                        // show it: an input of -30.006 must appear as "-30.0 dB". The level itself
                        // may be off by up to 0.5 dB.
                        std::snprintf(inText, sizeof inText, "%.1f dB", in);
                        return std::abs(in - 20.0 * std::log10(0.0316)) < 0.5 && out > -60.0 && out < 0.0 &&
                               levels["dspLoad"].get<double>() > 0.0 && v[1] == inText &&
                               v[2].get<std::string>().find(" dB") != std::string::npos &&
                               v[3].get<std::string>().find(" %") != std::string::npos;
                    });
            },
            // A drag past the maximum: 40 frames with 5 pointer moves each.
            [&] {
                // Forty frames make 200 moves, the last of them at 1.1 times the track's width.
                // Move 181 lies at 0.9955 and move 182 at 1.001, so the final 19 are past the
                // right end. Each frame first counts the messages sent since the frame before,
                // then makes its five moves; the first count thus includes what pointerdown sent.
                // One more frame counts the last moves and releases the pointer, so 41 frames are
                // reported.
                page.run(
                    "(() => { const track = " + DriveTrack() +
                    "; const box = track.getBoundingClientRect(); const m = window.__quillmoor.metrics;"
                    " const key = 'updateSignalPathNodeParam'; const count = () => m.sentByType[key] || 0;"
                    " const start = count(); let last = start, frames = 0, most = 0, step = 0; const N = 40, K = 5;"
                    " const at = f => ({clientX: box.left + f * box.width, clientY: box.top + box.height / 2,"
                    " pointerId: 7, bubbles: true});"
                    " track.dispatchEvent(new PointerEvent('pointerdown', at(0)));"
                    " const frame = () => { const now = count(); most = Math.max(most, now - last); last = now;"
                    " frames++; if (step < N * K) { for (let k = 0; k < K; k++) { step++;"
                    " track.dispatchEvent(new PointerEvent('pointermove', at(step / (N * K) * 1.1))); }"
                    " requestAnimationFrame(frame); } else { track.dispatchEvent(new PointerEvent('pointerup', "
                    "at(1.1)));"
                    " window.__drag = {frames, most, sent: count() - start, moves: N * K}; } };"
                    " requestAnimationFrame(frame); })();");
                return true;
            },
            [&] {
                // The script sets __drag only in its last frame, so an object here means the drag
                // is over. Until then the expression gives null, and the step is tried again.
                return page.poll("window.__drag || null", [&](const json& v) {
                    drag = v;
                    return v.is_object();
                });
            },
            [&] {
                const auto* node = OverdriveNodeInAnyScene(controller);
                if (node == nullptr || !node->params.contains("drive")) return false;
                // As with the minimum, the engine's value is read on each try until it equals the
                // page's aria-valuemax. That covers messages still on their way and shows that the
                // overshoot ended exactly at the maximum.
                driveMax = node->params.at("drive");
                return page.poll("+(" + DriveTrack() + ").getAttribute('aria-valuemax')",
                                 [&](const json& v) { return v.is_number() && v.get<double>() == driveMax; });
            },
            [&] {
                atMax = RenderTone(*rig.adapter);
                return true;
            },
            // Saves under a name typed into the preset name field.
            [&] {
                // The name is placed between single quotes without escaping, so presetName must
                // not contain a quote, a backslash or a line break. The input event tells the page
                // of the new text before Save is clicked in the same script.
                page.run("(() => { const n = document.getElementById('preset-name'); n.value = '" + presetName +
                         "';"
                         " n.dispatchEvent(new Event('input')); })();" +
                         Click("[data-action=\"save-preset\"]"));
                return true;
            },
            [&] {
                if (!controller.workingPreset || controller.workingPreset->name != presetName) return false;
                // The id is noted once the working preset carries the typed name, for the second
                // session to find the row by. The list is then searched for a row whose text
                // begins with the name, since a row may hold more text after it.
                savedId = controller.activePresetId;
                return page.poll("[...document.querySelectorAll('#preset-list li')].map(li => li.textContent)",
                                 [&](const json& v) {
                                     return v.is_array() && std::any_of(v.begin(), v.end(), [&](const json& t) {
                                                return t.is_string() && t.get<std::string>().find(presetName) == 0;
                                            });
                                 });
            },
            [&] {
                return page.poll("document.getElementById('dirty-mark').hidden",
                                 [](const json& v) { return v == true; });
            },
        };
        // Typed values: out of range is clamped to the catalogue's maximum,
        // text that is not a number sends nothing.
        double toneMax = 0.0;
        // The two counters start at different values, so that they cannot pass as equal without
        // having been filled.
        int paramMessages = -1;
        int paramMessagesAfterText = -2;
        const std::string toneTyped = "(" + OverdriveCard() + ").querySelector('[data-param=\"tone\"] input')";
        const std::string typeInto =
            "(t, text) => { t.focus(); t.value = text; "
            "t.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); }";
        steps.push_back([&] {
            page.run("(" + typeInto + ")(" + toneTyped + ", '1e9');");
            return true;
        });
        steps.push_back([&] {
            const auto* node = OverdriveNodeInAnyScene(controller);
            // The maximum and the message count come from one evaluation, and the step passes only
            // once the engine's tone equals that maximum. The count kept is therefore the one that
            // already includes the message for "1e9", and it serves as the base for the next
            // check.
            return page.poll(
                "[+(" + OverdriveCard() +
                    ").querySelector('[data-param=\"tone\"] [role=slider]')"
                    ".getAttribute('aria-valuemax'), window.__quillmoor.metrics.sentByType.updateSignalPathNodeParam]",
                [&](const json& v) {
                    if (!v.is_array() || v.size() != 2 || node == nullptr || !node->params.contains("tone"))
                        return false;
                    toneMax = v[0].get<double>();
                    paramMessages = v[1].get<int>();
                    return node->params.at("tone") == toneMax;
                });
        });
        steps.push_back([&] {
            page.run("(" + typeInto + ")(" + toneTyped + ", 'loud');");
            return true;
        });
        steps.push_back([&] {
            // The first number received is accepted as it is. The comparison with the earlier
            // count is made after the run, so an unwanted message shows up as two differing
            // numbers and not as a timeout.
            return page.poll("window.__quillmoor.metrics.sentByType.updateSignalPathNodeParam", [&](const json& v) {
                if (!v.is_number()) return false;
                paramMessagesAfterText = v.get<int>();
                return true;
            });
        });
        // A splitter from the catalogue: the chain shows two parallel rows.
        steps.push_back([&] {
            page.run(AddEffectScript("utility", "Splitter"));
            return true;
        });
        steps.push_back([&] {
            // The result must be exactly [2]: one split in the chain, with two branches. The
            // :scope selector counts direct children only, so branches nested deeper would not add
            // to the number.
            return page.poll(
                "[...document.querySelectorAll('#chain .split')].map(s => s.querySelectorAll(':scope > "
                ".branch').length)",
                [](const json& v) { return v == json::array({2}); });
        });
        // Bypass, rename, reorder and remove through the node cards' controls.
        const std::string cardOf =
            "(label) => [...document.querySelectorAll('.node')].find(c => "
            "c.querySelector('.node-type').textContent.startsWith(label))";
        // The script throws and clicks nothing if the card or its button is not there, and no
        // error comes back to the step. That is why waits stand before the clicks on newly drawn
        // controls.
        const auto clickIn = [&](const std::string& label, const std::string& action) {
            page.run("(" + cardOf + ")('" + label + "').querySelector('[data-action=\"" + action + "\"]').click();");
        };
        std::string overdriveId, before;
        steps.push_back([&] {
            // The node is used without a null check because earlier steps have established that it
            // exists. Its id is kept for the reorder check, which compares ids in the graph.
            overdriveId = OverdriveNodeInAnyScene(controller)->id;
            clickIn("Overdrive", "bypass");
            return true;
        });
        steps.push_back(
            [&] { return OverdriveNodeInAnyScene(controller) && !OverdriveNodeInAnyScene(controller)->enabled; });
        // The pressed state is the opposite of the engine's enabled flag: "true" here means
        // bypassed. Waiting for it also makes sure the second click starts from a page that
        // already shows the bypass.
        steps.push_back([&] {
            return page.poll(
                "(" + cardOf + ")('Overdrive').querySelector('[data-action=\"bypass\"]').getAttribute('aria-pressed')",
                [](const json& v) { return v == "true"; });
        });
        steps.push_back([&] {
            clickIn("Overdrive", "bypass");
            return true;
        });
        steps.push_back(
            [&] { return OverdriveNodeInAnyScene(controller) && OverdriveNodeInAnyScene(controller)->enabled; });
        steps.push_back([&] {
            // The new text goes into the node's title while its label stays "Overdrive", so both
            // the engine lookup and the card lookup by type still find it after the renaming. This
            // field is driven by a change event, unlike the preset name, which takes input events.
            page.run("(() => { const t = (" + cardOf +
                     ")('Overdrive').querySelector('.node-head input');"
                     " t.value = 'Drive pedal'; t.dispatchEvent(new Event('change')); })();");
            return true;
        });
        steps.push_back([&] {
            return OverdriveNodeInAnyScene(controller) && OverdriveNodeInAnyScene(controller)->title == "Drive pedal";
        });
        steps.push_back([&] {
            return page.poll("!!(" + cardOf + ")('Overdrive').querySelector('[data-action=\"move-up\"]')",
                             [](const json& v) { return v == true; });
        });
        steps.push_back([&] {
            // The feeding node is noted just before the click. With A -> B -> overdrive, before is
            // B; after the move the chain is A -> overdrive -> B, so the overdrive is fed by A and
            // B by the overdrive. Checking both links tells a move from a mere loss of the
            // connection.
            before = Feeding(*ActiveGraph(controller), overdriveId);
            clickIn("Overdrive", "move-up");
            return true;
        });
        steps.push_back([&] {
            const auto* graph = ActiveGraph(controller);
            // One place earlier: what fed the overdrive now follows it.
            return graph && Feeding(*graph, overdriveId) != before && Feeding(*graph, before) == overdriveId;
        });
        steps.push_back(
            [&] { return page.poll("!!(" + cardOf + ")('Noise Gate')", [](const json& v) { return v == true; }); });
        steps.push_back([&] {
            clickIn("Noise Gate", "remove-node");
            return true;
        });
        // The graph is tested first so that a missing graph does not count as a successful
        // removal. The wait for the gate's card above proves that there was a gate to remove.
        steps.push_back(
            [&] { return ActiveGraph(controller) && !NodeLabelled(*ActiveGraph(controller), "Noise Gate"); });
        // Scenes: one added, then named in the scene name field.
        steps.push_back([&] {
            page.run(Click("[data-action=\"add-scene\"]"));
            return true;
        });
        steps.push_back([&] { return controller.workingPreset && controller.workingPreset->scenes.size() == 2; });
        steps.push_back([&] {
            return page.poll("document.querySelectorAll('#scene-select option').length",
                             [](const json& v) { return v == 2; });
        });
        steps.push_back([&] {
            page.run(
                "(() => { const t = document.getElementById('scene-title'); t.value = 'Lead';"
                " t.dispatchEvent(new Event('change')); })();");
            return true;
        });
        // The title is checked on the scene the engine holds as active, found by its id. A title
        // given to the other scene keeps the step waiting until the time is up.
        steps.push_back([&] {
            for (const auto& scene : controller.workingPreset->scenes)
                if (scene.id == controller.activeSceneId) return scene.title == "Lead";
            return false;
        });
        // Each view, with the controls a player expects there.
        for (auto& s : view("chain",
                            "!!document.querySelector('#view-chain:not([hidden]) .node [role=slider]') && "
                            "!!document.querySelector('[data-action=\"add-node\"]') && "
                            "document.querySelectorAll('#add-type option').length > 0"))
            steps.push_back(s);
        // The selectors ask for a view that is not hidden, so controls that exist in a view the
        // page has not switched to do not satisfy them.
        for (auto& s : view("global",
                            "['Noise gate','Transpose','EQ','Doubler','Input and output'].every(t => "
                            "!!document.querySelector('#view-global:not([hidden]) [aria-label=\"' + t + '\"]')) && "
                            "document.querySelectorAll('#view-global [role=slider]').length >= 10"))
            steps.push_back(s);
        for (auto& s : view("mixer",
                            "!!document.querySelector('#view-mixer:not([hidden]) [aria-label=\"Master gain\"]') && "
                            "document.querySelectorAll('#view-mixer [data-slot]').length === 1"))
            steps.push_back(s);
        // Every control has a label a screen reader can read.
        json unlabelled;
        // Any array is accepted here, even one with entries. The expectation after the run
        // compares it with an empty array and prints the controls it names.
        steps.push_back([&] {
            return page.poll(UnlabelledControls(""), [&](const json& v) {
                unlabelled = v;
                return v.is_array();
            });
        });

        // With QM_WEB_UI_MEASURE set: the CPU the page's processes use over
        // 10 s with the editor's telemetry running (level messages about twenty
        // times a second), first on silence, then on a tone whose level sweeps
        // up and down, rendered here as the audio arrives so the levels move.
        // QM_WEB_UI_MEASURE_TYPE sends level messages of that type as well (a
        // type the page ignores shows what the message handling alone costs).
        const bool measure = std::getenv("QM_WEB_UI_MEASURE") != nullptr;
        // Both measurements share these variables, and the first step of each resets the clock,
        // the CPU reading and the sample count.
        auto phaseStart = std::chrono::steady_clock::now();
        double cpuStart = 0.0;
        std::int64_t rendered = 0;
        int tick = 0;
        juce::AudioBuffer<float> sweepBuffer(2, kBlock);
        juce::MidiBuffer sweepMidi;
        double sweepPhase = 0.0;
        const auto measureFor = [&](bool meters, double& percent) {
            // The flag is copied because the parameter ends with the call, while percent refers to
            // a variable of the caller that must last until the steps have run. The second step is
            // called over and over until ten seconds have passed.
            return std::vector<Scenario::Step>{
                [&] {
                    phaseStart = std::chrono::steady_clock::now();
                    cpuStart = DescendantCpuSeconds();
                    rendered = 0;
                    return true;
                },
                [&, meters] {
                    const double elapsed =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - phaseStart).count();
                    if (meters) {
                        // The loop catches up with the clock: it renders blocks until the sample
                        // count reaches the elapsed time, however seldom the step is called. A gap
                        // of 50 ms, for example, is filled with 0.05 * kRate samples, rounded up
                        // to a whole block. In the silent measurement no audio is rendered.
                        while (double(rendered) < elapsed * kRate) {
                            const double t = double(rendered) / kRate;
                            // The level moves between -50 and -10 dB once every two seconds: it is
                            // -30 dB at t = 0, -10 dB (a gain of 0.316) at 0.5 s and -50 dB at 1.5
                            // s. The gain stays constant within a block.
                            const double gain = std::pow(10.0, (-30.0 + 20.0 * std::sin(2.0 * M_PI * 0.5 * t)) / 20.0);
                            for (int i = 0; i < kBlock; ++i) {
                                const float x = float(gain * std::sin(sweepPhase));
                                sweepPhase += 2.0 * M_PI * 440.0 / kRate;
                                sweepBuffer.setSample(0, i, x);
                                sweepBuffer.setSample(1, i, x);
                            }
                            rig.adapter->processBlock(sweepBuffer, sweepMidi);
                            rendered += kBlock;
                        }
                        // One message goes out per call of this step, not per block, so its rate
                        // follows how often the scenario calls the step.
                        if (const char* type = std::getenv("QM_WEB_UI_MEASURE_TYPE")) {
                            const double level = -30.0 + 20.0 * std::sin(++tick * 0.3);
                            rig.adapter->sendMessageToUI(json{{"type", type},
                                                              {"seq", 1},
                                                              {"d", json::array()},
                                                              {"r", {level, level - 3.0, 0, 0}},
                                                              {"i", {level, level - 3.0, 0, 0}},
                                                              {"o", {level + 6.0, level + 3.0, 0, 0}}}
                                                             .dump());
                        }
                    }
                    if (elapsed < 10.0) return false;
                    // The CPU time is divided by the time that really passed, which can be a
                    // little over ten seconds. Half a CPU second in ten seconds gives 5 %, and
                    // several busy processes together can exceed 100 %.
                    percent = (DescendantCpuSeconds() - cpuStart) / elapsed * 100.0;
                    return true;
                },
            };
        };
        double idlePercent = -1.0, metersPercent = -1.0;
        if (measure) {
            // The steps before end on the mixer, so the chain is brought back and both
            // measurements are taken on the same view.
            steps.push_back([&] {
                page.run("window.__quillmoor.show('chain');");
                return true;
            });
            for (auto& s : measureFor(false, idlePercent)) steps.push_back(s);
            for (auto& s : measureFor(true, metersPercent)) steps.push_back(s);
            steps.push_back([&] {
                return page.poll("document.querySelector('#meter-out .meter-text').textContent",
                                 [](const json& v) { return v.is_string() && v.get<std::string>() != "\u2013"; });
            });
        }

        // The longer limit makes room for the two measurements of ten seconds each.
        const bool finished = scenario.run(steps, std::chrono::seconds(measure ? 120 : 90));
        if (measure)
            std::printf(
                "[ web ui  ] CPU of the page's processes with the meters running: %.2f %% of one core on "
                "silence, %.2f %% on a moving level\n",
                idlePercent, metersPercent);

        // A failure here leaves the test, so the expectations below do not judge values that were
        // only partly filled in, and the second session does not start without a saved preset.
        ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << "; page: " << page.value.dump()
                              << "; drive " << driveMin << " to " << driveMax << "; drag " << drag.dump() << "; meters "
                              << meters.dump();
        EXPECT_EQ(unlabelled, json::array()) << "controls without a label";
        // "1e9" reached the engine as the maximum; "loud" sent nothing.
        EXPECT_GT(toneMax, 0.0);
        EXPECT_EQ(paramMessagesAfterText, paramMessages);

        EXPECT_GT(loadMs, 0.0);
        std::printf("[ web ui  ] page ready %.0f ms after navigation, %.0f ms after the editor opened\n", loadMs,
                    openToReadyMs);

        // The drive went from the catalogue's minimum to its maximum, one message per frame at most.
        EXPECT_LT(driveMin, driveMax);
        // The fallback values are chosen to fail: a field missing from the drag report reads as
        // 99, 0 or 999 and breaks its expectation. With 200 moves, between 6 and 199 messages may
        // be sent.
        EXPECT_LE(drag.value("most", 99), 1) << drag.dump();
        EXPECT_GT(drag.value("sent", 0), 5) << drag.dump();
        EXPECT_LT(drag.value("sent", 999), drag.value("moves", 0)) << drag.dump();
        std::printf("[ web ui  ] drag: %d pointer moves over %d frames sent %d messages, at most %d in a frame\n",
                    drag.value("moves", 0), drag.value("frames", 0), drag.value("sent", 0), drag.value("most", 0));

        // Measured in the audio: more drive, more harmonics and another level.
        std::printf(
            "[ web ui  ] drive %.2f: level %.1f dBFS, harmonics %.1f dB; drive %.2f: level %.1f dBFS, "
            "harmonics %.1f dB\n",
            driveMin, atMin.levelDb, atMin.harmonicsDb, driveMax, atMax.levelDb, atMax.harmonicsDb);
        EXPECT_GT(atMin.levelDb, -60.0) << "no sound through the new preset";
        // Ten decibels mean that the harmonics' share of the power grows at least tenfold. The
        // level check below takes the absolute difference, so more drive may make the tone louder
        // or quieter.
        EXPECT_GT(atMax.harmonicsDb, atMin.harmonicsDb + 10.0);
        EXPECT_GT(std::abs(atMax.levelDb - atMin.levelDb), 1.0);

        for (const auto& [name, count] : colours) EXPECT_GT(count, 20u) << "view " << name << " looks blank";
        // The editor goes before the adapter because a JUCE editor refers to its processor and
        // must be deleted first. The controller reference must not be used after this.
        rig.editorOwner.reset();
        rig.adapter.reset();
    }

    // A restart: the saved preset is listed and loads with the same drive.
    {
        // Only savedId and driveMax come over from the first session, so the preset itself has to
        // come from what the first adapter stored.
        Rig rig = open();
        ASSERT_NE(rig.editor, nullptr);
        auto& controller = rig.adapter->getController();
        Page page{rig.editor->getBrowser(), {}, {}, 0};
        const bool finished = scenario.run(
            {
                [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
                [&] {
                    return page.poll("!!document.querySelector('#preset-list li[data-preset-id=\"" + savedId + "\"]')",
                                     [](const json& v) { return v == true; });
                },
                [&] {
                    // The row is clicked before the load button in the same script, since loading
                    // acts on the selected row.
                    page.run(Click("#preset-list li[data-preset-id=\"" + savedId + "\"]") +
                             Click("[data-action=\"load-preset\"]"));
                    return true;
                },
                [&] { return controller.activePresetId == savedId && OverdriveNodeInAnyScene(controller) != nullptr; },
                [&] {
                    // The comparison is exact, so the drive must survive saving, loading and the
                    // trip to the page without any rounding.
                    return page.poll("+(" + DriveTrack() + ").getAttribute('aria-valuenow')",
                                     [&](const json& v) { return v.is_number() && v.get<double>() == driveMax; });
                },
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(finished) << "after the restart, stopped at step " << scenario.stepsDone()
                              << "; page: " << page.value.dump();
        EXPECT_EQ(OverdriveNodeInAnyScene(controller)->params.at("drive"), driveMax);
        rig.editorOwner.reset();
        rig.adapter.reset();
    }
}

}  // namespace
