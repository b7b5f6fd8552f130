// Installing downloaded preset archives and shared tone packs: every archive
// is read and checked before anything changes; then resources (shared with
// identical library files), blends and presets become the user's own, with
// fresh identifiers, and an installed-pack record remembers what came in.

#include <unordered_set>

#include "engine/archives/ArchiveIdentifiers.h"
#include "engine/archives/PresetArchiveInstall.h"
#include "engine/archives/PresetArchiveReader.h"
#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/PathSanitizer.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct PendingArchive {
    controller_detail::ParsedFactoryPresetArchive archive;
    std::string title;
};

struct ToneDescriptor {
    std::string id;
    std::string type;
    std::string toneId;
    std::string modelId;
    std::string label;
};

// The first member (as "name" or "entry.name") present with a type other than
// the one the request needs; empty when every member can be read.
std::string FindWronglyTypedMember(const json& request) {
    if (!request.is_object())
        return "request";
    auto notText = [](const json& object, const char* key) {
        const auto it = object.find(key);
        return it != object.end() && !it->is_string();
    };
    for (const char* key : {"requestId", "folder"})
        if (notText(request, key))
            return key;
    if (const auto entry = request.find("entry"); entry != request.end()) {
        if (!entry->is_object())
            return "entry";
        for (const char* key : {"id", "title", "packId", "source"})
            if (notText(*entry, key))
                return std::string("entry.") + key;
    }
    if (const auto archives = request.find("archives"); archives != request.end() && archives->is_array())
        for (const json& archive : *archives) {
            if (!archive.is_object())
                return "archives";
            for (const char* key : {"data", "title"})
                if (notText(archive, key))
                    return std::string("archives.") + key;
        }
    return {};
}

std::optional<ToneDescriptor> ReadToneDescriptor(const json& element, std::string& wrongMember) {
    for (const char* key : {"id", "type", "toneId", "modelId", "name"})
        if (const auto it = element.find(key); it != element.end() && !it->is_string()) {
            wrongMember = std::string("tone3000Resources.") + key;
            return std::nullopt;
        }
    ToneDescriptor descriptor;
    descriptor.id = json_read::CheckedTextOr(element, "id", "");
    descriptor.type = json_read::CheckedTextOr(element, "type", "nam");
    descriptor.toneId = json_read::CheckedTextOr(element, "toneId", "");
    descriptor.modelId = json_read::CheckedTextOr(element, "modelId", "");
    descriptor.label =
        json_read::CheckedTextOr(element, "name", descriptor.modelId.empty() ? descriptor.id : descriptor.modelId);
    return descriptor;
}

std::string Metadata(const LibraryResource& entry, const char* key) {
    const auto it = entry.metadata.find(key);
    return it == entry.metadata.end() ? std::string() : it->second;
}

void RemapNodeConfigIds(SignalGraph& graph, const controller_detail::ArchiveIdMap& resourceIds) {
    for (GraphNode& node : graph.nodes)
        for (const char* key : {"audioFxModelId", "irId"})
            if (const auto it = node.config.find(key); it != node.config.end())
                if (const auto mapped = resourceIds.find(it->second); mapped != resourceIds.end())
                    it->second = mapped->second;
}

}  // namespace

void PluginController::HandleInstallPresetArchivesRequest(const json& request) {
    const std::string wrong = FindWronglyTypedMember(request);
    const json emptyObject = json::object();
    const json& entry = request.is_object() && request.contains("entry") && request["entry"].is_object()
                            ? request["entry"]
                            : emptyObject;
    const std::string requestId = json_read::TextOr(request, "requestId");
    const std::string entryId = json_read::TextOr(entry, "id");
    auto fail = [&](const std::string& title, const std::string& detail) {
        ReportErrorToUI(title, detail);
        SendMessageToUI(json({{"type", "presetArchivesInstallFailed"},
                              {"requestId", requestId},
                              {"entryId", entryId},
                              {"message", title},
                              {"detail", detail}})
                            .dump());
    };
    // Every member is checked before anything changes, so a wrongly typed
    // one never leaves content without its record.
    if (!wrong.empty()) {
        fail("Install failed", "Invalid install request: \"" + wrong + "\" has the wrong type");
        return;
    }
    const std::string entryTitle = json_read::CheckedTextOr(entry, "title", "");
    const std::string packId = json_read::CheckedTextOr(entry, "packId", "");
    const std::string source = json_read::CheckedTextOr(entry, "source", "toneSharingApi");
    const std::string folder = json_read::CheckedTextOr(request, "folder", "");
    const auto archivesIt = request.find("archives");
    if (entryId.empty() || archivesIt == request.end() || !archivesIt->is_array() || archivesIt->empty()) {
        fail("Install failed", "Nothing to install");
        return;
    }
    // While an archive is being tried the preset and settings folders are the
    // session's own, and ending it deletes them: an install then would vanish
    // and leave a record of presets that no longer exist.
    if (IsPresetArchiveSessionActive()) {
        fail("Install failed", "End the archive you are trying before installing one");
        return;
    }

    // Phase 1: every archive read.
    std::vector<PendingArchive> pending;
    for (const json& element : *archivesIt) {
        const std::vector<std::uint8_t> bytes = util::DecodeBase64(json_read::CheckedTextOr(element, "data", ""));
        const std::string title = json_read::CheckedTextOr(element, "title", "");
        std::string error;
        std::optional<controller_detail::ParsedFactoryPresetArchive> archive;
        if (!bytes.empty()) {
            try {
                archive = controller_detail::ParseFactoryPresetArchive(title.empty() ? "archive" : title, bytes, error);
            } catch (const json::exception& typeError) {
                error = typeError.what();
            }
        }
        if (!archive) {
            fail("Install failed", (title.empty() ? std::string("A download") : "\"" + title + "\"") +
                                       " could not be read: " + (error.empty() ? "not a preset archive" : error));
            return;
        }
        pending.push_back({std::move(*archive), title});
    }

    // Phase 2: TONE3000 models must already be in the library.
    controller_detail::ArchiveIdMap toneIds;
    std::vector<std::string> missing;
    for (const PendingArchive& item : pending) {
        for (const json& element : item.archive.tone3000Resources) {
            if (!element.is_object())
                continue;
            std::string wrongMember;
            const std::optional<ToneDescriptor> descriptor = ReadToneDescriptor(element, wrongMember);
            if (!descriptor) {
                fail("Install failed", "Invalid install request: \"" + wrongMember + "\" has the wrong type");
                return;
            }
            std::optional<std::string> found;
            for (const LibraryResource& resource : resourceLibrary.GetAllResources()) {
                if (resource.type == descriptor->type && !descriptor->toneId.empty() &&
                    Metadata(resource, "provider") == "tone3000" && Metadata(resource, "toneId") == descriptor->toneId &&
                    Metadata(resource, "modelId") == descriptor->modelId) {
                    found = resource.id;
                    break;
                }
            }
            if (found) {
                if (!descriptor->id.empty())
                    toneIds[descriptor->id] = *found;
            } else {
                missing.push_back(descriptor->label);
            }
        }
    }
    if (!missing.empty()) {
        std::string labels;
        for (const std::string& label : missing)
            labels += (labels.empty() ? "" : ", ") + label;
        fail("Needs Tone3000 models", "This tone uses Tone3000 models that are not in your library (" + labels +
                                          "). Install it in Quillmoor Guitar, which can download them.");
        return;
    }

    // Phase 3: installation.
    if (!blendLibrary.is_array())
        blendLibrary = json::array();
    std::vector<std::string> installedPresetIds;
    json signatures = json::object();
    json installedResources = json::array();
    json installedBlends = json::array();
    std::unordered_set<std::string> seenResourceKeys;
    bool blendsAdded = false;
    auto failInstalling = [&](const std::string& detail) {
        // What was installed stays; the blends already added are kept too.
        if (blendsAdded)
            SaveBlendLibrary();
        fail("Install failed", detail);
    };
    for (const PendingArchive& item : pending) {
        controller_detail::ArchiveIdMap resourceIds = toneIds;
        controller_detail::ArchiveIdMap blendIds;
        for (const controller_detail::FactoryArchiveResourceEntry& resource : item.archive.resources) {
            const std::string hash = modelHasher.HashBytes(resource.data);
            const std::string fileName = util::SanitizeFilename(resource.fileName);
            std::optional<std::string> libraryId;
            for (const LibraryResource& existing : resourceLibrary.GetAllResources()) {
                std::error_code ec;
                if (existing.type != resource.type || existing.filePath.empty() || !fs::exists(existing.filePath, ec))
                    continue;
                if (existing.hash == hash || (util::PathToUtf8(existing.filePath.filename()) == fileName &&
                                              modelHasher.HashFile(existing.filePath) == hash)) {
                    libraryId = existing.id;
                    break;
                }
            }
            if (!libraryId) {
                LibraryResource created;
                created.type = resource.type;
                created.id = controller_detail::GenerateGuidV4String();
                created.name = resource.name.empty() ? resource.id : resource.name;
                created.category = resource.category;
                created.metadata = {{"archiveProvider", "presetArchive"}, {"sourceFile", resource.fileName}};
                std::string error;
                const std::optional<LibraryResource> stored =
                    ImportResourceFile(created, "presetArchive", "preset-imports", resource.fileName, resource.data, error);
                if (!stored) {
                    failInstalling("Could not add \"" + resource.name + "\" to the library: " + error);
                    return;
                }
                libraryId = stored->id;
                if (seenResourceKeys.insert(resource.type + ":" + stored->id).second)
                    installedResources.push_back({{"type", resource.type}, {"id", stored->id}});
            }
            resourceIds[resource.id] = *libraryId;
        }
        for (json blend : item.archive.blends) {
            const std::string oldId = json_read::CheckedTextOr(blend, "id", "");
            if (oldId.empty())
                continue;
            const std::string newId = controller_detail::GenerateGuidV4String();
            blendIds[oldId] = newId;
            blend["id"] = newId;
            blend.erase("factory");
            controller_detail::RemapBlendModels(blend, resourceIds);
            blendLibrary.push_back(std::move(blend));
            installedBlends.push_back(newId);
            blendsAdded = true;
        }
        for (const Preset& original : item.archive.presets) {
            Preset preset = original;
            controller_detail::RemapPresetArchiveReferences(preset, resourceIds, blendIds);
            RemapNodeConfigIds(preset.graph, resourceIds);
            for (PresetScene& scene : preset.scenes)
                RemapNodeConfigIds(scene.graph, resourceIds);
            preset.id = controller_detail::GenerateUserPresetId();
            if (item.archive.presets.size() == 1 && !item.title.empty())
                preset.name = item.title;
            if (preset.name.empty())
                preset.name = entryTitle.empty() ? std::string("Shared preset") : entryTitle;
            if (preset.category.empty())
                preset.category = "User";
            NormalizePresetScenes(preset);
            EnsurePresetBoundaryGainNodes(preset.graph);
            for (PresetScene& scene : preset.scenes)
                EnsurePresetBoundaryGainNodes(scene.graph);
            if (!SaveUserPreset(preset)) {
                failInstalling("Could not save \"" + preset.name + "\"");
                return;
            }
            const std::string text = PresetStorage::SerializeToJson(preset);
            signatures[preset.id] = modelHasher.HashBytes(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            installedPresetIds.push_back(preset.id);
        }
    }

    // Phase 4: bookkeeping.
    if (blendsAdded)
        SaveBlendLibrary();
    bool foldersWritten = false;
    if (!folder.empty() && !installedPresetIds.empty()) {
        json document = LoadUiStorageJson("preset-folders.json", json::object());
        if (!document.is_object())
            document = json::object();
        json folders = document.contains("folders") && document["folders"].is_array() ? document["folders"]
                                                                                        : json::array();
        const std::string folderId =
            "tone-sharing::" + (packId.empty() ? controller_detail::GenerateGuidV4String() : packId);
        json created = controller_detail::MakePresetFolderEntry(folderId, folder);
        created["presetIds"] = installedPresetIds;
        bool replaced = false;
        for (json& existing : folders)
            if (existing.is_object() && existing.contains("id") && existing["id"] == folderId) {
                existing = created;
                replaced = true;
                break;
            }
        if (!replaced)
            folders.push_back(std::move(created));
        document["folders"] = std::move(folders);
        if (!document.contains("activeFolderId"))
            document["activeFolderId"] = "__all__";
        SaveUiStorageJson("preset-folders.json", document);
        foldersWritten = true;
    }

    json record = {{"id", entryId},
                   {"title", !entryTitle.empty()                ? entryTitle
                             : installedPresetIds.size() == 1 ? pending.front().title
                                                              : std::string("Shared tones")},
                   {"source", source},
                   {"importedAt", controller_detail::BuildUtcIsoTimestamp()},
                   {"presetIds", installedPresetIds},
                   {"presetSignatures", signatures},
                   {"resources", installedResources},
                   {"blends", installedBlends}};
    if (!packId.empty())
        record["packId"] = packId;
    json packs = appSettings.contains(controller_detail::kInstalledPacksSettingKey) &&
                         appSettings[controller_detail::kInstalledPacksSettingKey].is_array()
                     ? appSettings[controller_detail::kInstalledPacksSettingKey]
                     : json::array();
    json kept = json::array({record});
    for (json& pack : packs)
        if (!(pack.is_object() && pack.contains("id") && pack["id"] == entryId))
            kept.push_back(std::move(pack));
    appSettings[controller_detail::kInstalledPacksSettingKey] = kept;
    SaveAppSettings();

    InvalidateResourceUsageIndex();
    TouchSharedSyncState({"presetLibrary", "resourceLibrary", "appSettings"});
    BroadcastState(StateScope::Full);
    SendPresetListToUI();
    if (foldersWritten)
        HandleGetPresetFoldersRequest();
    SendMessageToUI(
        json({{"type", "appSettingChanged"}, {"key", controller_detail::kInstalledPacksSettingKey}, {"value", kept}})
            .dump());
    SendMessageToUI(json({{"type", "presetArchivesInstalled"},
                          {"requestId", requestId},
                          {"entryId", entryId},
                          {"presetIds", installedPresetIds},
                          {"resourceCount", installedResources.size()}})
                        .dump());
    AppendSessionLog("Installed " + entryId + ": " + std::to_string(installedPresetIds.size()) + " preset(s), " +
                     std::to_string(installedResources.size()) + " resource(s)");
}

}  // namespace raredazo
