// Saving the active (or an inline) preset under a name, and starting a fresh
// preset: the "savePreset" and "newPreset" requests. A save works on a copy
// that gets its identity, the running plug-ins' state and the global gains,
// is written, and only then becomes the active preset; the slot it runs in is
// re-keyed to the new identifier without rebuilding its voice.

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"
#include "engine/presets/EngineCommitLock.h"
#include "engine/presets/PresetManagementUtils.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

using nlohmann::json;

namespace {

// Type ids that MakeNewPreset writes into its four effect nodes; the two boundary nodes use the
// plain words input and output instead.
constexpr const char* kNoiseGateType = "e8388de1-d262-4123-a123-8dbc56f657bc";
constexpr const char* kNeuralEffectType = "c3263344-65e4-4b7e-b102-ea625700e12f";
constexpr const char* kNeuralAmpType = "49ea214c-91e6-41f9-bd27-ad6eec0ae90a";
constexpr const char* kIrCabinetType = "94fa2577-e904-43b8-968b-9c569c511160";

// Fills in what a starting node needs and leaves the rest of GraphNode, such as its config, at the
// defaults. The texts and the map are taken by value and then moved, so temporaries from the
// caller are not copied again.
GraphNode MakeNode(std::string id, std::string type, std::string label, std::string category, bool enabled,
                   std::map<std::string, double> params) {
    GraphNode node;
    node.id = std::move(id);
    node.type = std::move(type);
    node.label = std::move(label);
    node.category = std::move(category);
    node.enabled = enabled;
    node.params = std::move(params);
    return node;
}

// The chain a new preset starts from: gate, effect model, amplifier and
// cabinet in series, only the amplifier switched on.
Preset MakeNewPreset() {
    Preset preset;
    preset.id = controller_detail::GenerateUserPresetId();
    preset.name = "New Preset";
    preset.category = "User";
    preset.version = 2;
    preset.createdAt = controller_detail::BuildUtcIsoTimestamp();
    // Copied from createdAt instead of asking the clock again, so that an untouched preset has two
    // equal stamps.
    preset.modifiedAt = preset.createdAt;
    // The order of the push_back calls below is the order of the signal chain, because the edges
    // are made from neighbours in this list.
    std::vector<GraphNode>& nodes = preset.graph.nodes;
    nodes.push_back(MakeNode("__input__", "input", "Input", "utility", true, {}));
    nodes.push_back(MakeNode("gate_0", kNoiseGateType, "Noise Gate", "dynamics", false,
                             {{"threshold", -40.0}, {"attack", 0.5}, {"hold", 50.0}, {"release", 100.0}}));
    nodes.push_back(MakeNode("fx_0", kNeuralEffectType, "Neural FX", "amp", false,
                             {{"inputGain", 0.0}, {"outputGain", 0.0}, {"useCalibration", 1.0}}));
    nodes.push_back(MakeNode("amp_0", kNeuralAmpType, "Neural Amp", "amp", true,
                             {{"inputGain", 0.0}, {"outputGain", 0.0}, {"useCalibration", 1.0}}));
    nodes.push_back(MakeNode("cab_0", kIrCabinetType, "IR Cab", "cab", false,
                             {{"mix", 1.0}, {"outputGain", 0.0}, {"quality", 1.0}}));
    nodes.push_back(MakeNode("__output__", "output", "Output", "utility", true, {}));
    // Wires each node to the one after it: six nodes give five edges, from __input__ to gate_0 and
    // so on to cab_0 and __output__. A node inserted above joins the chain by its position alone.
    // Testing i + 1 against the size, not i against size - 1, keeps the unsigned arithmetic from
    // wrapping on an empty list.
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i)
        preset.graph.edges.push_back({nodes[i].id, nodes[i + 1].id, 0, 0, 1.0});
    return preset;
}

// The least graph a preset can be saved with: input wired to output.
void GiveMinimalGraphWhenEmpty(Preset& preset) {
    // One node is enough to leave the graph alone, even if nothing is wired, so a user's own
    // wiring is not altered here.
    if (!preset.graph.nodes.empty()) return;
    // Comes before the edge, which refers to the boundary nodes by their ids.
    EnsurePresetBoundaryGainNodes(preset.graph);
    preset.graph.edges.push_back({"__input__", "__output__", 0, 0, 1.0});
}

// For log lines, where an empty id would otherwise be invisible.
std::string OrNone(const std::string& text) {
    return text.empty() ? std::string("<none>") : text;
}

}  // namespace

// The early returns inside the try block skip everything after it, so the slot is re-keyed,
// workingPreset replaced and activePresetId changed only once SaveUserPreset has succeeded. The
// member reads stand outside the try block, so what they throw goes to the caller and not into the
// error report below.
void PluginController::HandleSavePresetRequest(const json& message) {
    // Member reads first: a member of the wrong type ends the request before anything changes.
    const std::string name = json_read::CheckedTextOr(message, "name", "");
    const std::string category = json_read::CheckedTextOr(message, "category", "User");
    const std::string description = json_read::CheckedTextOr(message, "description", "");
    const std::string requestedId = json_read::CheckedTextOr(message, "presetId", "");
    const std::string saveMode = json_read::CheckedTextOr(message, "saveMode", "");
    std::string sourceId = json_read::CheckedTextOr(message, "sourcePresetId", "");
    // The save mode only supplies the default: "save-as" asks for a new id unless the message
    // carries its own requireNewPresetId.
    const bool requireNewId = json_read::CheckedBoolOr(message, "requireNewPresetId", saveMode == "save-as");
    // Sending a chain implies that it is to be saved, but an explicit false wins and drops even a
    // chain that was sent.
    const bool includeChain =
        json_read::CheckedBoolOr(message, "includeGlobalSignalChain", message.contains("globalSignalChain"));
    const std::string sceneId = json_read::CheckedTextOr(message, "sceneId", activeSceneId);

    // Declared outside the try block because the steps after the write still need the copy.
    Preset copy;
    bool inline_ = false;
    try {
        std::optional<Preset> inlinePreset;
        if (const auto member = message.find("preset"); member != message.end() && member->is_object())
            inlinePreset = PresetStorage::DeserializeFromJson(member->dump());

        if (name.empty()) {
            ReportErrorToUI("Cannot save preset", "Preset name is required");
            return;
        }
        if (inlinePreset) {
            inline_ = true;
            copy = std::move(*inlinePreset);
        } else {
            if (!workingPreset) {
                ReportErrorToUI("Cannot save preset", "No active preset to save");
                return;
            }
            GiveMinimalGraphWhenEmpty(*workingPreset);
            copy = *workingPreset;
        }
        // Normalising comes first since the loop below goes over the scenes. Each scene has a
        // graph of its own, so giving boundary nodes to the working graph alone would not be
        // enough.
        NormalizePresetScenes(copy);
        EnsurePresetBoundaryGainNodes(copy.graph);
        for (PresetScene& scene : copy.scenes) EnsurePresetBoundaryGainNodes(scene.graph);

        // Without a named source the active preset counts as the source. This has to be settled
        // before the id test below, which compares against it.
        if (sourceId.empty()) sourceId = activePresetId;
        std::string newId = requestedId.empty() ? controller_detail::GenerateUserPresetId() : requestedId;
        // Keeps a save that needs a new id from landing on its own source: with source "a", a
        // requested "a" is swapped for a generated id, while a requested "b" stays. When no new id
        // is required, "a" stays too.
        if (requireNewId && !sourceId.empty() && newId == sourceId) newId = controller_detail::GenerateUserPresetId();

        copy.id = newId;
        copy.name = name;
        copy.category = category;
        copy.description = description;
        copy.version = 2;

        const GlobalSignalChainConfig& current = mixer.GetGlobalChainConfig();
        // The gains come from the mixer, also for an inline preset, whose own values are
        // overwritten.
        copy.globalInputGain = current.inputGain;
        copy.globalOutputGain = current.outputGain;
        // The chain is taken from the message if it holds an object, else from the copy, else from
        // the mixer.
        if (includeChain) {
            if (const auto chain = message.find("globalSignalChain"); chain != message.end() && chain->is_object())
                copy.globalSignalChain = chain->get<GlobalSignalChainConfig>();
            else if (!copy.globalSignalChain)
                copy.globalSignalChain = current;
            // The mixer's gains go into the chain as well, so that the two places agree: with a
            // mixer input gain of -3 and a sent chain that says 0, both globalInputGain and the
            // chain store -3.
            copy.globalSignalChain->inputGain = current.inputGain;
            copy.globalSignalChain->outputGain = current.outputGain;
        } else {
            copy.globalSignalChain.reset();
        }

        // If the requested scene cannot be made active, the default scene of the copy takes its
        // place.
        if (!SetPresetActiveScene(copy, sceneId, &activeSceneId)) activeSceneId = GetDefaultPresetSceneId(copy);

        AppendSessionLog("Hosted plugin preset save begin presetId=" + newId + ", sourcePresetId=" + OrNone(sourceId) +
                         ", beforeCapture=" + controller_detail::SummarizeHostedPluginState(copy));
        // Another preset's running plug-ins never lend their state to an inline document.
        const std::string captureSlot = sourceId.empty() ? activePresetId : sourceId;
        // Has to run before the write, or the stored preset would lack the plug-ins' present
        // state. An inline preset takes part only when its source is the active preset.
        if (!inline_ || captureSlot == activePresetId) CaptureRuntimePluginStates(copy, captureSlot, nullptr);
        AppendSessionLog("Hosted plugin preset save captured presetId=" + newId +
                         ", afterCapture=" + controller_detail::SummarizeHostedPluginState(copy));

        if (!SaveUserPreset(copy)) {
            ReportErrorToUI("Failed to save preset", "Could not write the preset to the library");
            return;
        }
        AppendSessionLog("Hosted plugin preset save wrote presetId=" + newId +
                         ", state=" + controller_detail::SummarizeHostedPluginState(copy));
    } catch (const std::exception& e) {
        ReportErrorToUI("Failed to save preset", e.what());
        return;
    }

    // Must stay ahead of the next two statements: it needs the old activePresetId, and the copy
    // before it is moved away.
    RekeySlotAfterSave(activePresetId, copy);

    workingPreset = std::move(copy);
    // Read from workingPreset because copy has been moved from.
    activePresetId = workingPreset->id;
    MirrorActivePresetJson();

    fullStateBroadcastPending = true;
    // During an archive session the settings are not saved from here.
    if (!presetArchiveSession) SaveAppSettings();
    TouchSharedSyncState({"presetLibrary"});
    InvalidateResourceUsageIndex();
    ResetActivePresetBaseline();
    SendMessageToUI(json{{"type", "presetSaved"},
                         {"preset", controller_detail::SerializePresetForUi(*workingPreset)},
                         {"sceneId", GetResolvedActiveSceneId()}}
                        .dump());
}

// Has three outcomes. Saving "a" as "b" normally renames slot "a" to "b". If "b" already has a
// slot, that slot takes the saved preset and "a" is removed. If the rename fails and "b" has no
// slot, the mixer is left as it is.
void PluginController::RekeySlotAfterSave(const std::string& oldId, const Preset& saved) {
    const std::string& newId = saved.id;
    // Without an old id there is no slot to rename, and a save under the same id needs no new key.
    if (oldId.empty() || oldId == newId) return;
    bool renamed = false;
    bool newIdTaken = false;
    {
        // Held for the rename and the lookup together, so that newIdTaken describes the same mixer
        // state in which the rename failed. The block ends before the slower steps that follow.
        EngineCommitLock lock(*this);
        renamed = mixer.RenameActivePreset(oldId, newId, saved.name);
        if (!renamed) newIdTaken = mixer.Pool().Find(newId) != nullptr;
    }
    if (renamed) AttachRuntimeConfigCallbacks(newId, saved);
    if (renamed) {
        // The old entry is taken out here and freed with it; an entry under the new id stays.
        presetJsonBySlot.erase(oldId);
        // Adds an empty entry only if the new id has none.
        presetJsonBySlot.try_emplace(newId);
        AppendSessionLog("Mixer slot re-keyed after save from " + oldId + " to " + newId);
        return;
    }
    AppendSessionLog("Mixer slot re-key skipped after save from " + oldId + " to " + newId +
                     " (slot not active or id already in use)");
    if (!newIdTaken) return;
    // The slot of the new id plays an older form of the saved preset: it takes
    // the saved one, and the slot the save started from goes, so that the
    // active slot never sounds another preset than the active one.
    Preset prepared = saved;
    // Works on its own copy, since preparing changes the preset and saved must stay as written. It
    // uses the activeSceneId that the save has just set.
    PreparePresetForEngine(prepared, activeSceneId, mixer.GetGlobalChainConfig());
    // The old slot is removed only after the replacement has succeeded; a failure leaves both
    // slots in place.
    if (ReplaceActiveMixerPresetInPlace(prepared, newId, prepared.name)) {
        const std::vector<std::string> slots = SnapshotActivePresetIds();
        // The rename can also have failed because the old id had no active slot, and then there is
        // nothing to remove.
        const bool oldSlotRuns = std::find(slots.begin(), slots.end(), oldId) != slots.end();
        if (oldSlotRuns) RemoveActivePreset(oldId);
        AppendSessionLog("Mixer slot " + newId + " now plays the saved preset" +
                         (oldSlotRuns ? "; slot " + oldId + " removed" : std::string()));
    }
}

void PluginController::HandleNewPresetRequest() {
    // Has to come first: the live plug-in state belongs to the outgoing preset, and the steps
    // below put another one in its place.
    CaptureLiveHostedPluginStateIntoActivePreset();
    Preset preset = MakeNewPreset();
    NormalizePresetScenes(preset);
    // No scene is asked for by name here; if none can be made active, the default scene of the new
    // preset is taken.
    if (!SetPresetActiveScene(preset, std::string(), &activeSceneId)) activeSceneId = GetDefaultPresetSceneId(preset);
    activePresetId = preset.id;
    ApplyPreset(preset);
    presetStateBroadcastPending = true;
    ResetActivePresetBaseline();
    SendActivePresetLoaded(true);
}

}  // namespace raredazo
