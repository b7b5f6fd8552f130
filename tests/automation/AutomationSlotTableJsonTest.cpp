/*
 * Exercises the JSON side of the slot table and the parameter registry it relies on. The tests
 * fill a table, save it, load the document into a second table and compare the two, so a field
 * lost in either direction shows up as a difference. Others feed hand-written documents to the
 * slot builder to pin down which bad input is skipped, which throws and where a list is cut. Slot
 * values travel in a separate document from the slot definitions and have their own clamping test.
 * The last test covers address parsing.
 */
#include <string>

#include <gtest/gtest.h>

#include "engine/automation/AutomationSlotTable.h"

namespace raredazo::test {
namespace {

using nlohmann::json;
using Map = MidiControlMap;

TEST(AutomationDocument, AFreshTableWritesItsDefaultsAndReadsBackEqual) {
    AutomationSlotTable table;
    json overrides = json::object();
    // An untouched default slot is still written, as an empty override object, because nothing in
    // it differs from its built-in row.
    for (const DefaultSlotRow& row : kDefaultSlots) overrides[row.slotId] = json::object();
    const json document = table.SaveToJson();
    EXPECT_EQ(document,
              (json{{"schemaVersion", 1}, {"defaultSlotOverrides", overrides}, {"customSlots", json::array()}}));

    AutomationSlotTable other;
    // Gives the second table a slot the document lacks, so the comparison fails if loading merges
    // into the old contents instead of replacing them.
    other.SetCustomSlot("c", "C", "global.inputTrim", std::nullopt, std::nullopt, std::nullopt);
    other.LoadFromJson(document);
    EXPECT_EQ(other.SaveToJson(), document);
    EXPECT_EQ(other.GetSlotsJson(), table.GetSlotsJson());

    // An array, a string and null all count as a document without entries: the result is the 17
    // default slots and no exception.
    for (const json& notAnObject : {json::array({1}), json("text"), json()})
        EXPECT_EQ(table.BuildSlotsFromJson(notAnObject).size(), 17u);
}

TEST(AutomationDocument, WhatIsWrittenReadsBack) {
    AutomationSlotTable table;
    table.SetDefaultSlotOverrides("default.bankUp", "Up!", Map{Map::NoteOn, -1, 60, Map::Toggle},
                                  std::vector<KeyboardMap>{{"u", 1, 0.5f}});
    // This label equals the built-in one, so the saved entry leaves it out. An empty label, as on
    // the next call, drops the whole entry from the document.
    table.SetDefaultSlotOverrides("default.bankDown", "Bank Down", std::nullopt, std::nullopt);
    table.SetDefaultSlotOverrides("default.scene1", "", std::nullopt, std::nullopt);
    table.SetCustomSlot("wah", "Wah", "node.wah.position", "type:wah",
                        Map{Map::ControlChange, 2, 11, Map::Relative, 0.1f}, std::vector<KeyboardMap>{{"w", 0, 1.0f}});
    table.SetPresetSlot("p1", "preset-a", "Lead", "global.outputTrim", Map{Map::ProgramChange, 0, 4});
    const json document = table.SaveToJson();
    EXPECT_EQ(document["defaultSlotOverrides"]["default.bankUp"]["label"], "Up!");
    EXPECT_FALSE(document["defaultSlotOverrides"]["default.bankDown"].contains("label"));
    EXPECT_FALSE(document["defaultSlotOverrides"].contains("default.scene1"));
    EXPECT_EQ(document["customSlots"][0]["nodeSelector"], "type:wah");
    // The float 0.1f is widened to double before writing, which is why the text shows the digits
    // of the nearest float and reads back to exactly the same float.
    EXPECT_NE(document.dump().find(R"("sensitivity":0.10000000149011612)"), std::string::npos);
    ASSERT_EQ(document["presetSlots"].size(), 1u);
    EXPECT_FALSE(document["presetSlots"][0].contains("keyMap"));

    AutomationSlotTable read;
    read.LoadFromJson(document);
    json expected = document;
    expected["defaultSlotOverrides"]["default.scene1"] = json::object();  // its built-in label is back
    EXPECT_EQ(read.SaveToJson(), expected);
    EXPECT_EQ(read.FindSlot("default.scene1")->label, "Scene 1");
    EXPECT_EQ(read.FindSlot("wah")->midiMap, (Map{Map::ControlChange, 2, 11, Map::Relative, 0.1f, 0.1f}));
    // The binding is not part of the document; loading has to resolve it again from the node
    // address.
    EXPECT_NE(read.FindSlot("wah")->binding, nullptr);
    EXPECT_EQ(read.FindSlot("p1")->presetId, "preset-a");
}

TEST(AutomationDocument, LenientAndStrictCases) {
    AutomationSlotTable table;
    // Tolerated here: a wrong-typed default label, an unknown default slot, an override that is no
    // object, a custom slot without an identifier, a scalar map, a preset entry that is a number,
    // one reusing a taken identifier and one without a preset.
    const json lenient = json::parse(R"({
        "defaultSlotOverrides": {"default.bankUp": {"label": 5, "midiMap": {"channel": 2.7, "controller": true},
                                                    "keyMap": [{"key": "b"}]},
                                 "nobody": {"label": "x"}, "default.scene1": 3},
        "customSlots": [{"slotId": "c", "label": "One", "midiMap": {"channel": -1}}, {"slotId": "c"}, {"label": "no id"},
                        {"slotId": "d", "midiMap": 4, "keyMap": {}}],
        "presetSlots": [7, {"slotId": "c", "presetId": "A"}, {"slotId": "p", "presetId": "A", "keyMap": [{"key": "k"}]},
                        {"slotId": "q"}]})");
    const std::vector<AutomationSlot> slots = table.BuildSlotsFromJson(lenient);
    // Custom entries c, c and d survive, and of the preset entries just p, giving 21.
    ASSERT_EQ(slots.size(), 17u + 3u + 1u);
    const AutomationSlot& up = slots[8];
    EXPECT_EQ(up.label, "Bank Up");
    // Channel 2.7 is truncated to 2 and controller true becomes 1; the absent fields take their
    // defaults.
    EXPECT_EQ(up.midiMap, (Map{0, 2, 1, 0, 0.1f, 0.1f}));
    EXPECT_EQ(up.keyMaps, (std::vector<KeyboardMap>{{"b", 0, 0.0f}}));
    EXPECT_EQ(slots[17].midiMap->channel, -1);
    EXPECT_EQ(slots[18].slotId, "c");  // a repeated custom identifier is kept
    EXPECT_FALSE(slots[19].midiMap.has_value());
    EXPECT_EQ(slots[20].slotId, "p");
    // Key maps are not read for preset slots, although p has one in the document.
    EXPECT_TRUE(slots[20].keyMaps.empty());

    // Wrong types at these places throw instead of being skipped. A label of the wrong type is
    // ignored in a default override but is an error in a preset slot.
    for (const char* strict : {R"({"customSlots": [5]})", R"({"customSlots": [{"slotId": 5}]})",
                               R"({"customSlots": [{"slotId": "x", "keyMap": [1]}]})",
                               R"({"customSlots": [{"slotId": "x", "midiMap": {"channel": "2"}}]})",
                               R"({"presetSlots": [{"slotId": "x", "presetId": "A", "label": []}]})"}) {
        EXPECT_THROW(table.BuildSlotsFromJson(json::parse(strict)), json::type_error) << strict;
    }
    table.SetCustomSlot("kept", "K", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // The failing load must leave the table as it was, so the new list has to be complete before
    // it replaces the old one.
    EXPECT_THROW(table.LoadFromJson(json::parse(R"({"customSlots": [5]})")), json::type_error);
    EXPECT_NE(table.FindSlot("kept"), nullptr);

    // Huge numbers are limited to 32 bits rather than converted with undefined results.
    const auto huge = table.BuildSlotsFromJson(
        json::parse(R"({"customSlots": [{"slotId": "h", "midiMap": {"channel": 1e300, "controller": -1e300,
                                                                   "sensitivity": 1e300}}]})"));
    EXPECT_EQ(huge.back().midiMap->channel, 2147483647);
    // Written as a subtraction because 2147483648 does not fit a 32-bit int, so negating it would
    // not give an int constant.
    EXPECT_EQ(huge.back().midiMap->controller, -2147483647 - 1);
}

// The limit counts the 17 defaults too, so 4079 of the 10000 custom entries fit. The limit of 16
// that applies when custom slots are added one at a time does not apply to a document.
TEST(AutomationDocument, ASlotListEndsAt4096Slots) {
    AutomationSlotTable table;
    json custom = json::array();
    for (int i = 0; i < 10000; ++i) custom.push_back({{"slotId", "c" + std::to_string(i)}});
    bool cut = false;
    EXPECT_EQ(table.BuildSlotsFromJson({{"customSlots", custom}}, &cut).size(), 4096u);
    EXPECT_TRUE(cut);
    // The flag still holds true from the call before, so this shows that the builder also writes
    // false.
    table.BuildSlotsFromJson({{"customSlots", json::array()}}, &cut);
    EXPECT_FALSE(cut);
}

TEST(AutomationValues, ValuesAreClampedAndEverySlotIsWritten) {
    AutomationSlotTable table;
    // Binding the identifiers in slot order makes cell numbers equal slot positions;
    // default.inputLevel is cell 11 below.
    table.BindDawParameters(table.GetSlotIds());
    table.FindSlot("default.bankUp")->SetValue(0.7f, AutomationSource::Host);
    EXPECT_EQ(table.SaveValuesToJson()["default.bankUp"], static_cast<double>(0.7f));
    // 1.5 is clamped to 1 and -2 to 0. The boolean is not taken as a number here, unlike in a MIDI
    // map, and default.bankUp, which is absent, falls from 0.7 to 0.
    table.LoadValuesFromJson({{"default.inputLevel", 1.5}, {"default.scene1", true}, {"default.scene2", -2}});
    EXPECT_EQ(table.FindSlot("default.inputLevel")->value.load(), 1.0f);
    // A loaded value is recorded as already applied and not marked as changed, while the host cell
    // does follow it.
    EXPECT_EQ(table.FindSlot("default.inputLevel")->lastAppliedValue.load(), 1.0f);
    EXPECT_FALSE(table.FindSlot("default.inputLevel")->changed.load());
    EXPECT_EQ(table.GetDawParameterValue(11), 1.0f);
    for (const char* other : {"default.bankUp", "default.scene1", "default.scene2"})
        EXPECT_EQ(table.FindSlot(other)->value.load(), 0.0f) << other;
}

TEST(ParamRegistry, AddressesAndEntries) {
    ParamRegistry registry;
    EXPECT_TRUE(registry.GetAllInfo().empty());
    registry.Register({"global.inputTrim", "A", "dB", 0.0, 1.0, false, false, nullptr, nullptr});
    // Registering an address again replaces its entry, so the count stays at one and the second
    // set of limits wins.
    registry.Register({"global.inputTrim", "B", "dB", -1.0, 2.0, true, false, nullptr, nullptr});
    ASSERT_EQ(registry.GetAllInfo().size(), 1u);
    EXPECT_EQ(registry.GetAllInfo()[0], (ParamRegistryInfo{"global.inputTrim", "B", "dB", -1.0, 2.0, true, false}));
    EXPECT_EQ(registry.Find("global.inputtrim"), nullptr);
    EXPECT_FALSE(ParamRegistry::IsNodeAddress("global.inputTrim"));

    // The outputs start as "old", so an expected "old" means the parser left them untouched.
    struct Case {
        const char* address;
        bool isNode;
        bool parses;
        const char* type;
        const char* param;
    };
    // The first dot after the prefix splits type from parameter, and later dots stay in the
    // parameter: node.eq.low.gain gives eq and low.gain. With an empty half the parse fails, yet
    // both outputs have been written, so callers must check the result before using them.
    for (const Case& c :
         {Case{"node.delay.mix", true, true, "delay", "mix"}, Case{"node.eq.low.gain", true, true, "eq", "low.gain"},
          Case{"node.delay", true, false, "old", "old"}, Case{"node..mix", true, false, "", "mix"},
          Case{"node.delay.", true, false, "delay", ""}, Case{"node.", false, false, "old", "old"},
          Case{"nodes.a.b", false, false, "old", "old"}, Case{"Node.a.b", false, false, "old", "old"}}) {
        std::string type = "old";
        std::string param = "old";
        EXPECT_EQ(ParamRegistry::IsNodeAddress(c.address), c.isNode) << c.address;
        EXPECT_EQ(ParamRegistry::ParseNodeAddress(c.address, type, param), c.parses) << c.address;
        EXPECT_EQ(type, c.type) << c.address;
        EXPECT_EQ(param, c.param) << c.address;
    }
}

}  // namespace
}  // namespace raredazo::test
