// Custom effect entries, their JSON and the library's store form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/foundation/JsonStore.h"
#include "engine/wasm/CustomEffectLibrary.h"
#include "tests/foundation/FoundationTestFolder.h"

namespace raredazo {
namespace {

using nlohmann::json;

// Sets the five fields an entry cannot do without and leaves the rest at their defaults. The
// module id follows from the entry id: "a" refers to "mod-a".
CustomEffectLibraryEntry Minimal(const std::string& id, const std::string& name = "Fuzz") {
    CustomEffectLibraryEntry e;
    e.id = id;
    e.name = name;
    e.baseEffectType = "b96693c3-b1f4-44f8-99b4-016620f89d95";
    e.moduleResourceType = "wasm";
    e.moduleResourceId = "mod-" + id;
    return e;
}

// Goes through the serializer so that the tests start from the keys it really writes and then
// spoil or add single ones.
json MinimalJson(const std::string& id) {
    return SerializeCustomEffectLibraryEntry(Minimal(id));
}

// The whole object is compared, so an extra key would fail as much as a missing one. The empty
// category is expected in it: that key is written even without a value.
TEST(CustomEffectEntry, WritesRequiredKeysAlwaysAndOthersWhenSet) {
    CustomEffectLibraryEntry e = Minimal("a");
    EXPECT_EQ(
        SerializeCustomEffectLibraryEntry(e),
        json::parse(R"({"id":"a","name":"Fuzz","category":"","baseEffectType":"b96693c3-b1f4-44f8-99b4-016620f89d95",
                              "moduleResourceType":"wasm","moduleResourceId":"mod-a"})"));
    // An empty object, an array with content and a number are all left out. The array shows that
    // the kind of value counts, not just whether it is empty.
    for (const json& summary : {json::object(), json::array({1}), json(3)}) {
        e.descriptorSummary = summary;
        EXPECT_FALSE(SerializeCustomEffectLibraryEntry(e).contains("descriptorSummary")) << summary;
    }
    e.descriptorSummary = {{"parameterCount", 2}};
    e.tags = {"x"};
    e.defaultParams = {{"drive", 0.5}};
    e.origin = "generated";
    const json full = SerializeCustomEffectLibraryEntry(e);
    EXPECT_EQ(full["descriptorSummary"]["parameterCount"], 2);
    EXPECT_EQ(full["tags"], json::array({"x"}));
    EXPECT_EQ(full["defaultParams"]["drive"], 0.5);
    EXPECT_EQ(full["origin"], "generated");
    // Compares an optional with an entry, so a refused read fails here too.
    EXPECT_EQ(DeserializeCustomEffectLibraryEntry(full), e);
}

// Bad input ends in two ways: a missing field or a value that is no object gives an empty result
// and a text, while a required field of the wrong type throws.
TEST(CustomEffectEntry, ReadsWithFiltersAndRefusesWithItsTexts) {
    std::string error;
    EXPECT_FALSE(DeserializeCustomEffectLibraryEntry(json::object(), &error));
    EXPECT_EQ(error, "Entry is missing required id/name/baseEffectType/moduleResourceType/moduleResourceId fields");
    EXPECT_FALSE(DeserializeCustomEffectLibraryEntry(json::array(), &error));
    EXPECT_EQ(error, "Entry must be a JSON object");

    json value = MinimalJson("a");
    value["baseEffectType"] = "wasm_host";
    // Elements of the wrong type are dropped one by one and the others keep their order. Among the
    // parameters true does not pass as 1, while the integer 4 is read as 4.0.
    value["tags"] = json::array({"warm", 3, "fuzz"});
    value["defaultParams"] = {{"drive", 0.25}, {"on", true}, {"steps", 4}};
    value["extra"] = "ignored";
    const auto e = DeserializeCustomEffectLibraryEntry(value);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->baseEffectType, "wasm_host");
    EXPECT_EQ(e->tags, (std::vector<std::string>{"warm", "fuzz"}));
    EXPECT_EQ(e->defaultParams, (std::map<std::string, double>{{"drive", 0.25}, {"steps", 4.0}}));

    // The exception passes through to the caller, so code that reads many entries has to catch it
    // for each of them.
    value["name"] = 5;
    EXPECT_THROW(DeserializeCustomEffectLibraryEntry(value), json::type_error);
}

TEST(CustomEffectLibrary, UpsertKeepsThePlaceAndReplacesEverything) {
    CustomEffectLibrary library;
    CustomEffectLibraryEntry a = Minimal("a");
    a.createdAt = "2026-01-01T00:00:00Z";
    library.UpsertEntry(a);
    library.UpsertEntry(Minimal("b"));
    library.UpsertEntry(Minimal("a", "Renamed"));
    ASSERT_EQ(library.Entries().size(), 2u);
    EXPECT_EQ(library.Entries()[0].name, "Renamed");
    // The new entry replaces the old one whole, so the creation time is lost. Keeping it across a
    // save is up to the caller.
    EXPECT_EQ(library.Entries()[0].createdAt, "");
    EXPECT_FALSE(library.RemoveEntry("unknown"));
    EXPECT_EQ(library.Entries().size(), 2u);
}

class CustomEffectStore : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store.Open(folder.Path() / "store.db")); }
    // The assertion leaves this helper and not the test that called it; the test still counts as
    // failed but runs on.
    void Put(const std::string& itemId, const json& value) {
        ASSERT_TRUE(store.Put(CustomEffectLibrary::kStoreType, itemId, value));
    }
    // Declared before the store so that it is destroyed after it: the database is closed before
    // its folder goes.
    raredazo::testing::TempFolder folder;
    storage::JsonStore store;
};

// The store's item id and the id inside the entry are separate things, so two items can hold the
// same entry id.
TEST_F(CustomEffectStore, TwoItemsWithOneIdLoadBothAndSaveAsOne) {
    json first = MinimalJson("same");
    first["name"] = "First";
    Put("item-1", first);
    Put("item-2", MinimalJson("same"));
    CustomEffectLibrary library;
    library.LoadFromStore(store);
    ASSERT_EQ(library.Entries().size(), 2u);
    // A lookup finds the first of the two, while a removal takes both.
    EXPECT_EQ(library.GetEntry("same")->name, "First");
    EXPECT_TRUE(library.RemoveEntry("same"));
    EXPECT_TRUE(library.Entries().empty());

    library.UpsertEntry(Minimal("same"));
    library.UpsertEntry(Minimal("other"));
    ASSERT_TRUE(library.SaveToStore(store));
    // Saving uses the entry id as the item id and removes items that no longer belong to an entry,
    // so "item-1" and "item-2" are gone. The ids are listed in sorted order, not in the order of
    // insertion.
    EXPECT_EQ(store.ListIds(CustomEffectLibrary::kStoreType), (std::vector<std::string>{"other", "same"}));
    library.RemoveEntry("other");
    library.RemoveEntry("same");
    ASSERT_TRUE(library.SaveToStore(store));
    EXPECT_TRUE(store.List(CustomEffectLibrary::kStoreType).empty());
}

// Three ways to be unreadable: "b" throws on its name, "d" is not JSON, and "e" lacks the required
// fields. None of them stops the load, and the good entries keep their order.
TEST_F(CustomEffectStore, AWronglyTypedItemIsSkippedAndTheOthersLoad) {
    json bad = MinimalJson("b");
    bad["name"] = 5;
    Put("a", MinimalJson("a"));
    Put("b", bad);
    Put("c", MinimalJson("c"));
    ASSERT_TRUE(store.PutRaw(CustomEffectLibrary::kStoreType, "d", "{not json"));
    Put("e", json::object());
    CustomEffectLibrary library;
    library.LoadFromStore(store);
    ASSERT_EQ(library.Entries().size(), 2u);
    EXPECT_EQ(library.Entries()[0].id, "a");
    EXPECT_EQ(library.Entries()[1].id, "c");
}

}  // namespace
}  // namespace raredazo
