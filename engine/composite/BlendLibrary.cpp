// The blend library as the controller keeps it: the user's blends from the
// document store merged with the factory archives' and an open archive
// session's, the save and delete requests, the rebuild of the mixer slots that
// play a changed blend, and the blend archive the UI builds. Message thread
// only; the slot rebuilds take the engine mutex themselves.

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "engine/composite/BlendDefinitions.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

using controller_detail::FindBlendDefinition;
using controller_detail::FindWellTypedBlendDefinition;
using nlohmann::json;

namespace {

// Compared exactly, case included, and only when a blend is saved; an absent or empty category
// passes there too.
constexpr std::array<std::string_view, 5> allowedCategories = {"pedal", "preamp", "amp", "full-rig", "cab"};

// A blend's "id" when it is text; nothing for a wrongly typed one (absent reads as "").
std::optional<std::string> TextId(const json& blend) {
    const auto id = blend.find("id");
    if (id == blend.end()) return std::string();
    if (!id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

}  // namespace

// Fills the blend nodes of the preset's own graph and of every scene's graph. The composites are
// refreshed before the library is tested, so that happens even when there is no library to fill
// from.
void PluginController::ApplyBlendDefinitions(Preset& preset) {
    // The composites the preset's voice makes play the same blends.
    compositeLibrary.RefreshBlends();
    if (!blendLibrary.is_array()) return;
    const auto apply = [this](SignalGraph& graph) {
        for (GraphNode& node : graph.nodes) {
            const std::string blendId = controller_detail::GetNodeBlendId(node);
            if (blendId.empty()) continue;
            // Filled on a copy: a blend with a wrongly typed member leaves its
            // node as for a missing blend, never half filled.
            GraphNode filled = node;
            try {
                // An id without a blend gives null here, which clears the resources without a log
                // entry. Only a definition that raises on a wrongly typed member reaches the catch
                // below.
                controller_detail::ApplyBlendDefinitionToNode(filled,
                                                              FindWellTypedBlendDefinition(blendLibrary, blendId));
                node = std::move(filled);
            } catch (const json::exception& e) {
                // The original node is still whole at this point, because the copy replaces it
                // only after a complete fill. Its label, config and parameters therefore stay as
                // they were.
                node.resources.clear();
                AppendSessionLog("[Blend] Skipped blend " + blendId + " for node " + node.id + ": " + e.what());
            }
        }
    };
    apply(preset.graph);
    for (PresetScene& scene : preset.scenes) apply(scene.graph);
}

void PluginController::LoadBlendLibrary() {
    // Starts from nothing, so a blend that has left the store disappears here too. Items that do
    // not parse or are not objects are dropped silently, and the merge at the end adds the blends
    // that do not come from the store.
    blendLibrary = json::array();
    for (const storage::StoreItem& item : Store().List("blend")) {
        std::optional<json> blend = item.Parse();
        if (blend && blend->is_object()) blendLibrary.push_back(std::move(*blend));
    }
    MergeTransientBlends();
}

// Rebuilds blendLibrary in layers: the blends already held, then the factory ones, then those of
// the archive session. A held blend hides a factory blend with the same id, while a session blend
// replaces either. The two id sets record where the entries came from, which SaveBlendLibrary and
// the delete request rely on.
void PluginController::MergeTransientBlends() {
    const auto skip = [this](const json& blend, const char* source) {
        AppendSessionLog(std::string("[Blend] Skipped a ") + source + " blend with a wrongly typed member: " +
                         blend.dump(-1, ' ', false, json::error_handler_t::replace));
    };
    json merged = json::array();
    if (blendLibrary.is_array())
        for (json& blend : blendLibrary) {
            if (!blend.is_object()) continue;
            const std::optional<std::string> id = TextId(blend);
            const auto factory = blend.find("factory");
            if (!id || (factory != blend.end() && !factory->is_boolean())) {
                skip(blend, "stored");
                continue;
            }
            // Entries flagged "factory" and those the last merge took from a session are left out,
            // and the loops below add back what their sources still hold. If "b1" came from a
            // session whose list is now empty, it vanishes here.
            if ((factory != blend.end() && factory->get<bool>()) || archiveBlendIds.count(*id) != 0) continue;
            merged.push_back(std::move(blend));
        }
    // The kept elements were moved out of the old array, so it has to be replaced before anything
    // searches the library again.
    blendLibrary = std::move(merged);
    // The sets may be cleared only now, since the loop above needs the session ids of the previous
    // merge.
    factoryBlendIds.clear();
    archiveBlendIds.clear();

    for (const json& blend : factoryArchiveBlends) {
        const std::optional<std::string> id = blend.is_object() ? TextId(blend) : std::nullopt;
        if (!id) {
            skip(blend, "factory");
            continue;
        }
        // An id already present wins, and it is not entered in factoryBlendIds; that is why
        // SaveBlendLibrary still writes a user blend that hides a factory one. Of two factory
        // blends with one id, the first is used.
        if (id->empty() || FindWellTypedBlendDefinition(blendLibrary, *id) != nullptr) continue;
        blendLibrary.push_back(blend);
        factoryBlendIds.insert(*id);
    }
    for (const json& blend : presetArchiveSessionBlends) {
        const std::optional<std::string> id = blend.is_object() ? TextId(blend) : std::nullopt;
        if (!id) {
            skip(blend, "archive session");
            continue;
        }
        if (id->empty()) continue;
        // A session blend takes over the place of the one it replaces, so the order of the library
        // is kept. An element whose id is not text yields no value and never matches.
        const auto same = std::find_if(blendLibrary.begin(), blendLibrary.end(),
                                       [&](const json& element) { return TextId(element) == *id; });
        if (same != blendLibrary.end())
            *same = blend;
        else
            blendLibrary.push_back(blend);
        // A factory id replaced by a session blend is now in both sets.
        archiveBlendIds.insert(*id);
    }
}

// Hands the store the complete list of blends to keep, not just the changed one. The two id sets
// decide what is left out, so they must be up to date before this is called.
bool PluginController::SaveBlendLibrary() {
    std::vector<storage::StoreItem> items;
    if (blendLibrary.is_array())
        for (const json& blend : blendLibrary) {
            const std::optional<std::string> id = blend.is_object() ? TextId(blend) : std::nullopt;
            if (!id || id->empty() || factoryBlendIds.count(*id) != 0 || archiveBlendIds.count(*id) != 0) continue;
            storage::StoreItem item;
            item.type = "blend";
            item.id = *id;
            // Text that is not valid UTF-8 is written with replacement characters; the default
            // handler would raise and stop the whole save.
            item.json = blend.dump(-1, ' ', false, json::error_handler_t::replace);
            items.push_back(std::move(item));
        }
    if (!Store().ReplaceAll("blend", items)) {
        AppendSessionLog("Failed to save the blend library");
        return false;
    }
    // Reached only after a successful write, so a failed save does not mark the blends as changed.
    TouchSharedSyncState({"blends"});
    return true;
}

void PluginController::HandleSaveBlendDefinitionRequest(const json& message) {
    static const std::string kTitle = "Blend save failed";
    // An absent "blend" becomes an empty object, so it passes the next test and is reported as a
    // missing id; the payload message is for a "blend" of another type.
    json blend = json_read::MemberOr(message, "blend", json::object());
    if (!blend.is_object()) return ReportErrorToUI(kTitle, "Missing blend payload");
    const std::string id = json_read::CheckedTextOr(blend, "id");
    if (id.empty()) return ReportErrorToUI(kTitle, "Missing blend id");
    const std::string category = json_read::CheckedTextOr(blend, "category");
    if (!category.empty() &&
        std::find(allowedCategories.begin(), allowedCategories.end(), category) == allowedCategories.end())
        return ReportErrorToUI(kTitle, "Invalid category");
    if (!blendLibrary.is_array()) blendLibrary = json::array();

    // Saved under a factory id it becomes the user's own blend, stored from now on.
    blend.erase("factory");
    // Both removals must come before the save and any later merge: SaveBlendLibrary passes over
    // ids in this set, and MergeTransientBlends drops a blend whose "factory" is true.
    factoryBlendIds.erase(id);
    // A session blend changes for the length of the session only.
    if (archiveBlendIds.count(id) != 0)
        for (json& element : presetArchiveSessionBlends)
            if (element.is_object() && TextId(element) == id) element = blend;

    // The element with this id is left out and the new version appended, so a changed blend moves
    // to the end of the library.
    json library = json::array();
    for (json& element : blendLibrary)
        if (!element.is_object() || json_read::CheckedTextOr(element, "id") != id)
            library.push_back(std::move(element));
    library.push_back(std::move(blend));
    blendLibrary = std::move(library);

    // A failed write is not reported as saved: memory keeps the change.
    if (!SaveBlendLibrary()) ReportErrorToUI(kTitle, "Could not write the blend library");
    // Must follow the change to blendLibrary, from which ApplyBlendDefinitions fills nodes. The id
    // is a string of its own, so it is still valid after the blend was moved away. This also runs
    // after a failed write, so that the sound matches what memory holds.
    RebuildSlotsUsingBlend(id);
    BroadcastState(StateScope::Full);
}

void PluginController::HandleDeleteBlendDefinitionRequest(const json& message) {
    static const std::string kTitle = "Blend delete failed";
    const std::string id = json_read::CheckedTextOr(message, "blendId");
    if (id.empty()) return ReportErrorToUI(kTitle, "Missing blend id");
    // A user blend that hides a factory one gets past this test, because MergeTransientBlends and
    // the save request keep its id out of the set.
    if (factoryBlendIds.count(id) != 0)
        return ReportErrorToUI(kTitle, "Factory blends come with their preset archive and cannot be deleted");
    if (archiveBlendIds.count(id) != 0) return ReportErrorToUI(kTitle, "This blend belongs to the open preset archive");
    // A user blend that hides a factory one may go whatever uses it: the
    // factory blend takes its place.
    const bool hidesFactory = FindBlendDefinition(factoryArchiveBlends, id) != nullptr;
    if (!hidesFactory)
        if (const std::optional<std::string> user = FindFirstPresetUsingBlend(id))
            return ReportErrorToUI(kTitle, "Used by preset: " + *user);
    if (!blendLibrary.is_array()) blendLibrary = json::array();

    // Elements are copied here, not moved, so that the library is still intact if an element
    // raises or the blend turns out not to exist.
    json library = json::array();
    for (const json& element : blendLibrary) {
        json_read::RequireObject(element);
        if (json_read::CheckedTextOr(element, "id") != id) library.push_back(element);
    }
    // Equal sizes mean that no element carried the id; nothing has been changed or written by
    // then.
    if (library.size() == blendLibrary.size()) return ReportErrorToUI(kTitle, "Blend not found");
    blendLibrary = std::move(library);
    if (!SaveBlendLibrary()) ReportErrorToUI(kTitle, "Could not write the blend library");
    // With the user's blend gone, the merge lets the factory blend of that id in again, and the
    // slots are then rebuilt to play it. The merge has to come first, or the rebuild would find no
    // blend.
    if (hidesFactory) {
        MergeTransientBlends();
        RebuildSlotsUsingBlend(id);
    }
    BroadcastState(StateScope::Full);
}

// Looks at the working preset first, then the presets held for the slots, the stored user presets
// and those of the factory archives, and stops at the first hit. Scenes count as use here, unlike
// in RebuildSlotsUsingBlend, because deleting the blend would break a scene that is not playing as
// well. The result is meant for display: the name, else the id, else "Unnamed preset".
std::optional<std::string> PluginController::FindFirstPresetUsingBlend(const std::string& blendId) {
    const auto named = [](const Preset& preset) {
        return !preset.name.empty() ? preset.name : !preset.id.empty() ? preset.id : std::string("Unnamed preset");
    };
    if (workingPreset && controller_detail::PresetUsesBlend(*workingPreset, blendId)) return named(*workingPreset);
    // Text that does not deserialize is passed over, so one unreadable slot does not block the
    // search.
    for (const auto& [slotId, text] : presetJsonBySlot)
        if (const std::optional<Preset> preset = PresetStorage::DeserializeFromJson(text))
            if (controller_detail::PresetUsesBlend(*preset, blendId)) return named(*preset);
    for (const Preset& preset : LoadAllUserPresets())
        if (controller_detail::PresetUsesBlend(preset, blendId)) return named(preset);
    for (const auto& [id, preset] : factoryArchivePresets)
        if (controller_detail::PresetUsesBlend(preset, blendId)) return named(preset);
    return std::nullopt;
}

void PluginController::RebuildSlotsUsingBlend(const std::string& blendId) {
    // In the graph itself or inside one of its composites.
    const auto plays = [this, &blendId](const SignalGraph& graph) {
        return controller_detail::GraphPlaysBlend(graph, blendId) ||
               compositeLibrary.CompositesPlayBlend(graph, blendId);
    };
    // Walks a snapshot, since the rebuilds in the loop work on the active presets themselves.
    for (const PresetInstanceConfig& slot : SnapshotActivePresetConfigs()) {
        // A slot plays its preset's graph; a scene it does not play is not looked at.
        if (workingPreset && slot.id == activePresetId) {
            // The active slot is judged and rebuilt from workingPreset, not from its text in
            // presetJsonBySlot.
            if (plays(workingPreset->graph)) {
                // The live plug-in state has to be captured before the slot is applied again, or
                // the rebuild would start from older settings.
                CaptureLiveHostedPluginStateIntoActivePreset();
                ApplyActivePresetInItsSlot();
                fullStateBroadcastPending = true;
            }
            // Taken whether or not the slot was rebuilt, so the active slot never also goes
            // through the text path below.
            continue;
        }
        const auto entry = presetJsonBySlot.find(slot.id);
        if (entry == presetJsonBySlot.end()) continue;
        std::optional<Preset> preset = PresetStorage::DeserializeFromJson(entry->second);
        if (!preset || !plays(preset->graph)) continue;
        // The slot's running plug-ins keep their state through the rebuild.
        CaptureRuntimePluginStates(*preset, slot.id, nullptr);
        // The slot keeps its id and name; only the preset behind them is replaced, with the states
        // captured just above.
        ReplaceActiveMixerPresetInPlace(*preset, slot.id, slot.name);
    }
}

// Expects a copy of the library from before the change. Ids are gathered from both versions, so
// added, removed and edited blends are all found: going from a, b to an edited b and a new c
// handles a, b and c. The set keeps an id that is in both versions from being handled twice.
void PluginController::RebuildSlotsForChangedBlends(const json& previousLibrary) {
    std::set<std::string> ids;
    for (const json* library : {&previousLibrary, static_cast<const json*>(&blendLibrary)})
        if (library->is_array())
            for (const json& blend : *library)
                if (blend.is_object())
                    if (const std::optional<std::string> id = TextId(blend)) ids.insert(*id);
    for (const std::string& id : ids) {
        const json* before = FindWellTypedBlendDefinition(previousLibrary, id);
        const json* now = FindWellTypedBlendDefinition(blendLibrary, id);
        // The JSON values are compared by content, so a blend that was merely reloaded or moved
        // within the library causes no rebuild. The null tests come first because the comparison
        // dereferences both pointers.
        if (before == nullptr || now == nullptr || *before != *now) RebuildSlotsUsingBlend(id);
    }
}

// Sends the UI one message for each outcome: "blendExportSaved", or "blendExportFailed" with the
// reason, which includes a cancelled dialog.
void PluginController::HandleSaveBlendArchiveRequest(const json& message) {
    std::string data = json_read::CheckedTextOr(message, "data");
    const std::string fileName = json_read::CheckedTextOr(message, "fileName", "blend.namz");
    const auto fail = [this](const char* text) {
        SendMessageToUI(json{{"type", "blendExportFailed"}, {"message", text}}.dump());
    };
    if (data.empty()) return fail("Missing export data");
    // The callback may run after this function has returned, so it owns what it needs: the data is
    // moved in and the fail helper copied. Capturing either by reference would leave it dangling.
    host.SaveFileAsync(BrowseFileType::PresetArchive, "Save Blend Archive", fileName,
                       [this, fail, data = std::move(data)](const BrowseFileResult& result) {
                           if (!result.success) return fail("Save cancelled");
                           // Decoding waits until a path has been chosen, so a cancelled dialog
                           // costs nothing. An empty result is refused before the write, so no
                           // empty file is created.
                           const std::vector<std::uint8_t> bytes = util::DecodeBase64(data);
                           if (bytes.empty()) return fail("Invalid export data");
                           if (!WriteFile(result.path, bytes)) return fail("Failed to save file");
                           // The path is converted to UTF-8 first because dump, used here without
                           // a replacement handler, raises on other text.
                           const std::string path = util::PathToUtf8(result.path);
                           SendMessageToUI(json{{"type", "blendExportSaved"}, {"path", path}}.dump());
                           AppendSessionLog("Blend export saved: " + path);
                       });
}

}  // namespace raredazo
