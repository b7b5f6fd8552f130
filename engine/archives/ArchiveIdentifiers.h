#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "engine/presets/Preset.h"

namespace raredazo::storage {
class JsonStore;
}

// Identifiers scoped to the archive they came from, and the archive's folder
// tree as entries of the user's preset folder document.
namespace raredazo::controller_detail {

using ArchiveIdMap = std::unordered_map<std::string, std::string>;

// True when the extension, lower-cased, is ".preset" or ".presets".
bool IsFactoryArchiveExtension(const std::filesystem::path& path);
// The file name without its archive suffix (".quillmoor.presets",
// ".quillmoor.preset", ".presets", ".preset", the first that fits), sanitised.
std::string BuildFactoryArchiveKey(const std::filesystem::path& archivePath);
// key + "__" + sanitised id.
std::string BuildScopedFactoryArchiveId(const std::string& archiveKey, const std::string& id);
// "preset-archive-session__" + key + "__" + sanitised id.
std::string BuildScopedPresetArchiveSessionId(const std::string& archiveKey, const std::string& id);
// "factory-archive-folder::" + key + "::" + flattened folder path.
std::string BuildFactoryArchiveNestedFolderId(const std::string& archiveKey, const std::string& folderPath);
// "preset-archive-session-folder::" + key + "::" + flattened folder path.
std::string BuildPresetArchiveSessionFolderId(const std::string& archiveKey, const std::string& folderPath);
// True for identifiers starting with "factory-archive-folder::", or with
// "factory-archive:" followed later by a second colon ("factory-archive::x").
bool IsFactoryArchiveFolderId(const std::string& folderId);
bool IsFactoryArchiveTopLevelFolder(const std::string& archiveKey, const nlohmann::json& folder);
nlohmann::json MakePresetFolderEntry(const std::string& folderId, const std::string& name);
nlohmann::json BuildFactoryArchiveFolders(const std::string& archiveKey, const nlohmann::json& tree,
                                          const ArchiveIdMap& presetIds);
nlohmann::json BuildPresetArchiveSessionFolders(const std::string& archiveKey, const nlohmann::json& tree,
                                                const ArchiveIdMap& presetIds);
// Replaces this archive's top-level folders in the stored "preset-folders"
// document with those of its tree, after every other folder; false when the
// store did not take the document.
[[nodiscard]] bool UpdateFactoryPresetFolders(storage::JsonStore& store, const std::string& archiveKey,
                                              const nlohmann::json& tree, const ArchiveIdMap& presetIds);
// Points "blendId" configuration values and resource references (by
// identifier alone) at their scoped identifiers.
void RemapPresetGraphResources(SignalGraph& graph, const ArchiveIdMap& resourceIds, const ArchiveIdMap& blendIds);
// A blend's "models" strings and "modelMappings" ids that name an archive
// resource, pointed at its installed identifier.
void RemapBlendModels(nlohmann::json& blend, const ArchiveIdMap& resourceIds);
// The preset's own graph and every scene's graph (not the global chain).
void RemapPresetArchiveReferences(Preset& preset, const ArchiveIdMap& resourceIds, const ArchiveIdMap& blendIds);

}  // namespace raredazo::controller_detail
