#include "engine/foundation/FileSystem.h"

#include "tests/foundation/FoundationTestFolder.h"

namespace raredazo {
namespace {

using raredazo::testing::ScopedEnv;
using raredazo::testing::TempFolder;
using raredazo::testing::WriteFile;

// Every test starts and ends without an override.
class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override { FileSystem::SetPlatformRootOverride({}); }
    void TearDown() override { FileSystem::SetPlatformRootOverride({}); }
    FileSystem fs;
};

TEST_F(FileSystemTest, LayoutBelowHome) {
    ScopedEnv home("HOME", "/home/ann");
    ScopedEnv xdg("XDG_CONFIG_HOME", "/elsewhere");  // not consulted
    const std::filesystem::path root = "/home/ann/.config/Quillmoor Guitar";
    EXPECT_EQ(fs.ResolvePlatformRootDirectory(), root);
    EXPECT_EQ(fs.ResolveDataDirectory(), root / "data");
    EXPECT_EQ(fs.ResolveDataV1Directory(), root / "data" / "v1");
    EXPECT_EQ(fs.ResolveSettingsDirectory(), "/home/ann/.config/Quillmoor Guitar/data/v1");
    EXPECT_EQ(fs.ResolvePresetDirectory(), root / "data" / "v1" / "presets");
    EXPECT_EQ(fs.ResolveCacheDirectory(), root / "data" / "v1" / "cache");
    EXPECT_EQ(fs.ResolveSettingsFile(), root / "data" / "v1" / "settings" / "app.json");
}

TEST_F(FileSystemTest, NoHomeGivesRelativeSettingsFolder) {
    for (const auto& value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        ScopedEnv home("HOME", value);
        EXPECT_TRUE(FileSystem::ReadEnvironmentPath("HOME").empty());
        EXPECT_EQ(fs.ResolvePlatformRootDirectory(), "settings");
        EXPECT_EQ(fs.ResolveSettingsDirectory(), "settings/data/v1");
    }
}

TEST_F(FileSystemTest, OverrideWinsUntilCleared) {
    ScopedEnv home("HOME", "/home/ann");
    FileSystem::SetPlatformRootOverride("/opt/qm");
    EXPECT_EQ(FileSystem().ResolveSettingsDirectory(), "/opt/qm/data/v1");
    FileSystem::SetPlatformRootOverride({});
    EXPECT_EQ(fs.ResolvePlatformRootDirectory(), "/home/ann/.config/Quillmoor Guitar");
}

TEST_F(FileSystemTest, ResolvingCreatesNothing) {
    TempFolder home;
    ScopedEnv env("HOME", home.Path().string());
    fs.ResolvePlatformRootDirectory();
    fs.ResolveDataDirectory();
    fs.ResolveDataV1Directory();
    fs.ResolveSettingsDirectory();
    fs.ResolvePresetDirectory();
    fs.ResolveCacheDirectory();
    fs.ResolveSettingsFile();
    EXPECT_TRUE(std::filesystem::is_empty(home.Path()));
}

TEST_F(FileSystemTest, EnsureDirectory) {
    TempFolder folder;
    const auto nested = folder / "a" / "b" / "c";
    EXPECT_EQ(fs.EnsureDirectory(nested), nested);
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    // Already there: same answer, nothing new.
    EXPECT_EQ(fs.EnsureDirectory(nested), nested);
    EXPECT_TRUE(std::filesystem::is_empty(nested));

    // Something other than a folder standing there still counts as present.
    WriteFile(folder / "file", "x");
    EXPECT_EQ(fs.EnsureDirectory(folder / "file"), folder / "file");

    // A regular file where a parent folder must be: nothing can be created.
    EXPECT_EQ(fs.EnsureDirectory(folder / "file" / "sub"), std::nullopt);
}

// Failures the system cannot even look up (a name past the file system's
// limit, a folder without search permission) are answers, never exceptions.
TEST_F(FileSystemTest, EnsureDirectoryAnswersWhereTheSystemCannotLook) {
    TempFolder folder;
    const std::filesystem::path tooLong = folder / std::string(100000, 'a');
    EXPECT_EQ(fs.EnsureDirectory(tooLong), std::nullopt);
    EXPECT_EQ(fs.EnsureDirectory(tooLong / "sub"), std::nullopt);
    EXPECT_EQ(fs.EnsureDirectory(folder / std::string(300, 'b')), std::nullopt);

    // Root may look anywhere; only a user the mode bits bind can show the refusal.
    if (::geteuid() != 0) {
        const auto closed = folder / "closed";
        std::filesystem::create_directory(closed);
        std::filesystem::permissions(closed, std::filesystem::perms::none);
        EXPECT_EQ(fs.EnsureDirectory(closed / "a" / "b"), std::nullopt);
        std::filesystem::permissions(closed, std::filesystem::perms::owner_all);
    }
}

}  // namespace
}  // namespace raredazo
