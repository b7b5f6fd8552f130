// Composite preset (Rigstack) documents, file names and storage.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/presets/CompositePresetStorage.h"
#include "tests/foundation/FoundationTestFolder.h"

namespace raredazo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempFolder;

// Members missing from the text keep the values of a default-constructed object, at the top level
// and inside each slot. Unknown keys such as "extra" are accepted on reading but not carried
// along, so a read followed by a write drops them.
TEST(CompositeDocument, MissingMembersTakeDefaults) {
    const auto empty = CompositePresetStorage::DeserializeFromJson("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, CompositePreset{});
    const auto slot = CompositePresetStorage::DeserializeFromJson(R"({"slots":[{}],"extra":1})");
    ASSERT_TRUE(slot);
    ASSERT_EQ(slot->slots.size(), 1u);
    EXPECT_EQ(slot->slots[0], CompositePresetSlot{});
    EXPECT_EQ(slot->slots[0].mix, 1.0);
    // A whole number is accepted for a floating-point member, while the next test shows that a
    // boolean in the same place is not.
    EXPECT_EQ(CompositePresetStorage::DeserializeFromJson(R"({"slots":[{"mix":1}]})")->slots[0].mix, 1.0);
    EXPECT_EQ(CompositePresetStorage::SerializeToJson(*slot).find("extra"), std::string::npos);
}

// One wrong type at any of these depths refuses the whole document instead of falling back to a
// default. The last three cases are an array as root, a second value after the first, and empty
// text.
TEST(CompositeDocument, AnyTypeViolationRefusesTheDocument) {
    for (const char* text : {R"({"slots":[{"mix":true}]})", R"({"tags":null})", R"({"slots":{}})", R"({"slots":["x"]})",
                             R"({"tags":["a",2]})", R"({"id":null})", R"({"mixGainDb":"0"})",
                             R"({"slots":[{"mute":0}]})", "[]", "{} {}", ""})
        EXPECT_FALSE(CompositePresetStorage::DeserializeFromJson(text)) << text;
}

TEST(CompositeDocument, WritesEveryMemberInKeyOrderAndReadsBackEqual) {
    CompositePreset composite;
    composite.id = "rig-1";
    composite.name = "Rig \xc3\xa9";
    composite.tags = {"b", "a"};
    // These initialisers go by position, so reordering the members of CompositePresetSlot breaks
    // or silently changes them. The two slots carry opposite flags, so a reader that mixed the
    // flags up could not return an equal value.
    composite.slots = {{"p1", "user-1", 0.75, -0.5, true, false}, {"p2", "user-2", 1.0, 0.0, false, true}};
    composite.mixGainDb = -3.0;
    const std::string text = CompositePresetStorage::SerializeToJson(composite);
    EXPECT_EQ(CompositePresetStorage::DeserializeFromJson(text), composite);
    EXPECT_NE(text.find("\xc3\xa9"), std::string::npos);  // not escaped
    std::vector<std::string> keys;
    const json parsed = json::parse(text);
    // A parsed json object iterates its keys in sorted order whatever the text was, so this list
    // proves which keys exist. The order within the text is what the find comparisons below look
    // at.
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "description", "id", "mixGainDb", "modifiedAt", "name",
                                              "slots", "tags"}));
    EXPECT_LT(text.find("\"mix\""), text.find("\"mute\""));
    EXPECT_LT(text.find("\"presetId\""), text.find("\"slotId\""));
    // A member at its default is still written, and a zero keeps its decimal point.
    EXPECT_NE(CompositePresetStorage::SerializeToJson(CompositePreset{}).find("\"mixGainDb\": 0.0"), std::string::npos);
}

// An empty result means the id is refused. A space becomes an underscore, the Windows device name
// "con" gets a prefix, and an id with no usable character falls back to "resource". Two dots
// inside a name refuse it, yet "../x" is reduced to "x".
TEST(CompositeFiles, SafeFilePath) {
    const fs::path folder = "/rigs";
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"a..b", ""},
        {"My Rig", "/rigs/My_Rig.composite.json"},
        {"con", "/rigs/_con.composite.json"},
        {"###", "/rigs/resource.composite.json"},
        {"../x", "/rigs/x.composite.json"},
    };
    for (const auto& [id, path] : cases) EXPECT_EQ(SafeFilePath(id, folder), fs::path(path)) << id;
}

TEST(CompositeFiles, SaveLoadListAndDelete) {
    TempFolder folder;
    const fs::path dir = folder.Path() / "composites";
    CompositePreset composite;
    composite.id = "x";
    composite.slots = {{"p1", "user-1", 0.5, 0.0, false, false}};
    // Nothing has created this folder yet, so saving has to do it.
    ASSERT_TRUE(CompositePresetStorage::SaveToFile(composite, dir));
    EXPECT_EQ(CompositePresetStorage::LoadById("x", dir), composite);
    CompositePreset refused;
    refused.id = "a..b";
    EXPECT_FALSE(CompositePresetStorage::SaveToFile(refused, dir));

    // ListAll must pass over each of these four entries: a plain .json file, a name that goes on
    // after the suffix, a document with a wrong type, and a directory with a matching name.
    std::ofstream(dir / "y.json") << "{}";
    std::ofstream(dir / "x.composite.json.bak") << "{}";
    std::ofstream(dir / "bad.composite.json") << "{\"tags\": 1}";
    fs::create_directory(dir / "z.composite.json");
    const auto listed = CompositePresetStorage::ListAll(dir);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], composite);
    EXPECT_TRUE(CompositePresetStorage::ListAll(folder.Path() / "nowhere").empty());

    EXPECT_TRUE(CompositePresetStorage::DeleteById("x", dir));
    // Deleting a file that is already gone reports false, unlike the store version below.
    EXPECT_FALSE(CompositePresetStorage::DeleteById("x", dir));
    EXPECT_FALSE(CompositePresetStorage::LoadById("x", dir));
}

// Ids compare by byte, so "B1" (0x42) comes before "a1" (0x61) although it was stored later.
TEST(CompositeStore, ItemsInByteOrderOfIds) {
    TempFolder folder;
    storage::JsonStore store;
    ASSERT_TRUE(store.Open(folder.Path() / "quillmoor.db"));
    CompositePreset anonymous;
    EXPECT_FALSE(CompositePresetStorage::SaveToStore(store, anonymous));
    EXPECT_TRUE(store.List("composite").empty());

    CompositePreset lower;
    lower.id = "a1";
    CompositePreset upper;
    upper.id = "B1";
    ASSERT_TRUE(CompositePresetStorage::SaveToStore(store, lower));
    ASSERT_TRUE(CompositePresetStorage::SaveToStore(store, upper));
    // Written past the serialiser. It would sort first, but listing skips it and loading it by id
    // gives nothing.
    ASSERT_TRUE(store.PutRaw("composite", "A0", "not json"));
    const auto listed = CompositePresetStorage::ListAllFromStore(store);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, "B1");
    EXPECT_EQ(listed[1].id, "a1");
    EXPECT_EQ(CompositePresetStorage::LoadFromStore(store, "a1"), lower);
    EXPECT_FALSE(CompositePresetStorage::LoadFromStore(store, "A0"));
    // True here means that the id is absent afterwards, not that an item was removed.
    EXPECT_TRUE(CompositePresetStorage::DeleteFromStore(store, "never"));
    EXPECT_TRUE(CompositePresetStorage::DeleteFromStore(store, "a1"));
    EXPECT_FALSE(CompositePresetStorage::LoadFromStore(store, "a1"));
}

}  // namespace
}  // namespace raredazo
