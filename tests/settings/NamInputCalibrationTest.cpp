/*
 * Checks how the interface calibration level and the user's input gain travel from the stored
 * settings into the audio engine. The fixture tests make a controller, set its settings or fields
 * directly, run an applier or a preset load, and read the result back from the running voice, the
 * mixer or the settings. The presets hold two neural nodes and an equaliser, so one run shows both
 * who receives the level and who does not. Voices are looked up by slot, so a slot must be filled
 * before its parameters are read.
 */
#include <optional>
#include <string>

#include "engine/presets/PresetStorage.h"
#include "engine/settings/NamEffectTypes.h"
#include "tests/settings/SettingsTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

constexpr const char* kNamAmp = "49ea214c-91e6-41f9-bd27-ad6eec0ae90a";
constexpr const char* kNamFx = "c3263344-65e4-4b7e-b102-ea625700e12f";

// The nodes start without parameters, so a calibration value found in a voice was put there by the
// controller or by the test itself. The order matters too: the reset test takes nodes[0] as the
// "amp" node.
Preset TwoNeuralNodesAndAnEqualiser(const std::string& id) {
    Preset preset;
    preset.id = id;
    preset.name = id;
    for (const auto& [nodeId, type] : std::vector<std::pair<std::string, std::string>>{
             {"amp", kNamAmp}, {"fx", kNamFx}, {"eq", global_chain::kEqType}}) {
        GraphNode node;
        node.id = nodeId;
        node.type = type;
        preset.graph.nodes.push_back(node);
    }
    return preset;
}

class NamCalibration : public ControllerFixture {
protected:
    // Two slots: "s1" cached as text, "s2" the active preset's working copy.
    PluginController& MakeWithSlots() {
        PluginController& c = MakeController();
        c.Prepare(48000.0, 128);
        for (const char* slot : {"s1", "s2"}) {
            const Preset preset = TwoNeuralNodesAndAnEqualiser(slot);
            EXPECT_TRUE(c.AddActivePreset(preset, slot, slot));
            if (std::string(slot) == "s1") c.presetJsonBySlot[slot] = PresetStorage::SerializeToJson(preset);
        }
        c.workingPreset = TwoNeuralNodesAndAnEqualiser("s2");
        // ResetNamNodeLevelState receives a node id and no slot, so the active preset id and the
        // working copy have to name the same slot, here "s2".
        c.activePresetId = "s2";
        return c;
    }

    // The node's parameter in the slot's running voice.
    std::optional<double> RunningParam(PluginController& c, const std::string& slot, const std::string& node,
                                       const std::string& key) {
        // Empty means that the slot has no voice, the node is not in its graph, or the key is not
        // set. A test that expects an empty result should therefore also read a present value from
        // the same slot, or a missing voice would pass unnoticed.
        const PresetInstance* voice = c.mixer.Pool().Find(slot);
        if (voice == nullptr) return std::nullopt;
        for (const GraphNode& n : voice->executor.GetGraph().nodes)
            if (n.id == node)
                if (const auto it = n.params.find(key); it != n.params.end()) return it->second;
        return std::nullopt;
    }
};

TEST(NamEffectTypes, EightExactTypesAgree) {
    const char* accepted[] = {kNamAmp,
                              "amp_nam_optimized",
                              "amp_nam",
                              "2eb53b40-6139-4696-8820-387ac56ffa91",
                              "8a22c0f8-413b-42c1-b9ba-d543cf011d9e",
                              "amp_nam_blend",
                              kNamFx,
                              "fx_nam"};
    for (const char* type : accepted) {
        EXPECT_TRUE(controller_detail::IsNamEffectType(type)) << type;
        EXPECT_TRUE(controller_detail::IsNamCalibratableEffectType(type)) << type;
    }
    // Wrong case, a trailing space and an empty name are all refused: names are matched exactly,
    // without trimming or case folding.
    for (const char* type : {"AMP_NAM_OPTIMIZED", "amp_nam_optimized ", "", global_chain::kEqType}) {
        EXPECT_FALSE(controller_detail::IsNamEffectType(type)) << type;
        EXPECT_FALSE(controller_detail::IsNamCalibratableEffectType(type)) << type;
    }
}

TEST_F(NamCalibration, InterfaceLevelReachesOnlyTheNeuralNodesOfEverySlot) {
    PluginController& c = MakeWithSlots();
    // With both keys gone the applier falls back to its defaults, calibration on at 12.0, which
    // the loop below expects in both slots.
    c.appSettings.erase("audio.nam.autoInputCalibration");
    c.appSettings.erase("audio.nam.interfaceCalibrationLevelDbu");
    c.ApplyNamInterfaceCalibrationFromAppSettings();
    for (const char* slot : {"s1", "s2"})
        for (const char* node : {"amp", "fx"}) {
            // An empty optional is unequal to every number, so a parameter that never arrived
            // fails here as well.
            EXPECT_EQ(RunningParam(c, slot, node, "calibrationInputLevel"), 12.0) << slot << node;
            EXPECT_EQ(RunningParam(c, slot, node, "calibrationInputLevelEnabled"), 1.0) << slot << node;
        }
    EXPECT_FALSE(RunningParam(c, "s1", "eq", "calibrationInputLevel").has_value());
    EXPECT_FALSE(RunningParam(c, "s1", "eq", "calibrationInputLevelEnabled").has_value());

    // A level out of range is replaced by the default and not moved to the nearest limit: 30 gives
    // 12.0, and so do -1 and a string. The stored value is left as it was, so the user's entry
    // survives although it is not in force.
    for (const json& level : {json(30), json(-1), json("high")}) {
        c.appSettings["audio.nam.interfaceCalibrationLevelDbu"] = level;
        c.ApplyNamInterfaceCalibrationFromAppSettings();
        EXPECT_EQ(c.namInterfaceCalibration.levelDbu, 12.0) << level;
        EXPECT_EQ(c.appSettings["audio.nam.interfaceCalibrationLevelDbu"], level);
    }
    c.appSettings["audio.nam.interfaceCalibrationLevelDbu"] = 18;
    c.ApplyNamInterfaceCalibrationFromAppSettings();
    EXPECT_EQ(RunningParam(c, "s1", "amp", "calibrationInputLevel"), 18.0);

    // Switched off, only the switch reaches the nodes; their last level stays.
    c.appSettings["audio.nam.autoInputCalibration"] = false;
    c.ApplyNamInterfaceCalibrationFromAppSettings();
    EXPECT_EQ(RunningParam(c, "s2", "fx", "calibrationInputLevelEnabled"), 0.0);
    EXPECT_EQ(RunningParam(c, "s2", "fx", "calibrationInputLevel"), 18.0);
}

// A preset reaching the mixer (a load, a new slot, a slot's preset replaced)
// brings the interface level to its neural nodes; the level is set on the
// voice before it is committed, so the commits under the engine mutex build
// no parameter key and no parameter entry.
TEST_F(NamCalibration, PresetsReachingTheMixerCarryTheInterfaceLevelWithoutAllocatingUnderTheMutex) {
    PluginController& c = MakeController();
    c.Prepare(48000.0, 128);
    // Set on the controller directly, without an applier run, so whatever level the voices get
    // must be picked up while they are being built.
    c.namInterfaceCalibration = {12.0, true};
    std::uint64_t holds = 0, heapOperations = 0;
    AllocationCounts start;
    // The probe is called on entering and on leaving a commit. The first call notes this thread's
    // heap counters and the second adds the difference, frees included, so releasing an old
    // voice's memory inside the hold would count too.
    c.engineCommitProbe = [&](bool entering) {
        if (entering) {
            start = ThreadAllocationCounts();
            return;
        }
        const AllocationCounts end = ThreadAllocationCounts();
        ++holds;
        heapOperations += (end.allocations - start.allocations) + (end.deallocations - start.deallocations);
    };

    c.ApplyPreset(TwoNeuralNodesAndAnEqualiser("p1"));
    EXPECT_TRUE(c.AddActivePreset(TwoNeuralNodesAndAnEqualiser("s2"), "s2", "s2"));
    // Assigning the field pushes nothing to running voices. "p1" keeps the 12.0 it was built with,
    // while the voice built next for slot "s2" gets 18.0.
    c.namInterfaceCalibration = {18.0, true};
    // The slot keeps its key although its preset is now "s3", so the new voice is still found
    // under "s2" below.
    EXPECT_TRUE(c.ReplaceMixerSlotInstance(TwoNeuralNodesAndAnEqualiser("s3"), "s2", "s3"));
    for (const char* node : {"amp", "fx"}) {
        EXPECT_EQ(RunningParam(c, "p1", node, "calibrationInputLevel"), 12.0) << node;
        EXPECT_EQ(RunningParam(c, "s2", node, "calibrationInputLevel"), 18.0) << node;
        EXPECT_EQ(RunningParam(c, "s2", node, "calibrationInputLevelEnabled"), 1.0) << node;
    }
    EXPECT_FALSE(RunningParam(c, "s2", "eq", "calibrationInputLevelEnabled").has_value());

    // Switched off, only the switch reaches the nodes of a new voice.
    c.namInterfaceCalibration = {18.0, false};
    c.ApplyPreset(TwoNeuralNodesAndAnEqualiser("p4"));
    // The probe refers to locals of this test, while the controller belongs to the fixture and
    // outlives them, so it has to be removed before the test returns.
    c.engineCommitProbe = nullptr;
    for (const char* node : {"amp", "fx"}) {
        EXPECT_EQ(RunningParam(c, "p4", node, "calibrationInputLevelEnabled"), 0.0) << node;
        EXPECT_FALSE(RunningParam(c, "p4", node, "calibrationInputLevel").has_value()) << node;
    }

    // Two preset loads, one added slot and one replacement make at least four commits. Without
    // this check, a probe that was never called would let the zero below pass.
    EXPECT_GE(holds, 4u);
    EXPECT_EQ(heapOperations, 0u);
}

TEST_F(NamCalibration, UserInputGainComesFromTheActiveProfile) {
    PluginController& c = MakeController();
    struct Case {
        json profile;
        double gainDb;
    };
    // A stored gain wins over the measured peaks: the first case gives 6, not -2 - (-20) = 18.
    // Without a gain it is target minus captured, -12 - (-20) = 8. Without a target there is
    // nothing to derive and the gain is 0. The last case is limited from 40 to 24.
    const Case cases[] = {
        {{{"id", "p"}, {"gainDb", 6}, {"capturedPeakDbfs", -20}, {"targetPeakDbfs", -2}}, 6.0},
        {{{"id", "p"}, {"capturedPeakDbfs", -20}, {"targetPeakDbfs", -12}}, 8.0},
        {{{"id", "p"}, {"capturedPeakDbfs", -20}}, 0.0},
        {{{"id", "p"}, {"gainDb", 40}}, 24.0},
    };
    for (const Case& k : cases) {
        // The string and the entry with a numeric id stand before the real profile, so the search
        // has to step over malformed entries. They do not count as a repair either, hence the
        // false result.
        c.appSettings["audio.userInputCalibration.profiles"] = json::array({"junk", {{"id", 3}}, k.profile});
        c.appSettings["audio.userInputCalibration.activeProfileId"] = "p";
        EXPECT_FALSE(c.ApplyUserInputCalibrationSettingsFromAppSettings());
        EXPECT_DOUBLE_EQ(c.mixer.GetUserInputCalibrationDb(), k.gainDb) << k.profile;
    }
    // Training suspends the gain without touching the settings, so ending it and applying again
    // brings back the 24.0 of the last case.
    c.calibrationTrainingActive = true;
    c.ApplyUserInputCalibrationSettingsFromAppSettings();
    EXPECT_DOUBLE_EQ(c.mixer.GetUserInputCalibrationDb(), 0.0);
    c.calibrationTrainingActive = false;
    c.ApplyUserInputCalibrationSettingsFromAppSettings();
    EXPECT_DOUBLE_EQ(c.mixer.GetUserInputCalibrationDb(), 24.0);
}

TEST_F(NamCalibration, UserInputSettingsAreRepaired) {
    PluginController& c = MakeController();
    // Starts from a gain other than zero, so that the 0.0 below proves an active reset once the
    // profile id matches no profile.
    c.mixer.SetUserInputCalibrationGainDb(5.0);
    c.appSettings["audio.userInputCalibration.profiles"] = json::array({{{"id", "p"}, {"gainDb", 3}}});
    c.appSettings["audio.userInputCalibration.activeProfileId"] = "nobody";
    EXPECT_TRUE(c.ApplyUserInputCalibrationSettingsFromAppSettings());
    EXPECT_EQ(c.appSettings["audio.userInputCalibration.activeProfileId"], nullptr);
    EXPECT_DOUBLE_EQ(c.mixer.GetUserInputCalibrationDb(), 0.0);

    c.appSettings["audio.userInputCalibration.profiles"] = "not a list";
    c.appSettings["audio.userInputCalibration.activeProfileId"] = 4;
    c.appSettings["audio.interfaceCalibration.enabled"] = true;
    EXPECT_TRUE(c.ApplyUserInputCalibrationSettingsFromAppSettings());
    EXPECT_EQ(c.appSettings["audio.userInputCalibration.profiles"], json::array());
    EXPECT_EQ(c.appSettings["audio.userInputCalibration.activeProfileId"], nullptr);
    EXPECT_FALSE(c.appSettings.contains("audio.interfaceCalibration.enabled"));
    // A repaired set of settings needs no second repair; a result that stayed true would ask for a
    // rewrite on each run.
    EXPECT_FALSE(c.ApplyUserInputCalibrationSettingsFromAppSettings());
}

TEST_F(NamCalibration, ResettingANodesLevelStateClearsItsCalibrationAndInjectsTheCurrentOne) {
    PluginController& c = MakeWithSlots();
    c.ApplyNamInterfaceCalibrationFromAppSettings();
    GraphNode& amp = c.workingPreset->graph.nodes[0];
    amp.params = {{"calibrationInputLevel", 3.0},
                  {"calibrationInputLevelEnabled", 0.0},
                  {"calibrationOutputLevel", 1.0},
                  {"useCalibration", 0.0},
                  {"gain", 0.5}};
    // Gives the running voice an outdated level as well, so that the 12.0 read after the reset
    // must have been injected anew.
    c.mixer.SetNodeParam("s2", "amp", "calibrationInputLevel", 3.0);
    c.fullStateBroadcastPending = false;

    c.ResetNamNodeLevelState("amp");
    // In the preset the reset drops the levels, turns useCalibration on and leaves "gain" alone.
    // The interface level goes to the running voice but not into the preset, which would otherwise
    // carry this machine's level with it.
    EXPECT_EQ(amp.params, (std::map<std::string, double>{{"gain", 0.5}, {"useCalibration", 1.0}}));
    EXPECT_TRUE(c.fullStateBroadcastPending);
    EXPECT_NE(c.presetJsonBySlot["s2"].find("\"useCalibration\""), std::string::npos);
    EXPECT_EQ(RunningParam(c, "s2", "amp", "useCalibration"), 1.0);
    EXPECT_EQ(RunningParam(c, "s2", "amp", "calibrationInputLevel"), 12.0);

    c.fullStateBroadcastPending = false;
    c.ResetNamNodeLevelState("eq");  // not a neural node
    c.ResetNamNodeLevelState("nobody");
    EXPECT_FALSE(c.fullStateBroadcastPending);
}

}  // namespace
}  // namespace raredazo::test
