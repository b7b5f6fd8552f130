// Setlist navigation: positions, bank steps and bank numbers of "setlists.json",
// from the UI, the control-surface queue and MIDI program changes.
#include <string>
#include <vector>

#include "tests/controller/ControllerFixture.h"
#include "tests/controller/PresetTestSupport.h"

namespace raredazo::test {
namespace {

using nlohmann::json;
using Map = MidiControlMap;

// Stores a setlist document, moves through it and compares the document afterwards, the cursor and
// the sent messages. The three have to agree, since a move changes both the stored state and what
// the UI is told.
class SetlistNavigation : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        MakeController();
        controller->Prepare(48000.0, 128);
    }

    // Writes to UI storage directly and not through a message, so a test can also store documents
    // whose shape the navigation cannot use.
    void Setlists(const json& document) { controller->SaveUiStorageJson("setlists.json", document); }
    json Document() { return controller->LoadUiStorageJson("setlists.json", json()); }

    // Without a bank the key is left out altogether, and an empty preset list gives an empty slots
    // array.
    static json Setlist(const std::string& id, std::vector<std::string> presets,
                        std::optional<int> bank = std::nullopt) {
        json slots = json::array();
        for (const std::string& preset : presets) slots.push_back({{"presetId", preset}});
        json setlist = {{"id", id}, {"slots", slots}};
        if (bank) setlist["bank"] = *bank;
        return setlist;
    }
};

TEST_F(SetlistNavigation, BankStepsMoveBetweenSetlistsWithoutWrapping) {
    // The empty active id stands for the first setlist: a step back from A has nowhere to go and
    // sends nothing, and a step forward reaches B.
    Setlists({{"setlists", {Setlist("A", {"a1"}), Setlist("B", {"b1"}), Setlist("C", {})}},
              {"activeSetlistId", ""},
              {"bankSize", 4}});
    // A value other than 0 shows that a change of setlist puts the cursor back to 0, while the
    // refused step leaves it unreported.
    controller->setlistCursor = 3;
    host.ClearSent();
    controller->SetlistBankChangeDirect(-1);
    EXPECT_TRUE(host.sent.empty());
    controller->SetlistBankChangeDirect(1);
    EXPECT_EQ(host.SentJson(),
              (std::vector<json>{{{"type", "setlistCursorChanged"}, {"activeSetlistId", "B"}, {"cursorIndex", 0}}}));
    EXPECT_EQ(controller->setlistCursor.load(), 0);
    // Members that the step does not concern, such as bankSize, survive the rewriting of the
    // document.
    EXPECT_EQ(Document()["bankSize"], 4);
    EXPECT_EQ(Document()["activeSetlistId"], "B");

    Setlists({{"setlists", {Setlist("A", {}), Setlist("B", {}), Setlist("C", {})}}, {"activeSetlistId", "A"}});
    // Large steps are clamped: 5 from A stops at C, the last setlist. Another 5 from there changes
    // nothing, and neither does a step of 0, so no message is sent.
    controller->SetlistBankChangeDirect(5);
    EXPECT_EQ(Document()["activeSetlistId"], "C");
    host.ClearSent();
    controller->SetlistBankChangeDirect(5);
    controller->SetlistBankChangeDirect(0);
    EXPECT_TRUE(host.sent.empty());

    // An active id that names no setlist counts from the first.
    Setlists({{"setlists", {Setlist("A", {"a1"}), Setlist("B", {})}}, {"activeSetlistId", "gone"}});
    // The length does not fall back to the first setlist as the steps do: A has one slot, but
    // "gone" gives 0.
    EXPECT_EQ(controller->GetSetlistLength(), 0);
    // Counted from A, a step back is no move, so even the unknown id stays in the document. The
    // step forward then lands on B.
    controller->SetlistBankChangeDirect(-1);
    EXPECT_EQ(Document()["activeSetlistId"], "gone");
    controller->SetlistBankChangeDirect(1);
    EXPECT_EQ(Document()["activeSetlistId"], "B");
}

TEST_F(SetlistNavigation, BankNumbersSelectTheFirstSetlistCarryingThem) {
    // Assigning 3.0 stores a floating-point number, which is not taken as a bank number even
    // though its value is whole. Bank 3 therefore leads to B, the first setlist with an integer 3,
    // and not to A or C.
    json three = Setlist("A", {});
    three["bank"] = 3.0;
    Setlists({{"setlists", {three, Setlist("B", {}, 3), Setlist("C", {}, 3)}}, {"activeSetlistId", "A"}});
    EXPECT_EQ(controller->GetSetlistBankNumber(), 0);  // a fractional bank counts as none
    controller->SelectSetlistBankDirect(3);
    EXPECT_EQ(Document()["activeSetlistId"], "B");
    EXPECT_EQ(controller->GetSetlistBankNumber(), 3);
    host.ClearSent();
    // B is active already, so asking for bank 3 again sends nothing and does not move on to C.
    controller->SelectSetlistBankDirect(3);
    EXPECT_TRUE(host.sent.empty());
    controller->SelectSetlistBankDirect(9);
    EXPECT_TRUE(host.sent.empty());
    // A number that no setlist carries is reported in the session log only, not to the UI.
    EXPECT_NE(SessionLog().find("[Automation] Select Bank 9: no setlist mapped to this bank number"),
              std::string::npos);
}

TEST_F(SetlistNavigation, PositionsLoadTheirPresetUnlessItAlreadyPlaysAlone) {
    ASSERT_TRUE(PresetStorage::SaveToStore(controller->Store(), GainChainPreset("user-a", "A", 1)));
    ASSERT_TRUE(PresetStorage::SaveToStore(controller->Store(), GainChainPreset("user-b", "B", 1)));
    // No active id is stored, so positions refer to the first setlist, and the cursor message
    // reports an empty id.
    Setlists({{"setlists", {Setlist("gig", {"user-a", "user-b", ""})}}, {"bankSize", 8}});
    host.ClearSent();
    controller->HandleUIMessage(R"({"type":"setSetlistCursor","cursorIndex":1})");
    EXPECT_EQ(controller->activePresetId, "user-b");
    EXPECT_EQ(SentOfType("presetLoaded").size(), 1u);
    EXPECT_EQ(
        SentOfType("setlistCursorChanged"),
        (std::vector<json>{
            {{"type", "setlistCursorChanged"}, {"activeSetlistId", ""}, {"cursorIndex", 1}, {"presetId", "user-b"}}}));
    EXPECT_EQ(Document()["cursorIndex"], 1);
    EXPECT_EQ(Document()["bankSize"], 8);

    host.ClearSent();
    // Puts the stored cursor back to 0 while user-b still plays. Going to position 1 then has to
    // update the document and announce the cursor without loading the preset a second time.
    Setlists({{"setlists", {Setlist("gig", {"user-a", "user-b", ""})}}, {"cursorIndex", 0}});
    controller->ApplySetlistPresetByIndexDirect(1);
    EXPECT_TRUE(SentOfType("presetLoaded").empty());
    EXPECT_EQ(SentOfType("setlistCursorChanged").size(), 1u);
    EXPECT_EQ(Document()["cursorIndex"], 1);

    host.ClearSent();
    // Position 2 exists but has an empty preset id, 3 is past the three slots and -1 is before
    // them. All are ignored and the cursor stays at 1, though the empty slot still counts in the
    // length.
    for (int index : {2, 3, -1}) controller->ApplySetlistPresetByIndexDirect(index);
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(controller->setlistCursor.load(), 1);
    EXPECT_EQ(controller->GetSetlistSlotPresetId(2), "");
    EXPECT_EQ(controller->GetSetlistLength(), 3);
}

TEST_F(SetlistNavigation, DocumentsOfAnotherShapeAreAbsent) {
    // The shapes go wrong at different depths: setlists that are no array, slots that are a
    // number, entries that are no setlists, a document that is itself an array, and slots that
    // hold no objects.
    for (const json& document :
         {json{{"setlists", json::object()}}, json{{"setlists", {{{"id", "x"}, {"slots", 5}, {"bank", 1}}}}},
          json{{"setlists", {5, "text"}}}, json::array({1}), json{{"setlists", {{{"slots", {7, nullptr}}}}}}}) {
        Setlists(document);
        host.ClearSent();
        EXPECT_NO_THROW(controller->ApplySetlistPresetByIndexDirect(0));
        EXPECT_NO_THROW(controller->SetlistBankChangeDirect(1));
        EXPECT_NO_THROW(controller->SelectSetlistBankDirect(2));
        // Unusable slots may still be counted, so the first one is asked for only if there is a
        // length, and it must give an empty id.
        EXPECT_EQ(controller->GetSetlistLength() > 0 ? controller->GetSetlistSlotPresetId(0) : "", "");
        EXPECT_TRUE(host.sent.empty()) << document.dump();
    }
}

// A program change with a bank, mapped to a setlist position: the bank's
// setlist becomes active, then its position loads, within two idle ticks.
TEST_F(SetlistNavigation, AProgramChangeWithABankLoadsThatBanksPosition) {
    ASSERT_TRUE(PresetStorage::SaveToStore(controller->Store(), GainChainPreset("user-a", "A", 1)));
    ASSERT_TRUE(PresetStorage::SaveToStore(controller->Store(), GainChainPreset("user-b", "B", 1)));
    // Position 1 holds user-a in the first setlist and user-b in the second, so the preset that
    // plays in the end shows which setlist was used.
    Setlists({{"setlists", {Setlist("one", {"user-a", "user-a"}, 1), Setlist("three", {"user-a", "user-b"}, 3)}},
              {"activeSetlistId", "one"}});
    // For a program change the controller member of the mapping holds the program number, 9 as
    // sent below. The slot named setlistPreset2 leads to cursor position 1, because positions
    // count from 0.
    controller->HandleUIMessage(json{{"type", "setAutomationSlot"},
                                     {"slotId", "default.setlistPreset2"},
                                     {"midiMap", {{"eventType", 1}, {"channel", -1}, {"controller", 9}}}}
                                    .dump());
    // MIDI bank select: controller 0 carries the high part and controller 32 the low part, so 0
    // and 3 give bank 3. Both must come before the program change they apply to.
    controller->EnqueueMidi({0xB0, 0, 0, 0});
    controller->EnqueueMidi({0xB0, 32, 3, 0});
    controller->EnqueueMidi({0xC0, 9, 0, 0});
    std::array<float, 128> buffer{};
    float* io[2] = {buffer.data(), buffer.data()};
    // The block runs before the idle ticks so that the queued MIDI has been processed when they
    // carry out the setlist change and the load. One silent buffer serves as both channels, for
    // input and output alike.
    ASSERT_TRUE(controller->ProcessAudio(io, io, 128));
    controller->OnIdle();
    controller->OnIdle();
    EXPECT_EQ(Document()["activeSetlistId"], "three");
    EXPECT_EQ(controller->setlistCursor.load(), 1);
    EXPECT_EQ(controller->activePresetId, "user-b");
}

TEST_F(SetlistNavigation, ScenesByPosition) {
    Preset preset = GainChainPreset("user-a", "A", 1);
    // The second scene is a copy with another id, so the scenes differ only in id and position,
    // which is what the checks below look at.
    PresetScene second = preset.scenes[0];
    second.id = "scene-2";
    preset.scenes.push_back(second);
    ASSERT_TRUE(PresetStorage::SaveToStore(controller->Store(), preset));
    controller->HandleUIMessage(R"({"type":"loadPreset","presetId":"user-a"})");
    EXPECT_EQ(controller->GetActiveSceneIndex(), 0);
    host.ClearSent();
    // Position 0 is active already and 2 is past the two scenes, so neither call sends anything.
    controller->SelectSceneByIndexDirect(0);
    controller->SelectSceneByIndexDirect(2);
    EXPECT_TRUE(host.sent.empty());
    // Reaches the scene by way of the control-surface queue instead of a direct call; the request
    // is carried out when the queue is drained.
    controller->controlSurfaceQueue->RequestScene(1);
    controller->DrainControlSurfaceRequests();
    EXPECT_EQ(controller->GetActiveSceneIndex(), 1);
    const auto loaded = SentOfType("presetLoaded");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["sceneId"], "scene-2");
}

}  // namespace
}  // namespace raredazo::test
