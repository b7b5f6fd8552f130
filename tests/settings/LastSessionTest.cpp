/*
 * Checks which preset a new controller loads at startup from the "lastPresetId" setting. Each test
 * first stores an id through one controller, then makes another on the same folder and looks at
 * its working preset and at the session log. The two share nothing but that folder, so whatever
 * the second one knows has come from disk.
 */
#include <string>

#include "engine/presets/PresetStorage.h"
#include "tests/settings/HostStateTestSupport.h"
#include "tests/settings/SettingsTestSupport.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

class LastSession : public PumpedControllerFixture {
protected:
    // Writes "lastPresetId" into the store through a first instance.
    void SetLastPresetId(const json& id) {
        // This controller is gone when the method returns, so the next one starts from the saved
        // setting alone.
        auto first = MakeInstance();
        first->controller->appSettings["lastPresetId"] = id;
        first->controller->SaveAppSettings();
    }

    std::filesystem::path Assets() const { return home.Path() / "assets"; }

    // The assets path has to be on the host before Initialize, which looks for the last preset, so
    // MakeInstance cannot be used here.
    std::unique_ptr<Instance> MakeWithAssets() {
        auto instance = std::make_unique<Instance>();
        instance->host.userDataPath = home.Path() / ".config" / "Quillmoor Guitar";
        instance->host.assetsPath = Assets();
        instance->controller = std::make_unique<PluginController>(instance->host);
        instance->controller->Initialize();
        return instance;
    }
};

TEST_F(LastSession, ArchiveSessionIdsAndEmptyIdsLoadTheConfiguredDefault) {
    for (const json& id : {json("preset-archive-session__abc"), json(""), json(42)}) {
        SetLastPresetId(id);
        auto a = MakeInstance();
        EXPECT_FALSE(a->controller->workingPreset.has_value()) << id;
        EXPECT_TRUE(a->controller->fullStateBroadcastPending);
    }
    const std::string log = SessionLog();
    // The log collects the lines of every controller on this folder. The count below is a lower
    // bound because the ones that store the ids start up too.
    EXPECT_EQ(CountOf(log, "Restoring last preset: "), 0u);
    EXPECT_GE(CountOf(log, "Last session state restored"), 3u);
}

TEST_F(LastSession, AnUnknownIdLoadsNothingAndIsLogged) {
    SetLastPresetId("nowhere");
    auto a = MakeInstance();
    EXPECT_FALSE(a->controller->workingPreset.has_value());
    EXPECT_NE(SessionLog().find("Last preset not found on disk: nowhere"), std::string::npos);
}

// The same id exists in both places under different names, so the name tells which one was loaded.
TEST_F(LastSession, AUserPresetBeatsTheFactoryFileAndIdsNeverLeaveTheFactoryFolder) {
    const std::filesystem::path factory = Assets() / "ui" / "presets" / "factory";
    Preset file = GainPreset("same", 1);
    file.name = "Factory";
    ASSERT_TRUE(PresetStorage::SaveToFile(file, factory / "same.json"));
    Preset outside = GainPreset("escape", 1);
    ASSERT_TRUE(PresetStorage::SaveToFile(outside, Assets() / "ui" / "presets" / "escape.json"));

    SetLastPresetId("same");
    EXPECT_EQ(MakeWithAssets()->controller->workingPreset->name, "Factory");

    {
        auto writer = MakeInstance();
        Preset user = GainPreset("same", 2);
        user.name = "User";
        ASSERT_TRUE(PresetStorage::SaveToStore(writer->controller->Store(), user));
    }
    EXPECT_EQ(MakeWithAssets()->controller->workingPreset->name, "User");

    // From the factory folder this path leads to the escape.json saved above. The file exists, so
    // an empty result means that the id was refused, not that nothing was found.
    SetLastPresetId("../escape");
    EXPECT_FALSE(MakeWithAssets()->controller->workingPreset.has_value());
}

TEST_F(LastSession, TheStandalonesLastPresetIsActiveAgainInAControllerOnTheSameFolder) {
    {
        auto standalone = MakeInstance(/*standalone=*/true);
        ASSERT_TRUE(PresetStorage::SaveToStore(standalone->controller->Store(), GainPreset("live", 3)));
        standalone->controller->HandleUIMessage(R"({"type":"setSetting","key":"lastPresetId","value":"live"})");
    }
    auto next = MakeInstance();
    PluginController& c = *next->controller;
    ASSERT_TRUE(c.workingPreset.has_value());
    EXPECT_EQ(c.activePresetId, "live");
    // The loaded graph has two nodes more than the stored preset, 5 instead of 3.
    EXPECT_EQ(c.workingPreset->graph.nodes.size(), GainPreset("live", 3).graph.nodes.size() + 2);
    std::lock_guard lock(c.engineMutex);
    EXPECT_EQ(c.mixer.GetActivePresetIds(), std::vector<std::string>{"live"});
}

}  // namespace
}  // namespace raredazo::test
