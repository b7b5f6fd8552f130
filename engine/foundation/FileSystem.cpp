/*
 * Builds the engine's folder paths by joining names onto a single root, so data, presets and cache
 * move together when that root changes. The root is worked out again on each call and nothing is
 * cached, so a new override or a changed HOME shows in the next result. One mutex guards the
 * override, which lasts for the whole process. EnsureDirectory alone touches the disk.
 */
#include "engine/foundation/FileSystem.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace raredazo {

namespace {

// The reference is unguarded, so callers hold PlatformRootMutex for as long as they use it.
std::filesystem::path& PlatformRootOverride() {
    static std::filesystem::path root;
    return root;
}

std::mutex& PlatformRootMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

// An empty root removes the override, because the resolver takes an empty path for none.
void FileSystem::SetPlatformRootOverride(const std::filesystem::path& root) {
    std::lock_guard lock(PlatformRootMutex());
    PlatformRootOverride() = root;
}

std::filesystem::path FileSystem::ReadEnvironmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return {};
    return std::filesystem::path(value);
}

std::filesystem::path FileSystem::ResolvePlatformRootDirectory() const {
    {
        std::lock_guard lock(PlatformRootMutex());
        if (!PlatformRootOverride().empty()) return PlatformRootOverride();
    }
    // XDG_CONFIG_HOME is deliberately not consulted: the engine's tree stays under HOME.
    const std::filesystem::path home = ReadEnvironmentPath("HOME");
    if (!home.empty()) return home / ".config" / "Quillmoor Guitar";
    return "settings";
}

std::filesystem::path FileSystem::ResolveDataDirectory() const {
    return ResolvePlatformRootDirectory() / "data";
}

std::filesystem::path FileSystem::ResolveDataV1Directory() const {
    return ResolveDataDirectory() / "v1";
}

std::filesystem::path FileSystem::ResolveSettingsDirectory() const {
    return ResolveDataV1Directory();
}

std::filesystem::path FileSystem::ResolvePresetDirectory() const {
    return ResolveSettingsDirectory() / "presets";
}

std::filesystem::path FileSystem::ResolveCacheDirectory() const {
    return ResolveSettingsDirectory() / "cache";
}

// With HOME=/home/u and no override this is /home/u/.config/Quillmoor
// Guitar/data/v1/settings/app.json.
std::filesystem::path FileSystem::ResolveSettingsFile() const {
    return ResolveSettingsDirectory() / "settings" / "app.json";
}

std::optional<std::filesystem::path> FileSystem::EnsureDirectory(const std::filesystem::path& path) const {
    // Paths come from outside (identifiers made into folder names): a name the
    // system refuses to look up is an answer here, not an exception.
    std::error_code ec;
    if (std::filesystem::create_directories(path, ec)) return path;
    // create_directories also returns false for a folder that already exists, so the second look
    // decides. A plain file of that name passes too.
    if (std::filesystem::exists(std::filesystem::status(path, ec))) return path;
    return std::nullopt;
}

}  // namespace raredazo
