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

// One archive that parsed, with the title the request gave it. The title may be empty; it later
// names the preset when the archive holds exactly one.
struct PendingArchive {
    controller_detail::ParsedFactoryPresetArchive archive;
    std::string title;
};

// A model the archive expects the library to hold already. The id is the archive's own name for
// it, toneId and modelId are matched against library metadata, and the label serves only the
// message about missing models.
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
    // An "archives" member that is not an array passes this check; ReadInstallRequest turns it
    // down afterwards as nothing to install.
    if (!request.is_object()) return "request";
    // An absent member is fine, but an explicit null counts as wrongly typed because it is not a
    // string.
    auto notText = [](const json& object, const char* key) {
        const auto it = object.find(key);
        return it != object.end() && !it->is_string();
    };
    for (const char* key : {"requestId", "folder"})
        if (notText(request, key)) return key;
    if (const auto entry = request.find("entry"); entry != request.end()) {
        if (!entry->is_object()) return "entry";
        for (const char* key : {"id", "title", "packId", "source"})
            if (notText(*entry, key)) return std::string("entry.") + key;
    }
    if (const auto archives = request.find("archives"); archives != request.end() && archives->is_array())
        for (const json& archive : *archives) {
            if (!archive.is_object()) return "archives";
            for (const char* key : {"data", "title"})
                if (notText(archive, key)) return std::string("archives.") + key;
        }
    return {};
}

// Expects an object, which the caller checks first. On a wrongly typed member it returns nothing
// and puts the member's dotted name in wrongMember, for example "tone3000Resources.toneId".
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
    // Falls back from name to modelId to id, so the message about missing models shows the most
    // readable text available.
    descriptor.label =
        json_read::CheckedTextOr(element, "name", descriptor.modelId.empty() ? descriptor.id : descriptor.modelId);
    return descriptor;
}

// A missing key and an empty value both give an empty string, so a descriptor without a modelId
// matches an entry that has none either.
std::string Metadata(const LibraryResource& entry, const char* key) {
    const auto it = entry.metadata.find(key);
    return it == entry.metadata.end() ? std::string() : it->second;
}

// Some nodes keep a resource id as a plain config value. Ids found in the map are replaced and
// others stay as they are: with "ir1" mapped to "x9", an irId of "ir1" becomes "x9", while "ir2"
// is left alone.
void RemapNodeConfigIds(SignalGraph& graph, const controller_detail::ArchiveIdMap& resourceIds) {
    for (GraphNode& node : graph.nodes)
        for (const char* key : {"audioFxModelId", "irId"})
            if (const auto it = node.config.find(key); it != node.config.end())
                if (const auto mapped = resourceIds.find(it->second); mapped != resourceIds.end())
                    it->second = mapped->second;
}

// What an install request asks for, read and checked before anything changes.
struct InstallRequest {
    std::string requestId;
    std::string entryId;
    std::string entryTitle;
    std::string packId;
    std::string source;
    std::string folder;
    std::vector<PendingArchive> pending;
    // The archives' TONE3000 models, as the library already holds them.
    controller_detail::ArchiveIdMap toneIds;
};

// The title is the short headline and the detail the explanation; the request handler puts both in
// the error report and in the failure message.
struct InstallFailure {
    std::string title;
    std::string detail;
};

// What an install added, for its record and its report.
struct InstallResult {
    std::vector<std::string> presetIds;
    // Maps each installed preset's new id to the hash of its serialized text.
    json signatures = json::object();
    // Lists only what this install imported. A library file that was reused is not entered, so the
    // record does not claim it.
    json resources = json::array();
    json blends = json::array();
    bool blendsAdded = false;
};

// Validates the request: every member is checked and every archive read
// before anything changes, so a wrongly typed member or a bad archive never
// leaves content without its record. The request and entry ids are filled
// first, for the failure report.
std::optional<InstallFailure> ReadInstallRequest(const PluginController& controller, const json& request,
                                                 InstallRequest& out) {
    const std::string wrong = FindWronglyTypedMember(request);
    // A named object, so both branches below are lvalues and entry refers to one of them rather
    // than to a copy. The contains test must come first, because operator[] on a const object
    // requires the key to exist.
    const json emptyObject = json::object();
    const json& entry = request.is_object() && request.contains("entry") && request["entry"].is_object()
                            ? request["entry"]
                            : emptyObject;
    out.requestId = json_read::TextOr(request, "requestId");
    out.entryId = json_read::TextOr(entry, "id");
    if (!wrong.empty())
        return InstallFailure{"Install failed", "Invalid install request: \"" + wrong + "\" has the wrong type"};
    out.entryTitle = json_read::CheckedTextOr(entry, "title", "");
    out.packId = json_read::CheckedTextOr(entry, "packId", "");
    out.source = json_read::CheckedTextOr(entry, "source", "toneSharingApi");
    out.folder = json_read::CheckedTextOr(request, "folder", "");
    const auto archives = request.find("archives");
    // The entry id is required because installed-pack records are told apart by it.
    if (out.entryId.empty() || archives == request.end() || !archives->is_array() || archives->empty())
        return InstallFailure{"Install failed", "Nothing to install"};
    // While an archive is being tried the preset and settings folders are the
    // session's own, and ending it deletes them: an install then would vanish
    // and leave a record of presets that no longer exist.
    if (controller.IsPresetArchiveSessionActive())
        return InstallFailure{"Install failed", "End the archive you are trying before installing one"};

    // Every archive read.
    for (const json& element : *archives) {
        const std::vector<std::uint8_t> bytes = util::DecodeBase64(json_read::CheckedTextOr(element, "data", ""));
        const std::string title = json_read::CheckedTextOr(element, "title", "");
        std::string error;
        std::optional<controller_detail::ParsedFactoryPresetArchive> archive;
        // Missing or undecodable data that yields no bytes skips the parser and leaves the error
        // empty, which gives the "not a preset archive" wording below.
        if (!bytes.empty()) {
            // A JSON exception from the parser becomes an ordinary failure with its text as the
            // reason. Other exception types are not caught here.
            try {
                archive = controller_detail::ParseFactoryPresetArchive(title.empty() ? "archive" : title, bytes, error);
            } catch (const json::exception& typeError) {
                error = typeError.what();
            }
        }
        if (!archive) {
            return InstallFailure{"Install failed",
                                  (title.empty() ? std::string("A download") : "\"" + title + "\"") +
                                      " could not be read: " + (error.empty() ? "not a preset archive" : error)};
        }
        out.pending.push_back({std::move(*archive), title});
    }

    // TONE3000 models must already be in the library.
    std::vector<std::string> missing;
    // Runs over all archives before failing, so a single message can name every model the user
    // lacks.
    for (const PendingArchive& item : out.pending) {
        for (const json& element : item.archive.tone3000Resources) {
            // An element that is not an object is skipped, whereas an object with a wrongly typed
            // member ends the install.
            if (!element.is_object()) continue;
            std::string wrongMember;
            const std::optional<ToneDescriptor> descriptor = ReadToneDescriptor(element, wrongMember);
            if (!descriptor) {
                return InstallFailure{"Install failed",
                                      "Invalid install request: \"" + wrongMember + "\" has the wrong type"};
            }
            std::optional<std::string> found;
            for (const LibraryResource& resource : controller.resourceLibrary.GetAllResources()) {
                // Type, provider, toneId and modelId must all agree. A descriptor with an empty
                // toneId can match nothing and is counted as missing, which keeps it from pairing
                // with a library entry that merely lacks that metadata.
                if (resource.type == descriptor->type && !descriptor->toneId.empty() &&
                    Metadata(resource, "provider") == "tone3000" &&
                    Metadata(resource, "toneId") == descriptor->toneId &&
                    Metadata(resource, "modelId") == descriptor->modelId) {
                    found = resource.id;
                    break;
                }
            }
            if (found) {
                // Without an id nothing in the archive can refer to the model, so its presence is
                // enough and no mapping is stored.
                if (!descriptor->id.empty()) out.toneIds[descriptor->id] = *found;
            } else {
                missing.push_back(descriptor->label);
            }
        }
    }
    if (!missing.empty()) {
        std::string labels;
        for (const std::string& label : missing) labels += (labels.empty() ? "" : ", ") + label;
        return InstallFailure{"Needs Tone3000 models",
                              "This tone uses Tone3000 models that are not in your library (" + labels +
                                  "). Install it in Quillmoor Guitar, which can download them."};
    }

    return std::nullopt;
}

// Applies the install: resources (shared with identical library files),
// blends and presets become the user's own, with fresh identifiers. On a
// failure, what was installed until then stays; the failure's detail is
// returned.
std::optional<std::string> InstallArchives(PluginController& controller, const InstallRequest& install,
                                           InstallResult& out) {
    // Appending to a JSON object or string would throw, so any value other than an array is
    // replaced by an empty one first.
    if (!controller.blendLibrary.is_array()) controller.blendLibrary = json::array();
    // Shared by all archives of the request and keyed as "type:id", so a resource that the import
    // returns twice is reported once.
    std::unordered_set<std::string> seenResourceKeys;
    for (const PendingArchive& item : install.pending) {
        // Both maps start anew for each archive, because two archives may use the same id for
        // different things. The resource map is seeded with the tone models found earlier, so
        // presets and blends resolve those the same way as bundled files.
        controller_detail::ArchiveIdMap resourceIds = install.toneIds;
        controller_detail::ArchiveIdMap blendIds;
        for (const controller_detail::FactoryArchiveResourceEntry& resource : item.archive.resources) {
            // Identity is decided by content: the same bytes under another name are still
            // recognised through the hash.
            const std::string hash = controller.modelHasher.HashBytes(resource.data);
            const std::string fileName = util::SanitizeFilename(resource.fileName);
            std::optional<std::string> libraryId;
            for (const LibraryResource& existing : controller.resourceLibrary.GetAllResources()) {
                std::error_code ec;
                // An entry whose file is gone cannot stand in for the archive's copy. The
                // error_code overload makes a failed check count as absent instead of throwing.
                if (existing.type != resource.type || existing.filePath.empty() || !fs::exists(existing.filePath, ec))
                    continue;
                // The stored hash is compared first because it costs no file access. Only when it
                // differs and the file name agrees is the file itself read and hashed, which still
                // finds a match when the stored hash is empty or out of date.
                if (existing.hash == hash || (util::PathToUtf8(existing.filePath.filename()) == fileName &&
                                              controller.modelHasher.HashFile(existing.filePath) == hash)) {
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
                const std::optional<LibraryResource> stored = controller.ImportResourceFile(
                    created, "presetArchive", "preset-imports", resource.fileName, resource.data, error);
                if (!stored) {
                    return "Could not add \"" + resource.name + "\" to the library: " + error;
                }
                // From here on the id of the entry that the import returned counts, not the one
                // generated above, so the references point at what the library reports.
                libraryId = stored->id;
                if (seenResourceKeys.insert(resource.type + ":" + stored->id).second)
                    out.resources.push_back({{"type", resource.type}, {"id", stored->id}});
            }
            // Reused and newly imported resources are mapped alike, so the remapping below need
            // not know which case applied.
            resourceIds[resource.id] = *libraryId;
        }
        // Blends come after all resources of the archive, since they refer to them, and before the
        // presets, which refer to both. Each is taken by value because the parsed archive is
        // const.
        for (json blend : item.archive.blends) {
            const std::string oldId = json_read::CheckedTextOr(blend, "id", "");
            // A blend without an id cannot be named by a preset, so it is left out.
            if (oldId.empty()) continue;
            const std::string newId = controller_detail::GenerateGuidV4String();
            blendIds[oldId] = newId;
            blend["id"] = newId;
            // The installed copy belongs to the user and must not carry the archive's factory
            // mark.
            blend.erase("factory");
            controller_detail::RemapBlendModels(blend, resourceIds);
            controller.blendLibrary.push_back(std::move(blend));
            out.blends.push_back(newId);
            out.blendsAdded = true;
        }
        for (const Preset& original : item.archive.presets) {
            Preset preset = original;
            controller_detail::RemapPresetArchiveReferences(preset, resourceIds, blendIds);
            RemapNodeConfigIds(preset.graph, resourceIds);
            for (PresetScene& scene : preset.scenes) RemapNodeConfigIds(scene.graph, resourceIds);
            // A fresh id on each install means that installing the same archive twice adds
            // separate presets instead of overwriting the first ones.
            preset.id = controller_detail::GenerateUserPresetId();
            // The download's title replaces the name only for a lone preset. An archive titled
            // "Glass Lead" with one preset "Lead" yields "Glass Lead"; with three presets each
            // keeps its own name, as they would otherwise all be called the same.
            if (item.archive.presets.size() == 1 && !item.title.empty()) preset.name = item.title;
            if (preset.name.empty())
                preset.name = install.entryTitle.empty() ? std::string("Shared preset") : install.entryTitle;
            if (preset.category.empty()) preset.category = "User";
            // Scenes are normalized and boundary gain nodes ensured before saving, so that the
            // saved preset and the signature computed below both include these changes.
            NormalizePresetScenes(preset);
            EnsurePresetBoundaryGainNodes(preset.graph);
            for (PresetScene& scene : preset.scenes) EnsurePresetBoundaryGainNodes(scene.graph);
            if (!controller.SaveUserPreset(preset)) return "Could not save \"" + preset.name + "\"";
            const std::string text = PresetStorage::SerializeToJson(preset);
            // The span only views the text, which therefore has to stay alive until the hash is
            // computed.
            out.signatures[preset.id] = controller.modelHasher.HashBytes(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            out.presetIds.push_back(preset.id);
        }
    }

    return std::nullopt;
}

// Reports the install: the blends and the preset folder saved, the installed-
// pack record written, and the page told.
void RecordAndAnnounceInstall(PluginController& controller, const InstallRequest& install,
                              const InstallResult& result) {
    // A failed write is reported but does not stop the rest: the presets are already saved and
    // still need their record.
    if (result.blendsAdded && !controller.SaveBlendLibrary())
        controller.ReportErrorToUI("Failed to save blends", "Could not write the blend library");
    bool foldersWritten = false;
    if (!install.folder.empty() && !result.presetIds.empty()) {
        // A stored document or folder list of the wrong shape is treated as empty. Other members
        // of a valid document are kept, because only some keys are set below.
        json document = controller.LoadUiStorageJson("preset-folders.json", json::object());
        if (!document.is_object()) document = json::object();
        json folders =
            document.contains("folders") && document["folders"].is_array() ? document["folders"] : json::array();
        // With a pack id the folder id is stable: pack "p7" always gives "tone-sharing::p7", so
        // installing it again finds its earlier folder. Without one a random id makes a new folder
        // each time.
        const std::string folderId =
            "tone-sharing::" + (install.packId.empty() ? controller_detail::GenerateGuidV4String() : install.packId);
        json created = controller_detail::MakePresetFolderEntry(folderId, install.folder);
        created["presetIds"] = result.presetIds;
        bool replaced = false;
        // A folder from an earlier install of the pack is replaced where it stands, keeping its
        // position; it then lists only the presets of this install.
        for (json& existing : folders)
            if (existing.is_object() && existing.contains("id") && existing["id"] == folderId) {
                existing = created;
                replaced = true;
                break;
            }
        if (!replaced) folders.push_back(std::move(created));
        document["folders"] = std::move(folders);
        // Set only when absent, so the folder the user has open stays selected.
        if (!document.contains("activeFolderId")) document["activeFolderId"] = "__all__";
        foldersWritten = controller.SaveUiStorageJson("preset-folders.json", document);
    }

    // The title is the entry's own if it has one, else the first archive's title when exactly one
    // preset came in, else a general label.
    json record = {{"id", install.entryId},
                   {"title", !install.entryTitle.empty()    ? install.entryTitle
                             : result.presetIds.size() == 1 ? install.pending.front().title
                                                            : std::string("Shared tones")},
                   {"source", install.source},
                   {"importedAt", controller_detail::BuildUtcIsoTimestamp()},
                   {"presetIds", result.presetIds},
                   {"presetSignatures", result.signatures},
                   {"resources", result.resources},
                   {"blends", result.blends}};
    if (!install.packId.empty()) record["packId"] = install.packId;
    // This is a copy of the setting, so moving elements out of it below leaves the stored value
    // intact until it is assigned. A missing or wrongly typed setting counts as no packs.
    json packs = controller.appSettings.contains(controller_detail::kInstalledPacksSettingKey) &&
                         controller.appSettings[controller_detail::kInstalledPacksSettingKey].is_array()
                     ? controller.appSettings[controller_detail::kInstalledPacksSettingKey]
                     : json::array();
    // The new record goes first and an older one with the same id is dropped. With records A and B
    // stored, installing B again gives the new B followed by A.
    json kept = json::array({record});
    for (json& pack : packs)
        if (!(pack.is_object() && pack.contains("id") && pack["id"] == install.entryId))
            kept.push_back(std::move(pack));
    // Copied rather than moved, because the same list is sent to the page below.
    controller.appSettings[controller_detail::kInstalledPacksSettingKey] = kept;
    controller.SaveAppSettings();

    // Announcements follow the saves above, so what the page is told or asks for next already
    // reflects the new presets, folders and settings.
    controller.InvalidateResourceUsageIndex();
    controller.TouchSharedSyncState({"presetLibrary", "resourceLibrary", "appSettings"});
    controller.BroadcastState(PluginController::StateScope::Full);
    controller.SendPresetListToUI();
    // The folders are sent again only if their file was really written; otherwise the page keeps
    // what it had.
    if (foldersWritten) controller.HandleGetPresetFoldersRequest();
    controller.SendMessageToUI(
        json({{"type", "appSettingChanged"}, {"key", controller_detail::kInstalledPacksSettingKey}, {"value", kept}})
            .dump());
    // Echoes the request and entry ids so the page can match the outcome to its request. The
    // resource count covers imported files only, not reused ones.
    controller.SendMessageToUI(json({{"type", "presetArchivesInstalled"},
                                     {"requestId", install.requestId},
                                     {"entryId", install.entryId},
                                     {"presetIds", result.presetIds},
                                     {"resourceCount", result.resources.size()}})
                                   .dump());
    controller.AppendSessionLog("Installed " + install.entryId + ": " + std::to_string(result.presetIds.size()) +
                                " preset(s), " + std::to_string(result.resources.size()) + " resource(s)");
}

}  // namespace

// Runs the install in three stages: read and check, apply, then record and announce. The last
// stage is reached only when the first two succeed; a failure in either is reported once through
// fail and ends the request.
void PluginController::HandleInstallPresetArchivesRequest(const json& request) {
    InstallRequest install;
    // Captures install by reference, so it sends the ids that ReadInstallRequest has filled in by
    // the time it is called. They can be empty when the request did not supply them.
    auto fail = [&](const std::string& title, const std::string& detail) {
        ReportErrorToUI(title, detail);
        SendMessageToUI(json({{"type", "presetArchivesInstallFailed"},
                              {"requestId", install.requestId},
                              {"entryId", install.entryId},
                              {"message", title},
                              {"detail", detail}})
                            .dump());
    };
    if (const std::optional<InstallFailure> failure = ReadInstallRequest(*this, request, install)) {
        fail(failure->title, failure->detail);
        return;
    }
    InstallResult result;
    if (const std::optional<std::string> detail = InstallArchives(*this, install, result)) {
        // What was installed stays; the blends already added are kept too.
        if (result.blendsAdded && !SaveBlendLibrary())
            ReportErrorToUI("Failed to save blends", "Could not write the blend library");
        fail("Install failed", *detail);
        return;
    }
    RecordAndAnnounceInstall(*this, install, result);
}

}  // namespace raredazo
