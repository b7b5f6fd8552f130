/*
 * Runs the settings appliers against a real controller and checks three things: the value written
 * back to the settings, the value the engine holds, and the returned flag, which tells whether the
 * settings were rewritten. Bad input is limited or replaced by a default, and a further run over
 * the result must change nothing. The nominal level and the output ceiling live in process-wide
 * storage, so they outlast a controller and are put back after each test. Later tests send the
 * same settings as messages and carry them through the store to a second controller.
 */
#include <string>

#include "engine/effects/neural/MultiModelNAMAmpEffect.h"
#include "engine/effects/neural/OptimizedNAMAmpEffect.h"
#include "engine/foundation/LevelTargetsRevision.h"
#include "engine/foundation/NominalOperatingLevel.h"
#include "engine/foundation/OutputProtectionCeilingStorage.h"
#include "engine/settings/GlobalFxSettings.h"
#include "tests/settings/SettingsTestSupport.h"
#include "tests/support/ChainPreset.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

constexpr const char* kAppliersNamAmp = "49ea214c-91e6-41f9-bd27-ad6eec0ae90a";

class SettingsAppliers : public ControllerFixture {
protected:
    void TearDown() override {
        // The level targets are the process's; leave them as a new process has them.
        NominalOperatingLevelStorage().store(-18.0);
        OutputProtectionCeilingStorage().store(-1.0);
    }

    // The quality value that the last push gave every neural amp node of the type.
    std::string PushedQuality(PluginController& c, const char* key, const char* type = kAppliersNamAmp) {
        // The pushed values are strings, so callers compare with "3" or "0.500000". at() throws
        // for a type or key that was not pushed, which fails the test instead of yielding an empty
        // value.
        return c.mixer.GlobalChain().preExecutor->GetNodeTypeConfigDefaults().at(type).at(key);
    }
};

TEST_F(SettingsAppliers, EmptySettingsGetEveryDefaultOnceAndTheSecondRunChangesNothing) {
    PluginController& c = MakeController();
    // Discards whatever making the controller has already written, so that each default has to be
    // filled in by the run below.
    c.appSettings = json::object();
    EXPECT_TRUE(c.ApplySettingsToRuntime(SettingsApplyMode::Full));
    // Read through a const reference, because the non-const operator[] would insert null for a
    // missing key and so alter the settings under test.
    const json& s = c.appSettings;
    EXPECT_EQ(s["audio.dsp.nominalOperatingLevelDbfs"], -18.0);
    EXPECT_EQ(s["audio.dsp.outputProtectionCeilingDbfs"], -1.0);
    EXPECT_EQ(s["audio.dsp.outputLimiterEnabled"], false);
    // JSON numbers compare by value, so 2 equals 2.0. The stored kind therefore needs its own
    // check.
    EXPECT_TRUE(s["audio.presetSwitch.tailBars"].is_number_integer());
    EXPECT_EQ(s["audio.presetSwitch.tailBars"], 2);
    EXPECT_TRUE(s["audio.nam.slimmableSize"].is_number_float());
    EXPECT_EQ(s["audio.nam.slimmableSize"], 1.0);
    EXPECT_TRUE(s["audio.nam.oversampling"].is_number_integer());
    EXPECT_EQ(s["audio.nam.oversampling"], 0);
    EXPECT_EQ(s["audio.nam.antiAliasPhase"], 0);
    EXPECT_FALSE(c.ApplySettingsToRuntime(SettingsApplyMode::Full));
}

TEST_F(SettingsAppliers, LevelTargetsAreLimitedWrittenBackAndCountedOnce) {
    PluginController& c = MakeController();
    struct Case {
        json stored;
        double level;
    };
    // Numbers are limited to the range -30 to -6, so -40 becomes -30 and -3 becomes -6. Text and
    // null have no nearest limit and give the default, -18.
    for (const Case& k : {Case{-40, -30.0}, Case{-3, -6.0}, Case{"loud", -18.0}, Case{nullptr, -18.0}}) {
        SCOPED_TRACE(k.stored.dump());
        c.appSettings["audio.dsp.nominalOperatingLevelDbfs"] = k.stored;
        EXPECT_TRUE(c.ApplyDspLevelTargetSettingsFromAppSettings());
        EXPECT_EQ(c.appSettings["audio.dsp.nominalOperatingLevelDbfs"], k.level);
        EXPECT_EQ(NominalOperatingLevelStorage().load(), k.level);
    }
    c.appSettings["audio.dsp.outputProtectionCeilingDbfs"] = 3;
    EXPECT_TRUE(c.ApplyDspLevelTargetSettingsFromAppSettings());
    EXPECT_EQ(OutputProtectionCeilingStorage().load(), 0.0);

    // The revision counts changes of the targets in force, so applying the same values again must
    // leave it alone.
    const std::uint64_t revision = LevelTargetsRevisionStorage().load();
    EXPECT_FALSE(c.ApplyDspLevelTargetSettingsFromAppSettings());
    EXPECT_EQ(LevelTargetsRevisionStorage().load(), revision);
    c.appSettings["audio.dsp.nominalOperatingLevelDbfs"] = -12;
    // The two signals are independent: -12 needs no rewrite, so the result is false, yet it is a
    // new target and moves the revision by one.
    EXPECT_FALSE(c.ApplyDspLevelTargetSettingsFromAppSettings());  // already a valid number
    EXPECT_EQ(LevelTargetsRevisionStorage().load(), revision + 1);

    c.appSettings["audio.dsp.outputLimiterEnabled"] = true;
    c.ApplyDspLevelTargetSettingsFromAppSettings();
    EXPECT_TRUE(c.mixer.IsOutputLimiterEnabled());
    EXPECT_TRUE(c.mixer.GetGlobalChainConfig().limiterEnabled);
    // A value that is not a boolean is not read as true: it turns the limiter off and is stored as
    // false.
    c.appSettings["audio.dsp.outputLimiterEnabled"] = "yes";
    EXPECT_TRUE(c.ApplyDspLevelTargetSettingsFromAppSettings());
    EXPECT_EQ(c.appSettings["audio.dsp.outputLimiterEnabled"], false);
    EXPECT_FALSE(c.mixer.IsOutputLimiterEnabled());
}

TEST_F(SettingsAppliers, TailBarsAreRoundedAndTheTailIsBarsOfTheMetronome) {
    host.standalone = true;  // the metronome's own tempo: 120, a two-second bar
    PluginController& c = MakeController();
    struct Case {
        json stored;
        bool rewritten;
        json after;
        double seconds;
    };
    // One bar is four beats of half a second. 2.4 rounds to 2 bars, 4 seconds, and stays stored as
    // 2.4 because it is in range. 4.6 rounds to 5, is limited to 4 and gives 8 seconds. 1e300 fits
    // no integer type, so it must be limited before it is converted.
    for (const Case& k : {Case{2.4, false, 2.4, 4.0}, Case{4.6, true, 4, 8.0}, Case{-3, true, 0, 0.0},
                          Case{"two", true, 2, 4.0}, Case{1e300, true, 4, 8.0}}) {
        SCOPED_TRACE(k.stored.dump());
        c.appSettings["audio.presetSwitch.tailBars"] = k.stored;
        EXPECT_EQ(c.ApplyPresetSwitchSettingsFromAppSettings(), k.rewritten);
        EXPECT_EQ(c.appSettings["audio.presetSwitch.tailBars"], k.after);
        // The applier stores the number of bars; the seconds follow when the budget is computed
        // from the tempo, so this call has to come second.
        c.UpdatePresetSwapTailBudget();
        EXPECT_DOUBLE_EQ(c.mixer.Pool().GetTailSeconds(), k.seconds);
    }
}

TEST_F(SettingsAppliers, NeuralQualityIsNormalisedAndBoostedWhileRenderingOffline) {
    PluginController& c = MakeController();
    // The two indices are rounded and limited, 2.6 to 3 and -7 to 0, while the size of 0.5 is
    // valid and stays.
    c.appSettings["audio.nam.oversampling"] = 2.6;
    c.appSettings["audio.nam.antiAliasPhase"] = -7;
    c.appSettings["audio.nam.slimmableSize"] = 0.5;
    EXPECT_TRUE(c.ApplyNamQualitySettings());
    EXPECT_EQ(c.appSettings["audio.nam.oversampling"], 3);
    EXPECT_EQ(c.appSettings["audio.nam.antiAliasPhase"], 0);
    EXPECT_EQ(PushedQuality(c, "oversampling"), "3");
    EXPECT_EQ(PushedQuality(c, "slimmableSize", "c3263344-65e4-4b7e-b102-ea625700e12f"), "0.500000");

    // Zero oversampling shows the offline boost: rendering offline pushes 1 and the full size 1.0
    // in place of the stored 0 and 0.5.
    c.appSettings["audio.nam.oversampling"] = 0;
    c.ApplyNamQualitySettings();
    c.SetOfflineRendering(true);
    for (const char* type :
         {kAppliersNamAmp, "2eb53b40-6139-4696-8820-387ac56ffa91", "8a22c0f8-413b-42c1-b9ba-d543cf011d9e"}) {
        EXPECT_EQ(PushedQuality(c, "oversampling", type), "1");
        EXPECT_EQ(PushedQuality(c, "slimmableSize", type), "1.000000");
    }
    EXPECT_EQ(c.namQuality.slimmableSize, 0.5);  // the stored quality is not changed
    c.SetOfflineRendering(false);
    // Leaving offline mode pushes the stored quality again, which works because the boost did not
    // overwrite it.
    EXPECT_EQ(PushedQuality(c, "oversampling"), "0");
    EXPECT_EQ(PushedQuality(c, "slimmableSize"), "0.500000");
}

// The slimmable size, oversampling index and anti-alias phase index a neural node holds.
struct NodeQuality {
    // No expected quality uses -1, so a node that is missing or of another class cannot pass for a
    // configured one.
    double slimmableSize = -1.0;
    int oversampling = -1;
    int antiAliasPhase = -1;
    bool operator==(const NodeQuality&) const = default;
};

// Lets a failed comparison print the three values instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const NodeQuality& q) {
    return out << "{" << q.slimmableSize << ", " << q.oversampling << ", " << q.antiAliasPhase << "}";
}

// The two effect classes are tried in turn. A dynamic_cast of a null pointer gives null, so a
// missing processor falls through to the -1 values.
NodeQuality QualityOf(const EffectProcessor* processor) {
    if (const auto* amp = dynamic_cast<const OptimizedNAMAmpEffect*>(processor))
        return {amp->GetSlimmableSize(), amp->GetOversamplingIndex(), amp->GetAntiAliasPhaseIndex()};
    if (const auto* blend = dynamic_cast<const MultiModelNAMAmpEffect*>(processor))
        return {blend->GetSlimmableSize(), blend->GetOversamplingIndex(), blend->GetAntiAliasPhaseIndex()};
    return {};
}

// A graph that was not read from a preset document (a composite's inside, a
// global chain, a preset made in code) may name a neural type by an alias:
// the quality reaches its node all the same, when the node is made, when the
// quality changes and while the host renders offline.
TEST_F(SettingsAppliers, NeuralQualityReachesNodesTypedByAnyNameOfTheirType) {
    PluginController& c = MakeController();
    const auto apply = [&c](double size, int oversampling, int phase) {
        c.appSettings["audio.nam.slimmableSize"] = size;
        c.appSettings["audio.nam.oversampling"] = oversampling;
        c.appSettings["audio.nam.antiAliasPhase"] = phase;
        c.ApplyNamQualitySettings();
    };
    for (const char* type :
         {kAppliersNamAmp, "amp_nam_optimized", "amp_nam", "2eb53b40-6139-4696-8820-387ac56ffa91",
          "c3263344-65e4-4b7e-b102-ea625700e12f", "fx_nam", "8a22c0f8-413b-42c1-b9ba-d543cf011d9e", "amp_nam_blend"}) {
        SCOPED_TRACE(type);
        // The quality is applied before the preset exists, so the first check covers a node that
        // gets it while being made. The second apply then has to reach the node already running.
        apply(0.5, 2, 1);
        c.ApplyPreset(ChainPreset({{"nam", type}}, "p"));
        // Looks the processor up again at each call, so no pointer is kept across a change that
        // might replace the node.
        const auto quality = [&c] { return QualityOf(c.mixer.GetNodeProcessor("p", "nam")); };
        EXPECT_EQ(quality(), (NodeQuality{0.5, 2, 1})) << "made with the quality";
        apply(0.25, 0, 2);
        EXPECT_EQ(quality(), (NodeQuality{0.25, 0, 2})) << "running";
        c.SetOfflineRendering(true);
        // Offline raises the size to 1.0 and oversampling from 0 to 1, while the anti-alias phase
        // stays at 2.
        EXPECT_EQ(quality(), (NodeQuality{1.0, 1, 2})) << "offline";
        c.SetOfflineRendering(false);
        EXPECT_EQ(quality(), (NodeQuality{0.25, 0, 2})) << "back online";
    }
}

// Another instance's merge does not take a plug-in instance's own quality or layout.
TEST_F(SettingsAppliers, PlugInKeepsItsOwnQualityAndLayoutThroughAMerge) {
    PluginController& c = MakeController();
    c.appSettings["audio.nam.oversampling"] = 2;
    c.ApplyNamQualitySettings();
    c.uiSettings = {{"zoom", 2.0}};
    // Stands for what another instance's settings would bring in. These values are placed in the
    // settings without an applier, so the merge run has to put the instance's own 2 and zoom 2.0
    // back.
    c.appSettings["audio.nam.oversampling"] = 5;
    c.appSettings["uiSettings"] = {{"zoom", 0.5}};
    c.ApplySettingsToRuntime(SettingsApplyMode::SharedStoreMerge);
    EXPECT_EQ(c.namQuality.oversampling, 2);
    EXPECT_EQ(c.appSettings["audio.nam.oversampling"], 2);
    EXPECT_EQ(c.appSettings["uiSettings"], json({{"zoom", 2.0}}));
    EXPECT_EQ(PushedQuality(c, "oversampling"), "2");
}

TEST_F(SettingsAppliers, UiSettingsFallBackToTheOlderZoomAndBounds) {
    PluginController& c = MakeController();
    c.appSettings.erase("uiSettings");
    c.appSettings["uiZoom"] = 1.25;
    c.ApplyUiSettingsFromAppSettings();
    EXPECT_EQ(c.uiSettings, json({{"zoom", 1.25}}));
    // Once "uiSettings" exists it wins, although the older "uiZoom" of 1.25 is still stored.
    c.appSettings["uiSettings"] = {{"zoom", 3}};
    c.ApplyUiSettingsFromAppSettings();
    EXPECT_EQ(c.uiSettings, json({{"zoom", 3}}));
}

TEST_F(SettingsAppliers, InputModeAndGlobalChainAreTheStandaloneProgramsOnly) {
    GlobalSignalChainConfig chain = GlobalSignalChainConfig::CreateDefault();
    chain.inputGain = 3.0;
    const json stored = controller_detail::SerializeGlobalFxSettings(chain);

    PluginController& plugIn = MakeController();
    plugIn.appSettings["inputChannel.mono"] = 1;
    plugIn.appSettings["globalFx.settings"] = stored;
    plugIn.ApplyInputModeSettingsFromAppSettings();
    plugIn.ApplyGlobalFxSettingsFromAppSettings();
    EXPECT_EQ(plugIn.mixer.GetInputChannel(), 0);
    EXPECT_EQ(plugIn.mixer.GetGlobalChainConfig().inputGain, 0.0);
    // Ends the plug-in controller before the host changes its kind, and leaves the plugIn
    // reference dangling. The next controller is then made as a standalone one.
    controller.reset();

    host.standalone = true;
    PluginController& c = MakeController();
    // An integer is limited to 0 to 2, so 7 gives 2 and -4 gives 0. The floating-point 1.0 is not
    // taken as a channel and gives 0, not 1. The valid 1 stands last because the chain check
    // further down expects channel 1.
    for (const auto& [value, channel] : std::vector<std::pair<json, int>>{{1.0, 0}, {7, 2}, {-4, 0}, {1, 1}}) {
        c.appSettings["inputChannel.mono"] = value;
        c.ApplyInputModeSettingsFromAppSettings();
        EXPECT_EQ(c.mixer.GetInputChannel(), channel) << value;
    }
    c.appSettings["inputChannel.monoMode"] = false;
    c.appSettings["inputChannel.dualMono"] = false;
    c.appSettings["globalFx.settings"] = stored;
    c.ApplySettingsToRuntime(SettingsApplyMode::Full);
    EXPECT_EQ(c.mixer.GetGlobalChainConfig().inputGain, 3.0);
    EXPECT_FALSE(c.mixer.GetGlobalChainConfig().monoMode);
    EXPECT_EQ(c.mixer.GetGlobalChainConfig().inputChannel, 1);

    // A chain that cannot be read is logged and dropped as a whole, so the gain of 3.0 applied
    // before stays in force.
    c.appSettings["globalFx.settings"] = {{"inputGain", "loud"}};
    c.ApplyGlobalFxSettingsFromAppSettings();
    EXPECT_EQ(c.mixer.GetGlobalChainConfig().inputGain, 3.0);
    EXPECT_NE(SessionLog().find(" Failed to apply global FX settings: "), std::string::npos);
}

// The settings messages run their appliers and save.
TEST_F(SettingsAppliers, SettingsMessagesApplyAndSave) {
    PluginController& c = MakeController();
    // Asks the store and not the controller's memory, so a value that was applied but not saved
    // fails.
    const auto stored = [&](const std::string& key) { return c.Store().Get("setting", key); };
    c.fullStateBroadcastPending = false;
    c.HandleUIMessage(R"({"type":"setSetting","key":"audio.dsp.nominalOperatingLevelDbfs","value":-40})");
    EXPECT_EQ(NominalOperatingLevelStorage().load(), -30.0);
    // The limited value is saved, not the -40 that was sent, so a later load starts from what the
    // engine uses.
    EXPECT_EQ(stored("audio.dsp.nominalOperatingLevelDbfs"), json(-30.0));
    EXPECT_TRUE(c.fullStateBroadcastPending);

    c.HandleUIMessage(R"({"type":"setSetting","key":"audio.presetSwitch.tailBars","value":9})");
    EXPECT_EQ(stored("audio.presetSwitch.tailBars"), json(4));

    c.HandleUIMessage(R"({"type":"setTheme","theme":"light"})");
    EXPECT_EQ(stored("theme"), json("light"));

    c.HandleUIMessage(R"({"type":"uiSettingsChanged","settings":{"zoom":1.5}})");
    EXPECT_EQ(c.appSettings["uiZoom"], 1.5);  // a plug-in instance keeps its layout to itself
    EXPECT_FALSE(stored("uiZoom").has_value());

    c.HandleUIMessage(
        R"({"type":"setSetting","key":"audio.userInputCalibration.profiles","value":[{"id":"p","gainDb":6}]})");
    // The profile list has to arrive first: an id that matches no stored profile is replaced by
    // null, as the last message here shows with "gone".
    c.HandleUIMessage(R"({"type":"setSetting","key":"audio.userInputCalibration.activeProfileId","value":"p"})");
    EXPECT_DOUBLE_EQ(c.mixer.GetUserInputCalibrationDb(), 6.0);
    c.HandleUIMessage(R"({"type":"setUserInputCalibrationTrainingActive","active":true})");
    EXPECT_DOUBLE_EQ(c.mixer.GetUserInputCalibrationDb(), 0.0);
    c.HandleUIMessage(R"({"type":"setSetting","key":"audio.userInputCalibration.activeProfileId","value":"gone"})");
    EXPECT_EQ(stored("audio.userInputCalibration.activeProfileId"), json(nullptr));
}

// What one controller saved, a new controller on the same folder loads, and
// its appliers bring the engine back into the same state.
TEST_F(SettingsAppliers, RealStoreFileCarriesSettingsAndDocumentsToTheNextController) {
    // The input channel is applied for a standalone host and ignored for a plug-in, so the channel
    // check below depends on this.
    host.standalone = true;
    PluginController& first = MakeController();
    first.HandleUIMessage(R"({"type":"setSetting","key":"audio.dsp.nominalOperatingLevelDbfs","value":-12})");
    first.HandleUIMessage(R"({"type":"setSetting","key":"audio.dsp.outputLimiterEnabled","value":true})");
    first.HandleUIMessage(R"({"type":"setSetting","key":"audio.nam.oversampling","value":2})");
    first.HandleUIMessage(R"({"type":"setSetting","key":"inputChannel.mono","value":2})");
    first.SaveUiStorageJson("preset-folders.json", {{"folders", json::array({"a"})}});
    // The first controller must be gone before the next is made, so that the values can come from
    // the store alone. The nominal level would survive in the process, so it is set back to -18
    // and the -12 below has to be loaded.
    controller.reset();
    NominalOperatingLevelStorage().store(-18.0);

    PluginController& next = MakeController();
    EXPECT_EQ(NominalOperatingLevelStorage().load(), -12.0);
    EXPECT_TRUE(next.mixer.IsOutputLimiterEnabled());
    EXPECT_EQ(next.namQuality.oversampling, 2);
    EXPECT_EQ(PushedQuality(next, "oversampling"), "2");
    EXPECT_EQ(next.mixer.GetInputChannel(), 2);
    // The document was saved as "preset-folders.json" and is found without the extension, so both
    // names lead to the same entry.
    EXPECT_EQ(next.LoadUiStorageJson("preset-folders", nullptr), json({{"folders", json::array({"a"})}}));
}

}  // namespace
}  // namespace raredazo::test
