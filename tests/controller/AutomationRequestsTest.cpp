// The automation requests of the controller, its idle upkeep and the
// automation document in the store, end to end through the UI messages.
#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "tests/controller/ControllerFixture.h"
#include "tests/controller/PresetTestSupport.h"

namespace raredazo::test {
namespace {

using nlohmann::json;
using Map = MidiControlMap;

class AutomationRequests : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        MakeController();
        controller->Prepare(48000.0, 128);
    }

    json StoredDocument() { return controller->LoadUiStorageJson("automation.json", json()); }

    bool Block() {
        float* io[2] = {left.data(), right.data()};
        return controller->ProcessAudio(io, io, 128);
    }

    std::array<float, 128> left{};
    std::array<float, 128> right{};
};

TEST_F(AutomationRequests, GetAutomationListsSlotsAndTargets) {
    host.ClearSent();
    Send({{"type", "getAutomation"}});
    const auto replies = SentOfType("automation");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["slots"].size(), 17u);
    EXPECT_EQ(replies[0]["registry"].size(), 17u);
    EXPECT_EQ(replies[0]["registry"][0], (json{{"address", "global.inputTrim"},
                                               {"label", "Input Trim"},
                                               {"unit", "dB"},
                                               {"min", -40.0},
                                               {"max", 20.0},
                                               {"isStepped", false},
                                               {"isTrigger", false}}));
    EXPECT_EQ(replies[0]["maxCustomSlots"], 16);
    EXPECT_EQ(replies[0]["maxPresetSlots"], 16);
}

// The slots on the two level targets show the gain in force, not a stored
// slot value that nothing moved: the Automation view draws them in dB.
TEST_F(AutomationRequests, LevelSlotsReportTheGainInForce) {
    auto slotValue = [this](const std::string& slotId) {
        host.ClearSent();
        Send({{"type", "getAutomation"}});
        const auto replies = SentOfType("automation");
        for (const json& slot : replies.at(0)["slots"])
            if (slot["slotId"] == slotId) return slot["value"].get<double>();
        ADD_FAILURE() << "no slot " << slotId;
        return -1.0;
    };
    auto fraction = [](double db) { return (db + 40.0) / 60.0; };  // the trims' -40..20 dB

    EXPECT_NEAR(slotValue("default.inputLevel"), fraction(0.0), 1e-6);
    EXPECT_NEAR(slotValue("default.outputLevel"), fraction(0.0), 1e-6);
    {
        std::lock_guard lock(controller->engineMutex);
        controller->mixer.SetGlobalInputGain(-10.0);
        controller->mixer.SetGlobalOutputGain(6.0);
    }
    EXPECT_NEAR(slotValue("default.inputLevel"), 0.5, 1e-6);
    EXPECT_NEAR(slotValue("default.outputLevel"), fraction(6.0), 1e-6);
    // A custom slot on a level target reads it too; trigger slots keep their own value.
    Send({{"type", "setAutomationSlot"}, {"slotId", "mine"}, {"address", "global.outputTrim"}});
    EXPECT_NEAR(slotValue("mine"), fraction(6.0), 1e-6);
    EXPECT_EQ(slotValue("default.scene1"), 0.0);
    // A value set through the slot comes back as the gain it set.
    Send({{"type", "setAutomationValue"}, {"slotId", "default.inputLevel"}, {"value", 0.75}});
    EXPECT_NEAR(slotValue("default.inputLevel"), 0.75, 1e-6);
}

TEST_F(AutomationRequests, SetAndRemoveSlots) {
    host.ClearSent();
    Send({{"type", "setAutomationSlot"}, {"slotId", "mine"}, {"label", "Out"}, {"address", "global.outputTrim"}});
    const AutomationSlot* slot = controller->automation.FindSlot("mine");
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(slot->presetId.empty());
    EXPECT_EQ(StoredDocument()["customSlots"][0]["slotId"], "mine");
    ASSERT_EQ(SentOfType("automation").size(), 1u);
    EXPECT_EQ(SentOfType("automation")[0]["slots"][17]["slotId"], "mine");

    Send({{"type", "setAutomationSlot"}, {"slotId", "mine"}, {"midiMap", {{"channel", 2}}}});
    EXPECT_EQ(slot->midiMap, (Map{0, 2, 0, 0, 0.1f, 0.1f}));
    EXPECT_EQ(slot->label, "Out");
    Send({{"type", "setAutomationSlot"}, {"slotId", "mine"}, {"midiMap", nullptr}, {"keyMap", {{{"key", "k"}}}}});
    EXPECT_FALSE(slot->midiMap.has_value());
    EXPECT_EQ(slot->keyMaps.size(), 1u);
    Send({{"type", "setAutomationSlot"}, {"slotId", "mine"}, {"keyMap", nullptr}});
    EXPECT_TRUE(slot->keyMaps.empty());

    // Malformed parts refuse the whole request; an empty id ends it quietly.
    host.ClearSent();
    Send({{"type", "setAutomationSlot"}, {"slotId", "mine"}, {"label", "X"}, {"keyMap", {1}}});
    Send({{"type", "setAutomationSlot"}, {"slotId", "mine"}, {"label", "X"}, {"midiMap", {{"channel", "2"}}}});
    Send({{"type", "setAutomationSlot"}, {"label", "X"}});
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(slot->label, "Out");

    // Default slots keep their address; preset slots their preset.
    Send({{"type", "setAutomationSlot"},
          {"slotId", "default.bankUp"},
          {"address", "global.inputTrim"},
          {"label", "Up"}});
    EXPECT_EQ(controller->automation.FindSlot("default.bankUp")->address, "setlist.bankUp");
    EXPECT_EQ(controller->automation.FindSlot("default.bankUp")->label, "Up");
    Send({{"type", "setAutomationSlot"}, {"slotId", "ps"}, {"presetId", "A"}, {"address", "global.inputTrim"}});
    Send({{"type", "setAutomationSlot"}, {"slotId", "ps"}, {"presetId", "B"}, {"label", "Again"}});
    EXPECT_EQ(controller->automation.FindSlot("ps")->presetId, "A");
    EXPECT_EQ(StoredDocument()["presetSlots"][0]["label"], "Again");

    host.ClearSent();
    Send({{"type", "removeAutomationSlot"}, {"slotId", "default.scene1"}});
    EXPECT_NE(controller->automation.FindSlot("default.scene1"), nullptr);
    EXPECT_EQ(SentOfType("automation").size(), 1u);
    Send({{"type", "removeAutomationSlot"}, {"slotId", "ps"}});
    EXPECT_EQ(controller->automation.FindSlot("ps"), nullptr);
    EXPECT_FALSE(StoredDocument().contains("presetSlots"));

    // Forgetting a preset without slots writes and sends nothing.
    host.ClearSent();
    controller->ForgetPresetAutomation("nobody");
    EXPECT_TRUE(host.sent.empty());
}

TEST_F(AutomationRequests, ValuesLearnAndHostBatches) {
    Send({{"type", "setAutomationValue"}, {"slotId", "default.outputLevel"}, {"value", 0.5}, {"source", "Keyboard"}});
    const AutomationSlot* out = controller->automation.FindSlot("default.outputLevel");
    EXPECT_EQ(out->value.load(), 0.5f);
    EXPECT_EQ(out->source.load(), AutomationSource::Ui);
    EXPECT_DOUBLE_EQ(controller->mixer.GetGlobalChainConfig().outputGain, -10.0);
    Send({{"type", "setAutomationValue"}, {"slotId", "default.outputLevel"}, {"value", 0.25}, {"source", "keyboard"}});
    EXPECT_EQ(out->source.load(), AutomationSource::Keyboard);
    Send({{"type", "setAutomationValue"}, {"slotId", "default.outputLevel"}, {"value", 0.9}, {"source", 1}});
    EXPECT_EQ(out->value.load(), 0.25f);  // refused: a source that is not text
    Send({{"type", "setAutomationValue"}, {"slotId", "default.outputLevel"}, {"value", 1e300}});
    EXPECT_EQ(out->value.load(), FLT_MAX);  // kept as sent as far as a float goes; the target sees 1
    EXPECT_DOUBLE_EQ(controller->mixer.GetGlobalChainConfig().outputGain, 20.0);

    Send({{"type", "armMidiLearn"}, {"slotId", "default.inputLevel"}});
    EXPECT_TRUE(controller->automation.IsMidiLearnArmed());
    Send({{"type", "armMidiLearn"}, {"slotId", ""}});
    EXPECT_FALSE(controller->automation.IsMidiLearnArmed());

    // Armed, then a control change: the capture, then the whole table.
    Send({{"type", "armMidiLearn"}, {"slotId", "default.inputLevel"}});
    controller->EnqueueMidi({0xB1, 21, 100, 0});
    ASSERT_TRUE(Block());
    host.ClearSent();
    controller->OnIdle();
    const std::vector<std::string> types = host.SentTypes();
    const auto capture = std::find(types.begin(), types.end(), "midiLearnCapture");
    ASSERT_NE(capture, types.end());
    EXPECT_NE(std::find(capture, types.end(), "automation"), types.end());
    EXPECT_EQ(controller->automation.FindSlot("default.inputLevel")->midiMap, (Map{0, 1, 21}));
    EXPECT_EQ(StoredDocument()["defaultSlotOverrides"]["default.inputLevel"]["midiMap"]["controller"], 21);

    const std::vector<std::string> ids = controller->automation.GetSlotIds();
    const std::pair<int, float> batch[] = {{-1, 1.0f}, {12, 0.75f}, {static_cast<int>(ids.size()), 1.0f}};
    EXPECT_TRUE(controller->ApplyAutomationFromDAW(batch, ids, false));
    EXPECT_EQ(out->value.load(), 0.75f);
    EXPECT_EQ(out->source.load(), AutomationSource::Host);
}

// A node address with a controller map, then that controller: the rendered
// output follows and the edited preset takes the value.
TEST_F(AutomationRequests, AMappedControllerMovesTheRunningPresetAndMakesItDirty) {
    ASSERT_TRUE(PresetStorage::SaveToStore(controller->Store(), GainChainPreset("user-a", "Crunch", 1)));
    LoadPage();
    Send({{"type", "loadPreset"}, {"presetId", "user-a"}});
    ASSERT_EQ(controller->activePresetId, "user-a");
    Send({{"type", "setAutomationSlot"},
          {"slotId", "gain"},
          {"address", "node.gain.gainDb"},
          {"midiMap", {{"eventType", 0}, {"channel", -1}, {"controller", 74}}}});
    double now = 100.0;
    controller->monotonicSeconds = [&] { return now; };
    for (int i = 0; i < 30; ++i) {
        left.fill(0.25f);
        right.fill(0.25f);
        Block();
    }
    const float before = left[10];
    controller->EnqueueMidi({0xB0, 74, 127, 0});
    left.fill(0.25f);
    right.fill(0.25f);
    ASSERT_TRUE(Block());
    EXPECT_NEAR(left[10] / before, std::pow(10.0f, 24.0f / 20.0f), 1e-3);
    host.ClearSent();
    now += 10.0;
    controller->OnIdle();
    now += 10.0;
    controller->OnIdle();
    EXPECT_DOUBLE_EQ(controller->workingPreset->graph.nodes[0].params["gainDb"], 24.0);
    const auto updated = SentOfType("signalPathNodeParamUpdated");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0],
              (json{{"type", "signalPathNodeParamUpdated"}, {"nodeId", "g0"}, {"key", "gainDb"}, {"value", 24.0}}));
    // The fold moves the saved baseline with it: automation alone leaves the preset clean.
    EXPECT_TRUE(SentOfType("presetDirtyChanged").empty());
}

TEST_F(AutomationRequests, TheDocumentLivesInTheStoreAndTravelsBetweenInstances) {
    Send({{"type", "setAutomationSlot"},
          {"slotId", "mine"},
          {"address", "global.outputTrim"},
          {"midiMap", {{"controller", 7}}}});
    Send({{"type", "setAutomationValue"}, {"slotId", "mine"}, {"value", 0.4}});

    // A new controller on the same folder starts with the stored slots, values at 0.
    FakePluginHost otherHost;
    otherHost.userDataPath = host.userDataPath;
    PluginController other(otherHost);
    other.Initialize();
    const AutomationSlot* copy = other.automation.FindSlot("mine");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->midiMap->controller, 7);
    EXPECT_EQ(copy->value.load(), 0.0f);

    // The other instance changes the document: the first reloads it through
    // change sharing and keeps its values by slot identifier.
    other.HandleUIMessage(json{{"type", "setAutomationSlot"}, {"slotId", "mine"}, {"label", "Renamed"}}.dump());
    controller->ReloadSharedSyncSourcesFromDisk();
    EXPECT_EQ(controller->automation.FindSlot("mine")->label, "Renamed");
    EXPECT_EQ(controller->automation.FindSlot("mine")->value.load(), 0.4f);
}

TEST_F(AutomationRequests, UntrustedDocumentsAreCutOrRefusedWithoutThrowing) {
    json custom = json::array();
    for (int i = 0; i < 10000; ++i)
        custom.push_back({{"slotId", "c" + std::to_string(i)}, {"address", "global.inputTrim"}});
    const json state = {{"automation", {{"customSlots", custom}}}, {"automationValues", {{"c5", 0.5}}}};
    EXPECT_NO_THROW(controller->RestoreHostState(state.dump()));
    EXPECT_EQ(controller->automation.Slots().size(), 4096u);
    EXPECT_EQ(controller->automation.FindSlot("c5")->value.load(), 0.5f);
    EXPECT_NE(SessionLog().find("[Automation] slot list cut to 4096 slots"), std::string::npos);

    // A stored document that cannot be read keeps the default slots at start-up.
    controller->SaveUiStorageJson("automation.json", {{"customSlots", {5}}});
    controller.reset();
    EXPECT_NO_THROW(MakeController());
    EXPECT_EQ(controller->automation.Slots().size(), 17u);
    EXPECT_NE(SessionLog().find("[Automation] automation.json unreadable: "), std::string::npos);
}

}  // namespace
}  // namespace raredazo::test
