/*
 * Drives the slot table from its three inputs, user interface, host and MIDI, and checks what
 * reaches the mixer, the effect nodes and the host cells. The first tests need only a table and
 * cover slot kinds, limits and the tie between a slot and its cell. The fixture adds a mixer, an
 * effect registry and a recorder for scene, bank and preset calls, so a value can be followed from
 * an event through its mapping to the target. Node values also land in a change queue, which is
 * checked for its capacity and, at the end, with one thread writing while another drains.
 */
#include "engine/automation/AutomationSlotTable.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "tests/automation/AutomationTestSupport.h"

namespace raredazo::test {
namespace {

using Map = MidiControlMap;

std::string Id(int i) {
    return "s" + std::to_string(i);
}

TEST(AutomationSlotTable, StartsWithTheSeventeenDefaultSlotsInOrder) {
    AutomationSlotTable table;
    const std::vector<std::string> ids = table.GetSlotIds();
    ASSERT_EQ(ids.size(), 17u);
    // The order matters beyond display: host cells are bound by position, and other tests address
    // default slots by index.
    for (std::size_t i = 0; i < kDefaultSlots.size(); ++i) {
        const AutomationSlot& slot = table.Slots()[i];
        EXPECT_EQ(ids[i], kDefaultSlots[i].slotId);
        EXPECT_EQ(slot.address, kDefaultSlots[i].address);
        EXPECT_EQ(slot.label, kDefaultSlots[i].label);
        EXPECT_TRUE(slot.isDefault);
        EXPECT_EQ(slot.value.load(), 0.0f);
    }
    EXPECT_EQ(ids.front(), "default.setlistPreset1");
    EXPECT_EQ(ids.back(), "default.scene4");
}

// Custom slots are limited to 16 in total and preset slots to 16 for each preset. Setters return
// false when a limit is reached or the identifier belongs to another kind of slot, and must then
// leave the table as it was.
TEST(AutomationSlotTable, KindsAndLimits) {
    AutomationSlotTable table;
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(table.SetCustomSlot(Id(i), "C", "global.inputTrim", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_FALSE(table.SetCustomSlot("c17", "C", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    // Changing an existing slot works even when the table is full. An address passed as nullopt
    // means leave it alone, so the original one survives the renaming.
    EXPECT_TRUE(table.SetCustomSlot(Id(3), "Renamed", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(table.FindSlot(Id(3))->label, "Renamed");
    EXPECT_EQ(table.FindSlot(Id(3))->address, "global.inputTrim");

    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(table.SetPresetSlot("a" + std::to_string(i), "A", "P", std::nullopt, std::nullopt));
    EXPECT_FALSE(table.SetPresetSlot("a16", "A", "P", std::nullopt, std::nullopt));
    // Preset B has its own count, so it still has room while A is full.
    EXPECT_TRUE(table.SetPresetSlot("b0", "B", "P", std::nullopt, std::nullopt));
    EXPECT_FALSE(table.SetPresetSlot("x", "", "P", std::nullopt, std::nullopt));
    EXPECT_FALSE(table.SetPresetSlot("", "B", "P", std::nullopt, std::nullopt));
    // An existing preset slot stays with its own preset.
    EXPECT_TRUE(table.SetPresetSlot("a0", "B", "Moved?", std::nullopt, std::nullopt));
    EXPECT_EQ(table.FindSlot("a0")->presetId, "A");
    EXPECT_EQ(table.CountPresetSlots("A"), 16);
    // Slots without a preset are not counted under the empty identifier; likewise, removing the
    // presets of an empty identifier below must not take the custom slots with it.
    EXPECT_EQ(table.CountPresetSlots(""), 0);

    // Wrong kinds change nothing.
    EXPECT_FALSE(table.SetCustomSlot("default.bankUp", "X", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_FALSE(table.SetPresetSlot("default.bankUp", "A", "X", std::nullopt, std::nullopt));
    EXPECT_FALSE(table.SetCustomSlot("a1", "X", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_FALSE(table.SetPresetSlot(Id(0), "A", "X", std::nullopt, std::nullopt));
    EXPECT_FALSE(table.SetDefaultSlotOverrides(Id(0), "X", std::nullopt, std::nullopt));
    EXPECT_TRUE(table.SetDefaultSlotOverrides("default.bankUp", "Up", Map{}, std::nullopt));
    EXPECT_EQ(table.FindSlot("default.bankUp")->label, "Up");
    EXPECT_EQ(table.FindSlot("default.bankUp")->address, "setlist.bankUp");
    EXPECT_FALSE(table.RemoveCustomSlot("default.scene1"));
    // Despite its name this removes preset slots as well; default slots are the ones it refuses.
    EXPECT_TRUE(table.RemoveCustomSlot("a1"));
    EXPECT_EQ(table.CountPresetSlots("A"), 15);
    EXPECT_EQ(table.RemovePresetSlots(""), 0);
    EXPECT_EQ(table.RemovePresetSlots("A"), 15);
    // Preset slot b0 is still in the table but not in this list, which holds just the 17 default
    // and 16 custom identifiers.
    EXPECT_EQ(table.GetSlotIds().size(), 17u + 16u);
}

TEST(AutomationSlotTable, HostCellsFollowTheirOwnIdentifiers) {
    AutomationSlotTable table;
    table.SetCustomSlot("a", "A", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    table.SetCustomSlot("b", "B", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // The repeated "a" creates a third cell, but a slot feeds one cell, the first with its
    // identifier, so cell 2 stays at 0.
    table.BindDawParameters({"a", "b", "a"});
    table.BindDawParameters({"b"});  // once per table
    ASSERT_EQ(table.DawCellCount(), 3u);
    table.FindSlot("a")->SetValue(0.25f, AutomationSource::Ui);
    table.FindSlot("b")->SetValue(0.5f, AutomationSource::Ui);
    EXPECT_EQ(table.GetDawParameterValue(0), 0.25f);
    EXPECT_EQ(table.GetDawParameterValue(1), 0.5f);
    EXPECT_EQ(table.GetDawParameterValue(2), 0.0f);
    // Indices outside the bound range read as 0, on both sides.
    EXPECT_EQ(table.GetDawParameterValue(-1), 0.0f);
    EXPECT_EQ(table.GetDawParameterValue(3), 0.0f);
    // Removing a slot resets its cell but keeps the cell itself, so the positions of the others do
    // not shift.
    EXPECT_TRUE(table.RemoveCustomSlot("a"));
    EXPECT_EQ(table.GetDawParameterValue(0), 0.0f);
    // A slot made later under a bound identifier writes into that cell.
    table.SetCustomSlot("a", "A", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    table.FindSlot("a")->SetValue(0.75f, AutomationSource::Ui);
    EXPECT_EQ(table.GetDawParameterValue(0), 0.75f);

    AutomationSlotTable none;
    // Binding an empty list also uses up the single allowed binding, so the next call adds no
    // cells.
    none.BindDawParameters({});
    none.BindDawParameters({"default.bankUp"});
    EXPECT_EQ(none.DawCellCount(), 0u);
    EXPECT_EQ(none.GetDawParameterValue(0), 0.0f);
}

// Adding slots may move the list in memory and removing one shifts those behind it. Neither may
// leave a slot writing into a neighbour's cell, so the values are written and checked both before
// and after the removal.
TEST(AutomationSlotTable, RemovalInTheMiddleAfterGrowthKeepsEverySlotOnItsOwnCell) {
    AutomationSlotTable table;
    std::vector<std::string> ids = table.GetSlotIds();
    for (int i = 0; i < 16; ++i) ids.push_back(Id(i));
    // The cells are bound before the custom slots exist; s0 to s15 get cells 17 to 32 and each
    // slot finds its cell when it is created.
    table.BindDawParameters(ids);
    for (int i = 0; i < 16; ++i) {
        table.SetCustomSlot(Id(i), "C", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        // Multiples of 1/32 are exact in binary, so the checks below can compare for equality; s8,
        // for example, gets 9/32.
        table.FindSlot(Id(i))->SetValue(static_cast<float>(i + 1) / 32.0f, AutomationSource::Host);
    }
    table.RemoveCustomSlot(Id(7));
    for (int i = 0; i < 16; ++i) {
        const float expected = i == 7 ? 0.0f : static_cast<float>(i + 1) / 32.0f;
        EXPECT_EQ(table.GetDawParameterValue(17 + i), expected) << i;
    }
    // Each remaining slot gets a new value: s8, now one place further forward in the list, must
    // write 0.625 into cell 25. The lookup of the removed s7 gives null and is skipped.
    for (int i = 0; i < 16; ++i)
        if (AutomationSlot* slot = table.FindSlot(Id(i)))
            slot->SetValue(0.5f + static_cast<float>(i) / 64.0f, AutomationSource::Host);
    for (int i = 0; i < 16; ++i) {
        if (i != 7) {
            EXPECT_EQ(table.GetDawParameterValue(17 + i), 0.5f + static_cast<float>(i) / 64.0f) << i;
        }
    }
}

TEST(AutomationSlotTable, CommitSlotsResetsTheCellsOfDroppedSlots) {
    AutomationSlotTable table;
    table.SetCustomSlot("keep", "K", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    table.SetCustomSlot("drop", "D", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    table.BindDawParameters({"keep", "drop"});
    table.FindSlot("keep")->SetValue(0.3f, AutomationSource::Host);
    table.FindSlot("drop")->SetValue(0.6f, AutomationSource::Host);

    std::vector<AutomationSlot> next = AutomationSlotTable::MakeDefaultSlots();
    AutomationSlot& keep = next.emplace_back();
    keep.slotId = "keep";
    // Stored directly into a slot that has no cell yet. The commit ties it to the cell bound for
    // "keep" and has to copy the value over.
    keep.value = 0.9f;
    table.CommitSlots(next);
    // Commit exchanges the lists: 18 slots went in, and the 17 defaults with the two custom slots
    // come out, leaving the caller to destroy them.
    EXPECT_EQ(next.size(), 19u);  // the previous list comes back
    EXPECT_EQ(table.GetDawParameterValue(0), 0.9f);
    EXPECT_EQ(table.GetDawParameterValue(1), 0.0f);
    next.clear();  // destroying the old list leaves the cells alone
    EXPECT_EQ(table.GetDawParameterValue(0), 0.9f);
}

// Shared setup for tests that need real targets. The probe effect is a node whose received
// parameters can be read back, and calls records scene, bank and preset requests instead of
// carrying them out.
class AutomationTargets : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterAllEffects();
        RegisterProbeEffect();
        mixer.Prepare(48000.0, 64);
        // The registry must be set before a test adds node slots, because their aliases and ranges
        // are looked up in it when the address is bound.
        table.SetEffectRegistry(&EffectRegistry::Instance());
        InitializeWithCalls(table, mixer, calls);
    }

    // Returns a reference into the table. The tests finish with it before adding another slot,
    // since growth of the list could move the slot.
    AutomationSlot& Custom(const std::string& id, const std::string& address, std::optional<Map> map = std::nullopt) {
        EXPECT_TRUE(table.SetCustomSlot(id, id, address, std::nullopt, map, std::nullopt));
        return *table.FindSlot(id);
    }

    // Program changes carry one data byte, so the second may be left out. The low four bits of a
    // channel message's status are the channel, making 0xB3 a control change on channel 3.
    void Midi(std::uint8_t status, std::uint8_t d1, std::uint8_t d2 = 0) { table.HandleMidi({status, d1, d2, 0}); }

    // Declared before the table and therefore destroyed after it.
    MultiPresetMixer mixer;
    AutomationSlotTable table;
    TargetCalls calls;
};

TEST_F(AutomationTargets, RegistryListsSeventeenTargetsByAddress) {
    // The list is sorted by address, not by registration: two global entries, four scenes, three
    // bank entries, then eight presets at 9 to 16.
    const std::vector<ParamRegistryInfo> info = table.GetRegistryInfo();
    ASSERT_EQ(info.size(), 17u);
    EXPECT_EQ(info[0].address, "global.inputTrim");
    EXPECT_EQ(info[1].address, "global.outputTrim");
    EXPECT_EQ(info[2].address, "scene.select1");
    EXPECT_EQ(info[6].address, "setlist.bankDown");
    EXPECT_EQ(info[7].address, "setlist.bankSelect");
    EXPECT_EQ(info[8].address, "setlist.bankUp");
    EXPECT_EQ(info[16].address, "setlist.preset8");
    EXPECT_EQ(info[0], (ParamRegistryInfo{"global.inputTrim", "Input Trim", "dB", -40.0, 20.0, false, false}));
    EXPECT_EQ(info[7], (ParamRegistryInfo{"setlist.bankSelect", "Select Bank", "", 0.0, 127.0, true, false}));
    EXPECT_EQ(info[16], (ParamRegistryInfo{"setlist.preset8", "Setlist Preset 8", "", 0.0, 1.0, false, true}));
}

// Trim levels map 0..1 linearly to -40..20 dB, so 0.5 gives -40 + 0.5 * 60 = -10 and 0.25 gives
// -25. The cases build on each other: the input stays at 20 dB while the output moves.
TEST_F(AutomationTargets, ValuesReachTheBuiltInTargets) {
    struct Case {
        const char* slotId;
        float value;
        double inputDb;
        double outputDb;
    };
    for (const Case& c :
         {Case{"default.inputLevel", 0.5f, -10.0, 0.0}, Case{"default.inputLevel", 1.0f, 20.0, 0.0},
          Case{"default.outputLevel", 0.25f, 20.0, -25.0},
          // Clamped before mapping; the slot keeps what was sent.
          Case{"default.outputLevel", 100.0f, 20.0, 20.0}, Case{"default.outputLevel", NAN, 20.0, -40.0}}) {
        EXPECT_TRUE(table.ApplyAutomationLocked(c.slotId, c.value, AutomationSource::Ui));
        EXPECT_DOUBLE_EQ(mixer.GetGlobalChainConfig().inputGain, c.inputDb) << c.slotId << " " << c.value;
        EXPECT_DOUBLE_EQ(mixer.GetGlobalChainConfig().outputGain, c.outputDb) << c.slotId << " " << c.value;
    }
    // NaN is treated as the lowest value on the way to the mixer, but the slot itself still holds
    // NaN.
    EXPECT_TRUE(std::isnan(table.FindSlot("default.outputLevel")->value.load()));
    table.ApplyAutomationLocked("default.outputLevel", 100.0f, AutomationSource::Ui);
    EXPECT_EQ(table.FindSlot("default.outputLevel")->value.load(), 100.0f);

    table.ApplyAutomationLocked("default.bankSelect", 1.0f, AutomationSource::Ui);
    // 0.5 * 127 is 63.5, which is rounded up to bank 64.
    table.ApplyAutomationLocked("default.bankSelect", 0.5f, AutomationSource::Ui);
    EXPECT_EQ(calls.bankSelects, (std::vector<int>{127, 64}));
    // Preset slots are relative to the current bank: with a base of 8, the first one requests
    // preset 8. Scenes are counted from zero, so default.scene3 requests 2.
    calls.bankBase = 8;
    table.ApplyAutomationLocked("default.scene3", 1.0f, AutomationSource::Ui);
    table.ApplyAutomationLocked("default.setlistPreset1", 1.0f, AutomationSource::Ui);
    table.ApplyAutomationLocked("default.bankUp", 1.0f, AutomationSource::Ui);
    table.ApplyAutomationLocked("default.bankDown", 1.0f, AutomationSource::Ui);
    EXPECT_EQ(calls.scenes, (std::vector<int>{2}));
    EXPECT_EQ(calls.setlistPresets, (std::vector<int>{8}));
    EXPECT_EQ(calls.bankSteps, (std::vector<int>{1, -1}));
    EXPECT_FALSE(table.ApplyAutomationLocked("missing", 1.0f, AutomationSource::Ui));
}

// From 0.5 upwards a host value fires the trigger, and the cell drops back to 0 at once. That is
// why a second 1.0 fires again without a 0 in between. Lower values are stored as they are and
// fire nothing: 0.4 stays visible in the cell.
TEST_F(AutomationTargets, HostTriggersFireOnRisingValuesAndFallBack) {
    table.BindDawParameters(table.GetSlotIds());
    // Eight presets, three bank slots and two levels come first, which puts the first scene at 13.
    const int cell = 13;  // default.scene1
    ASSERT_EQ(table.GetSlotIds()[cell], "default.scene1");
    struct Step {
        float value;
        std::size_t fired;
    };
    for (const Step& s : {Step{1.0f, 1}, Step{1.0f, 2}, Step{0.4f, 2}, Step{0.0f, 2}, Step{0.7f, 3}}) {
        table.ApplyAutomationLocked("default.scene1", s.value, AutomationSource::Host);
        EXPECT_EQ(calls.scenes.size(), s.fired) << s.value;
        const bool fired = s.value >= 0.5f;
        EXPECT_EQ(table.GetDawParameterValue(cell), fired ? 0.0f : s.value);
    }
}

TEST_F(AutomationTargets, NodeAddressesBind) {
    auto bind = [&](const std::string& address) { return table.BindNodeAddress(address); };
    EXPECT_EQ(bind("node.delay"), nullptr);
    EXPECT_EQ(bind("global.inputTrim"), nullptr);
    const auto eq = bind("node.eq.low.gain");
    ASSERT_NE(eq, nullptr);
    EXPECT_EQ(eq->nodeType, "eq");
    EXPECT_EQ(eq->paramId, "low.gain");
    EXPECT_FALSE(eq->hasRange);
    // Bypass and enabled drive the same switch in opposite directions: a high value turns the node
    // off through bypass and on through enabled. The names are matched with case, so Enabled is an
    // ordinary parameter.
    const auto bypass = bind("node.eq.bypass");
    EXPECT_TRUE(bypass->isEnableSwitch);
    EXPECT_FALSE(bypass->enableWhenHigh);
    EXPECT_TRUE(bind("node.eq.bypassed")->isEnableSwitch);
    const auto enabled = bind("node.eq.enabled");
    EXPECT_TRUE(enabled->isEnableSwitch && enabled->enableWhenHigh);
    EXPECT_FALSE(bind("node.eq.Enabled")->isEnableSwitch);
    // The alias is replaced by the registered type, and the range comes from that type's parameter
    // definition.
    const auto alias = bind("node." + kProbeAlias + ".freq");
    EXPECT_EQ(alias->nodeType, kProbeType);
    EXPECT_TRUE(alias->hasRange && alias->useProcessorRange);
    EXPECT_EQ(alias->min, 20.0);
    EXPECT_EQ(alias->max, 20000.0);
    EXPECT_EQ(alias->taper, 1);
    EXPECT_TRUE(bind("node." + kProbeType + ".choice")->isDiscrete);

    // Without a definition the chain ends keep their -24..24 dB range.
    EffectRegistry empty;
    AutomationSlotTable bare;
    bare.SetEffectRegistry(&empty);
    const auto input = bare.BindNodeAddress("node.input.gainDb");
    EXPECT_TRUE(input->hasRange);
    EXPECT_EQ(input->min, -24.0);
    EXPECT_EQ(input->max, 24.0);
}

// A binding made before its effect type was registered holds the raw name from the address.
// Registering a type marks such bindings as stale; new ones are then resolved in one step and
// committed in another, and the commit is accepted only if the slots are still the same.
TEST_F(AutomationTargets, BindingsGoStaleWithTheTypesAndRefreshOnlyForTheSameSlots) {
    EffectRegistry registry;
    AutomationSlotTable fresh;
    fresh.SetEffectRegistry(&registry);
    fresh.SetCustomSlot("wah", "Wah", "node.wah.position", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(fresh.NodeBindingsStale());
    EffectTypeInfo info;
    info.id = "wah-id";
    info.aliases = {"wah"};
    ParameterDef position;
    position.key = "position";
    position.min = 0.0;
    position.max = 4.0;
    info.parameters = {position};
    registry.Register("wah-id", info, [] { return std::make_unique<ProbeEffect>(); });
    EXPECT_TRUE(fresh.NodeBindingsStale());

    AutomationSlotTable::NodeBindings prepared = fresh.ResolveNodeBindings();
    // The extra slot makes the prepared list one entry too short. Committing it anyway would pair
    // bindings with the wrong slots or leave one out.
    fresh.SetCustomSlot("later", "L", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    fresh.CommitNodeBindings(prepared);  // prepared for one slot fewer: ignored
    EXPECT_TRUE(fresh.NodeBindingsStale());
    EXPECT_EQ(fresh.FindSlot("wah")->binding->nodeType, "wah");

    // Resolved again for the current slots, the set is accepted: the alias wah becomes wah-id and
    // the upper limit of 4 arrives with it.
    prepared = fresh.ResolveNodeBindings();
    fresh.CommitNodeBindings(prepared);
    EXPECT_FALSE(fresh.NodeBindingsStale());
    EXPECT_EQ(fresh.FindSlot("wah")->binding->nodeType, "wah-id");
    EXPECT_EQ(fresh.FindSlot("wah")->binding->max, 4.0);
}

TEST_F(AutomationTargets, NodeValuesAreMappedThroughTheirBinding) {
    ASSERT_TRUE(mixer.AddActivePreset(ChainPreset({{"n1", kProbeType}}), "slot", "slot"));
    // The mixer keeps ownership of the node; the cast checks that the preset really created the
    // probe.
    auto* probe = dynamic_cast<ProbeEffect*>(mixer.GetNodeProcessor("slot", "n1"));
    ASSERT_NE(probe, nullptr);
    struct Case {
        std::string param;
        float value;
        double expected;
    };
    // freq runs logarithmically from 20 to 20000, so 0.5 lands on 20 * sqrt(1000), about 632.46.
    // Values outside 0..1 are clamped and NaN gives the lower limit. A parameter without a range
    // passes through unclamped, as 1.7 does.
    for (const Case& c : {Case{"freq", 0.5f, 632.4555320336759}, Case{"freq", -1.0f, 20.0}, Case{"freq", 2.0f, 20000.0},
                          Case{"freq", NAN, 20.0}, Case{"freq", 1.0f, 20000.0}, Case{"stepped", 0.33f, 3.5},
                          Case{"choice", 0.5f, 2.0}, Case{"unranged", 1.7f, 1.7f}}) {
        AutomationSlot& slot = Custom("node-" + c.param, "node." + kProbeAlias + "." + c.param);
        // Setting the value only stores it in the slot; the apply call that follows maps it and
        // hands it to the node.
        slot.SetValue(c.value, AutomationSource::Ui);
        EXPECT_TRUE(table.ApplySlotLocked(slot)) << c.param;
        EXPECT_NEAR(probe->GetParam(c.param), c.expected, 1e-6) << c.param << " " << c.value;
    }
    AutomationSlot& bypass = Custom("bypass", "node." + kProbeAlias + ".bypass");
    bypass.SetValue(0.7f, AutomationSource::Ui);
    EXPECT_TRUE(table.ApplySlotLocked(bypass));
    EXPECT_FALSE(probe->enabled.load());
    AutomationSlot& enable = Custom("enable", "node." + kProbeAlias + ".enabled");
    enable.SetValue(0.7f, AutomationSource::Ui);
    EXPECT_TRUE(table.ApplySlotLocked(enable));
    EXPECT_TRUE(probe->enabled.load());

    // No running node of a type: nothing applied, the value kept.
    AutomationSlot& absent = Custom("absent", "node.nothing.x");
    // The result says whether a target was reached, not whether the value was accepted.
    EXPECT_FALSE(table.ApplyAutomationLocked("absent", 0.5f, AutomationSource::Ui));
    EXPECT_EQ(absent.value.load(), 0.5f);
}

TEST_F(AutomationTargets, NodeChangesQueueOnePerParameterAndCountWhatFindsNoRoom) {
    ASSERT_TRUE(mixer.AddActivePreset(ChainPreset({{"n1", kProbeType}}), "slot", "slot"));
    // The list is built by hand and committed because adding custom slots one by one stops at 16.
    // Each binding is filled in here before the commit.
    std::vector<AutomationSlot> many = AutomationSlotTable::MakeDefaultSlots();
    for (int i = 0; i < 130; ++i) {
        AutomationSlot& slot = many.emplace_back();
        slot.slotId = Id(i);
        slot.address = "node." + kProbeType + ".p" + std::to_string(i);
        slot.binding = table.BindNodeAddress(slot.address);
    }
    table.CommitSlots(many);
    // Every call succeeds, even the last two, because the node receives the value whether or not
    // the queue has room to report it.
    for (int i = 0; i < 130; ++i) EXPECT_TRUE(table.ApplyAutomationLocked(Id(i), 0.25f, AutomationSource::Midi));
    table.ApplyAutomationLocked(Id(5), 0.75f, AutomationSource::Midi);  // updates its entry in place
    // 130 parameters compete for 128 places, so p128 and p129 are counted as overflow. The
    // repeated p5 finds its own entry and needs no further place.
    EXPECT_EQ(table.nodeChanges.TakeOverflow(), 2u);
    std::vector<NodeChangeQueue::Change> changes;
    table.nodeChanges.Drain(changes);
    ASSERT_EQ(changes.size(), 128u);
    EXPECT_EQ(changes[5].binding->paramId, "p5");
    EXPECT_EQ(*changes[5].nodeId, "n1");
    // Entries keep the order of their first change, so p5 is still at index 5 and now carries the
    // later value.
    EXPECT_EQ(changes[5].value, 0.75);
}

TEST_F(AutomationTargets, ControlChangesMoveMappedSlots) {
    // Channel -1 in a map accepts any channel, while the second slot listens to channel 3 alone.
    Custom("trim", "global.outputTrim", Map{Map::ControlChange, -1, 7});
    Custom("ch3", "global.inputTrim", Map{Map::ControlChange, 3, 8});
    Midi(0xB0, 7, 127);
    EXPECT_EQ(table.FindSlot("trim")->value.load(), 1.0f);
    EXPECT_EQ(table.FindSlot("trim")->source.load(), AutomationSource::Midi);
    EXPECT_DOUBLE_EQ(mixer.GetGlobalChainConfig().outputGain, 20.0);
    Midi(0xB0, 8, 127);
    EXPECT_EQ(table.FindSlot("ch3")->value.load(), 0.0f);
    Midi(0xB3, 8, 127);
    EXPECT_EQ(table.FindSlot("ch3")->value.load(), 1.0f);

    // Untrusted bytes: a data byte for a status, pressure and system messages
    // move nothing; data bytes keep their low seven bits.
    for (std::uint8_t status : {0x07, 0x37, 0xA0, 0xD0, 0xF0, 0xF7, 0xFF}) Midi(status, 7, 0);
    // The messages above carried controller 7 with value 0, so one accepted by mistake would have
    // pulled the slot down from 1.
    EXPECT_EQ(table.FindSlot("trim")->value.load(), 1.0f);
    Midi(0xB0, 0x87, 0xC0);  // controller 7, value 64
    EXPECT_FLOAT_EQ(table.FindSlot("trim")->value.load(), 64.0f / 127.0f);
}

// Controllers 0 and 32 store the high and low bank bytes, and the next program change uses them.
// With a non-zero low byte the bank is high * 128 + low, so 1 and 3 give 131; with a low byte of
// zero or none, the high byte is itself the bank, so 1 and 0 give 1.
TEST_F(AutomationTargets, ProgramChangesCarryTheirBank) {
    AutomationSlotTable& t = table;
    t.SetDefaultSlotOverrides("default.setlistPreset3", std::nullopt, Map{Map::ProgramChange, 0, 5}, std::nullopt);
    calls.bankBase = 0;
    struct Case {
        int msb;
        int lsb;
        std::vector<int> banks;
    };
    // The order of the cases matters. The one without bank bytes follows bank 131 and must select
    // nothing, which shows that a program change uses up the stored bytes; the next must give 9
    // without the earlier high byte.
    for (const Case& c :
         {Case{0, 2, {2}}, Case{1, 0, {1}}, Case{1, 3, {131}}, Case{-1, -1, {}}, Case{-1, 9, {9}}, Case{4, -1, {4}}}) {
        calls.bankSelects.clear();
        calls.setlistPresets.clear();
        if (c.msb >= 0) Midi(0xB0, 0, static_cast<std::uint8_t>(c.msb));
        if (c.lsb >= 0) Midi(0xB0, 32, static_cast<std::uint8_t>(c.lsb));
        Midi(0xC0, 5);
        EXPECT_EQ(calls.bankSelects, c.banks) << c.msb << "/" << c.lsb;
        // The program change moves its mapped slot in every case, with or without a bank.
        EXPECT_EQ(calls.setlistPresets, (std::vector<int>{2})) << c.msb << "/" << c.lsb;
    }
    // A non-trigger slot in absolute mode takes program / 127.
    Custom("prog", "global.inputTrim", Map{Map::ProgramChange, -1, 9});
    Midi(0xC4, 9);
    EXPECT_FLOAT_EQ(table.FindSlot("prog")->value.load(), 9.0f / 127.0f);
}

TEST_F(AutomationTargets, ModesShapeTheValue) {
    // Toggle on a controller: flips when rising past the middle.
    AutomationSlot& toggle = Custom("toggle", "", Map{Map::ControlChange, -1, 20, Map::Toggle});
    std::vector<float> seen;
    // 100 rises past the middle and flips to 1; 120 stays above it and changes nothing; 30 only
    // prepares the next rise; 90 flips back to 0.
    for (std::uint8_t v : {0, 100, 120, 30, 90}) {
        Midi(0xB0, 20, v);
        seen.push_back(toggle.value.load());
    }
    EXPECT_EQ(seen, (std::vector<float>{0.0f, 1.0f, 1.0f, 1.0f, 0.0f}));

    // Toggle on a note: velocity 0 is a release and does not flip.
    AutomationSlot& note = Custom("note", "", Map{Map::NoteOn, -1, 60, Map::Toggle});
    Midi(0x90, 60, 0);
    EXPECT_EQ(note.value.load(), 0.0f);
    Midi(0x90, 60, 90);
    EXPECT_EQ(note.value.load(), 1.0f);
    // The release leaves the value at 1, so the second press is what returns it to 0.
    Midi(0x80, 60, 0);
    Midi(0x90, 60, 90);
    EXPECT_EQ(note.value.load(), 0.0f);

    AutomationSlot& relative = Custom("relative", "", Map{Map::ControlChange, -1, 21, Map::Relative, 0.1f});
    // Written directly to set a known starting point without going through MIDI.
    relative.value = 0.5f;
    Midi(0xB0, 21, 65);
    // Data values count from 64: 65 is one step of 1/64, scaled by the sensitivity of 0.1, which
    // adds 0.0015625. Value 0 is 64 steps down and takes off the full 0.1.
    EXPECT_FLOAT_EQ(relative.value.load(), 0.5015625f);
    relative.value = 0.5f;
    Midi(0xB0, 21, 0);
    EXPECT_FLOAT_EQ(relative.value.load(), 0.4f);

    AutomationSlot& pickup = Custom("pickup", "", Map{Map::ControlChange, -1, 22, Map::Pickup, 0.1f, 0.1f});
    pickup.value = 0.5f;
    Midi(0xB0, 22, 20);
    // 20/127 is about 0.157, too far from 0.5 for a tolerance of 0.1, so the slot does not jump.
    // 60/127, about 0.472, is close enough to take over.
    EXPECT_EQ(pickup.value.load(), 0.5f);
    Midi(0xB0, 22, 60);
    EXPECT_FLOAT_EQ(pickup.value.load(), 60.0f / 127.0f);

    AutomationSlot& bend = Custom("bend", "", Map{Map::PitchBend, -1, 0});
    // The two data bytes form a 14-bit number, low byte first: 127 + 127 * 128 = 16383, the top of
    // the range.
    Midi(0xE0, 0x7F, 0x7F);
    EXPECT_FLOAT_EQ(bend.value.load(), 1.0f);
}

// When a slot of the active preset and a custom slot share an event, only the preset slot moves.
// With another preset active its slot is silent and keeps its last value, and the custom slot gets
// the event again.
TEST_F(AutomationTargets, TheActivePresetsSlotsTakeOverTheirEvents) {
    Custom("custom", "", Map{Map::ControlChange, -1, 20});
    table.SetPresetSlot("mine", "A", "Mine", std::string(), Map{Map::ControlChange, -1, 20});
    table.SetActivePresetId("A");
    Midi(0xB0, 20, 127);
    EXPECT_EQ(table.FindSlot("custom")->value.load(), 0.0f);
    EXPECT_EQ(table.FindSlot("mine")->value.load(), 1.0f);
    table.SetActivePresetId("B");
    Midi(0xB0, 20, 64);
    EXPECT_FLOAT_EQ(table.FindSlot("custom")->value.load(), 64.0f / 127.0f);
    EXPECT_EQ(table.FindSlot("mine")->value.load(), 1.0f);
}

TEST_F(AutomationTargets, MidiLearnCapturesTheNextSuitableEvent) {
    Custom("target", "", std::nullopt);
    Custom("moved", "", Map{Map::ControlChange, 0, 1});
    table.ArmMidiLearn("target");
    // For an ordinary slot learning passes over the two bank controllers and note releases, which
    // would otherwise be captured while the user reaches for another control.
    Midi(0xB0, 0, 5);
    Midi(0xB0, 32, 5);
    Midi(0x80, 60, 0);
    Midi(0xB0, 1, 127);  // learning: moves no slot
    EXPECT_EQ(table.FindSlot("moved")->value.load(), 0.0f);
    Midi(0xB0, 1, 127);  // the capture waits: events move slots again
    EXPECT_EQ(table.FindSlot("moved")->value.load(), 1.0f);
    // The capture holds the channel and controller with default mode and tolerances. Polling hands
    // it out once and ends the learning.
    EXPECT_EQ(table.PollMidiLearnCapture(), (Map{Map::ControlChange, 0, 1, Map::Absolute, 0.1f, 0.1f}));
    EXPECT_EQ(table.PollMidiLearnCapture(), std::nullopt);
    EXPECT_FALSE(table.IsMidiLearnArmed());

    // The bank slot is the exception: for it controller 0 is a sensible source and is captured,
    // here on channel 5.
    table.ArmMidiLearn("default.bankSelect");
    Midi(0xB5, 0, 3);
    EXPECT_EQ(table.PollMidiLearnCapture(), (Map{Map::ControlChange, 5, 0}));
    table.ArmMidiLearn("target");
    // Arming with an empty identifier cancels the learning in progress.
    table.ArmMidiLearn("");
    EXPECT_FALSE(table.IsMidiLearnArmed());
}

}  // namespace
}  // namespace raredazo::test

namespace raredazo::test {
namespace {

// The writer applies node values under the engine mutex (as MIDI and host
// values do) while the message thread drains without it, as the fold step does.
TEST(AutomationSlotTableConcurrency, NodeChangesWrittenUnderTheMutexWhileAnotherThreadFolds) {
    RegisterAllEffects();
    RegisterProbeEffect();
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 64);
    ASSERT_TRUE(mixer.AddActivePreset(ChainPreset({{"n1", kProbeType}, {"n2", "gain"}}), "slot", "slot"));
    AutomationSlotTable table;
    TargetCalls calls;
    table.SetEffectRegistry(&EffectRegistry::Instance());
    InitializeWithCalls(table, mixer, calls);
    std::vector<AutomationSlot> slots = AutomationSlotTable::MakeDefaultSlots();
    // 200 parameters are more than the 128 places in the queue, so the writer can also run into
    // the overflow path. The last slot is an enable switch on the gain node and covers the entries
    // without a node identifier.
    for (int i = 0; i < 200; ++i) {
        AutomationSlot& slot = slots.emplace_back();
        slot.slotId = "s" + std::to_string(i);
        slot.address = i == 199 ? "node.gain.bypass" : "node." + kProbeType + ".p" + std::to_string(i);
        slot.binding = table.BindNodeAddress(slot.address);
    }
    table.CommitSlots(slots);
    // Destroys the list handed back by the commit before the threads start.
    slots.clear();

    std::mutex engineMutex;
    std::atomic<bool> done{false};
    constexpr int kChanges = 1'000'000;
    std::thread writer([&] {
        for (int i = 0; i < kChanges; ++i) {
            // Nobody else takes this mutex, so it does not hold off the draining side; the queue
            // has to cope with both threads by itself.
            std::lock_guard lock(engineMutex);
            table.ApplyAutomationLocked("s" + std::to_string(i % 200), static_cast<float>(i % 100) / 100.0f,
                                        AutomationSource::Midi);
        }
        done = true;
    });
    std::uint64_t drained = 0;
    std::uint64_t dropped = 0;
    std::vector<NodeChangeQueue::Change> changes;
    auto fold = [&] {
        table.nodeChanges.TakePending();
        // The size is added to the total below, so the list must start each round empty.
        changes.clear();
        table.nodeChanges.Drain(changes);
        for (const NodeChangeQueue::Change& change : changes) {
            // A failed ASSERT leaves only this lambda, not the test, so folding would go on with
            // the next round.
            ASSERT_NE(change.binding, nullptr);
            if (change.binding->isEnableSwitch)
                EXPECT_EQ(change.nodeId, nullptr);
            else
                EXPECT_EQ(*change.nodeId, "n1");
        }
        drained += changes.size();
        dropped += table.nodeChanges.TakeOverflow();
    };
    while (!done.load()) fold();
    writer.join();
    // Changes written between the last round and the end of the writer are still queued and are
    // collected here, after the join.
    fold();
    EXPECT_GT(drained, 0u);
    // An upper bound and not an equality: repeated writes to a parameter that is still queued
    // merge into one entry, so fewer changes come out than went in.
    EXPECT_LE(drained + dropped, static_cast<std::uint64_t>(kChanges));
}

}  // namespace
}  // namespace raredazo::test
