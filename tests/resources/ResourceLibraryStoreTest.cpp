/*
 * Exercises how library entries are written to a JSON store and to a library file, and how they
 * are read back. Items go in through the library or as raw text, and a library loaded from them is
 * compared with what was written. File paths need the most care: those below a base folder are
 * written relative to it and joined to a folder again on load. Loading from the store replaces the
 * library's contents and passes over damaged items, while loading from a directory adds to what is
 * there.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/foundation/JsonStore.h"
#include "engine/resources/ResourceLibrary.h"
#include "tests/foundation/FoundationTestFolder.h"

namespace raredazo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using raredazo::testing::ReadText;
using raredazo::testing::TempFolder;
using raredazo::testing::WriteFile;

class ResourceLibraryStore : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works on a store that
    // did not open.
    void SetUp() override { ASSERT_TRUE(store.Open(folder / "quillmoor.db")); }

    // A missing item reads as null, and indexing that null by key gives null again, so a
    // comparison fails instead of throwing.
    json Stored(const std::string& id) { return store.Get("resource", id).value_or(json()); }

    // The order of these members matters: base is built from folder, and store is destroyed before
    // the folder its database lies in.
    TempFolder folder;
    fs::path base = folder / "resources";
    storage::JsonStore store;
};

LibraryResource Entry(const std::string& type, const std::string& id, const fs::path& file = {}) {
    LibraryResource entry;
    entry.type = type;
    entry.id = id;
    entry.filePath = file;
    return entry;
}

TEST_F(ResourceLibraryStore, PathsBelowTheResourcesFolderAreStoredRelative) {
    auto inside = Entry("nam", "amp", base / "content" / "nam" / "amp.nam");
    // The repeated, unsorted tags must survive as they are; sorting or merging them would break
    // the comparisons below.
    inside.tags = {"b", "a", "b"};
    inside.metadata = {{"sampleRate", "48000"}};
    ASSERT_TRUE(ResourceLibrary::PutInStore(store, inside, base));
    ASSERT_TRUE(ResourceLibrary::PutInStore(store, Entry("ir", "room", "/data/irs/room.wav"), base));
    // The base folder is not below itself, so its path is stored in full.
    ASSERT_TRUE(ResourceLibrary::PutInStore(store, Entry("ir", "root", base), base));
    ASSERT_TRUE(ResourceLibrary::PutInStore(store, Entry("ir", "none"), base));

    EXPECT_EQ(Stored("nam:amp"), json::parse(R"({"category":"","description":"","filePath":"content/nam/amp.nam",
        "hash":"","id":"amp","metadata":{"sampleRate":"48000"},"name":"","tags":["b","a","b"],"type":"nam"})"));
    // The stored text is compact with its members in byte order.
    EXPECT_EQ(*store.GetRaw("resource", "ir:room"),
              R"({"category":"","description":"","filePath":"/data/irs/room.wav","hash":"","id":"room","name":"",)"
              R"("tags":[],"type":"ir"})");
    EXPECT_EQ(Stored("ir:root")["filePath"], base.generic_string());
    EXPECT_EQ(Stored("ir:none")["filePath"], "");
    // Empty text fields and empty tags are written out, but an empty metadata map is left out
    // altogether.
    EXPECT_FALSE(Stored("ir:none").contains("metadata"));

    // An item needs both a type and an id. The two refused puts leave the count at the four stored
    // above.
    EXPECT_FALSE(ResourceLibrary::PutInStore(store, Entry("ir", ""), base));
    EXPECT_FALSE(ResourceLibrary::PutInStore(store, Entry("", "x"), base));
    EXPECT_EQ(store.Count("resource"), 4);

    ResourceLibrary library;
    library.LoadFromStore(store, base);
    // Comparing whole entries shows that the relative path was joined to base again and that tags
    // and metadata came back unchanged.
    EXPECT_EQ(library.LookupResource("nam", "amp"), inside);
    EXPECT_EQ(library.LookupResource("ir", "room")->filePath, fs::path("/data/irs/room.wav"));

    EXPECT_TRUE(ResourceLibrary::RemoveFromStore(store, "ir", "room"));
    // Removing an item that is already gone still counts as success.
    EXPECT_TRUE(ResourceLibrary::RemoveFromStore(store, "ir", "room"));
    EXPECT_FALSE(store.Has("resource", "ir:room"));
}

TEST_F(ResourceLibraryStore, RelativePathsPreferTheIndexesFolder) {
    ASSERT_TRUE(store.PutRaw("resource", "nam:a", R"({"type":"nam","id":"a","filePath":"content/nam/amp.nam"})"));
    ResourceLibrary library;
    library.LoadFromStore(store, base);
    // Neither candidate file exists yet, so the path falls back to base without a check that the
    // file is there.
    EXPECT_EQ(library.LookupResource("nam", "a")->filePath, base / "content/nam/amp.nam");

    // Once the file exists below "indexes", the same stored text resolves there instead.
    WriteFile(base / "indexes" / "content" / "nam" / "amp.nam", "x");
    library.LoadFromStore(store, base);
    EXPECT_EQ(library.LookupResource("nam", "a")->filePath, base / "indexes" / "content/nam/amp.nam");
}

TEST_F(ResourceLibraryStore, ReadingIsLenientWhereItCanBeAndSkipsDamagedItems) {
    // Numbers and booleans in metadata become text, so 48000 reads as "48000"; null, arrays and
    // objects are dropped. Tags that are not an array read as no tags.
    ASSERT_TRUE(
        store.PutRaw("resource", "ir:a", R"({"type":"ir","id":"a","metadata":{"rate":48000,"ok":true,"gone":null,
        "list":[1],"obj":{},"x":1.5},"tags":"single"})"));
    ASSERT_TRUE(store.PutRaw("resource", "ir:b", R"({"type":"ir","id":"b","name":7})"));  // wrong type
    // Only the tag that is not text is dropped, and the unknown member is ignored, so this item
    // still loads.
    ASSERT_TRUE(store.PutRaw("resource", "ir:c", R"({"type":"ir","id":"c","tags":["t",2,"u"],"extra":1})"));
    // The last three items fail in different ways: not an object, no id, and not JSON at all.
    ASSERT_TRUE(store.PutRaw("resource", "ir:d", R"([1,2])"));
    ASSERT_TRUE(store.PutRaw("resource", "ir:e", R"({"type":"ir"})"));
    ASSERT_TRUE(store.PutRaw("resource", "ir:f", R"(not json)"));

    ResourceLibrary library;
    // This entry must vanish on loading, which is why the size below is two and not three.
    library.AddResource(Entry("old", "gone"));
    library.LoadFromStore(store, base);
    const auto all = library.GetAllResources();
    // Only ir:a and ir:c survive, in that order; the assertion also guards the indexing that
    // follows.
    ASSERT_EQ(all.size(), 2u);
    const std::map<std::string, std::string> metadata = {{"ok", "true"}, {"rate", "48000"}, {"x", "1.5"}};
    EXPECT_EQ(all[0].metadata, metadata);
    EXPECT_TRUE(all[0].tags.empty());
    EXPECT_EQ(all[1].tags, (std::vector<std::string>{"t", "u"}));
    // The damaged item stays stored, and its skip is logged beside the store.
    EXPECT_TRUE(store.Has("resource", "ir:b"));
    EXPECT_NE(ReadText(folder / "logs" / "session-log.txt").find("Skipped stored resource ir:b"), std::string::npos);
}

TEST_F(ResourceLibraryStore, SaveToStoreReplacesEveryItem) {
    // The library does not know this item, so saving has to delete it rather than just write over
    // matching ids.
    ASSERT_TRUE(store.PutRaw("resource", "ir:stale", R"({"type":"ir","id":"stale"})"));
    ResourceLibrary library;
    library.AddResource(Entry("ir", "a", base / "a.wav"));
    ASSERT_TRUE(library.SaveToStore(store, base));
    EXPECT_EQ(store.ListIds("resource"), (std::vector<std::string>{"ir:a"}));
    EXPECT_EQ(Stored("ir:a")["filePath"], "a.wav");

    // Saving an empty library therefore empties the stored resources too.
    ResourceLibrary empty;
    ASSERT_TRUE(empty.SaveToStore(store, base));
    EXPECT_EQ(store.Count("resource"), 0);
}

TEST_F(ResourceLibraryStore, LibraryFileRoundTripsAndToleratesTrailingText) {
    const fs::path file = folder / "lib" / "library.json";
    ResourceLibrary library;
    library.AddResource(Entry("ir", "a", folder / "content" / "a.wav"));
    library.AddResource(Entry("nam", "b"));
    library.SaveToFile(file);
    const json written = json::parse(ReadText(file));
    ASSERT_TRUE(written.is_array());
    EXPECT_EQ(written[0]["filePath"], "content/a.wav");  // relative to the folder above "lib"
    // The file is indented by two spaces, unlike the compact text in the store.
    EXPECT_NE(ReadText(file).find("\n  {"), std::string::npos);

    ResourceLibrary read;
    read.AddResource(Entry("x", "kept"));
    read.LoadFromDirectory(folder / "lib");
    // One entry was there before and two come from library.json, so loading from the directory did
    // not clear the library.
    EXPECT_EQ(read.Size(), 3u);
    EXPECT_EQ(read.LookupResource("ir", "a")->filePath, folder / "content" / "a.wav");

    // Reading ends with the complete array, and the words after it do no harm.
    WriteFile(file, R"([{"type":"ir","id":"t"}] trailing words)");
    ResourceLibrary trailing;
    trailing.LoadFromFile(file);
    EXPECT_TRUE(trailing.HasResource("ir", "t"));

    // The top level must be an array; a lone object loads nothing, even though it would be a valid
    // item.
    WriteFile(file, R"({"type":"ir","id":"t"})");
    ResourceLibrary object;
    object.LoadFromFile(file);
    EXPECT_EQ(object.Size(), 0u);

    // The numeric id ends the load at the second item: the first stays and the third is not
    // reached, unlike the store's item-by-item skipping.
    WriteFile(file, R"([{"type":"ir","id":"first"},{"type":"ir","id":5},{"type":"ir","id":"third"}])");
    ResourceLibrary partial;
    partial.LoadFromFile(file);
    EXPECT_TRUE(partial.HasResource("ir", "first"));
    EXPECT_FALSE(partial.HasResource("ir", "third"));
}

}  // namespace
}  // namespace raredazo
