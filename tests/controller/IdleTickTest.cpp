/*
 * Drives the controller's idle tick by hand and checks work that is put off until a tick:
 * committing the editor size, running the practice tool, storing a learned MIDI controller and
 * committing effect rebuilds. The tests set up state through the controller's members, call OnIdle
 * or OnIdleWithoutEditor, then read the controller and the messages recorded by the fake host.
 * MIDI learn depends on order: arm, enqueue the event, process an audio block, then tick. The last
 * test exercises ControlSurfaceQueue without a controller.
 */
#include <algorithm>

#include "engine/foundation/Wav.h"
#include "tests/controller/ControllerFixture.h"
#include "tests/controller/ControllerTestEffects.h"

namespace raredazo::test {
namespace {

using nlohmann::json;
using IdleTick = ControllerFixture;

TEST_F(IdleTick, EditorSizeCommitsOnTheFirstTickWithoutANewReport) {
    PluginController& c = MakeController();
    auto report = [&](int w, int h) {  // what SetEditorWindowSize records
        c.pendingEditorWidth = w;
        c.pendingEditorHeight = h;
        c.editorSizePending = true;
        c.editorSizeChangedThisTick = true;
    };
    const int notified = host.stateChangedCount;
    // Each pass reports a size just before its tick, so the tick sees a change and waits. Widths
    // 800, 801 and 802 leave editorWidth at 0; the quiet tick after the loop commits 802.
    for (int i = 0; i < 3; ++i) {
        report(800 + i, 600);
        c.OnIdle();
        EXPECT_EQ(c.editorWidth, 0);
    }
    c.OnIdle();
    EXPECT_EQ(c.editorWidth, 802);
    EXPECT_EQ(c.editorHeight, 600);
    EXPECT_EQ(host.stateChangedCount, notified + 1);

    host.standalone = true;
    report(1000, 700);
    c.OnIdle();
    // The first tick sees the new report and the second commits it. A standalone host stores the
    // size but gets no state notification, so the count stays put.
    c.OnIdle();
    EXPECT_EQ(c.editorWidth, 1000);
    EXPECT_EQ(host.stateChangedCount, notified + 1);
}

TEST_F(IdleTick, PracticeToolRunsEveryFifthTickAndTheMetronomeSeesThePage) {
    PluginController& c = MakeController();
    // While a track plays, the practice tool reports its transport on its ticks.
    const std::vector<float> clip(4800, 0.1f);
    c.practiceTool->LoadFileFromBytes(util::EncodeStereo16BitWav(clip, clip, 48000), "t.wav");
    c.practiceTool->Play();
    // Drops what loading and starting the track sent, so the counts below cover the ticks alone.
    host.ClearSent();
    for (int tick = 1; tick <= 10; ++tick) {
        c.OnIdle();
        const auto types = host.SentTypes();
        // Integer division gives the expected count: 0 for ticks 1 to 4, 1 for ticks 5 to 9, 2 at
        // tick 10.
        EXPECT_EQ(std::count(types.begin(), types.end(), "practiceToolTransportState"), tick / 5) << tick;
        EXPECT_FALSE(c.metronome->lastIdlePageVisible);
    }
    LoadPage();
    EXPECT_TRUE(c.metronome->lastIdlePageVisible);
    c.HandleUIMessage(R"({"type":"uiVisibility","visible":false})");
    c.OnIdle();
    EXPECT_FALSE(c.metronome->lastIdlePageVisible);
}

TEST_F(IdleTick, MidiLearnCaptureIsStoredSavedAndReported) {
    PluginController& c = MakeController();
    c.Prepare(48000.0, 64);
    c.automation.SetCustomSlot("custom-1", "Wah", "node.wah.position", "type:wah", std::nullopt,
                               std::vector<KeyboardMap>{{"w", 0, 0.0f}});
    c.automation.ArmMidiLearn("custom-1");
    // Status 0xb2 is a control change on channel index 2, with controller 11 and value 90; the
    // capture below must report that channel and controller.
    c.EnqueueMidi({0xb2, 11, 90, 0});
    float left[64] = {};
    float right[64] = {};
    float* channels[2] = {left, right};
    ASSERT_TRUE(c.ProcessAudio(channels, channels, 64));
    host.ClearSent();
    c.OnIdle();

    ASSERT_FALSE(host.sent.empty());
    EXPECT_EQ(host.sent[0],
              R"({"channel":2,"controller":11,"eventType":0,"slotId":"custom-1","type":"midiLearnCapture"})");
    const AutomationSlot* slot = c.automation.FindSlot("custom-1");
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->midiMap, (MidiControlMap{0, 2, 11}));
    // Learning replaces the MIDI map alone; the label, selector, key map and address keep the
    // values given to SetCustomSlot.
    EXPECT_EQ(slot->label, "Wah");
    EXPECT_EQ(slot->nodeSelector, "type:wah");
    EXPECT_EQ(slot->keyMaps, (std::vector<KeyboardMap>{{"w", 0, 0.0f}}));
    EXPECT_EQ(slot->address, "node.wah.position");
    EXPECT_FALSE(c.automation.IsMidiLearnArmed());
    const json saved = c.LoadUiStorageJson("automation.json", json())["customSlots"];
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["slotId"], "custom-1");
    EXPECT_EQ(saved[0]["midiMap"]["controller"], 11);
}

TEST_F(IdleTick, MidiLearnForAVanishedSlotIsDroppedQuietly) {
    PluginController& c = MakeController();
    c.Prepare(48000.0, 64);
    // No slot has this id. Arming still goes ahead, and the tick must then discard the capture
    // without sending even an error.
    c.automation.ArmMidiLearn("gone");
    c.EnqueueMidi({0xb0, 1, 1, 0});
    float buffer[64] = {};
    float* channels[2] = {buffer, nullptr};
    ASSERT_TRUE(c.ProcessAudio(channels, channels, 64));
    c.OnIdle();
    EXPECT_TRUE(host.sent.empty());
}

// In a plug-in whose editor is closed only the idle work without an editor
// runs; an effect's rebuild must still reach it.
TEST_F(IdleTick, DeferredRebuildsCommitWhileNoEditorIsOpen) {
    RegisterControllerTestEffects();
    PluginController& c = MakeController();
    c.Prepare(48000.0, 64);
    {
        // The mixer is changed under the engine lock, whose scope ends before the idle calls.
        std::lock_guard lock(c.engineMutex);
        ASSERT_TRUE(c.mixer.AddActivePreset(ChainPreset({{"fx", kRebuildType}}), "slot", "slot"));
    }
    auto* effect = dynamic_cast<ControllerTestEffect*>(c.mixer.GetNodeProcessor("slot", "fx"));
    ASSERT_NE(effect, nullptr);
    c.OnIdleWithoutEditor();  // settles what earlier requests left behind

    effect->RequestRebuild();
    c.OnIdleWithoutEditor();
    EXPECT_EQ(effect->commits.load(), 1);
    c.OnIdleWithoutEditor();
    // The count stays at 1 because the first tick used up the request.
    EXPECT_EQ(effect->commits.load(), 1);
}

TEST(ControlSurfaceQueue, KeepsOneRequestPerKindNewestLastAndSumsBankDeltas) {
    ControlSurfaceQueue queue([](const std::string&) {});
    EXPECT_FALSE(queue.HasPending());
    for (int i = 0; i < 4; ++i) queue.AddSetlistBankDelta(1);
    queue.RequestScene(1);
    queue.RequestSetlistPreset(5);
    queue.RequestScene(2);
    EXPECT_TRUE(queue.HasPending());
    using Request = ControlSurfaceQueue::Request;
    using Kind = Request::Kind;
    // The four steps of 1 merge into one delta of 4. Scene 2 replaces scene 1 and moves behind
    // preset 5, since it was requested last.
    EXPECT_EQ(queue.TakePending(),
              (std::vector<Request>{{Kind::SetlistBankDelta, 4}, {Kind::SetlistPreset, 5}, {Kind::Scene, 2}}));
    EXPECT_FALSE(queue.HasPending());
    EXPECT_TRUE(queue.TakePending().empty());
}

}  // namespace
}  // namespace raredazo::test
