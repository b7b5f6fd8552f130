/*
 * Checks how settings travel between a controller's in-memory appSettings and the "setting" items
 * of the store. Tests change the map directly, call SaveAppSettings and then read the store
 * itself, so that a value held only in memory cannot pass as saved. A shared version number shows
 * whether a save wrote, and a second controller on the same host stands for another running
 * instance, which learns of saves by merging. Loading, key classes, refused transactions and the
 * difference between plug-in and standalone program are covered on the same fixture.
 */
#include <map>
#include <string>

#include <sqlite3.h>

#include "engine/controller/ControllerUtils.h"
#include "engine/settings/GlobalFxSettings.h"
#include "tests/settings/SettingsTestSupport.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

// Items() carries the update time beside the text, so comparing two snapshots also catches a
// rewrite that left the text the same but moved the time.
class AppSettings : public ControllerFixture {
protected:
    // Every setting item as id -> (text, update time).
    std::map<std::string, std::pair<std::string, std::int64_t>> Items() {
        std::map<std::string, std::pair<std::string, std::int64_t>> items;
        for (const storage::StoreItem& item : controller->Store().List("setting"))
            items[item.id] = {item.json, item.updatedAt};
        return items;
    }
    std::uint64_t Version() { return controller->ReadSharedSyncVersion(); }
};

TEST_F(AppSettings, SavesOnlyWhatDiffersAndTouchesOnlyWhenItWrote) {
    PluginController& c = MakeController();
    c.appSettings["theme"] = "light";
    c.SaveAppSettings();
    const auto first = Items();
    const std::uint64_t version = Version();
    ASSERT_EQ(first.at("theme").first, R"("light")");

    // Neither a save with no change nor one after assigning an equal value may write: text, update
    // time and version all have to stand still.
    c.SaveAppSettings();
    c.appSettings["theme"] = "light";  // the value it already has
    c.SaveAppSettings();
    EXPECT_EQ(Items(), first);
    EXPECT_EQ(Version(), version);

    // Two changed keys go out in one save and raise the version by one, so it counts saves that
    // wrote, not keys.
    c.appSettings["name"] = "Ünïcode";
    c.appSettings["count"] = 1;
    c.SaveAppSettings();
    EXPECT_EQ(Items().at("name").first, "\"Ünïcode\"");  // compact, UTF-8 as it is
    EXPECT_EQ(Version(), version + 1);
    // The integer 1 and the float 1.0 compare equal in nlohmann::json although their texts differ.
    // A save that compared texts would write here and bring the version to version + 2.
    c.appSettings["count"] = 1.0;  // equal as JSON
    c.SaveAppSettings();
    EXPECT_EQ(Version(), version + 1);

    c.appSettings.erase("theme");
    c.SaveAppSettings();
    EXPECT_FALSE(Items().contains("theme"));
    // A second controller loads from the store afresh, which shows that the erased key is gone
    // there and not just from c's map.
    PluginController again(host);
    again.Initialize();
    EXPECT_FALSE(again.appSettings.contains("theme"));
    EXPECT_EQ(again.appSettings["name"], "Ünïcode");
}

TEST_F(AppSettings, InstanceOwnedKeysStayWithAPlugInInstance) {
    for (const bool standalone : {false, true}) {
        SCOPED_TRACE(standalone ? "standalone" : "plug-in");
        // Each pass gets its own folder, so items saved by one mode cannot be found in the other.
        raredazo::testing::TempFolder folder;
        raredazo::testing::ScopedEnv otherHome("HOME", folder.Path().string());
        host.userDataPath = folder.Path() / ".config" / "Quillmoor Guitar";
        host.standalone = standalone;
        PluginController& c = MakeController();
        c.appSettings["uiZoom"] = 1.5;
        c.appSettings["audio.nam.oversampling"] = 2;
        c.SaveAppSettings();
        // In a plug-in these two keys must not reach the shared store; in the standalone program
        // they are ordinary saved settings.
        EXPECT_EQ(Items().contains("uiZoom"), standalone);
        EXPECT_EQ(Items().contains("audio.nam.oversampling"), standalone);
        EXPECT_EQ(c.IsInstanceOwnedSettingKey("audio.nam.oversampling"), !standalone);
        // The controller is a fixture member and would outlive the folder, which is removed at the
        // end of this pass, so it has to go first.
        controller.reset();
    }
}

TEST_F(AppSettings, KeyClasses) {
    // Account keys are recognised whatever their case and with the telling word inside a longer
    // key: "PASSWORD" and "x.ApiKey" both count.
    for (const char* key : {"userToken", "PASSWORD", "x.ApiKey", "tone3000.useQuillmoorToneSearchApi", "my-session-id"})
        EXPECT_TRUE(PluginController::IsAccountSettingKey(key)) << key;
    // The "tone3000." prefix alone does not make an account key, and an empty key is accepted as
    // input and is none.
    for (const char* key : {"theme", "tone3000.other", ""})
        EXPECT_FALSE(PluginController::IsAccountSettingKey(key)) << key;
    // Layout keys, unlike account keys, are matched with their case.
    EXPECT_TRUE(PluginController::IsUiLayoutSettingKey("uiBounds"));
    EXPECT_FALSE(PluginController::IsUiLayoutSettingKey("uibounds"));
    EXPECT_TRUE(PluginController::IsNamQualitySettingKey("audio.nam.antiAliasPhase"));
}

// Retired keys go at load; a retired key of a pair goes once its successor exists.
TEST_F(AppSettings, RetiredKeysGoAtLoadAndTheirItemsWithThem) {
    host.standalone = true;
    {
        // The seed store is closed at the end of this block, before the controller opens the same
        // file. Its schema_version marks the import as already run, so the load starts from
        // exactly these items.
        storage::JsonStore seed;
        ASSERT_TRUE(seed.Open(SettingsFolder() / "quillmoor.db"));
        ASSERT_TRUE(seed.SetMeta("schema_version", "1"));
        ASSERT_TRUE(seed.PutRaw("setting", "appSettings", "{}"));
        ASSERT_TRUE(seed.PutRaw("setting", "metronomeBpm", "90"));
        ASSERT_TRUE(seed.PutRaw("setting", "globalSignalChain", "{}"));
    }
    PluginController& c = MakeController();
    // Its successor was missing: the older tempo stays for this load and is
    // carried over into "metronome.bpm" by the metronome.
    EXPECT_FALSE(c.appSettings.contains("appSettings"));
    EXPECT_FALSE(Items().contains("appSettings"));
    EXPECT_TRUE(c.appSettings.contains("metronomeBpm"));
    EXPECT_TRUE(c.appSettings.contains("globalSignalChain"));
    // The tempo stored as 90 comes back as "90.0" because the successor is saved as a
    // floating-point number.
    EXPECT_EQ(Items().at("metronome.bpm").first, "90.0");

    // The second load finds "metronome.bpm" in the store, so the older tempo has a successor now
    // and can go.
    controller.reset();
    PluginController& next = MakeController();
    EXPECT_FALSE(next.appSettings.contains("metronomeBpm"));
    EXPECT_FALSE(Items().contains("metronomeBpm"));
    EXPECT_EQ(next.appSettings["metronome.bpm"], 90.0);
    EXPECT_TRUE(Items().contains("globalSignalChain"));  // its successor is still missing
}

TEST_F(AppSettings, MergeTakesOtherInstancesSavesAndKeepsLocalOnlyChanges) {
    // b is loaded before a saves anything, so whatever b knows of a's settings must have come
    // through a merge.
    PluginController& b = MakeController();
    PluginController a(host);
    a.Initialize();
    a.appSettings["shared"] = "old";
    a.appSettings["doomed"] = 1;
    a.SaveAppSettings();
    ASSERT_TRUE(b.MergeAppSettingsChangedInStore());
    EXPECT_EQ(b.appSettings["shared"], "old");

    // b saves neither change. "shared" will clash with a's save, while "localOnly" has no item in
    // the store at all.
    b.appSettings["shared"] = "b's unsaved";
    b.appSettings["localOnly"] = "b";
    a.appSettings["shared"] = "a's";
    a.appSettings["fresh"] = true;
    a.SaveAppSettings();
    EXPECT_TRUE(b.MergeAppSettingsChangedInStore());
    EXPECT_EQ(b.appSettings["shared"], "a's");  // the other instance's save wins
    EXPECT_EQ(b.appSettings["fresh"], true);
    EXPECT_EQ(b.appSettings["localOnly"], "b");  // a local-only change survives
    // With nothing saved since the last merge there is nothing to take, and the result says so.
    EXPECT_FALSE(b.MergeAppSettingsChangedInStore());

    // A deletion is merged too. "localOnly" is missing from the store just as "doomed" now is, yet
    // only "doomed" may go: the merge has to tell a removed item from one never stored.
    a.appSettings.erase("doomed");
    a.SaveAppSettings();
    EXPECT_TRUE(b.MergeAppSettingsChangedInStore());
    EXPECT_FALSE(b.appSettings.contains("doomed"));

    // b's own later save writes only its own change, not what it merged.
    b.SaveAppSettings();
    EXPECT_EQ(Items().at("localOnly").first, R"("b")");
    EXPECT_EQ(Items().at("shared").first, R"("a's")");
}

TEST_F(AppSettings, NoSaveDuringAHostStateRestore) {
    PluginController& c = MakeController();
    const auto before = Items();
    c.restoringHostState = true;
    c.appSettings["theme"] = "light";
    // The save is skipped, not lost: the change stays in appSettings, and the first save after the
    // flag is cleared writes it.
    c.SaveAppSettings();
    EXPECT_EQ(Items(), before);
    c.restoringHostState = false;
    c.SaveAppSettings();
    EXPECT_TRUE(Items().contains("theme"));
}

// A save whose transaction fails leaves the store as it was, says so in the
// log, and is tried again whole by the next save.
TEST_F(AppSettings, FailedTransactionLeavesTheStoreAndIsRetriedWhole) {
    // The controller comes first because the trigger needs the items table to exist.
    PluginController& c = MakeController();
    const std::filesystem::path db = SettingsFolder() / "quillmoor.db";
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    // Just the item "zzz" is refused. "aaa" would be accepted by itself, so its absence after the
    // save shows that both stand or fall together.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.id = 'zzz' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const auto before = Items();
    const std::uint64_t version = Version();
    c.appSettings["aaa"] = 1;
    c.appSettings["zzz"] = "secret value";
    c.SaveAppSettings();
    EXPECT_EQ(Items(), before);
    EXPECT_EQ(Version(), version);
    const std::string log = SessionLog();
    EXPECT_NE(log.find(" SaveAppSettings failed\n"), std::string::npos) << log;
    // The log may say that a save failed but must not carry the value of a setting.
    EXPECT_EQ(log.find("secret value"), std::string::npos);

    ASSERT_EQ(sqlite3_exec(raw, "DROP TRIGGER refuse;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    // Had the failed save counted "aaa" as stored, this one would write "zzz" alone.
    c.SaveAppSettings();
    EXPECT_TRUE(Items().contains("aaa"));
    EXPECT_TRUE(Items().contains("zzz"));
}

TEST_F(AppSettings, GlobalEffectsChainIsStoredOnlyByTheStandaloneProgram) {
    PluginController& plugIn = MakeController();
    // In a plug-in the chain is not put into appSettings; the host is notified once instead.
    const int notified = host.stateChangedCount;
    plugIn.PersistGlobalFxSettingsToAppSettings();
    EXPECT_EQ(host.stateChangedCount, notified + 1);
    EXPECT_FALSE(plugIn.appSettings.contains("globalFx.settings"));
    controller.reset();

    host.standalone = true;
    PluginController& standalone = MakeController();
    standalone.PersistGlobalFxSettingsToAppSettings();
    const json stored = json::parse(Items().at("globalFx.settings").first);
    EXPECT_EQ(stored, controller_detail::SerializeGlobalFxSettings(standalone.mixer.GetGlobalChainConfig()));
    std::vector<std::string> members;
    for (const auto& [key, value] : stored.items()) members.push_back(key);
    // nlohmann::json walks an object in key order, hence the alphabetical list. Comparing the
    // whole list also fails on an added member.
    EXPECT_EQ(members, (std::vector<std::string>{"inputGain", "outputGain", "postChainGraph", "preChainGraph"}));
}

}  // namespace
}  // namespace raredazo::test
