// Drafts of unsaved edits. A quit that cannot ask the player about unsaved
// edits (the standalone program ended by a signal or the session ending, or a
// page that cannot answer) keeps the active preset as a draft: one store item
// holding its document, the scene that played and the slot it was edited in,
// which by convention is the stored preset it came from. The next start
// offers it back ("presetDraft" in the full state); "restorePresetDraft" makes
// it the active preset again, still unsaved against that stored preset, and
// "discardPresetDraft" drops it. Only the standalone program keeps and offers
// drafts: a plug-in's host owns its process and its session.

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

using nlohmann::json;

namespace {

constexpr const char* kDocumentType = "document";
constexpr const char* kPresetDraftId = "preset-draft";
constexpr const char* kRestoreFailedTitle = "Could not restore the unsaved changes";

struct PresetDraft {
    Preset preset;
    std::string presetId;
    std::string sceneId;
    std::string savedAt;
};

// The stored draft, or nothing when it is missing or cannot be read.
std::optional<PresetDraft> LoadDraft(const storage::JsonStore& store) {
    try {
        const std::optional<json> stored = store.Get(kDocumentType, kPresetDraftId);
        if (!stored || !stored->is_object()) return std::nullopt;
        const auto preset = stored->find("preset");
        if (preset == stored->end() || !preset->is_object()) return std::nullopt;
        std::optional<Preset> parsed = PresetStorage::DeserializeFromJson(preset->dump());
        if (!parsed) return std::nullopt;
        PresetDraft draft{std::move(*parsed), json_read::TextOr(*stored, "presetId"),
                          json_read::TextOr(*stored, "activeSceneId"), json_read::TextOr(*stored, "savedAt")};
        if (draft.presetId.empty()) draft.presetId = draft.preset.id;
        return draft;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What the page is told of a draft: enough to name it in the offer.
json OfferOf(const std::string& presetId, const std::string& presetName, const std::string& savedAt) {
    return {{"presetId", presetId}, {"presetName", presetName}, {"savedAt", savedAt}};
}

}  // namespace

void PluginController::ReadPresetDraftOffer() {
    presetDraftOffer = nullptr;
    if (!host.IsStandalone()) return;
    if (!Store().Has(kDocumentType, kPresetDraftId)) return;
    const std::optional<PresetDraft> draft = LoadDraft(Store());
    if (!draft) {
        AppendSessionLog("The draft kept at the last quit cannot be read; it is not offered");
        return;
    }
    presetDraftOffer = OfferOf(draft->presetId, draft->preset.name, draft->savedAt);
    AppendSessionLog("Unsaved changes of \"" + draft->preset.name + "\" were kept at the last quit");
}

bool PluginController::KeepActivePresetDraft() {
    try {
        if (!workingPreset || !CheckActivePresetDirtyNow()) return false;
        // What a save would write: the running plug-ins' state included.
        Preset copy = *workingPreset;
        CaptureRuntimePluginStates(copy, activePresetId, nullptr);
        const std::string savedAt = BuildTimestampUtcIso();
        const json draft = {{"activeSceneId", GetResolvedActiveSceneId()},
                            {"preset", json::parse(PresetStorage::SerializeToJson(copy))},
                            {"presetId", activePresetId},
                            {"savedAt", savedAt}};
        if (!Store().Put(kDocumentType, kPresetDraftId, draft)) {
            AppendSessionLog("Could not keep the unsaved changes of \"" + copy.name + "\" as a draft");
            return false;
        }
        presetDraftOffer = OfferOf(activePresetId, copy.name, savedAt);
        AppendSessionLog("Kept the unsaved changes of \"" + copy.name + "\" as a draft");
        return true;
    } catch (const std::exception& e) {
        AppendSessionLog(std::string("Could not keep the unsaved changes as a draft: ") + e.what());
        return false;
    }
}

void PluginController::RemovePresetDraft() {
    presetDraftOffer = nullptr;
    if (!Store().Remove(kDocumentType, kPresetDraftId))
        AppendSessionLog("Could not remove the draft of unsaved changes");
}

void PluginController::HandleRestorePresetDraftRequest() {
    if (!host.IsStandalone()) return;
    fullStateBroadcastPending = true;
    std::optional<PresetDraft> draft = LoadDraft(Store());
    if (!draft) {
        const bool offered = presetDraftOffer.is_object();
        RemovePresetDraft();
        if (offered) ReportErrorToUI(kRestoreFailedTitle, "The kept draft cannot be read");
        return;
    }
    try {
        Preset& preset = draft->preset;
        NormalizePresetScenes(preset);
        if (!SetPresetActiveScene(preset, draft->sceneId, &activeSceneId))
            activeSceneId = GetDefaultPresetSceneId(preset);
        ApplyBlendDefinitions(preset);
        ApplyPreset(preset);
        activePresetId = workingPreset->id;

        // The baseline is the stored preset the draft was edited from, prepared
        // as its load prepares it, so that the restored edit counts as unsaved
        // and an edit undone by hand as saved. A draft of a preset that was
        // never stored (or is gone) has no baseline and stays unsaved.
        std::optional<Preset> stored = LoadPresetById(draft->presetId);
        if (stored) {
            std::string storedScene = activeSceneId;
            SetPresetActiveScene(*stored, activeSceneId, &storedScene);
            ApplyBlendDefinitions(*stored);
            PreparePresetForEngine(*stored, storedScene, mixer.GetGlobalChainConfig());
            baselineComparisonText = ComparisonTextWithoutData(*stored);
            baselinePreset = std::move(stored);
        } else {
            baselinePreset.reset();
            baselineComparisonText.clear();
        }
        baselinePresetId = activePresetId;
        baselineTextStale = false;
        if (baselinePreset && !presetArchiveSession) {
            if (!appSettings.is_object()) appSettings = json::object();
            appSettings["lastPresetId"] = draft->presetId;
            SaveAppSettings();
        }
    } catch (const std::exception& e) {
        // The draft stays, offered again at the next start.
        ReportErrorToUI(kRestoreFailedTitle, e.what());
        return;
    }
    RemovePresetDraft();
    AppendSessionLog("Restored the unsaved changes of \"" + workingPreset->name + "\"");
    presetStateBroadcastPending = true;
    CheckActivePresetDirtyNow();
    SendActivePresetLoaded(false);
}

void PluginController::HandleDiscardPresetDraftRequest() {
    if (!host.IsStandalone()) return;
    RemovePresetDraft();
    fullStateBroadcastPending = true;
}

}  // namespace raredazo
