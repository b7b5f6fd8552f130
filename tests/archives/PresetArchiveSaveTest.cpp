/*
 * Checks how archive file names are suggested and tidied, and how a save request runs from message
 * to written file. A request goes in through Send, the host answers its file dialog from a queue
 * filled beforehand, and RunPendingTasks lets the answer take effect. The outcome comes back as a
 * presetExportSaved or presetExportFailed message. The dialog steps share one host, so each clears
 * the sent messages before it starts.
 */
#include "engine/archives/PresetArchiveSave.h"
#include "engine/foundation/FileIO.h"
#include "tests/archives/ArchiveRequestsFixture.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(PresetArchiveSaveNames, SuggestionsAndChosenPaths) {
    // A suggestion ends in one archive extension. Repeated ones are stripped whatever their case,
    // and the last one decides the kind, so Mix.quillmoor.preset.Quillmoor.Presets ends in
    // .quillmoor.presets. A name without one gets .quillmoor.preset.
    const std::pair<const char*, const char*> suggestions[] = {
        {"Rig.QUILLMOOR.PRESET", "Rig.quillmoor.preset"},
        {"Pack.quillmoor.presets.quillmoor.presets", "Pack.quillmoor.presets"},
        {"a b.zip", "a_b.zip.quillmoor.preset"},
        {".quillmoor.preset", "quillmoor.preset.quillmoor.preset"},  // leading dots go first
        {"Mix.quillmoor.preset.Quillmoor.Presets", "Mix.quillmoor.presets"}};
    for (const auto& [name, suggested] : suggestions)
        EXPECT_EQ(controller_detail::SuggestPresetArchiveFileName(name), suggested) << name;

    // A path the user chose is changed far less: only a second copy of the same extension goes,
    // and the first keeps its spelling. Two different extensions stay, and none is added to a
    // plain name.
    const std::pair<const char*, const char*> paths[] = {
        {"/x/a.quillmoor.preset.quillmoor.preset", "/x/a.quillmoor.preset"},
        {"/x/A.QUILLMOOR.PRESETS.quillmoor.presets", "/x/A.QUILLMOOR.PRESETS"},
        {"/x/a.quillmoor.presets.quillmoor.preset", "/x/a.quillmoor.presets.quillmoor.preset"},
        {"/x/plain", "/x/plain"},
        {"/x/", "/x/"}};
    for (const auto& [chosen, written] : paths)
        EXPECT_EQ(controller_detail::NormalizePresetArchiveSavePath(chosen), fs::path(written)) << chosen;
}

class PresetArchiveSave : public ArchiveRequests {
protected:
    std::vector<std::string> Failures() {
        std::vector<std::string> texts;
        for (const json& message : SentOfType("presetExportFailed")) texts.push_back(message["message"]);
        return texts;
    }
};

TEST_F(PresetArchiveSave, DialogOutcomes) {
    Send({{"type", "savePresetArchive"}});
    EXPECT_EQ(Failures(), std::vector<std::string>{"Missing export data"});
    // Without data the request fails before a dialog is shown.
    EXPECT_TRUE(host.dialogs.empty());

    host.ClearSent();
    host.dialogAnswers.push_back({false, {}});
    Send({{"type", "savePresetArchive"}, {"data", "AAAA"}});
    host.RunPendingTasks();
    ASSERT_EQ(host.dialogs.size(), 1u);
    EXPECT_EQ(host.dialogs[0].defaultName, "preset.quillmoor.preset");
    EXPECT_EQ(host.dialogs[0].title, "Save Preset Archive");
    EXPECT_EQ(host.dialogs[0].type, BrowseFileType::PresetArchive);
    EXPECT_EQ(Failures(), std::vector<std::string>{"Save cancelled"});

    const fs::path target = home.Path() / "out.quillmoor.preset";
    host.ClearSent();
    host.dialogAnswers.push_back({true, target});
    Send({{"type", "savePresetArchive"}, {"data", "%%%%"}, {"fileName", "x"}});
    EXPECT_TRUE(Failures().empty());  // noticed only once a file is chosen
    host.RunPendingTasks();
    EXPECT_EQ(Failures(), std::vector<std::string>{"Invalid export data"});
    EXPECT_FALSE(fs::exists(target));

    // A chosen name that is not UTF-8 is written as chosen (its doubled
    // extension dropped) and reported by text that names it.
    host.ClearSent();
    const fs::path odd = home.Path() / "bad\xff.quillmoor.preset";
    // The byte 0xff cannot occur in UTF-8, and nlohmann::json throws when it serialises such text,
    // so the reported path needs the encoded form, which must convert back to the same path.
    host.dialogAnswers.push_back({true, home.Path() / "bad\xff.quillmoor.preset.quillmoor.preset"});
    Send({{"type", "savePresetArchive"}, {"data", "AAAA"}});
    host.RunPendingTasks();
    EXPECT_TRUE(Failures().empty());
    EXPECT_EQ(util::ReadFileBytes(odd), std::vector<std::uint8_t>({0, 0, 0}));
    ASSERT_EQ(SentOfType("presetExportSaved").size(), 1u);
    EXPECT_EQ(SentOfType("presetExportSaved")[0]["path"], util::PathToUtf8(odd));
    EXPECT_EQ(util::PathFromUtf8(SentOfType("presetExportSaved")[0]["path"].get<std::string>()), odd);

    host.ClearSent();
    host.dialogAnswers.push_back({true, target});
    // The base64 text AAEC decodes to the bytes 0, 1 and 2.
    Send({{"type", "savePresetArchive"}, {"data", "AAEC"}});
    host.RunPendingTasks();
    EXPECT_EQ(util::ReadFileBytes(target), std::vector<std::uint8_t>({0, 1, 2}));
    ASSERT_EQ(SentOfType("presetExportSaved").size(), 1u);
    EXPECT_EQ(SentOfType("presetExportSaved")[0]["path"], target.string());
    EXPECT_NE(SessionLog().find("Preset export saved: " + target.string()), std::string::npos);
}

}  // namespace
}  // namespace raredazo::test
