/*
 * Checks the in-memory side of the resource library: how entries are keyed, looked up, listed and
 * turned into a file that can be used. Entries sit under a key made of type and id, and that key
 * decides both which entry a lookup finds first and the order of listings. Lookup may look past a
 * scope prefix that ends in "__", while removal takes the key exactly. Resolving a reference
 * builds on lookup and then tries other entries when the file it found is not there.
 */
#include "engine/resources/ResourceLibrary.h"

#include <unistd.h>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/foundation/FoundationTestFolder.h"

namespace raredazo {
namespace {

using raredazo::testing::TempFolder;
using raredazo::testing::WriteFile;

LibraryResource LibraryEntry(const std::string& type, const std::string& id, const std::filesystem::path& file = {}) {
    LibraryResource entry;
    entry.type = type;
    entry.id = id;
    entry.filePath = file;
    return entry;
}

TEST(ResourceLibraryLookup, ScopedIdentifiersFallBackToTheirSuffix) {
    ResourceLibrary library;
    library.AddResource(LibraryEntry("ir", "cab"));
    library.AddResource(LibraryEntry("ir", "a__amp"));
    library.AddResource(LibraryEntry("ir", "b__amp"));
    // This id has nothing after its "__", which is what the cases with an empty suffix turn on.
    library.AddResource(LibraryEntry("ir", "x__"));
    library.AddResource(LibraryEntry("nam", "cab"));
    library.AddResource(LibraryEntry("nam", "p__q__lead"));
    struct Case {
        const char* type;
        const char* id;
        const char* found;  // nullptr: nothing
    };
    // Lookup tries the exact key first, then the key of the text after the last "__", then the
    // first entry of that type ending in "__" plus that text. For "z__lead", neither nam:z__lead
    // nor nam:lead exists, so the ending "__lead" finds p__q__lead. An id that itself ends in "__"
    // skips the fallbacks, or "pack__" would find "x__".
    const Case cases[] = {
        {"ir", "pack__cab", "cab"},  // the suffix's exact key
        {"ir", "amp", "a__amp"},     // an unscoped id finds the first scoped entry in key order
        {"ir", "pack__", nullptr},   // ends with "__": exact only
        {"ir", "x__", "x__"},
        {"ir", "cab", "cab"},
        {"cab", "cab", nullptr},  // never another type
        {"nam", "x__cab", "cab"},
        {"nam", "z__lead", "p__q__lead"},  // the suffix after the last "__" matches a deeper scope
        {"ir", "", "x__"},                 // an empty id: the first of its type ending with "__"
        {"ir", "c__zz", nullptr},
    };
    for (const auto& c : cases) {
        const auto found = library.LookupResource(c.type, c.id);
        EXPECT_EQ(found.has_value(), c.found != nullptr) << c.type << ":" << c.id;
        // HasResource must follow the same fallbacks as LookupResource, so that a yes means the
        // lookup will succeed.
        EXPECT_EQ(library.HasResource(c.type, c.id), c.found != nullptr) << c.type << ":" << c.id;
        // Both sides are tested so that a mismatch is reported above without reading an empty
        // result or a null name.
        if (found && c.found) {
            EXPECT_EQ(found->id, c.found) << c.type << ":" << c.id;
        }
    }
}

TEST(ResourceLibraryEntries, KeysAreUnescapedAndUpdateKeepsItsKey) {
    ResourceLibrary library;
    // Type and id are joined by a colon without escaping, so "a" with "b:c" and "a:b" with "c"
    // both give a:b:c, and the second entry replaces the first.
    auto first = LibraryEntry("a", "b:c");
    first.name = "first";
    auto second = LibraryEntry("a:b", "c");
    second.name = "second";
    library.AddResource(first);
    library.AddResource(second);
    ASSERT_EQ(library.Size(), 1u);
    EXPECT_EQ(library.GetAllResources().front().name, "second");

    library.AddResource(LibraryEntry("ir", "a"));
    // The update replaces what is stored under ir:a but does not move it, so the entry found under
    // "a" now carries the id "b".
    library.UpdateResource("ir", "a", LibraryEntry("ir", "b"));
    EXPECT_EQ(library.LookupResource("ir", "a")->id, "b");
    // Updating a key that is not there adds nothing.
    library.UpdateResource("ir", "missing", LibraryEntry("ir", "missing"));
    EXPECT_FALSE(library.HasResource("ir", "missing"));
    library.RemoveResource("ir", "pack__a");  // no fallback on removal
    EXPECT_TRUE(library.HasResource("ir", "a"));
    library.RemoveResource("ir", "a");
    EXPECT_FALSE(library.HasResource("ir", "a"));

    EXPECT_EQ(ResourceLibrary::MakeKey("ir", "cab-1"), "ir:cab-1");
    // The id is joined without checking its parts; refusing empty ones is left to PutInStore.
    EXPECT_EQ(ResourceLibrary::MakeStoreId("", ""), ":");
}

TEST(ResourceLibraryEntries, ListingsFollowKeyOrder) {
    ResourceLibrary library;
    auto b = LibraryEntry("ir", "b", "/music//irs/cab.wav");
    b.category = "cab";
    library.AddResource(b);
    library.AddResource(LibraryEntry("ir", "a"));
    library.AddResource(LibraryEntry("nam", "m", "/"));
    // Added last but listed second: ir:a is a prefix of ir:a-b and sorts before it, and "-" sorts
    // before the "b" of ir:b at the end? No entry moves by insertion order.
    library.AddResource(LibraryEntry("ir", "a-b", "rel//x.wav"));

    std::vector<std::string> ids;
    for (const auto& entry : library.GetAllResources()) ids.push_back(entry.type + ":" + entry.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"ir:a", "ir:a-b", "ir:b", "nam:m"}));
    EXPECT_EQ(library.GetResourcesByType("ir").size(), 3u);
    ASSERT_EQ(library.GetResourcesByCategory("ir", "cab").size(), 1u);
    EXPECT_EQ(library.GetResourcesByCategory("ir", "cab").front().id, "b");

    const auto index = library.GetResourcePathIndex();
    // The index pairs a path with a bare id. It follows key order, not path order, leaves out ir:a
    // because it has no file, and collapses repeated slashes while keeping the root "/" whole.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"rel/x.wav", "a-b"}, {"/music/irs/cab.wav", "b"}, {"/", "m"}};
    EXPECT_EQ(index, expected);
}

TEST(ResourceLibraryResolve, PrefersPresentFiles) {
    TempFolder folder;
    const auto present = folder / "user-m1.nam";
    WriteFile(present, "x");
    ResourceLibrary library;
    library.AddResource(LibraryEntry("nam", "m1", "/missing/m1.nam"));
    // The entry m1 points at a missing file, so the present file of the entry with the "user-"
    // prefix can stand in for it.
    library.AddResource(LibraryEntry("nam", "user-m1", present));
    auto original = LibraryEntry("nam", "renamed", present);
    original.metadata["originalId"] = "orig";
    library.AddResource(original);

    ResourceRef ref;
    ref.resourceType = "nam";
    ref.resourceId = "factory__m1";
    // The scope is dropped to find m1, whose file is missing, and the search then moves on to
    // user-m1.
    EXPECT_EQ(library.ResolveResource(ref), present);
    // No entry has this id; it is found through the originalId in the metadata of "renamed".
    ref.resourceId = "orig";
    EXPECT_EQ(library.ResolveResource(ref), present);

    // A found entry's missing path wins over the reference's own present file.
    ResourceLibrary missingOnly;
    missingOnly.AddResource(LibraryEntry("nam", "m1", "/missing/m1.nam"));
    ref.resourceId = "m1";
    ref.filePath = present;
    EXPECT_EQ(missingOnly.ResolveResource(ref), std::filesystem::path("/missing/m1.nam"));

    // The same content under another identifier stands in by hash.
    ResourceLibrary byHash;
    auto lost = LibraryEntry("ir", "lost", "/missing/lost.wav");
    lost.hash = "abc";
    auto copy = LibraryEntry("ir", "other", present);
    copy.hash = "abc";
    byHash.AddResource(lost);
    byHash.AddResource(copy);
    ResourceRef hashed;
    hashed.resourceType = "ir";
    hashed.resourceId = "lost";
    EXPECT_EQ(byHash.ResolveResource(hashed), present);

    ResourceRef fileOnly;
    fileOnly.filePath = present;
    // With an empty library only the reference's own path is left, and it counts only if the file
    // exists.
    EXPECT_EQ(ResourceLibrary{}.ResolveResource(fileOnly), present);
    fileOnly.filePath = "/missing/file";
    EXPECT_FALSE(ResourceLibrary{}.ResolveResource(fileOnly).has_value());

    // A relative path never resolves against the working directory, even to a file there.
    const std::string relative = "qm-lib-relative-" + std::to_string(::getpid());
    // The temporary stream closes at the end of this statement, so the file is really there when
    // it is resolved. The process id in its name keeps test processes running side by side apart.
    std::ofstream(std::filesystem::current_path() / relative) << "x";
    fileOnly.filePath = relative;
    EXPECT_FALSE(ResourceLibrary{}.ResolveResource(fileOnly).has_value());
    ResourceLibrary relativeEntry;
    relativeEntry.AddResource(LibraryEntry("nam", "rel", relative));
    relativeEntry.AddResource(LibraryEntry("nam", "user-rel", present));
    ResourceRef byId;
    byId.resourceType = "nam";
    byId.resourceId = "rel";
    // The entry's relative path is passed over although a file of that name exists in the working
    // directory, and user-rel stands in.
    EXPECT_EQ(relativeEntry.ResolveResource(byId), present);
    // The file lies outside the temporary folder and has to be removed by hand; the expectations
    // above do not return early, so this line is reached after a failed one too.
    std::filesystem::remove(std::filesystem::current_path() / relative);
}

}  // namespace
}  // namespace raredazo
