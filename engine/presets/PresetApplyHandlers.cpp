// The one road by which a preset reaches the running mixer: preparation for
// the engine, the full switch and the exchange of one slot's voice. The
// expensive work (copies, preparation, serialisation, voice and chain builds)
// runs without the engine mutex; only the commits hold it, and what they
// replace is moved out and destroyed after the mutex is released.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "engine/controller/PluginController.h"
#include "engine/presets/EngineCommitLock.h"
#include "engine/presets/PresetManagementUtils.h"
#include "engine/presets/PresetStorage.h"
#include "engine/settings/NamEffectTypes.h"

namespace raredazo {

namespace {

// The standalone program takes its input mode from app settings, not from the chain it had.
void ApplyStandaloneInputSettings(const nlohmann::json& settings, GlobalSignalChainConfig& chain) {
    chain.monoMode = true;
    chain.inputChannel = 0;
    chain.dualMono = false;
    if (!settings.is_object()) return;
    if (const auto it = settings.find("inputChannel.monoMode"); it != settings.end() && it->is_boolean())
        chain.monoMode = it->get<bool>();
    if (const auto it = settings.find("inputChannel.mono"); it != settings.end() && it->is_number_integer()) {
        if (it->is_number_unsigned())
            chain.inputChannel = static_cast<std::int32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 2));
        else
            chain.inputChannel = static_cast<std::int32_t>(std::clamp<std::int64_t>(it->get<std::int64_t>(), 0, 2));
    }
    if (const auto it = settings.find("inputChannel.dualMono"); it != settings.end() && it->is_boolean())
        chain.dualMono = it->get<bool>();
}

}  // namespace

std::string PluginController::PreparePresetForEngine(Preset& preset, const std::string& sceneId,
                                                     const GlobalSignalChainConfig& chainConfig) {
    NormalizePresetScenes(preset);
    std::string selected = sceneId;
    if (!SetPresetActiveScene(preset, sceneId, &selected)) selected = GetDefaultPresetSceneId(preset);

    // Only the working graph (the selected scene's copy) is changed here; the
    // scenes keep their stored values.
    for (GraphNode& node : preset.graph.nodes) RefreshWasmNodeDescriptor(node);
    for (GraphNode& node : preset.graph.nodes) {
        if (!controller_detail::IsNamEffectType(node.type)) continue;
        for (const char* key :
             {"autoLevelInput", "autoLevelOutput", "useNamInputMetadata", "clampAutoGain", "useAutoLevel"})
            node.params.erase(key);
        ClearNamCalibrationParams(node);
        node.params.try_emplace("useCalibration", 1.0);
    }
    ApplyBlendDefinitions(preset);
    TryRemapHostedPluginResources(preset);
    EnsurePresetBoundaryGainNodes(preset.graph);
    for (PresetScene& scene : preset.scenes) EnsurePresetBoundaryGainNodes(scene.graph);

    preset.globalInputGain = chainConfig.inputGain;
    preset.globalOutputGain = chainConfig.outputGain;
    if (preset.globalSignalChain)
        *preset.globalSignalChain = chainConfig;
    else
        preset.globalSignalChain.emplace(chainConfig);
    return selected;
}

void PluginController::ApplyPreset(const Preset& preset) {
    // The message thread is the only writer of the chain configuration, so it
    // reads it without the mutex.
    GlobalSignalChainConfig chain = mixer.GetGlobalChainConfig();
    if (host.IsStandalone()) ApplyStandaloneInputSettings(appSettings, chain);

    std::optional<Preset> incoming(preset);
    std::string selectedScene = PreparePresetForEngine(*incoming, activeSceneId, chain);
    const std::string slotId = incoming->id.empty() ? std::string("p1") : incoming->id;
    std::string document = PresetStorage::SerializeToJson(*incoming);
    UpdatePresetSwapTailBudget();
    mixer.PreparePresetSwap(*incoming, slotId, incoming->name);
    InjectNamInterfaceCalibrationIntoStagedVoice(*incoming);
    // A chain equal to the running one, with nothing left to rebuild, would be
    // committed to the same values: the swap is left out, and with it the walk
    // over every voice's layout under the mutex.
    const bool chainChanges = !(chain == mixer.GetGlobalChainConfig()) || mixer.GlobalChain().rebuildPending;
    if (chainChanges) mixer.PrepareGlobalChainSwap(chain);
    std::map<std::string, std::string> cache;
    cache.emplace(slotId, document);

    {
        EngineCommitLock lock(*this);
        // Swaps: the previous values end up in the locals, freed after release.
        activeSceneId.swap(selectedScene);
        if (chainChanges) mixer.CommitGlobalChainSwap();
        workingPreset.swap(incoming);
        activePresetJson.swap(document);
        presetJsonBySlot.swap(cache);
        mixer.CommitPresetSwap();
        // Handing the mixer's tuner readings to the tuner service (a callback
        // built before the mutex and moved in here) joins here with the tuner service.
    }
    AttachRuntimeConfigCallbacks(slotId, *workingPreset);
    NotifyHostStateChanged();
}

bool PluginController::ReplaceMixerSlotInstance(const Preset& preset, const std::string& slotId,
                                                const std::string& name) {
    UpdatePresetSwapTailBudget();
    mixer.PreparePresetSwap(preset, slotId, name);
    InjectNamInterfaceCalibrationIntoStagedVoice(preset);
    bool replaced = false;
    {
        EngineCommitLock lock(*this);
        replaced = mixer.CommitPresetReplacement(slotId);
    }
    if (replaced) AttachRuntimeConfigCallbacks(slotId, preset);
    return replaced;
}

bool PluginController::ReplaceActiveMixerPresetInPlace(const Preset& preset, const std::string& slotId,
                                                       const std::string& name) {
    Preset copy = preset;
    ApplyBlendDefinitions(copy);
    if (!ReplaceMixerSlotInstance(copy, slotId, name)) return false;
    try {
        presetJsonBySlot[slotId] = PresetStorage::SerializeToJson(preset);
    } catch (...) {
        // The slot runs; its cache entry stays as it was.
    }
    UpdateHostLatency();
    return true;
}

}  // namespace raredazo
