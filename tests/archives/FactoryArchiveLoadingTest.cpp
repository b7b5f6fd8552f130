/*
 * Runs the controller's loading of factory archives from the file on disk to the store, the
 * resource library and the session log. A test writes archives into a fake assets folder and then
 * makes a controller, which loads them as it initializes; making another on the same user folder
 * stands for the next start of the program. LoadFactoryPresetArchives repeats the loading within
 * one controller. Archives and settings therefore have to be in place before the call that should
 * see them.
 */
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/archives/ArchiveIdentifiers.h"
#include "engine/archives/FactoryPresetArchives.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/Wav.h"
#include "engine/presets/PresetStorage.h"
#include "tests/controller/ControllerFixture.h"
#include "tests/controller/PresetTestSupport.h"
#include "tests/support/NamModelFiles.h"
#include "tests/support/ZipFixtures.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A factory folder in a fake assets folder, archives written into it.
class FactoryArchiveLoading : public ControllerFixture {
protected:
    // The base class goes first, as it prepares the folder the assets are placed in. The assets
    // path has to be set before a test makes its controller.
    void SetUp() override {
        ControllerFixture::SetUp();
        host.assetsPath = home.Path() / "assets";
        factory = host.assetsPath / "presets" / "factory";
        fs::create_directories(factory);
    }

    // Writing under a name already in use replaces that archive, which is how a test ships a
    // changed one. The stream closes on return, so the bytes are on disk before a controller reads
    // them.
    void WriteArchive(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream out(factory / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Two presets with a model each, a blend and a folder.
    static std::vector<std::uint8_t> Pack(const std::string& modelBytes = "MODEL-1") {
        // Only this preset gets the model and the blend; "clean" stays plain, so the pack has one
        // preset with references to remap and one without.
        Preset lead = GainChainPreset("lead", "Lead");
        ResourceRef ref;
        ref.resourceType = "nam";
        ref.resourceId = "amp";
        lead.graph.nodes[0].resources.push_back(ref);
        lead.graph.nodes[1].config["blendId"] = "mix";
        // A scene has its own graph, so the nodes edited above have to be copied into it or the
        // scene would lack the model and the blend.
        lead.scenes[0].graph = lead.graph;
        // The file name tries to climb out of its folder, the hash is false, the blend names a
        // model "other" that the archive lacks, and a second blend has no id. The first test
        // checks what becomes of each.
        const json document = {
            {"presets", json::array({PresetDocument(lead), PresetDocument(GainChainPreset("clean", "Clean"))})},
            {"resources",
             json::array({{{"id", "amp"}, {"type", "nam"}, {"fileName", "../amp.nam"}, {"hash", "bogus"}}})},
            {"blends", json::array({{{"id", "mix"}, {"models", json::array({"amp", "other"})}}, {{"name", "no id"}}})},
            {"presetFolders", json::array({{{"name", "Genres"}, {"presetIds", json::array({"lead", "clean"})}}})},
            {"effectPresets",
             {{"x-type",
               json::array({{{"id", "e"},
                             {"name", "E"},
                             {"resources", json::array({{{"resourceType", "nam"}, {"resourceId", "amp"}}})}}})}}}};
        // The entry is named exactly as the document's fileName, "../" included, because that is
        // how the two are matched.
        return MakePresetArchive(document, false, {{"../amp.nam", modelBytes}});
    }

    // A copy of the stored record, or a JSON null when none has been written.
    json State() { return controller->Store().Get("document", "factory-archive-state").value_or(json()); }

    fs::path factory;
};

TEST_F(FactoryArchiveLoading, InstallsOnceAndKeepsIdentifiersFromRunToRun) {
    WriteArchive("Lead Tones.quillmoor.presets", Pack());
    MakeController();
    PluginController& c = *controller;

    // "Lead_Tones" is the key made from the archive's file name. The "../" is gone from the
    // model's name, so the file lies inside the archive's own folder.
    const fs::path installed =
        SettingsFolder() / "resources" / "content" / "factory-archives" / "Lead_Tones" / "amp.nam";
    EXPECT_EQ(util::ReadFileBytes(installed), std::vector<std::uint8_t>({'M', 'O', 'D', 'E', 'L', '-', '1'}));
    ASSERT_TRUE(c.factoryArchivePresets.count("Lead_Tones__lead"));
    // Refers into the controller's map, which a reload fills anew; it is copied into a preset of
    // its own below before that happens.
    const Preset& lead = c.factoryArchivePresets.at("Lead_Tones__lead");
    EXPECT_EQ(lead.category, "Factory");
    EXPECT_EQ(lead.graph.nodes[0].resources[0].resourceId, "Lead_Tones__amp");
    EXPECT_EQ(lead.graph.nodes[1].config.at("blendId"), "Lead_Tones__mix");
    // The id as the archive writes it remains usable through this alias, while the map and the
    // store use the scoped one.
    EXPECT_EQ(c.factoryPresetIdAliases.at("lead"), "Lead_Tones__lead");
    EXPECT_TRUE(c.activeFactoryPresetIds.count("Lead_Tones__clean"));
    EXPECT_TRUE(PresetStorage::ExistsInStore(c.Store(), "Lead_Tones__clean"));

    const auto entry = c.resourceLibrary.LookupResource("nam", "Lead_Tones__amp");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->filePath, installed);
    EXPECT_EQ(entry->hash, c.modelHasher.HashBytes(util::ReadFileBytes(installed)));  // never the archive's claim
    EXPECT_EQ(entry->metadata.at("provider"), "factory-archives");
    EXPECT_EQ(entry->metadata.at("originalId"), "amp");
    // Kept as a copy, to compare with the entry made after the archive has changed.
    const std::string firstHash = entry->metadata.at("factoryArchiveHash");

    // The blend without an id is left out, so one of the two remains.
    ASSERT_EQ(c.factoryArchiveBlends.size(), 1u);
    // "amp" came with the archive and is scoped; "other" did not and keeps its name.
    EXPECT_EQ(c.factoryArchiveBlends[0]["models"], json::array({"Lead_Tones__amp", "other"}));
    EXPECT_EQ(c.factoryArchiveBlends[0]["factory"], true);
    EXPECT_TRUE(std::any_of(c.blendLibrary.begin(), c.blendLibrary.end(),
                            [](const json& b) { return b["id"] == "Lead_Tones__mix"; }));
    EXPECT_EQ(c.factoryEffectPresetsByType["x-type"][0]["resources"][0]["resourceId"], "Lead_Tones__amp");
    const json folders = *c.Store().Get("document", "preset-folders");
    EXPECT_EQ(folders["folders"][0]["id"], "factory-archive-folder::Lead_Tones::Genres");
    EXPECT_EQ(folders["folders"][0]["presetIds"], json::array({"Lead_Tones__lead", "Lead_Tones__clean"}));
    EXPECT_EQ(State()["archives"]["Lead_Tones"]["presetMappings"]["lead"], "Lead_Tones__lead");
    EXPECT_EQ(State()["schemaVersion"], 1);

    // The user's edit of a factory preset and an altered file of the same size
    // survive a second run over the unchanged archive: nothing is written.
    Preset edited = lead;
    edited.name = "My Lead";
    // Saved under the unchanged scoped id, so it takes the place of the installed preset in the
    // store.
    ASSERT_TRUE(PresetStorage::SaveToStore(c.Store(), edited));
    util::WriteFileAtomic(installed, std::vector<std::uint8_t>({'m', 'o', 'd', 'e', 'l', '-', '1'}));
    c.LoadFactoryPresetArchives();
    EXPECT_EQ(PresetStorage::LoadFromStore(c.Store(), "Lead_Tones__lead")->name, "My Lead");
    EXPECT_EQ(util::ReadFileBytes(installed)[0], 'm');
    // The tables in memory are there again after the reload, even though nothing was installed
    // anew.
    EXPECT_EQ(c.factoryPresetIdAliases.at("lead"), "Lead_Tones__lead");

    // One changed byte: every preset saved again, the file rewritten, the
    // library entry stored with the new hash.
    WriteArchive("Lead Tones.quillmoor.presets", Pack("MODEL-2"));
    // From here on the test goes through controller, as c was bound to the one made before.
    MakeController();
    // A changed archive wins over the user's edit: "My Lead" is "Lead" again.
    EXPECT_EQ(PresetStorage::LoadFromStore(controller->Store(), "Lead_Tones__lead")->name, "Lead");
    EXPECT_EQ(util::ReadFileBytes(installed).back(), '2');
    const auto again = controller->resourceLibrary.LookupResource("nam", "Lead_Tones__amp");
    EXPECT_NE(again->metadata.at("factoryArchiveHash"), firstHash);
    // The archive's hash is recorded in two places, the library entry and the state document, and
    // both have to move together.
    EXPECT_EQ(again->metadata.at("factoryArchiveHash"), State()["archives"]["Lead_Tones"]["hash"].get<std::string>());

    // A new controller finds the factory preset by its id and by its archive id.
    MakeController();
    // Looked up by the archive's own id; the preset that comes back carries the scoped id.
    ASSERT_TRUE(controller->LoadPresetById("lead"));
    EXPECT_EQ(controller->LoadPresetById("lead")->id, "Lead_Tones__lead");
    const auto resolved =
        controller->ResolveResourceRef(controller->LoadPresetById("Lead_Tones__lead")->graph.nodes[0].resources[0]);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, installed);
}

TEST_F(FactoryArchiveLoading, StoredClashesTakeTheNextSuffixAndKeepIt) {
    WriteArchive("K.preset", MakePresetArchive({{"preset", PresetDocument(GainChainPreset("p", "P"))}}, true));
    // Passing false leaves the controller uninitialized, so the store can be filled with clashing
    // presets before Initialize loads the archive.
    MakeController(false);
    ASSERT_TRUE(PresetStorage::SaveToStore(controller->Store(), GainChainPreset("K__p", "Mine")));
    ASSERT_TRUE(PresetStorage::SaveToStore(controller->Store(), GainChainPreset("K__p-2", "Mine too")));
    controller->Initialize();
    // The wanted id is "K__p". It is taken, and so is "K__p-2", which makes "K__p-3" the first
    // free one; the user's presets are not overwritten.
    EXPECT_TRUE(controller->factoryArchivePresets.count("K__p-3"));
    EXPECT_EQ(PresetStorage::LoadFromStore(controller->Store(), "K__p")->name, "Mine");
    MakeController();
    // By now "K__p-3" is in the store as well. The recorded mapping is used before any search for
    // a free id, or each start would move the preset on to another suffix.
    EXPECT_EQ(controller->factoryPresetIdAliases.at("p"), "K__p-3");
}

TEST_F(FactoryArchiveLoading, ABadArchiveIsSkippedAndTheOthersInstalled) {
    WriteArchive("empty.preset", {});
    // The resource id is a number where a string is expected, so the archive opens but its content
    // fails.
    const json typed = {{"preset", PresetDocument(GainChainPreset("b", "B"))},
                        {"resources", json::array({{{"id", 4}, {"type", "nam"}, {"fileName", "a"}}})}};
    WriteArchive("typed.preset", MakePresetArchive(typed, true, {{"a", "A"}}));
    WriteArchive("A.preset", MakePresetArchive({{"preset", PresetDocument(GainChainPreset("a", "A"))}}, true));
    WriteArchive("C.preset", MakePresetArchive({{"preset", PresetDocument(GainChainPreset("c", "C"))}}, true));
    // Not an archive by its extension, so it is passed over.
    WriteArchive("notes.txt", {'x'});
    MakeController();
    EXPECT_TRUE(controller->factoryArchivePresets.count("A__a"));
    EXPECT_TRUE(controller->factoryArchivePresets.count("C__c"));
    // Two in all, so preset "b" from the archive that failed halfway did not slip in.
    EXPECT_EQ(controller->factoryArchivePresets.size(), 2u);
    const std::string log = SessionLog();
    EXPECT_NE(
        log.find("Factory preset archive skipped (empty or unreadable): " + util::PathToUtf8(factory / "empty.preset")),
        std::string::npos);
    EXPECT_NE(log.find("Factory preset archive skipped (typed.preset): "), std::string::npos);
    // A failed archive leaves no entry in the record.
    EXPECT_FALSE(State()["archives"].contains("typed"));
}

TEST_F(FactoryArchiveLoading, AResourceThatCannotBeWrittenLeavesItsReferencesUnmapped) {
    // Longer than the 255 bytes a file name may have on the usual Linux file systems, so writing
    // the resource fails while the archive itself is sound.
    const std::string longName(300, 'n');
    const json document = {
        {"preset", PresetDocument(GainChainPreset("p", "P"))},
        {"resources", json::array({{{"id", "m"}, {"type", "nam"}, {"fileName", longName}}})},
        {"blends", json::array({{{"id", "b"}, {"models", json::array({"m"})}}})},
        {"effectPresets",
         {{"x-type", json::array({{{"id", "e"},
                                   {"name", "Uses m"},
                                   {"resources", json::array({{{"resourceType", "nam"}, {"resourceId", "m"}}})}}})}}}};
    WriteArchive("K.preset", MakePresetArchive(document, true, {{longName, "M"}}));
    MakeController();
    EXPECT_TRUE(controller->factoryArchivePresets.count("K__p"));
    // With the file not written there is no mapping for "m", so the blend keeps the plain id
    // instead of pointing at a resource that does not exist.
    EXPECT_EQ(controller->factoryArchiveBlends[0]["models"], json::array({"m"}));
    // An effect preset in the same position is dropped altogether, and its type leaves no empty
    // list behind.
    EXPECT_EQ(controller->factoryEffectPresetsByType, json::object());
    const std::string log = SessionLog();
    EXPECT_NE(log.find("Factory preset archive resource write failed: "), std::string::npos);
    EXPECT_NE(
        log.find(
            "Factory effect preset skipped (K.preset): Uses m names a model, IR or blend the archive does not carry"),
        std::string::npos);
}

// What the store cannot take is logged and told: the archive's folders (tried
// again at every start) and the record of the installed archives.
TEST_F(FactoryArchiveLoading, RecordsTheStoreCannotTakeAreLoggedAndTold) {
    WriteArchive("Lead Tones.quillmoor.presets", Pack());
    MakeController();
    // Both documents are read while writes still work, to show afterwards that the failed run
    // changed neither.
    const json state = State();
    const std::optional<json> folders = controller->Store().Get("document", "preset-folders");
    host.ClearSent();
    // The archive is already installed and unchanged, so the folders and the record are what this
    // run tries to write, which gives two errors in that order.
    WithWritesFailing([&] { controller->LoadFactoryPresetArchives(); });
    EXPECT_EQ(SentOfType("error"),
              std::vector<json>(
                  {{{"type", "error"},
                    {"message", "Failed to save preset folders"},
                    {"detail", "Could not write the preset folders to the library"}},
                   {{"type", "error"},
                    {"message", "Failed to save factory presets"},
                    {"detail", "Could not write the record of the installed factory archives to the library"}}}));
    EXPECT_NE(SessionLog().find("Factory preset archive folders could not be stored (Lead Tones.quillmoor.presets)"),
              std::string::npos);
    EXPECT_NE(SessionLog().find("The record of the installed factory preset archives could not be stored"),
              std::string::npos);
    EXPECT_EQ(State(), state);
    EXPECT_EQ(controller->Store().Get("document", "preset-folders"), folders);
    EXPECT_TRUE(controller->factoryArchivePresets.count("Lead_Tones__lead"));  // the archive still serves
}

TEST_F(FactoryArchiveLoading, DisabledLoadingKeepsOnlyTheRecordedIds) {
    WriteArchive("K.preset", MakePresetArchive({{"preset", PresetDocument(GainChainPreset("p", "P"))}}, true));
    MakeController();
    // Replaces the real record: 3 is no string and "" is no id, so neither may be collected, while
    // "Old" stands for an archive whose file is not in the folder.
    EXPECT_TRUE(
        controller->Store().Put("document", "factory-archive-state",
                                json::parse(R"({"archives": {"K": {"presetMappings": {"p": "K__p", "n": 3, "e": ""}},
                                            "Old": {"presetMappings": {"q": "Old__q"}}}})")));
    // Set after the controller has loaded the archive once, so the call below has filled tables to
    // empty.
    controller->appSettings["factoryPresets.archiveLoadingEnabled"] = false;
    const json before = State();
    controller->LoadFactoryPresetArchives();
    EXPECT_NE(SessionLog().find("Factory preset archive loading disabled by app setting"), std::string::npos);
    EXPECT_TRUE(controller->factoryArchivePresets.empty());
    EXPECT_TRUE(controller->factoryArchiveBlends.empty());
    EXPECT_EQ(controller->factoryEffectPresetsByType, json::object());
    EXPECT_TRUE(controller->activeFactoryPresetIds.empty());
    EXPECT_TRUE(controller->factoryPresetIdAliases.empty());
    // One usable id from each recorded archive, "Old" included although nothing is loaded from it.
    EXPECT_EQ(controller->recordedFactoryPresetIds, (std::unordered_set<std::string>{"K__p", "Old__q"}));
    EXPECT_EQ(State(), before);
    // A setting of another type counts as switched on.
    controller->appSettings["factoryPresets.archiveLoadingEnabled"] = "no";
    EXPECT_TRUE(controller->IsFactoryPresetArchiveLoadingEnabled());
}

TEST_F(FactoryArchiveLoading, NoFactoryFolderWritesNoState) {
    // Has to come before the controller is made, since the fixture has already pointed it at the
    // fake assets.
    host.assetsPath.clear();
    MakeController();
    EXPECT_FALSE(controller->Store().Get("document", "factory-archive-state"));
    // Without an assets path the factory folder is looked for under the user data folder.
    EXPECT_EQ(controller_detail::ResolveFactoryPresetDirectory(host, host.userDataPath),
              host.userDataPath / "presets" / "factory");
}

TEST_F(FactoryArchiveLoading, RealModelAndImpulseRoundTrip) {
    const std::string model = MakeStandardWaveNetModelText();
    // 480 frames at 48000 Hz are 10 ms of a constant 0.25 on both channels, a short but valid
    // impulse file.
    const std::vector<std::uint8_t> wav =
        util::EncodeStereo16BitWav(std::vector<float>(480, 0.25f), std::vector<float>(480, 0.25f), 48000);
    Preset rig = GainChainPreset("rig", "Rig");
    ResourceRef amp;
    amp.resourceType = "nam";
    amp.resourceId = "amp";
    ResourceRef cab;
    cab.resourceType = "ir";
    cab.resourceId = "cab";
    rig.graph.nodes[0].resources.push_back(amp);
    rig.graph.nodes[1].resources.push_back(cab);
    rig.scenes[0].graph = rig.graph;
    const json document = {
        {"presets", json::array({PresetDocument(rig), PresetDocument(GainChainPreset("two", "Two"))})},
        {"resources",
         json::array({{{"id", "amp"}, {"type", "nam"}, {"fileName", "Amp.nam"}},
                      {{"id", "cab"}, {"type", "ir"}, {"fileName", "cabs/Cab 1.wav"}, {"category", "cab"}}})},
        {"blends", json::array({{{"id", "bl"}, {"modelMappings", json::array({{{"id", "amp"}}})}}})},
        {"presetFolders",
         json::array({{{"name", "Rigs"},
                       {"presetIds", json::array({"rig"})},
                       {"children", json::array({{{"name", "More"}, {"presetIds", json::array({"two"})}}})}}})}};
    WriteArchive("Studio.quillmoor.presets",
                 MakePresetArchive(document, false,
                                   {{"Amp.nam", model}, {"cabs/Cab 1.wav", std::string(wav.begin(), wav.end())}}));
    MakeController();
    MakeController();  // a new controller on the same user folder
    // The archive's own id still finds the preset in a controller that did not do the first
    // installation.
    const std::optional<Preset> loaded = controller->LoadPresetById("rig");
    ASSERT_TRUE(loaded);
    const fs::path folder = SettingsFolder() / "resources" / "content" / "factory-archives" / "Studio";
    EXPECT_EQ(controller->ResolveResourceRef(loaded->graph.nodes[0].resources[0]), folder / "Amp.nam");
    // The separator is dropped and the space becomes an underscore: "cabs/Cab 1.wav" is stored
    // flat, beside the model, as "cabsCab_1.wav".
    EXPECT_EQ(controller->ResolveResourceRef(loaded->graph.nodes[1].resources[0]), folder / "cabsCab_1.wav");
    EXPECT_EQ(controller->resourceLibrary.LookupResource("ir", "Studio__cab")->category, "cab");
    EXPECT_EQ(controller->factoryArchiveBlends[0]["modelMappings"][0]["id"], "Studio__amp");
    const json folders = *controller->Store().Get("document", "preset-folders");
    // The child's id is built from the path "Rigs/More", with the separator as an underscore.
    EXPECT_EQ(folders["folders"][0]["children"][0]["id"], "factory-archive-folder::Studio::Rigs_More");
    EXPECT_TRUE(controller->LoadPresetById("Studio__two"));
}

}  // namespace
}  // namespace raredazo::test
