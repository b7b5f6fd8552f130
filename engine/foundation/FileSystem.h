#pragma once

#include <filesystem>
#include <optional>

namespace raredazo {

// Where the engine keeps its per-user files. Every folder derives from one root:
// a process-wide override when set, else $HOME/.config/Quillmoor Guitar, else the
// relative folder "settings". The Resolve calls only compute paths.
class FileSystem {
public:
    static void SetPlatformRootOverride(const std::filesystem::path& root);
    // The variable's value as a path; empty when unset or empty.
    static std::filesystem::path ReadEnvironmentPath(const char* name);

    std::filesystem::path ResolvePlatformRootDirectory() const;
    std::filesystem::path ResolveDataDirectory() const;
    std::filesystem::path ResolveDataV1Directory() const;
    std::filesystem::path ResolveSettingsDirectory() const;
    std::filesystem::path ResolvePresetDirectory() const;
    std::filesystem::path ResolveCacheDirectory() const;
    // The settings file of the older file layout.
    std::filesystem::path ResolveSettingsFile() const;

    // Creates the folder and its parents; the path when something stands there
    // afterwards, empty otherwise (also when the system cannot look, for a name
    // too long or a folder without search permission). Never throws.
    std::optional<std::filesystem::path> EnsureDirectory(const std::filesystem::path& path) const;
};

}  // namespace raredazo
