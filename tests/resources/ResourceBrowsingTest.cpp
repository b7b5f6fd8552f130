/*
 * Exercises loading models and impulses into the edited preset, the file and folder dialogs, and
 * pointing a library entry at another file. A test starts a preset from a chain of nodes, queues
 * answers for the dialogs, sends a page message and then reads the reply, the edited node and the
 * library. Dialog answers are used up in the order they were queued, so each has to be queued
 * before the message that opens its dialog. Paths travel as text, and one test follows a name that
 * is not UTF-8 all the way through.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/foundation/FileIO.h"
#include "engine/foundation/Wav.h"
#include "engine/presets/PresetStorage.h"
#include "tests/resources/ResourceOpsFixture.h"
#include "tests/resources/ResourceTestFiles.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using raredazo::testing::WriteFile;

class ResourceBrowsing : public ResourceOpsFixture {
protected:
    // The file has to exist, as a missing one is answered with an error, and its text is that of a
    // small NAM model.
    fs::path ModelFile(const std::string& name) {
        const fs::path file = home / "models" / name;
        WriteFile(file, MakeNamFileText(R"({"name": "x"})"));
        return file;
    }

    std::vector<std::string> SentTypes() const { return host.SentTypes(); }
};

TEST_F(ResourceBrowsing, AModelGoesToTheFirstNeuralAmpAndIsRegistered) {
    // The blend node comes first in the chain, yet the model has to skip it and go to the first
    // amp.
    StartPreset(ChainOf({Node("blend", kNamBlendType), Node("amp1", kNamAmpType), Node("amp2", kNamAmpType)}));
    const fs::path file = ModelFile("Lead Tone.nam");
    EXPECT_EQ(SendFor({{"type", "loadModel"}, {"path", file.string()}}, "modelLoaded"),
              (json{{"type", "modelLoaded"}, {"path", file.string()}}));
    const auto entries = controller->resourceLibrary.GetResourcesByType("nam");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "Lead Tone");
    EXPECT_EQ(entries[0].filePath, file);
    // at(0) throws when the node has no resource, so a missing one fails the test instead of
    // reading out of range.
    EXPECT_EQ(EditedNode("amp1").resources.at(0).resourceId, entries[0].id);
    EXPECT_TRUE(EditedNode("amp2").resources.empty());
    EXPECT_TRUE(EditedNode("blend").resources.empty());
    // The folder is remembered, not the file.
    EXPECT_EQ(controller->appSettings["lastModelPath"], (home / "models").generic_string());

    // The only model node a neural effect: it takes the model.
    StartPreset(ChainOf({Node("fx", kNamFxType)}));
    // The path may also come as "filePath". The file is already in the library, so its entry is
    // reused: the count of two below is this one and Other.nam.
    SendFor({{"type", "loadModel"}, {"filePath", file.string()}}, "modelLoaded");
    EXPECT_EQ(EditedNode("fx").resources.at(0).resourceId, entries[0].id);

    // No model node: registered, nothing sent.
    StartPreset(ChainOf({Node("od", kOverdriveType)}));
    EXPECT_TRUE(Send({{"type", "loadModel"}, {"path", ModelFile("Other.nam").string()}}).empty());
    EXPECT_EQ(controller->resourceLibrary.GetResourcesByType("nam").size(), 2u);

    EXPECT_EQ(
        Send({{"type", "loadModel"}, {"path", (home / "nothing.nam").string()}}),
        (std::vector<json>{
            {{"type", "error"}, {"message", "Model file not found"}, {"detail", (home / "nothing.nam").string()}}}));
    // Without a path the message is ignored and does not even bring an error.
    EXPECT_TRUE(Send({{"type", "loadModel"}}).empty());
}

TEST_F(ResourceBrowsing, AnImpulseGoesToTheCabinetByLibraryIdOrByPath) {
    StartPreset(ChainOf({Node("cab", kIrCabinetType)}));
    const fs::path known = home / "irs" / "Room.wav";
    const fs::path other = home / "irs" / "Hall.wav";
    WriteFile(known, "room");
    WriteFile(other, "hall");
    // The library names the same file with other letter case and a dot element.
    AddEntry("ir", "lib-room", home / "IRS" / "." / "room.WAV", "");

    // The reply repeats the path as the page sent it, although the library writes it differently.
    EXPECT_EQ(SendFor({{"type", "loadIR"}, {"filePath", known.string()}}, "irLoaded")["path"], known.string());
    // The node stores the library's identifier, so the paths were matched despite the different
    // letter case and the extra dot.
    EXPECT_EQ(EditedNode("cab").resources.at(0).resourceId, "lib-room");
    // "path" beats "filePath"; a file the library does not know is referenced by path.
    SendFor({{"type", "loadIR"}, {"path", other.string()}, {"filePath", known.string()}}, "irLoaded");
    EXPECT_EQ(EditedNode("cab").resources.at(0).filePath, other);
    // A reference holds either the identifier or the path; here the identifier stays empty.
    EXPECT_TRUE(EditedNode("cab").resources.at(0).resourceId.empty());
    EXPECT_EQ(controller->appSettings["lastIRPath"], (home / "irs").generic_string());
    // Loading an impulse does not register it, while loading a model does.
    EXPECT_EQ(controller->resourceLibrary.Size(), 1u);

    EXPECT_EQ(Send({{"type", "loadIR"}, {"path", "/no/such.wav"}}),
              (std::vector<json>{{{"type", "error"}, {"message", "IR file not found"}, {"detail", "/no/such.wav"}}}));
    StartPreset(ChainOf({Node("od", kOverdriveType)}));
    // With no cabinet to take the impulse nothing is sent, although the file exists.
    EXPECT_TRUE(Send({{"type", "loadIR"}, {"path", other.string()}}).empty());
}

TEST_F(ResourceBrowsing, DialogsOpenWithTheirKindAndTitle) {
    StartPreset(ChainOf({Node("cab", kIrCabinetType), Node("amp", kNamAmpType)}));
    const fs::path model = ModelFile("m.nam");
    // An answer is a pair: whether the user accepted, and the chosen path.
    host.dialogAnswers.push_back({true, model});
    EXPECT_EQ(SendFor({{"type", "browseModel"}}, "modelLoaded")["path"], model.string());
    host.dialogAnswers.push_back({false, {}});
    // A cancelled model or impulse dialog sends nothing at all.
    EXPECT_TRUE(Send({{"type", "browseIR"}}).empty());
    // A missing file whose name is not UTF-8: named in the error by text that finds it.
    host.dialogAnswers.push_back({true, fs::path("/tmp/bad\xff.nam")});
    const json badName = SendFor({{"type", "browseModel"}}, "error");
    EXPECT_EQ(badName["message"], "Model file not found");
    // The byte 0xFF cannot stand in UTF-8 and travels as the character U+EFFF, that is 0xEF00 plus
    // the byte. Written in UTF-8 this is EE BF BF, and it can be turned back into the byte.
    EXPECT_EQ(badName["detail"], "/tmp/bad\xee\xbf\xbf.nam");

    host.dialogAnswers.push_back({false, {}});
    // A cancelled folder dialog does answer, with success false and no path, unlike the file
    // dialogs above.
    EXPECT_EQ(Send({{"type", "browseResourceFolder"}}),
              (std::vector<json>{{{"type", "resourceFolderPicked"}, {"success", false}}}));
    host.dialogAnswers.push_back({true, model});  // a file is no folder
    EXPECT_EQ(SendFor({{"type", "browseResourceFolder"}}, "resourceFolderPicked")["success"], false);
    host.dialogAnswers.push_back({true, home / "models"});
    EXPECT_EQ(SendFor({{"type", "browseResourceFolder"}}, "resourceFolderPicked"),
              (json{{"type", "resourceFolderPicked"},
                    {"success", true},
                    {"path", (home / "models").generic_string()},
                    {"name", "models"}}));

    // One line for each dialog opened above, in order, cancelled ones included.
    const std::vector<std::pair<BrowseFileType, std::string>> expected = {
        {BrowseFileType::NamModel, "Select NAM Model"},     {BrowseFileType::ImpulseResponse, "Select IR File"},
        {BrowseFileType::NamModel, "Select NAM Model"},     {BrowseFileType::Folder, "Select Resource Folder"},
        {BrowseFileType::Folder, "Select Resource Folder"}, {BrowseFileType::Folder, "Select Resource Folder"}};
    // A fatal check, because the loop reads the recorded dialogs by the index of the expected
    // list.
    ASSERT_EQ(host.dialogs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(host.dialogs[i].type, expected[i].first) << i;
        EXPECT_EQ(host.dialogs[i].title, expected[i].second) << i;
    }
}

// A file name need not be UTF-8 (here a Latin-1 e acute, byte 0xE9): the
// impulse chosen in the dialog loads into the running cabinet, and the text its
// path travels and is stored as names the same file again.
TEST_F(ResourceBrowsing, AnImpulseWhoseNameIsNotUtf8LoadsAndItsTextStillNamesIt) {
    StartPreset(ChainOf({Node("cab", kIrCabinetType)}));
    // The space after \xe9 also ends the escape; a hexadecimal digit there would be taken as part
    // of it.
    const fs::path file = home / "irs" / "Caf\xe9 4x12.wav";
    const std::vector<float> impulse = {1.0f, 0.5f, 0.25f, 0.125f};
    // A real WAV file is needed, since the cabinet has to load it and not merely refer to it.
    ASSERT_TRUE(util::WriteStereo16BitWav(file, impulse, impulse, 48000));

    host.dialogAnswers.push_back({true, file});
    const std::vector<json> sent = Send({{"type", "browseIR"}});
    ASSERT_EQ(sent.size(), 1u) << json(sent).dump();
    EXPECT_EQ(sent[0]["type"], "irLoaded");
    const std::string text = sent[0]["path"];
    // Turning the text back into a path must give the very same bytes, or the file could not be
    // found again.
    EXPECT_EQ(util::PathFromUtf8(text), file);
    EXPECT_EQ(EditedNode("cab").resources.at(0).filePath, file);
    {
        // The mixer is read under the engine's lock, and the processor pointer is not used after
        // the lock ends.
        std::lock_guard lock(controller->engineMutex);
        const EffectProcessor* cab = controller->mixer.GetNodeProcessor("p-edit", "cab");
        ASSERT_NE(cab, nullptr);
        // The edited node merely holds the reference; this shows that the running effect has
        // loaded the file.
        EXPECT_TRUE(cab->HasResource());
        EXPECT_EQ(cab->GetResourcePath(), file);
    }
    EXPECT_EQ(SessionLog().find("IR file not found"), std::string::npos) << SessionLog();

    // The preset document holds the path as text and reads back the same file.
    const std::string stored = PresetStorage::SerializeToJson(*controller->workingPreset);
    const std::optional<Preset> reread = PresetStorage::DeserializeFromJson(stored);
    ASSERT_TRUE(reread);
    // The chain was given one node but the graph holds three, which puts the cabinet at index 1.
    // The size is checked first because that index is used next.
    ASSERT_EQ(reread->graph.nodes.size(), 3u);
    EXPECT_EQ(reread->graph.nodes[1].resources.at(0).filePath, file);

    // The page sends the text back: it names the file.
    StartPreset(ChainOf({Node("cab", kIrCabinetType)}));
    EXPECT_EQ(SendFor({{"type", "loadIR"}, {"path", text}}, "irLoaded")["path"], text);
    EXPECT_EQ(EditedNode("cab").resources.at(0).filePath, file);
}

TEST_F(ResourceBrowsing, RelinkingAResourcePassesTheChoiceToTheUpdate) {
    AddEntry("ir", "cab", home / "old" / "cab.wav");
    const fs::path chosen = home / "new" / "cab2.wav";
    WriteFile(chosen, "new");

    // Without a resourceId there is nothing to relink, so no dialog opens and nothing is sent.
    EXPECT_TRUE(Send({{"type", "browseLibraryResourcePath"}, {"resourceType", "ir"}}).empty());
    EXPECT_TRUE(host.dialogs.empty());
    host.dialogAnswers.push_back({true, chosen});
    // The name in the request is applied together with the chosen path, so one message relinks and
    // renames.
    const json reply = SendFor(
        {{"type", "browseLibraryResourcePath"}, {"resourceType", "ir"}, {"resourceId", "cab"}, {"name", "Relinked"}},
        "resourceImported");
    EXPECT_EQ(reply["filePath"], chosen.generic_string());
    EXPECT_EQ(reply["name"], "Relinked");
    // The recorded source file name follows the new file, cab2.wav, and does not keep the old one.
    EXPECT_EQ(controller->resourceLibrary.LookupResource("ir", "cab")->metadata.at("sourceFileName"), "cab2.wav");
    EXPECT_EQ(host.dialogs.back().title, "Select Local Resource");
    EXPECT_EQ(host.dialogs.back().type, BrowseFileType::ImpulseResponse);

    // The resource type decides which files the dialog offers. The type "wasm" has no kind of its
    // own and falls back to any file.
    const std::pair<const char*, BrowseFileType> kinds[] = {{"nam", BrowseFileType::NamModel},
                                                            {"ir", BrowseFileType::ImpulseResponse},
                                                            {"plugin", BrowseFileType::Plugin},
                                                            {"wasm", BrowseFileType::AnyFile}};
    for (const auto& [type, kind] : kinds) {
        EXPECT_EQ(controller_detail::ResolveBrowseFileType(type), kind) << type;
        // Cancelling keeps the loop to the choice of dialog: no update follows, so the entry "x"
        // need not exist.
        host.dialogAnswers.push_back({false, {}});
        EXPECT_TRUE(Send({{"type", "browseLibraryResourcePath"}, {"resourceType", type}, {"resourceId", "x"}}).empty());
        EXPECT_EQ(host.dialogs.back().type, kind) << type;
    }
}

}  // namespace
}  // namespace raredazo::test
