// Factory archives from the assets folder installed into the user's libraries
// at start-up (and again when an archive session ends). Each run rebuilds the
// factory members from the "factory-archive-state" document and the archives
// on disk; an archive whose hash is unchanged writes nothing.

#include <exception>
#include <functional>
#include <system_error>
#include <unordered_set>

#include "engine/archives/ArchiveEffectPresets.h"
#include "engine/archives/ArchiveIdentifiers.h"
#include "engine/archives/FactoryPresetArchives.h"
#include "engine/archives/PresetArchiveReader.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/PathSanitizer.h"
#include "engine/presets/PresetStorage.h"
#include "engine/resources/LibraryCategories.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace controller_detail {

// Tries the two places under the bundled assets in order and takes the first that exists. A
// failing exists call reports false and the search goes on. The fallback in the user data folder
// is returned without a test, so the caller must check that it exists.
fs::path ResolveFactoryPresetDirectory(const IPluginHost& host, const fs::path& userDataPath) {
    std::error_code ec;
    const fs::path assets = host.GetBundledAssetsPath();
    if (!assets.empty()) {
        for (const fs::path& candidate : {assets / "ui" / "presets" / "factory", assets / "presets" / "factory"})
            if (fs::exists(candidate, ec)) return candidate;
    }
    return userDataPath / "presets" / "factory";
}

}  // namespace controller_detail

namespace {

// The non-empty string values of an archive entry's "presetMappings"; values
// of another type are not identifiers and are passed over.
void ForEachMapping(const json& entry, const std::function<void(const std::string&, const std::string&)>& visit) {
    if (!entry.is_object()) return;
    const auto mappings = entry.find("presetMappings");
    if (mappings == entry.end() || !mappings->is_object()) return;
    for (const auto& [key, value] : mappings->items())
        if (value.is_string() && !value.get_ref<const std::string&>().empty()) visit(key, value.get<std::string>());
}

}  // namespace

// Loading is on unless the setting is the boolean false; a missing value or one of another type,
// such as the string "false", leaves it on. The dotted name is a single key, not a path.
bool PluginController::IsFactoryPresetArchiveLoadingEnabled() const {
    if (!appSettings.is_object()) return true;
    const auto it = appSettings.find("factoryPresets.archiveLoadingEnabled");
    return it == appSettings.end() || !it->is_boolean() || it->get<bool>();
}

// Rebuilds the in-memory members from nothing, reads the record, then installs the listed archives
// one after another into the same state object, which is stored once at the end. knownPresetIds is
// shared by all of them, so an id given to one archive's preset counts as used for the next.
void PluginController::LoadFactoryPresetArchives() {
    factoryArchivePresets.clear();
    factoryArchiveBlends = json::array();
    factoryEffectPresetsByType = json::object();
    activeFactoryPresetIds.clear();
    recordedFactoryPresetIds.clear();
    factoryPresetIdAliases.clear();

    std::optional<json> stored = Store().Get("document", "factory-archive-state");
    json state = stored && stored->is_object() ? std::move(*stored) : json::object();
    state["schemaVersion"] = 1;
    if (!state.contains("archives") || !state["archives"].is_object()) state["archives"] = json::object();
    // Recorded ids are gathered before the setting is checked, so they are known even when loading
    // is off; the active ids and the aliases then stay empty.
    for (const auto& [key, entry] : state["archives"].items())
        ForEachMapping(entry, [&](const std::string&, const std::string& id) { recordedFactoryPresetIds.insert(id); });

    if (!IsFactoryPresetArchiveLoadingEnabled()) {
        AppendSessionLog("Factory preset archive loading disabled by app setting");
        // The early way out still merges, with factoryArchiveBlends empty at this point, and
        // leaves the stored record as it was.
        MergeTransientBlends();
        return;
    }
    // Taken from the record rather than from the files, so presets of an archive that is no longer
    // in the folder keep their alias and count as active.
    for (const auto& [key, entry] : state["archives"].items())
        ForEachMapping(entry, [&](const std::string& mappingKey, const std::string& id) {
            factoryPresetIdAliases[mappingKey] = id;
            activeFactoryPresetIds.insert(id);
            recordedFactoryPresetIds.insert(id);
        });

    const fs::path folder = controller_detail::ResolveFactoryPresetDirectory(host, userDataDirectory);
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        MergeTransientBlends();
        return;
    }
    const fs::path resourceRoot = fileSystem.ResolveSettingsDirectory() / "resources" / "content" /
                                  controller_detail::kFactoryArchiveResourceProvider;
    fileSystem.EnsureDirectory(resourceRoot);

    // The folder is listed once; a listing that fails part-way is logged and
    // what was listed before it is installed.
    std::vector<fs::directory_entry> listing;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) listing.push_back(*it);
    if (ec)
        AppendSessionLog("Factory preset archive folder could not be listed (" + util::PathToUtf8(folder) +
                         "): " + ec.message());

    std::unordered_set<std::string> knownPresetIds;
    // Ids already in use come from two places: the stored presets and the .json files beside the
    // archives, where "Clean.json" reserves "Clean".
    for (std::string& id : Store().ListIds("preset")) knownPresetIds.insert(std::move(id));
    for (const fs::directory_entry& entry : listing)
        if (entry.path().extension() == ".json") knownPresetIds.insert(util::PathToUtf8(entry.path().stem()));
    if (!blendLibrary.is_array()) blendLibrary = json::array();

    for (const fs::directory_entry& entry : listing) {
        std::error_code statusError;
        if (!entry.is_regular_file(statusError) || !controller_detail::IsFactoryArchiveExtension(entry.path()))
            continue;
        const fs::path& path = entry.path();
        const std::string fileName = util::PathToUtf8(path.filename());
        const std::vector<std::uint8_t> bytes = util::ReadFileBytes(path);
        if (bytes.empty()) {
            AppendSessionLog("Factory preset archive skipped (empty or unreadable): " + util::PathToUtf8(path));
            continue;
        }
        // One archive's fault (a wrongly typed member of its document or of
        // the stored folder document) skips that archive, not the start-up.
        try {
            // state takes the archive's entry only near the end of the install, so an archive that
            // throws before then keeps its earlier record.
            InstallFactoryPresetArchive(path, bytes, state, knownPresetIds, resourceRoot);
        } catch (const std::exception& error) {
            AppendSessionLog("Factory preset archive skipped (" + fileName + "): " + error.what());
        }
    }

    if (!Store().Put("document", "factory-archive-state", state)) {
        // Without the record the next start takes every archive for a new one.
        AppendSessionLog("The record of the installed factory preset archives could not be stored");
        ReportStoreWriteFailure("factory presets", "the record of the installed factory archives");
    }
    MergeTransientBlends();
    InvalidateResourceUsageIndex();
}

// Works in a fixed order: resources, blends, effect presets, presets, folders. Resources, blends
// and presets each fill a map from archive id to installed id that later steps need, so moving
// presets ahead of resources would leave their references unmapped. A failed write of a resource
// or preset is logged and does not stop the rest.
void PluginController::InstallFactoryPresetArchive(const fs::path& path, const std::vector<std::uint8_t>& bytes,
                                                   json& state, std::unordered_set<std::string>& knownPresetIds,
                                                   const fs::path& resourceRoot) {
    const std::string fileName = util::PathToUtf8(path.filename());
    std::string error;
    std::optional<controller_detail::ParsedFactoryPresetArchive> archive =
        controller_detail::ParseFactoryPresetArchive(path, bytes, error);
    if (!archive) {
        AppendSessionLog("Factory preset archive skipped (" + fileName + "): " + error);
        return;
    }
    // The key depends on the file name alone, so a new archive under the same name keeps its key
    // and with it the recorded mappings.
    const std::string key = controller_detail::BuildFactoryArchiveKey(path);
    const std::string archiveHash = modelHasher.HashFile(path);

    json& archives = state["archives"];
    json entry = archives.contains(key) && archives[key].is_object() ? archives[key] : json::object();
    if (!entry.contains("presetMappings") || !entry["presetMappings"].is_object())
        entry["presetMappings"] = json::object();
    // Ids this archive was given in earlier runs. They may be in knownPresetIds because of this
    // archive itself, so the search for a free id below accepts them.
    std::unordered_set<std::string> previouslyMapped;
    ForEachMapping(entry, [&](const std::string& mappingKey, const std::string& id) {
        previouslyMapped.insert(id);
        factoryPresetIdAliases[mappingKey] = id;
        activeFactoryPresetIds.insert(id);
    });
    const auto storedHash = entry.find("hash");
    // An empty hash counts as changed, since it cannot show that the bytes are the same; so does a
    // record with no hash or one of another type.
    const bool changed = archiveHash.empty() || storedHash == entry.end() || !storedHash->is_string() ||
                         storedHash->get<std::string>() != archiveHash;

    // Resources.
    controller_detail::ArchiveIdMap resourceIds;
    const fs::path archiveFolder = resourceRoot / key;
    for (const controller_detail::FactoryArchiveResourceEntry& resource : archive->resources) {
        const std::string scopedId = controller_detail::BuildScopedFactoryArchiveId(key, resource.id);
        fileSystem.EnsureDirectory(archiveFolder);
        // Only the sanitised name is joined to the archive's folder.
        const fs::path target = archiveFolder / util::SanitizeFilename(resource.fileName);
        std::error_code ec;
        const bool present = fs::exists(target, ec);
        const std::uintmax_t size = present ? fs::file_size(target, ec) : 0;
        const bool sameSize = present && !ec && size == resource.data.size();
        // write concerns the file, storeAgain the library entry. A missing file needs both. With
        // the size unchanged, an unchanged archive needs neither and the bytes are not compared; a
        // changed one renews the entry but writes the file only if its bytes differ. With another
        // size the file is written, and the entry renewed only if the archive changed: a 900-byte
        // file for a 1000-byte resource of an unchanged archive gives write true and storeAgain
        // false.
        bool write = false;
        bool storeAgain = false;
        if (!present) {
            write = storeAgain = true;
        } else if (sameSize) {
            if (changed) {
                storeAgain = true;
                write = !util::FileContentEquals(target, resource.data);
            }
        } else {
            write = true;
            storeAgain = changed;
        }
        // A resource that fails here gets no entry in resourceIds: effect presets that name it are
        // skipped, and references in preset graphs keep the archive's id.
        if (write && !WriteFile(target, resource.data)) {
            AppendSessionLog("Factory preset archive resource write failed: " + util::PathToUtf8(target));
            continue;
        }
        if (!fs::exists(target, ec)) {
            AppendSessionLog("Factory preset archive resource missing after import: " + util::PathToUtf8(target));
            continue;
        }
        resourceIds[resource.id] = scopedId;

        LibraryResource library;
        library.type = resource.type;
        library.id = scopedId;
        library.name = resource.name.empty() ? resource.id : resource.name;
        library.category = resource.category;
        library.description = "Bundled factory archive resource";
        library.filePath = target;
        // The library's hash names the bytes installed, whatever the archive claims.
        library.hash = modelHasher.HashBytes(resource.data);
        library.metadata = {{"provider", controller_detail::kFactoryArchiveResourceProvider},
                            {"archive", fileName},
                            {"factoryArchiveKey", key},
                            {"factoryArchiveHash", archiveHash},
                            {"originalId", resource.id}};
        if (resource.type == "ir") {
            // A category already in the library is kept if IsIrLibraryCategory accepts it, so a
            // later run does not reset it; otherwise one is worked out from the resource and the
            // archive's category.
            const std::optional<LibraryResource> known = resourceLibrary.LookupResource(resource.type, scopedId);
            if (known && controller_detail::IsIrLibraryCategory(known->category))
                library.category = known->category;
            else
                library.category = controller_detail::ResolveIrLibraryCategory(library, resource.category);
        }
        // AddResource is used when the archive's entry needs no renewal and the library knows it;
        // the other branch also covers an entry missing from the library although its file is in
        // place.
        if (!storeAgain && resourceLibrary.HasResource(library.type, library.id))
            resourceLibrary.AddResource(library);
        else
            AppendUserLibraryResource(library);
    }

    // Blends.
    controller_detail::ArchiveIdMap blendIds;
    for (json blend : archive->blends) {
        // An id that is not a string makes get throw, and the caller then skips the rest of the
        // archive.
        const std::string id = blend.contains("id") ? blend["id"].get<std::string>() : std::string();
        if (id.empty()) continue;
        const std::string scopedId = controller_detail::BuildScopedFactoryArchiveId(key, id);
        blendIds[id] = scopedId;
        blend["id"] = scopedId;
        controller_detail::RemapBlendModels(blend, resourceIds);
        blend["factory"] = true;
        factoryArchiveBlends.push_back(std::move(blend));
    }

    // Effect presets.
    std::vector<std::string> skipped;
    controller_detail::AppendEffectPresetsByType(factoryEffectPresetsByType,
                                                 controller_detail::ScopeFactoryArchiveEffectPresets(
                                                     archive->effectPresets, key, resourceIds, blendIds, skipped));
    for (const std::string& name : skipped)
        AppendSessionLog("Factory effect preset skipped (" + fileName + "): " + name +
                         " names a model, IR or blend the archive does not carry");

    // Presets.
    controller_detail::ArchiveIdMap presetIds;
    json& mappings = entry["presetMappings"];
    for (const Preset& original : archive->presets) {
        Preset preset = original;
        controller_detail::RemapPresetArchiveReferences(preset, resourceIds, blendIds);
        NormalizePresetScenes(preset);
        // A preset without an id is tracked by its name: with the key "Bank" and the name "Lead"
        // the mapping key is "Bank__Lead", provided the sanitiser leaves the name alone.
        const std::string mappingKey = !preset.id.empty()
                                           ? preset.id
                                           : controller_detail::BuildScopedFactoryArchiveId(
                                                 key, preset.name.empty() ? std::string("preset") : preset.name);
        std::string candidate;
        // A recorded id is used again without a test for being free, so the preset keeps its id
        // from one run to the next.
        if (const auto mapped = mappings.find(mappingKey); mapped != mappings.end() && mapped->is_string())
            candidate = mapped->get<std::string>();
        if (candidate.empty()) {
            const std::string base = controller_detail::BuildScopedFactoryArchiveId(key, mappingKey);
            candidate = base;
            // With "Bank__Lead" taken by another preset, the next tries are "Bank__Lead-2" and
            // "Bank__Lead-3". The loop ends because the sets of used ids are finite.
            for (std::uint64_t counter = 2;; ++counter) {
                const bool free = knownPresetIds.count(candidate) == 0 && factoryArchivePresets.count(candidate) == 0;
                if (free || previouslyMapped.count(candidate) != 0) break;
                candidate = base + "-" + std::to_string(counter);
            }
        }
        mappings[mappingKey] = candidate;
        presetIds[mappingKey] = candidate;
        factoryPresetIdAliases[mappingKey] = candidate;
        activeFactoryPresetIds.insert(candidate);
        recordedFactoryPresetIds.insert(candidate);
        knownPresetIds.insert(candidate);

        preset.id = candidate;
        preset.category = "Factory";
        // While the hash stays the same, a stored preset is not overwritten; a changed archive
        // replaces it. A failed save is only logged, and the preset is still kept in memory in
        // factoryArchivePresets.
        if (changed || !PresetStorage::ExistsInStore(Store(), preset.id)) {
            if (!PresetStorage::SaveToStore(Store(), preset))
                AppendSessionLog("Factory preset archive preset write failed: " + preset.id);
        }
        factoryArchivePresets.insert_or_assign(preset.id, std::move(preset));
    }

    if (!controller_detail::UpdateFactoryPresetFolders(Store(), key, archive->presetFolders, presetIds)) {
        // Tried again at every start until it is stored.
        AppendSessionLog("Factory preset archive folders could not be stored (" + fileName + ")");
        ReportStoreWriteFailure("preset folders");
    }

    // The hash is set after the files and presets, so that an install of a changed archive cut
    // short by an exception is not taken for unchanged on the next run.
    entry["hash"] = archiveHash;
    entry["fileName"] = fileName;
    archives[key] = std::move(entry);

    if (archive->tone3000ResourceCount > 0)
        AppendSessionLog(
            "Factory preset archive contains tone3000 resource references that are not auto-imported "
            "at startup: " +
            fileName);
}

}  // namespace raredazo
