// Rigstacks: the presets sounding in the mixer's slots, with each slot's mix,
// pan, mute and solo and the mixer's mix gain, kept under a name as composite
// preset items of the document store. A Rigstack names its presets by id; a
// load brings each back in its stored form through the slot operations.

#include <chrono>
#include <string>
#include <utility>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/PathSanitizer.h"
#include "engine/presets/CompositePresetStorage.h"

namespace raredazo {

using nlohmann::json;

namespace {

// Space, tab, line feed, vertical tab, form feed and carriage return off both ends.
std::string TrimTag(const std::string& text) {
    constexpr const char* kBlank = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(kBlank);
    // Blank text has to leave here, because substr throws when its start is npos.
    if (first == std::string::npos) return {};
    // For two spaces, "lead" and a tab, the first kept index is 2 and the last is 5, which gives a
    // length of 5 - 2 + 1 = 4.
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

void PluginController::HandleGetCompositePresetListRequest() {
    SendCompositePresetListToUI();
}

// Builds the whole composite from the running mixer and the message before anything is written. An
// empty name or an empty mixer ends the request with the store unchanged.
void PluginController::HandleSaveCompositePresetRequest(const json& message) {
    const std::string name = json_read::CheckedTextOr(message, "name", "");
    if (name.empty()) {
        ReportErrorToUI("Save Rigstack failed", "A name is required");
        return;
    }
    const std::string description = json_read::CheckedTextOr(message, "description", "");
    // Taken in any type; below, only the strings of an array are used and the rest is dropped
    // without an error.
    const json tags = message.contains("tags") ? message.at("tags") : json();
    const std::string requestedId = json_read::CheckedTextOr(message, "id", "");

    CompositePreset composite;
    composite.name = name;
    composite.description = description;
    composite.mixGainDb = mixer.GetMixGainDb();
    // A mixer slot is addressed by the id of its preset, so the same id fills the first two
    // members.
    for (const PresetInstanceConfig& config : SnapshotActivePresetConfigs())
        composite.slots.push_back({config.id, config.id, config.mix, config.pan, config.mute, config.solo});
    if (composite.slots.empty()) {
        ReportErrorToUI("Save Rigstack failed", "No active presets in mixer");
        return;
    }
    if (tags.is_array())
        for (const json& tag : tags)
            if (tag.is_string())
                if (std::string trimmed = TrimTag(tag.get<std::string>()); !trimmed.empty())
                    composite.tags.push_back(std::move(trimmed));

    // Saving under a given id keeps the creation time of the item stored there. If none is found,
    // createdAt stays empty and is filled in below.
    if (!requestedId.empty()) {
        composite.id = requestedId;
        if (const std::optional<CompositePreset> stored = CompositePresetStorage::LoadFromStore(Store(), requestedId))
            composite.createdAt = stored->createdAt;
    } else {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        // Seconds since the epoch set apart Rigstacks saved under one name at different times: a
        // name that sanitises to Live gives Live_1700000000 at that second.
        composite.id = util::SanitizeFilename(name) + "_" + std::to_string(seconds.count());
    }
    // Read once, so that a new Rigstack gets equal creation and modification times.
    const std::string now = controller_detail::BuildUtcIsoTimestamp();
    if (composite.createdAt.empty()) composite.createdAt = now;
    composite.modifiedAt = now;

    if (!CompositePresetStorage::SaveToStore(Store(), composite)) {
        ReportErrorToUI("Save Rigstack failed", "Could not write the Rigstack to the library");
        return;
    }
    SendMessageToUI(json{{"type", "compositePresetSaved"}, {"id", composite.id}, {"name", composite.name}}.dump());
    SendCompositePresetListToUI();
}

void PluginController::HandleLoadCompositePresetRequest(const json& message) {
    const std::string id = json_read::CheckedTextOr(message, "id", "");
    if (id.empty()) {
        ReportErrorToUI("Load Rigstack failed", "Missing preset id");
        return;
    }
    // The lookup comes before the slots are cleared, so an unknown id leaves the mixer playing as
    // it was.
    const std::optional<CompositePreset> composite = CompositePresetStorage::LoadFromStore(Store(), id);
    if (!composite) {
        ReportErrorToUI("Load Rigstack failed", "Preset not found: " + id);
        return;
    }
    // Goes over a snapshot of the ids, since each call removes a slot from the mixer.
    for (const std::string& slotId : SnapshotActivePresetIds()) RemoveActivePreset(slotId);
    // A preset that cannot be added is passed over together with its values, and the others still
    // load.
    for (const CompositePresetSlot& slot : composite->slots) {
        // A preset named twice plays once, with the values of its first slot.
        if (!AddActivePresetById(slot.presetId)) continue;
        // These four setters address the slot by preset id, so they can run only after
        // AddActivePresetById has made it.
        SetActivePresetMix(slot.presetId, slot.mix);
        SetActivePresetPan(slot.presetId, slot.pan);
        SetActivePresetMute(slot.presetId, slot.mute);
        SetActivePresetSolo(slot.presetId, slot.solo);
    }
    SetMixGainDb(composite->mixGainDb);
    SendMessageToUI(json{{"type", "compositePresetLoaded"}, {"id", composite->id}, {"name", composite->name}}.dump());
    // Sent last, so that the state the UI receives already holds the new slots and the mix gain.
    BroadcastState(StateScope::Full);
}

void PluginController::HandleRemoveCompositePresetRequest(const json& message) {
    const std::string id = json_read::CheckedTextOr(message, "id", "");
    if (id.empty()) {
        ReportErrorToUI("Remove Rigstack failed", "Missing preset id");
        return;
    }
    // A false result is reported as an unknown id, and the list is sent again only after a
    // removal.
    if (!CompositePresetStorage::DeleteFromStore(Store(), id)) {
        ReportErrorToUI("Remove Rigstack failed", "Preset not found: " + id);
        return;
    }
    SendCompositePresetListToUI();
}

}  // namespace raredazo
