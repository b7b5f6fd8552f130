/*
 * Derives the identifiers that keep an archive's objects apart from those of other archives, and
 * applies them to folder trees, preset graphs and blends. The archive key comes from the file name
 * and becomes part of each scoped id. BuildFolders turns an archive's tree into folder entries for
 * both the factory and the session variant, which differ only in the id function passed in. The
 * Remap functions change ids found in the caller's maps and leave the rest as they were.
 */
#include "engine/archives/ArchiveIdentifiers.h"

#include <array>
#include <string_view>

#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/JsonStore.h"
#include "engine/foundation/PathSanitizer.h"

namespace raredazo::controller_detail {

namespace {

using nlohmann::json;

constexpr std::string_view kFactoryFolderPrefix = "factory-archive-folder::";
constexpr std::string_view kSessionFolderPrefix = "preset-archive-session-folder::";

// Changes ASCII letters only and keeps the byte length, so a suffix measured on the lowered text
// can be cut from the original.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    // The size test comes first because a suffix longer than the text would make the subtraction
    // wrap around.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string Segment(const std::string& text) {
    return util::SanitizePathSegment(text, true);
}

// Joins the sanitised parts with underscores, so "Leads/Clean" becomes "Leads_Clean" when the
// sanitiser leaves both names alone; a path that yields no text becomes "folder".
std::string FlattenFolderPath(const std::string& folderPath) {
    std::string flat;
    for (const auto& part : util::SanitizeSubfolderPath(folderPath)) {
        if (!flat.empty()) flat += '_';
        flat += util::PathToUtf8(part);
    }
    return flat.empty() ? std::string("folder") : flat;
}

// Walks the tree depth first. makeId receives the full path of names from the root, so folders of
// the same name under different parents get their ids from different paths. presetIds maps archive
// preset ids to installed ones.
template <typename MakeId>
json BuildFolders(const json& level, const std::string& parentPath, const ArchiveIdMap& presetIds,
                  const MakeId& makeId) {
    json result = json::array();
    if (!level.is_array()) return result;
    for (const json& element : level) {
        if (!element.is_object()) continue;
        const std::string name = json_read::CheckedTextOr(element, "name");
        // A folder without a name has no path to build an id from, so it is left out with all its
        // children.
        if (name.empty()) continue;
        const std::string path = parentPath.empty() ? name : parentPath + "/" + name;
        json entry = MakePresetFolderEntry(makeId(path), name);
        // Preset ids that the map lacks are left out, so the entry lists only presets that have an
        // installed id.
        if (const auto ids = element.find("presetIds"); ids != element.end() && ids->is_array())
            for (const json& id : *ids)
                if (id.is_string())
                    if (const auto mapped = presetIds.find(id.get<std::string>()); mapped != presetIds.end())
                        entry["presetIds"].push_back(mapped->second);
        const auto children = element.find("children");
        entry["children"] =
            BuildFolders(children != element.end() ? *children : json::array(), path, presetIds, makeId);
        result.push_back(std::move(entry));
    }
    return result;
}

}  // namespace

bool IsFactoryArchiveExtension(const std::filesystem::path& path) {
    const std::string extension = Lower(util::PathToUtf8(path.extension()));
    return extension == ".preset" || extension == ".presets";
}

std::string BuildFactoryArchiveKey(const std::filesystem::path& archivePath) {
    std::string name = util::PathToUtf8(archivePath.filename());
    const std::string lower = Lower(name);
    // The longer suffixes stand first: tested after ".presets" and ".preset", they would leave
    // their first half in the key.
    for (const std::string_view suffix : {".quillmoor.presets", ".quillmoor.preset", ".presets", ".preset"}) {
        if (EndsWith(lower, suffix)) {
            name.resize(name.size() - suffix.size());
            break;
        }
    }
    return Segment(name);
}

std::string BuildScopedFactoryArchiveId(const std::string& archiveKey, const std::string& id) {
    return archiveKey + "__" + Segment(id);
}

std::string BuildScopedPresetArchiveSessionId(const std::string& archiveKey, const std::string& id) {
    return "preset-archive-session__" + archiveKey + "__" + Segment(id);
}

std::string BuildFactoryArchiveNestedFolderId(const std::string& archiveKey, const std::string& folderPath) {
    return std::string(kFactoryFolderPrefix) + archiveKey + "::" + FlattenFolderPath(folderPath);
}

std::string BuildPresetArchiveSessionFolderId(const std::string& archiveKey, const std::string& folderPath) {
    return std::string(kSessionFolderPrefix) + archiveKey + "::" + FlattenFolderPath(folderPath);
}

bool IsFactoryArchiveFolderId(const std::string& folderId) {
    // "factory-archive:" with a second colon later covers "factory-archive::x"
    // and the older "factory-archive:<key>:<folder>" form that preset
    // management already hides.
    constexpr std::string_view kArchive = "factory-archive:";
    // This prefix needs its own test, since it has a hyphen where kArchive has its colon.
    if (folderId.starts_with(kFactoryFolderPrefix)) return true;
    // The search starts after the first colon: "factory-archive:x" fails, while
    // "factory-archive::x" finds its second colon at index 16.
    return folderId.starts_with(kArchive) && folderId.find(':', kArchive.size()) != std::string::npos;
}

bool IsFactoryArchiveTopLevelFolder(const std::string& archiveKey, const json& folder) {
    if (!folder.is_object()) return false;
    // The closing "::" keeps the key "Bank" from matching the folders of "Bank2".
    return json_read::CheckedTextOr(folder, "id").starts_with(std::string(kFactoryFolderPrefix) + archiveKey + "::");
}

json MakePresetFolderEntry(const std::string& folderId, const std::string& name) {
    // The nested pairs make a JSON object whose two arrays exist from the start, so BuildFolders
    // can append preset ids without a check.
    return {{"id", folderId}, {"name", name}, {"children", json::array()}, {"presetIds", json::array()}};
}

json BuildFactoryArchiveFolders(const std::string& archiveKey, const json& tree, const ArchiveIdMap& presetIds) {
    return BuildFolders(tree, "", presetIds,
                        [&](const std::string& path) { return BuildFactoryArchiveNestedFolderId(archiveKey, path); });
}

json BuildPresetArchiveSessionFolders(const std::string& archiveKey, const json& tree, const ArchiveIdMap& presetIds) {
    return BuildFolders(tree, "", presetIds,
                        [&](const std::string& path) { return BuildPresetArchiveSessionFolderId(archiveKey, path); });
}

bool UpdateFactoryPresetFolders(storage::JsonStore& store, const std::string& archiveKey, const json& tree,
                                const ArchiveIdMap& presetIds) {
    std::optional<json> stored = store.Get("document", "preset-folders");
    // A missing or malformed document is replaced by an empty object, and the members below are
    // then filled in with defaults.
    json document = stored && stored->is_object() ? std::move(*stored) : json::object();
    if (!document.contains("folders") || !document["folders"].is_array()) document["folders"] = json::array();
    if (!document.contains("activeFolderId") || !document["activeFolderId"].is_string())
        document["activeFolderId"] = "__all__";
    json folders = json::array();
    // Leaving out the archive's own folders first keeps a repeated run from adding them twice; an
    // empty tree therefore removes them.
    for (const json& folder : document["folders"])
        if (!IsFactoryArchiveTopLevelFolder(archiveKey, folder)) folders.push_back(folder);
    for (json& folder : BuildFactoryArchiveFolders(archiveKey, tree, presetIds)) folders.push_back(std::move(folder));
    document["folders"] = std::move(folders);
    return store.Put("document", "preset-folders", document);
}

void RemapPresetGraphResources(SignalGraph& graph, const ArchiveIdMap& resourceIds, const ArchiveIdMap& blendIds) {
    for (GraphNode& node : graph.nodes) {
        if (const auto blend = node.config.find("blendId"); blend != node.config.end())
            if (const auto mapped = blendIds.find(blend->second); mapped != blendIds.end())
                blend->second = mapped->second;
        for (ResourceRef& ref : node.resources) {
            if (ref.resourceType.empty() || ref.resourceId.empty()) continue;
            if (const auto mapped = resourceIds.find(ref.resourceId); mapped != resourceIds.end())
                ref.resourceId = mapped->second;
        }
    }
}

void RemapBlendModels(json& blend, const ArchiveIdMap& resourceIds) {
    if (blend.contains("models") && blend["models"].is_array())
        for (json& model : blend["models"])
            if (model.is_string())
                if (const auto mapped = resourceIds.find(model.get<std::string>()); mapped != resourceIds.end())
                    model = mapped->second;
    if (blend.contains("modelMappings") && blend["modelMappings"].is_array())
        for (json& mapping : blend["modelMappings"])
            if (mapping.is_object() && mapping.contains("id") && mapping["id"].is_string())
                if (const auto mapped = resourceIds.find(mapping["id"].get<std::string>()); mapped != resourceIds.end())
                    mapping["id"] = mapped->second;
}

void RemapPresetArchiveReferences(Preset& preset, const ArchiveIdMap& resourceIds, const ArchiveIdMap& blendIds) {
    RemapPresetGraphResources(preset.graph, resourceIds, blendIds);
    // Scenes hold graphs of their own, so the same maps are applied to each; remapping only the
    // preset's graph would leave archive ids in its scenes.
    for (PresetScene& scene : preset.scenes) RemapPresetGraphResources(scene.graph, resourceIds, blendIds);
}

}  // namespace raredazo::controller_detail
