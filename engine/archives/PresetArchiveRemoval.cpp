// Removing an installed archive or tone pack by its installed-pack record:
// its presets (edited or not), their places in folders, favourites and
// ratings, its blends unless a remaining preset uses them, and its imported
// resources through the library's clean-up.

#include <unordered_set>

#include "engine/archives/PresetArchiveInstall.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

using nlohmann::json;

namespace controller_detail {

// Rebuilds the array in its old order without the strings found in ids. Elements that are not
// strings are kept, and a value that is not an array is left untouched.
void EraseIds(json& list, const std::unordered_set<std::string>& ids) {
    if (!list.is_array()) return;
    json kept = json::array();
    for (json& element : list)
        if (!(element.is_string() && ids.count(element.get<std::string>()) != 0)) kept.push_back(std::move(element));
    list = std::move(kept);
}

// Removes the ids at every depth and drops the folders this empties. With ids {"a"}, a childless
// folder holding ["a"] goes, while one that was already empty stays, because the user may have
// made it so.
void PrunePresetFolders(json& folders, const std::unordered_set<std::string>& ids) {
    if (!folders.is_array()) return;
    json kept = json::array();
    for (const json& element : folders) {
        if (!element.is_object()) continue;
        json folder = element;
        bool hadPresets = false;
        bool nowEmpty = false;
        if (folder.contains("presetIds") && folder["presetIds"].is_array()) {
            // Has to be read before EraseIds runs; afterwards a folder that was just emptied looks
            // like one that never held a preset.
            hadPresets = !folder["presetIds"].empty();
            EraseIds(folder["presetIds"], ids);
            nowEmpty = folder["presetIds"].empty();
        }
        // Children are pruned before the folder itself is judged, so removal works upwards: if a
        // child loses its last preset and goes, a parent that also lost its own last preset goes
        // with it.
        if (folder.contains("children")) PrunePresetFolders(folder["children"], ids);
        const bool hasChildren =
            folder.contains("children") && folder["children"].is_array() && !folder["children"].empty();
        if (hadPresets && nowEmpty && !hasChildren) continue;
        kept.push_back(std::move(folder));
    }
    folders = std::move(kept);
}

}  // namespace controller_detail

namespace {

// Adds to the set without clearing it, so that one set can gather the blends of many graphs.
void CollectBlendIds(const SignalGraph& graph, std::unordered_set<std::string>& used) {
    for (const GraphNode& node : graph.nodes)
        if (const auto it = node.config.find("blendId"); it != node.config.end()) used.insert(it->second);
}

}  // namespace

// The order of the steps carries the logic: presets are deleted first, the ids really deleted then
// drive the pruning of folders, favourites and ratings, and blend use is judged from the presets
// that are left.
void PluginController::HandleDeleteInstalledPresetArchiveRequest(const json& request) {
    using controller_detail::kInstalledPacksSettingKey;
    const std::string id = json_read::CheckedTextOr(request, "id");
    const json packs = appSettings.is_object() && appSettings.contains(kInstalledPacksSettingKey)
                           ? appSettings[kInstalledPacksSettingKey]
                           : json::array();
    if (id.empty() || !packs.is_array()) return;
    std::optional<json> record;
    json remaining = json::array();
    for (const json& pack : packs) {
        // Only the first pack with this id becomes the record. The others go to remaining, which
        // later replaces the stored list.
        if (!record && pack.is_object() && json_read::CheckedTextOr(pack, "id") == id)
            record = pack;
        else
            remaining.push_back(pack);
    }
    if (!record) {
        ReportErrorToUI("Not installed", id);
        return;
    }

    // Holds only presets whose deletion succeeded. One that could not be deleted keeps its folder
    // place, its favourite mark and its rating.
    std::unordered_set<std::string> removed;
    const json presetIds = record->contains("presetIds") ? (*record)["presetIds"] : json::array();
    if (presetIds.is_array())
        for (const json& presetId : presetIds)
            if (presetId.is_string()) {
                const std::string text = presetId.get<std::string>();
                if (UserPresetExists(text) && DeleteUserPreset(text)) {
                    removed.insert(text);
                    ForgetPresetAutomation(text);
                }
            }

    json folders = LoadUiStorageJson("preset-folders.json", json::object());
    if (!folders.is_object()) folders = json::object();
    json folderList = folders.contains("folders") ? folders["folders"] : json::array();
    controller_detail::PrunePresetFolders(folderList, removed);
    // Only this member is replaced, so anything else in the document, such as the active folder,
    // survives the rewrite. Favourites and ratings are handled the same way.
    folders["folders"] = std::move(folderList);
    SaveUiStorageJson("preset-folders.json", folders);

    json favorites = LoadUiStorageJson("preset-favorites.json", json::object());
    if (!favorites.is_object()) favorites = json::object();
    json favoriteList = favorites.contains("favorites") ? favorites["favorites"] : json::array();
    if (favoriteList.is_array()) controller_detail::EraseIds(favoriteList, removed);
    favorites["favorites"] = std::move(favoriteList);
    SaveUiStorageJson("preset-favorites.json", favorites);

    json ratings = LoadUiStorageJson("preset-ratings.json", json::object());
    if (!ratings.is_object()) ratings = json::object();
    json ratingMap = ratings.contains("ratings") ? ratings["ratings"] : json::object();
    // Ratings are an object keyed by preset id rather than a list, so entries are erased by key;
    // an id without a rating changes nothing.
    if (ratingMap.is_object())
        for (const std::string& presetId : removed) ratingMap.erase(presetId);
    ratings["ratings"] = std::move(ratingMap);
    SaveUiStorageJson("preset-ratings.json", ratings);

    std::unordered_set<std::string> blends;
    if (record->contains("blends") && (*record)["blends"].is_array())
        for (const json& blend : (*record)["blends"])
            if (blend.is_string()) blends.insert(blend.get<std::string>());
    // With no blends in the record there is nothing to weigh, and the cost of loading every user
    // preset is avoided.
    if (!blends.empty() && blendLibrary.is_array()) {
        std::unordered_set<std::string> used;
        // Must run after the deletions above, or the pack's own presets would count as users and
        // keep its blends alive.
        for (const Preset& preset : LoadAllUserPresets()) {
            CollectBlendIds(preset.graph, used);
            // Scenes and the global chain carry graphs of their own. Leaving one out would let a
            // blend be removed while a preset still refers to it there.
            for (const PresetScene& scene : preset.scenes) CollectBlendIds(scene.graph, used);
            if (preset.globalSignalChain) {
                CollectBlendIds(preset.globalSignalChain->preChainGraph, used);
                CollectBlendIds(preset.globalSignalChain->postChainGraph, used);
            }
        }
        json kept = json::array();
        for (const json& blend : blendLibrary) {
            const std::string blendId = blend.is_object() && blend.contains("id") && blend["id"].is_string()
                                            ? blend["id"].get<std::string>()
                                            : std::string();
            // If the record lists b1 and b2 and a remaining preset uses b2, only b1 is dropped.
            if (blends.count(blendId) != 0 && used.count(blendId) == 0) continue;
            kept.push_back(blend);
        }
        // The loop only ever leaves entries out, so comparing sizes is enough to detect a change.
        // It has to happen before kept is moved from.
        const bool changed = kept.size() != blendLibrary.size();
        blendLibrary = std::move(kept);
        if (changed && !SaveBlendLibrary())
            ReportErrorToUI("Failed to save blends", "Could not write the blend library");
    }

    appSettings[kInstalledPacksSettingKey] = remaining;
    SaveAppSettings();
    // Done before the clean-up request, since the presets and blends that used the pack's
    // resources have just changed.
    InvalidateResourceUsageIndex();

    // The clean-up is limited to the resources named in the record, and no request is made when
    // there are none.
    if (record->contains("resources") && (*record)["resources"].is_array() && !(*record)["resources"].empty())
        HandleCleanupResourceLibraryRequest(
            {{"scope", "all"}, {"removeFiles", true}, {"resources", (*record)["resources"]}});

    TouchSharedSyncState({"presetLibrary", "resourceLibrary", "appSettings"});
    BroadcastState(StateScope::Full);
    SendPresetListToUI();
    HandleGetPresetFoldersRequest();
    HandleGetPresetFavoritesRequest();
    HandleGetPresetRatingsRequest();

    SendMessageToUI(
        json({{"type", "appSettingChanged"}, {"key", kInstalledPacksSettingKey}, {"value", remaining}}).dump());
    // Reports the presets really deleted, which can be fewer than the record listed. Their order
    // is that of an unordered set, so receivers must not rely on it.
    SendMessageToUI(json({{"type", "installedPresetArchiveDeleted"},
                          {"id", id},
                          {"presetIds", json(std::vector<std::string>(removed.begin(), removed.end()))}})
                        .dump());
    AppendSessionLog("Removed " + id + ": " + std::to_string(removed.size()) + " preset(s)");
}

}  // namespace raredazo
