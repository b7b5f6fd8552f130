// Scene operations on the active preset: select, add, rename and remove, and
// selection by position (shared with automation and control surfaces). They
// change the preset in memory only; a change of the sounding scene reaches the
// engine by re-applying the preset in its own slot.

#include <algorithm>
#include <string>

#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"
#include "engine/presets/PresetManagementUtils.h"

namespace raredazo {

using nlohmann::json;

namespace {

// The first match wins if an id occurs twice. A result of -1 means no scene has the id, so callers
// test for a negative value before they index or erase with it.
int FindScenePosition(const Preset& preset, const std::string& sceneId) {
    for (std::size_t i = 0; i < preset.scenes.size(); ++i)
        if (preset.scenes[i].id == sceneId) return static_cast<int>(i);
    return -1;
}

// Space, tab, line feed and carriage return off both ends.
std::string TrimSceneTitle(const std::string& text) {
    constexpr const char* kBlank = " \t\n\r";
    const std::size_t first = text.find_first_not_of(kBlank);
    // A text of blanks alone ends here with an empty string; substr would throw if it were given
    // npos as its start.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

// An index outside the list and the scene that is already active both end quietly, without an
// error or a message to the page.
void PluginController::SelectSceneByIndexDirect(std::int32_t index) {
    if (!workingPreset) return;
    // The capture comes first, while activeSceneId still names the scene being left.
    CaptureLiveHostedPluginStateIntoActivePreset();
    NormalizePresetScenes(*workingPreset);
    if (index < 0 || static_cast<std::size_t>(index) >= workingPreset->scenes.size()) return;
    // A copy, so that the id stays valid whatever the calls below do to the scene list.
    const std::string sceneId = workingPreset->scenes[static_cast<std::size_t>(index)].id;
    if (sceneId == GetResolvedActiveSceneId()) return;
    if (!SetPresetActiveScene(*workingPreset, sceneId, &activeSceneId)) return;
    SyncActivePresetSceneGraph();
    ApplyActivePresetInItsSlot();
    // workingPreset is a member that the re-apply above could have reset, and the message
    // dereferences it.
    if (!workingPreset) return;
    SendMessageToUI(json{{"type", "presetLoaded"},
                         {"preset", controller_detail::SerializePresetForUi(*workingPreset)},
                         {"activePresetIds", SnapshotActivePresetIds()},
                         {"sceneId", GetResolvedActiveSceneId()}}
                        .dump());
}

void PluginController::HandleSelectSceneRequest(const json& message) {
    if (!workingPreset) return;
    NormalizePresetScenes(*workingPreset);
    const std::string sceneId = json_read::CheckedTextOr(message, "sceneId", "");
    // The position is taken from the normalized list because SelectSceneByIndexDirect normalizes
    // again before it indexes; a position in the raw list could mean a different scene there.
    const int position = FindScenePosition(*workingPreset, sceneId);
    if (position < 0) {
        ReportErrorToUI("Scene not found", sceneId);
        return;
    }
    SelectSceneByIndexDirect(position);
}

void PluginController::HandleAddSceneRequest(const json& message) {
    if (!workingPreset) return;
    CaptureLiveHostedPluginStateIntoActivePreset();
    NormalizePresetScenes(*workingPreset);
    const std::string activeBefore = GetResolvedActiveSceneId();
    const std::string fromId = json_read::CheckedTextOr(message, "fromSceneId", activeBefore);
    std::string title = json_read::CheckedTextOr(message, "title", "");

    Preset& preset = *workingPreset;
    std::size_t n = preset.scenes.size();
    std::string newId;
    // Counting starts one past the number of scenes and climbs until an id is free. With scene-1
    // and scene-3 present, scene-3 is tried first, found taken, and the new scene becomes scene-4,
    // while its default title is "Scene 3".
    do {
        ++n;
        newId = "scene-" + std::to_string(n);
    } while (FindPresetScene(preset, newId) != nullptr);
    if (title.empty()) title = "Scene " + std::to_string(preset.scenes.size() + 1);

    const PresetScene* source = FindPresetScene(preset, fromId);
    PresetScene scene;
    scene.id = newId;
    scene.title = std::move(title);
    // source points into preset.scenes, so its graph has to be copied before push_back, which may
    // move the elements. An unknown fromSceneId is no error: the new scene then starts from
    // preset.graph.
    scene.graph = source != nullptr ? source->graph : preset.graph;
    preset.scenes.push_back(std::move(scene));
    SetPresetActiveScene(preset, newId, &activeSceneId);

    // A copy of a scene other than the sounding one sounds different: the
    // slot is re-applied so that the page and the sound show the same scene.
    if (source != nullptr && fromId != activeBefore)
        ApplyActivePresetInItsSlot();
    else
        MirrorActivePresetJson();
    SendActivePresetLoaded(false);
}

// Only the title changes, so neither a capture nor a re-apply is needed. An unknown id is ignored
// without a message.
void PluginController::HandleRenameSceneRequest(const json& message) {
    if (!workingPreset) return;
    NormalizePresetScenes(*workingPreset);
    const std::string sceneId = json_read::CheckedTextOr(message, "sceneId", "");
    const std::string title = json_read::CheckedTextOr(message, "title", "");
    PresetScene* scene = FindPresetScene(*workingPreset, sceneId);
    if (scene == nullptr) return;
    const std::string trimmed = TrimSceneTitle(title);
    scene->title = trimmed.empty() ? std::string("Scene") : trimmed;
    MirrorActivePresetJson();
    SendActivePresetLoaded(false);
}

void PluginController::HandleRemoveSceneRequest(const json& message) {
    if (!workingPreset) return;
    CaptureLiveHostedPluginStateIntoActivePreset();
    NormalizePresetScenes(*workingPreset);
    // Checked before the erase so that one scene is left afterwards; the size minus one below
    // would wrap around on an empty list.
    if (workingPreset->scenes.size() <= 1) {
        ReportErrorToUI("Cannot remove scene", "A preset must keep at least one scene");
        return;
    }
    const std::string sceneId = json_read::CheckedTextOr(message, "sceneId", "");
    const int position = FindScenePosition(*workingPreset, sceneId);
    if (position < 0) return;
    // Both values are read while the scene is still in the list, since the active id is resolved
    // against it.
    const bool wasActive = sceneId == GetResolvedActiveSceneId();
    const std::string keptActive = GetResolvedActiveSceneId();
    Preset& preset = *workingPreset;
    preset.scenes.erase(preset.scenes.begin() + position);
    if (wasActive) {
        // The scene that moves into the gap becomes active, or the new last one if the end was
        // removed. Removing position 2 of three gives min(2, 1) = 1; removing position 0 gives 0,
        // the former second scene.
        const std::size_t next = std::min<std::size_t>(static_cast<std::size_t>(position), preset.scenes.size() - 1);
        const std::string nextId = preset.scenes[next].id;
        SetPresetActiveScene(preset, nextId, &activeSceneId);
        ApplyActivePresetInItsSlot();
    } else {
        // The sounding scene stays the same even if its position moved down by one, so the slot is
        // not re-applied.
        SetPresetActiveScene(preset, keptActive, &activeSceneId);
        MirrorActivePresetJson();
    }
    SendActivePresetLoaded(false);
}

}  // namespace raredazo
