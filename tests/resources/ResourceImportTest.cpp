/*
 * Tests importing resource bytes through a controller: the bytes are written below the content
 * folder, and an entry with path and hash goes into the library in memory and into the document
 * store. Later tests follow an entry the other way, from a reference to its file and from the
 * store into a new controller. MakeController has to run before Import, which uses the controller
 * it makes. The main rule under test is that an import doesn't overwrite a file belonging to
 * another entry, or an unowned file with different bytes.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/controller/PluginController.h"
#include "engine/foundation/ModelHasher.h"
#include "engine/resources/ResourceFiles.h"
#include "tests/controller/ControllerFixture.h"
#include "tests/resources/ResourceTestFiles.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using raredazo::testing::ReadText;
using raredazo::testing::WriteFile;

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

LibraryResource Resource(const std::string& type, const std::string& id) {
    LibraryResource resource;
    resource.type = type;
    resource.id = id;
    return resource;
}

class ResourceImport : public ControllerFixture {
protected:
    fs::path Content() const { return SettingsFolder() / "resources" / "content"; }

    // Also checks on each call that an error text is set exactly when no entry comes back.
    std::optional<LibraryResource> Import(const LibraryResource& resource, const std::string& provider,
                                          const std::string& subfolder, const std::string& fileName,
                                          const std::string& bytes) {
        std::string error;
        auto imported = controller->ImportResourceFile(resource, provider, subfolder, fileName, Bytes(bytes), error);
        EXPECT_EQ(error.empty(), imported.has_value()) << error;
        return imported;
    }
};

TEST_F(ResourceImport, FileNamesAndFoldersAreCleaned) {
    MakeController();
    struct Case {
        const char* type;
        const char* id;
        const char* provider;
        const char* subfolder;
        const char* fileName;
        fs::path expected;  // below the content folder
    };
    // An empty file name falls back to the id, and a missing extension to one chosen by type. An
    // empty provider and each .. become the word resource, so ../../x can't climb out of the
    // content folder. con is a reserved device name on Windows and gets an underscore in front. In
    // My Cab (2).wav the space and bracket before the 2 collapse into one underscore, and the
    // closing bracket is dropped.
    const Case cases[] = {
        {"ir", "cab-1", "remote", "", "", "remote/cab-1.wav"},
        {"wasm", "w", "remote", "", "module", "remote/module.nam"},
        {"nam", "n", "", "../../x", "n.nam", "resource/resource/resource/x/n.nam"},
        {"ir", "c", "tone3000", "packs/A", "con.wav", "tone3000/packs/A/_con.wav"},
        {"ir", "d", "remote", "", "My Cab (2).wav", "remote/My_Cab_2.wav"},
    };
    for (const Case& c : cases) {
        const auto imported = Import(Resource(c.type, c.id), c.provider, c.subfolder, c.fileName, c.id);
        ASSERT_TRUE(imported) << c.id;
        EXPECT_EQ(imported->filePath, Content() / c.expected);
        EXPECT_EQ(ReadText(Content() / c.expected), c.id);
        EXPECT_EQ(imported->hash, ModelHasher().HashBytes(Bytes(c.id)));
    }
    EXPECT_NE(
        SessionLog().find("Imported resource ir:cab-1 (" + (Content() / "remote/cab-1.wav").generic_string() + ")"),
        std::string::npos);
}

TEST_F(ResourceImport, AnotherEntrysFileIsNeverReplaced) {
    MakeController();
    // The same entry again: its own file, rewritten in place.
    ASSERT_TRUE(Import(Resource("ir", "a"), "remote", "", "cab.wav", "one"));
    const auto again = Import(Resource("ir", "a"), "remote", "", "cab.wav", "one, changed");
    EXPECT_EQ(again->filePath, Content() / "remote/cab.wav");
    EXPECT_EQ(ReadText(Content() / "remote/cab.wav"), "one, changed");

    // Other entries under the taken name: the short hash, then a counter.
    const std::string two = ModelHasher().HashBytes(Bytes("two")).substr(0, 12);
    const auto b = Import(Resource("ir", "b"), "remote", "", "cab.wav", "two");
    EXPECT_EQ(b->filePath, Content() / "remote" / ("cab-" + two + ".wav"));
    const std::string three = ModelHasher().HashBytes(Bytes("three")).substr(0, 12);
    // This file takes the hashed name with bytes other than those imported next, which forces the
    // counter. It starts at 2.
    WriteFile(Content() / "remote" / ("cab-" + three + ".wav"), "x");
    const auto c = Import(Resource("ir", "c"), "remote", "", "cab.wav", "three");
    EXPECT_EQ(c->filePath, Content() / "remote" / ("cab-" + three + "-2.wav"));
    EXPECT_EQ(ReadText(Content() / "remote/cab.wav"), "one, changed");

    // An unowned file with the same bytes is reused; with other bytes it is not.
    WriteFile(Content() / "remote/loose.wav", "same");
    EXPECT_EQ(Import(Resource("ir", "d"), "remote", "", "loose.wav", "same")->filePath, Content() / "remote/loose.wav");
    WriteFile(Content() / "remote/other.wav", "theirs");
    EXPECT_NE(Import(Resource("ir", "e"), "remote", "", "other.wav", "mine")->filePath, Content() / "remote/other.wav");
    EXPECT_EQ(ReadText(Content() / "remote/other.wav"), "theirs");

    // An unreadable unowned file counts as taken.
    if (!raredazo::testing::RunningAsRoot()) {
        // The bytes are equal, but they can't be read to prove it, so the import must go to
        // another name.
        WriteFile(Content() / "remote/locked.wav", "same");
        fs::permissions(Content() / "remote/locked.wav", fs::perms::none);
        EXPECT_NE(Import(Resource("ir", "f"), "remote", "", "locked.wav", "same")->filePath,
                  Content() / "remote/locked.wav");
        fs::permissions(Content() / "remote/locked.wav", fs::perms::owner_all);
    }
}

TEST_F(ResourceImport, ModelsCarryTheirMetadataAndCategory) {
    MakeController();
    // The model's own JSON fills in what the entry passed in lacks: its name becomes namName and
    // its gear_type the category.
    const std::string model = MakeNamFileText(R"({"gear_type":"pedal","name":"Boost"})");
    const auto imported = Import(Resource("nam", "m"), "remote", "", "", model);
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->filePath, Content() / "remote/m.nam");
    EXPECT_EQ(imported->metadata.at("namName"), "Boost");
    EXPECT_EQ(imported->metadata.at("namFileVersion"), "0.5.4");
    EXPECT_EQ(imported->category, "pedal");
    EXPECT_EQ(controller->resourceLibrary.LookupResource("nam", "m"), imported);
}

TEST_F(ResourceImport, AWriteFailureChangesNothing) {
    MakeController();
    // A file where the provider folder should be.
    WriteFile(Content() / "blocked", "in the way");
    // Called directly rather than through Import, which would drop the error text checked here.
    std::string error;
    EXPECT_FALSE(controller->ImportResourceFile(Resource("ir", "x"), "blocked", "", "", Bytes("x"), error));
    EXPECT_EQ(error, "Failed to write file");
    // A failed write must leave no entry in memory or in the store, or later references would lead
    // to a file that was never written.
    EXPECT_FALSE(controller->resourceLibrary.HasResource("ir", "x"));
    EXPECT_FALSE(controller->Store().Has("resource", "ir:x"));
}

TEST_F(ResourceImport, ReferencesResolveToFiles) {
    MakeController();
    ResourceRef ref;
    // An absolute path is taken as it is, even when no file is there. A relative or empty one
    // gives no result here, as the reference has no type and id to look up either.
    ref.filePath = "/missing/own.wav";
    EXPECT_EQ(controller->ResolveResourceRef(ref), fs::path("/missing/own.wav"));
    ref.filePath = "relative/own.wav";
    EXPECT_FALSE(controller->ResolveResourceRef(ref));
    ref.filePath.clear();
    EXPECT_FALSE(controller->ResolveResourceRef(ref));

    EXPECT_FALSE(controller_detail::ShouldHashResourceFile(home.Path()));
    EXPECT_FALSE(controller_detail::ShouldHashResourceFile(home / "missing"));
    WriteFile(home / "file.wav", "x");
    EXPECT_TRUE(controller_detail::ShouldHashResourceFile(home / "file.wav"));
}

TEST_F(ResourceImport, ANewControllerOnTheSameFolderHasTheImports) {
    MakeController();
    const auto imported = Import(Resource("ir", "cab"), "remote", "", "", "impulse bytes");
    ASSERT_TRUE(imported);
    // The stored path is relative to the resources folder, while the entry in memory has the full
    // one. Loading has to join them again for the two entries to be equal below.
    const std::string storedText = *controller->Store().GetRaw("resource", "ir:cab");
    EXPECT_NE(storedText.find(R"("filePath":"content/remote/cab.wav")"), std::string::npos);
    // A damaged item sorted before it: skipped and logged, left stored, the rest still loads.
    const std::string damaged = R"({"type":"ir","id":"broken","hash":12})";
    EXPECT_TRUE(controller->Store().PutRaw("resource", "ir:broken", damaged));
    // The first controller goes before the second is made, so the second can know the import only
    // from what was stored.
    controller.reset();

    MakeController();
    // Loading must not rewrite stored text, neither the good item nor the damaged one.
    EXPECT_EQ(*controller->Store().GetRaw("resource", "ir:cab"), storedText);
    EXPECT_EQ(*controller->Store().GetRaw("resource", "ir:broken"), damaged);
    EXPECT_FALSE(controller->resourceLibrary.HasResource("ir", "broken"));
    EXPECT_NE(SessionLog().find("Skipped stored resource ir:broken"), std::string::npos);
    const auto loaded = controller->resourceLibrary.LookupResource("ir", "cab");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, *imported);
    ResourceRef ref;
    ref.resourceType = "ir";
    // No entry has this id; the part up to the double underscore is passed over and cab is found.
    ref.resourceId = "pack__cab";
    EXPECT_EQ(controller->ResolveResourceRef(ref), imported->filePath);
    // The damaged item isn't counted.
    EXPECT_NE(SessionLog().find("Loaded 1 resources from " + controller->ResolveDocumentStorePath().generic_string()),
              std::string::npos);
}

}  // namespace
}  // namespace raredazo::test
