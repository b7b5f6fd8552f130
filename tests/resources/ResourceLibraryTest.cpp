#include "engine/resources/ResourceLibrary.h"

#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

namespace raredazo {
namespace {

LibraryResource Entry(const std::string& type, const std::string& id, const std::filesystem::path& file = {})
{
    LibraryResource entry;
    entry.type = type;
    entry.id = id;
    entry.filePath = file;
    return entry;
}

TEST(ResourceLibraryLookup, ScopedIdentifiersFallBackToTheirSuffix)
{
    ResourceLibrary library;
    library.AddResource(Entry("ir", "cab"));
    library.AddResource(Entry("ir", "a__amp"));
    library.AddResource(Entry("ir", "b__amp"));
    library.AddResource(Entry("nam", "cab"));
    struct Case {
        const char* type;
        const char* id;
        const char* found; // nullptr: nothing
    };
    const Case cases[] = {
        {"ir", "pack__cab", "cab"}, {"ir", "amp", "a__amp"}, {"ir", "pack__", nullptr},
        {"ir", "cab", "cab"},       {"cab", "cab", nullptr},  {"nam", "x__cab", "cab"},
    };
    for (const auto& c : cases) {
        const auto found = library.LookupResource(c.type, c.id);
        EXPECT_EQ(found.has_value(), c.found != nullptr) << c.type << ":" << c.id;
        if (found && c.found) {
            EXPECT_EQ(found->id, c.found) << c.type << ":" << c.id;
        }
    }
}

TEST(ResourceLibraryResolve, PrefersPresentFiles)
{
    const auto present = std::filesystem::temp_directory_path() / ("qm-lib-" + std::to_string(::getpid()));
    std::ofstream(present) << "x";
    ResourceLibrary library;
    library.AddResource(Entry("nam", "m1", "/missing/m1.nam"));
    library.AddResource(Entry("nam", "user-m1", present));
    auto original = Entry("nam", "renamed", present);
    original.metadata["originalId"] = "orig";
    library.AddResource(original);

    ResourceRef ref;
    ref.resourceType = "nam";
    ref.resourceId = "factory__m1";
    EXPECT_EQ(library.ResolveResource(ref), present);
    ref.resourceId = "orig";
    EXPECT_EQ(library.ResolveResource(ref), present);

    ResourceLibrary missingOnly;
    missingOnly.AddResource(Entry("nam", "m1", "/missing/m1.nam"));
    ref.resourceId = "m1";
    ref.filePath = present;
    EXPECT_EQ(missingOnly.ResolveResource(ref), std::filesystem::path("/missing/m1.nam"));

    ResourceRef fileOnly;
    fileOnly.filePath = present;
    EXPECT_EQ(ResourceLibrary{}.ResolveResource(fileOnly), present);
    fileOnly.filePath = "/missing/file";
    EXPECT_FALSE(ResourceLibrary{}.ResolveResource(fileOnly).has_value());

    // A relative path never resolves against the working directory, even to a file there.
    const std::string relative = "qm-lib-relative-" + std::to_string(::getpid());
    std::ofstream(std::filesystem::current_path() / relative) << "x";
    fileOnly.filePath = relative;
    EXPECT_FALSE(ResourceLibrary{}.ResolveResource(fileOnly).has_value());
    ResourceLibrary relativeEntry;
    relativeEntry.AddResource(Entry("nam", "rel", relative));
    relativeEntry.AddResource(Entry("nam", "user-rel", present));
    ResourceRef byId;
    byId.resourceType = "nam";
    byId.resourceId = "rel";
    EXPECT_EQ(relativeEntry.ResolveResource(byId), present);
    std::filesystem::remove(std::filesystem::current_path() / relative);
    std::filesystem::remove(present);
}

} // namespace
} // namespace raredazo
