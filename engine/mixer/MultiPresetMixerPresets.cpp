// The mixer's preset operations and node access: building voices off the
// audio path, committing them, slot settings, and reaching the nodes that run
// inside the voices.
#include <algorithm>
#include <cmath>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "engine/presets/Preset.h"

namespace raredazo {

namespace {

// Builds preset voices, moves them into the running pool and passes settings to the nodes inside
// them. A voice is built completely by BuildInstance while nothing else refers to it, then either
// installed directly by AddActivePreset or staged by PreparePresetSwap and put in place by one of
// the three commits. CommitScope surrounds a commit, doing the slow work before it and handing
// over retired voices after it. Later calls look a voice up by id, and an unknown id is answered
// with a false, null or empty result or ignored. Calls that work by node type walk the pool
// instead, several of them taking in the global chains too.
const std::string kHostedPluginType = "7ebf3f9a-bf7d-4f1c-b11c-73a4b3c27546";
const std::string kWasmEffectType = "b96693c3-b1f4-44f8-99b4-016620f89d95";

// The two fixed types count as ringing out whatever category the registry gives them, so they are
// tested first. A type the registry does not know counts as having no tail.
bool TypeRingsOut(const std::string& type) {
    if (type == kHostedPluginType || type == kWasmEffectType) return true;
    const auto info = EffectRegistry::Instance().GetTypeInfo(type);
    return info && (info->category == "delay" || info->category == "reverb");
}

}  // namespace

// Reads the mixer's state but changes none of it, and the caller owns the result until it is
// handed to the pool. What changes in the mixer between build and commit is not seen here;
// PrepareStagedVoiceForCommit catches up on rate and block size.
std::unique_ptr<PresetInstance> MultiPresetMixer::BuildInstance(const Preset& preset, const std::string& id,
                                                                const std::string& name) const {
    auto voice = std::make_unique<PresetInstance>();
    voice->config.id = id;
    voice->config.name = name;

    // The boundary gain nodes are added to a copy, so the caller's preset is not altered.
    Preset copy = preset;
    EnsurePresetBoundaryGainNodes(copy.graph);
    for (auto& scene : copy.scenes) EnsurePresetBoundaryGainNodes(scene.graph);

    SignalGraphExecutor& executor = voice->executor;
    // Library, type defaults, layout and dual mono are set before SetGraph, so that they are in
    // force when the executor takes the graph.
    executor.SetResourceLibrary(resourceLibrary_);
    executor.SeedNodeTypeConfigDefaults(nodeTypeConfigDefaults_);
    executor.SetInputLayout(voiceInputLayout_);
    executor.SetDualMono(dualMonoActive_);
    executor.SetGraph(copy.graph);
    executor.SetTelemetryEnabled(telemetry_.diagnosticsEnabled.load(std::memory_order_relaxed));

    // Summed in 64 bits and then clamped, so a huge graph cannot wrap to a negative cost: a sum of
    // 3000000000 is stored as 2147483647. An empty graph sums to 0 and is stored as 1, so the cost
    // is always positive.
    std::int64_t cost = 0;
    for (const auto& type : executor.GetNodeTypes()) cost += SignalGraphExecutor::NodeCost(type);
    voice->cost = static_cast<std::int32_t>(std::clamp<std::int64_t>(cost, 1, INT32_MAX));

    // The tail is judged on the deep list of types, whereas the cost above uses the plain one.
    const auto deepTypes = executor.GetNodeTypesDeep();
    voice->hasTail = std::any_of(deepTypes.begin(), deepTypes.end(), TypeRingsOut);

    // Before the host has prepared the mixer there is no rate to prepare for, so the effects are
    // left unprepared. A staged voice is then prepared at commit time if the mixer has been
    // prepared by then.
    if (prepared_) PrepareExecutorForOwner(executor, sampleRate_, maxBlockSize_, log_, "preset " + id);
    voice->ResizeBuffers(maxBlockSize_);
    return voice;
}

void MultiPresetMixer::PreparePresetSwap(const Preset& preset, const std::string& id, const std::string& name) {
    // Voices retired by earlier commits are handed over first, so they do not pile up across
    // swaps.
    pool_.HandOverRetired();
    pool_.Stage(BuildInstance(preset, id, name));
    // The voice is committed next: the chains are woken here rather than by
    // the commit, where the wake would fetch a word the audio thread writes
    // every block.
    rest_.Wake();
}

// Reaches the voice between staging and commit, when looking it up by id is not the way to it.
// Does nothing when no voice is staged.
void MultiPresetMixer::SetStagedNodeParam(const std::string& nodeId, const std::string& key, double value) {
    if (PresetInstance* voice = pool_.StagedVoice()) voice->executor.SetNodeParam(nodeId, key, value);
}

// What the commits run under the engine mutex is marked hot, as in the voice
// pool: side by side, the code of a commit sits on few pages.

MultiPresetMixer::CommitScope::CommitScope(MultiPresetMixer& mixer) : mixer_(mixer) {
    mixer_.PrepareStagedVoiceForCommit();
    mixer_.pool_.PrefetchForCommit();
}

MultiPresetMixer::CommitScope::~CommitScope() {
    // A hand-over that fails (the retirement thread cannot start, no memory)
    // destroys the voice it was handing over here and leaves the others
    // waiting in the pool for the next hand-over: the next staging
    // (PreparePresetSwap) or idle tick (CollectRetiredMainThread).
    try {
        // An exception leaving a destructor would end the program, so it is swallowed here.
        mixer_.pool_.HandOverRetired();
    } catch (...) {
    }
}

// A voice is built without the engine mutex; the host may prepare the mixer
// for another rate or block size before it is committed. Its effects and
// buffers are then brought to the sizes in force, so that no block can run it
// with buffers shorter than the block: by the commit scope before the commit
// takes the engine mutex, and checked again by the commit under it, since the
// host may prepare the mixer in between.
[[gnu::hot]] void MultiPresetMixer::PrepareStagedVoiceForCommit() {
    PresetInstance* voice = pool_.StagedVoice();
    if (voice == nullptr) return;
    // A voice built for blocks of 256 while the host now asks for 512 is prepared again here; one
    // that already fits costs only the check.
    if (prepared_ && NeedsPreparationFor(voice->executor, sampleRate_, maxBlockSize_))
        PrepareExecutorForOwner(voice->executor, sampleRate_, maxBlockSize_, log_, "preset " + voice->config.id);
    // Checked apart from the effects, because the buffers must fit even when the mixer is not
    // prepared. A negative block size counts as 0, which also keeps the conversion to an unsigned
    // size from wrapping.
    if (voice->outL.size() != static_cast<std::size_t>(std::max(maxBlockSize_, 0))) voice->ResizeBuffers(maxBlockSize_);
}

// The repeated preparation is normally just a few comparisons, the commit scope having done the
// work. The mix gain returns to unity, 0 dB and factor 1.0, only when the swap took place; a
// failed one leaves the old gain with the old voices.
[[gnu::hot]] bool MultiPresetMixer::CommitPresetSwap() {
    PrepareStagedVoiceForCommit();
    if (!pool_.CommitSwap()) return false;
    mixGainDb_ = 0.0;
    mixGain_ = 1.0;
    return true;
}

[[gnu::hot]] bool MultiPresetMixer::CommitPresetAddition(const std::string& id) {
    PrepareStagedVoiceForCommit();
    return pool_.CommitAddition(id);
}

[[gnu::hot]] bool MultiPresetMixer::CommitPresetReplacement(const std::string& id) {
    PrepareStagedVoiceForCommit();
    return pool_.CommitReplacement(id);
}

// Skips staging and installs the voice directly, so a voice already staged is not involved. An id
// in use is refused before the costly build.
bool MultiPresetMixer::AddActivePreset(const Preset& preset, const std::string& id, const std::string& name) {
    if (pool_.Find(id) != nullptr) return false;
    pool_.Install(BuildInstance(preset, id, name));
    rest_.Wake();
    return true;
}

// The id is checked before anything is built, so an unknown one stages nothing. The rest is the
// ordinary staging and commit, run back to back.
bool MultiPresetMixer::ReplaceActivePresetInPlace(const Preset& preset, const std::string& id,
                                                  const std::string& name) {
    if (pool_.Find(id) == nullptr) return false;
    PreparePresetSwap(preset, id, name);
    return CommitPresetReplacement(id);
}

[[gnu::hot]] void MultiPresetMixer::RemoveActivePreset(const std::string& id) {
    // Wakes before the lookup, so an id that matches no voice still ends the rest.
    rest_.Wake();
    pool_.Remove(id);
}

[[gnu::hot]] bool MultiPresetMixer::RenameActivePreset(const std::string& oldId, const std::string& newId,
                                                       const std::string& newName) {
    return pool_.Rename(oldId, newId, newName);
}

void MultiPresetMixer::SetPresetSwapTailSeconds(double seconds) {
    pool_.SetTailSeconds(seconds);
}

void MultiPresetMixer::SetPresetMix(const std::string& id, double mix) {
    // std::clamp would let a NaN through, since its comparisons are all false, so NaN is caught
    // first and means full mix. Otherwise 1.7 becomes 1.0 and -0.2 becomes 0.0.
    if (auto* voice = pool_.Find(id)) voice->config.mix = std::isnan(mix) ? 1.0 : std::clamp(mix, 0.0, 1.0);
}

void MultiPresetMixer::SetPresetPan(const std::string& id, double pan) {
    // A pan that is not a number is ignored: the voice stays where it was.
    if (std::isnan(pan)) return;
    if (auto* voice = pool_.Find(id)) voice->config.pan = std::clamp(pan, -1.0, 1.0);
}

void MultiPresetMixer::SetPresetMute(const std::string& id, bool mute) {
    // A voice muted in the middle of a note picks it up where it was.
    rest_.Wake();
    if (auto* voice = pool_.Find(id)) voice->config.mute = mute;
}

void MultiPresetMixer::SetPresetSolo(const std::string& id, bool solo) {
    rest_.Wake();
    if (auto* voice = pool_.Find(id)) voice->config.solo = solo;
}

// Voices that are no longer live are left out, though they may still be in the pool.
std::vector<std::string> MultiPresetMixer::GetActivePresetIds() const {
    std::vector<std::string> ids;
    for (const auto& voice : pool_.Voices())
        if (voice->IsLive()) ids.push_back(voice->config.id);
    return ids;
}

std::optional<PresetInstanceConfig> MultiPresetMixer::GetPresetConfig(const std::string& id) const {
    // Returns a copy, so later changes to the slot do not show in it.
    if (const auto* voice = pool_.Find(id)) return voice->config;
    return std::nullopt;
}

std::vector<std::string> MultiPresetMixer::GetPresetNodeTypes(const std::string& id) const {
    if (const auto* voice = pool_.Find(id)) return voice->executor.GetNodeTypes();
    return {};
}

int MultiPresetMixer::GetPresetCount() const {
    return pool_.LiveCount();
}

int MultiPresetMixer::GetRetiringPresetCount() const {
    return pool_.RetiringCount();
}

void MultiPresetMixer::SetNodeParam(const std::string& id, const std::string& nodeId, const std::string& key,
                                    double value) {
    if (auto* voice = pool_.Find(id)) voice->executor.SetNodeParam(nodeId, key, value);
}

void MultiPresetMixer::SetNodeEnabled(const std::string& id, const std::string& nodeId, bool enabled) {
    if (auto* voice = pool_.Find(id)) voice->executor.SetNodeEnabled(nodeId, enabled);
}

void MultiPresetMixer::SetNodeConfig(const std::string& id, const std::string& nodeId, const std::string& key,
                                     const std::string& value) {
    if (auto* voice = pool_.Find(id)) voice->executor.SetNodeConfig(nodeId, key, value);
}

EffectProcessor* MultiPresetMixer::RecordNodeConfig(const std::string& id, const std::string& nodeId,
                                                    const std::string& key, const std::string& value) {
    auto* voice = pool_.Find(id);
    return voice != nullptr ? voice->executor.RecordNodeConfig(nodeId, key, value) : nullptr;
}

// An empty result can mean an unknown voice as well as an empty setting.
std::string MultiPresetMixer::GetNodeConfig(const std::string& id, const std::string& nodeId,
                                            const std::string& key) const {
    const auto* voice = pool_.Find(id);
    return voice != nullptr ? voice->executor.GetNodeConfig(nodeId, key) : std::string();
}

// The pointer is borrowed from the voice's executor and the caller must not delete it.
EffectProcessor* MultiPresetMixer::GetNodeProcessor(const std::string& id, const std::string& nodeId) {
    auto* voice = pool_.Find(id);
    return voice != nullptr ? voice->executor.GetNodeProcessor(nodeId) : nullptr;
}

const EffectProcessor* MultiPresetMixer::GetNodeProcessor(const std::string& id, const std::string& nodeId) const {
    const auto* voice = pool_.Find(id);
    return voice != nullptr ? voice->executor.GetNodeProcessor(nodeId) : nullptr;
}

bool MultiPresetMixer::LoadNodeResource(const std::string& id, const std::string& nodeId, const ResourceRef& ref) {
    auto* voice = pool_.Find(id);
    return voice != nullptr && voice->executor.LoadNodeResource(nodeId, ref);
}

// The first live voice in pool order that has a target wins. The type is compared as given, so
// callers holding an alias must resolve it first, as SetNodeParamByType does.
SignalGraphExecutor::AutomationTarget MultiPresetMixer::FindAutomationTarget(const std::string& type) {
    for (const auto& voice : pool_.Voices()) {
        if (!voice->IsLive()) continue;
        auto target = voice->executor.FindAutomationTarget(type);
        if (target.nodeId != nullptr) return target;
    }
    return {};
}

bool MultiPresetMixer::SetAutomatedNodesEnabled(const std::string& type, bool enabled) {
    bool any = false;
    // The call stands to the left of the || on purpose: with any first, evaluation would stop at
    // the first match and the remaining voices would not be switched.
    for (const auto& voice : pool_.Voices())
        if (voice->IsLive()) any = voice->executor.SetAutomatedNodesEnabled(type, enabled) || any;
    return any;
}

// Writes to one target only, the first found, while SetNodeEnabledByType reaches the live voices
// as a group. False means no live voice has such a node.
bool MultiPresetMixer::SetNodeParamByType(const std::string& type, const std::string& key, double value) {
    const auto target = FindAutomationTarget(EffectRegistry::Instance().Resolve(type));
    if (target.nodeId == nullptr) return false;
    SignalGraphExecutor::SetAutomationTargetParam(target, key, value);
    return true;
}

bool MultiPresetMixer::SetNodeEnabledByType(const std::string& type, bool enabled) {
    return SetAutomatedNodesEnabled(EffectRegistry::Instance().Resolve(type), enabled);
}

// Returns the voice's id and the node's id, from the first live voice with a match. The type is
// not resolved here.
std::optional<std::pair<std::string, std::string>> MultiPresetMixer::FindFirstEnabledNodeOfType(
    const std::string& type) const {
    for (const auto& voice : pool_.Voices()) {
        if (!voice->IsLive()) continue;
        const auto nodes = voice->executor.FindNodesOfType(type, false);
        if (!nodes.empty()) return std::make_pair(voice->config.id, nodes.front());
    }
    return std::nullopt;
}

// Goes to the listed voices whether live or not, so one that is ringing out follows the change
// too.
void MultiPresetMixer::SetNodeConfigForType(const std::string& type, const std::string& key, const std::string& value) {
    for (const auto& voice : pool_.Voices()) voice->executor.SetNodeConfigForType(type, key, value);
    globalChain_.preExecutor->SetNodeConfigForType(type, key, value);
    globalChain_.postExecutor->SetNodeConfigForType(type, key, value);
}

void MultiPresetMixer::SetNodeTypeConfigDefault(const std::string& type, const std::string& key,
                                                const std::string& value) {
    // Kept in the mixer as well, because BuildInstance seeds later voices from this table.
    nodeTypeConfigDefaults_[type][key] = value;
    for (const auto& voice : pool_.Voices()) voice->executor.SetNodeTypeConfigDefault(type, key, value);
    globalChain_.preExecutor->SetNodeTypeConfigDefault(type, key, value);
    globalChain_.postExecutor->SetNodeTypeConfigDefault(type, key, value);
}

// A voice held by a worker is passed over and keeps its tempo until a later call finds it free.
void MultiPresetMixer::SetTempo(double bpm) {
    for (const auto& voice : pool_.Voices())
        if (!voice->HeldByWorker()) voice->executor.SetTempo(bpm);
    globalChain_.preExecutor->SetTempo(bpm);
    globalChain_.postExecutor->SetTempo(bpm);
}

// Applies to the voices only; the global pre-chain has its input gain set by
// ApplyGlobalChainScalars.
void MultiPresetMixer::SetInputTrim(double db) {
    for (const auto& voice : pool_.Voices()) voice->executor.SetInputGainDb(db);
}

void MultiPresetMixer::SetOutputTrim(double db) {
    for (const auto& voice : pool_.Voices()) voice->executor.SetOutputGainDb(db);
}

// First half of a pair: collects pending rebuilds so they can be built elsewhere, then
// CommitDeferredRebuilds installs them. Executors with nothing pending add no entry, and out is
// appended to, not cleared.
void MultiPresetMixer::TakeDeferredRebuilds(std::vector<GraphRebuildWork>& out) {
    auto take = [&out](SignalGraphExecutor& executor) {
        if (auto rebuild = executor.TakeDeferredRebuilds())
            out.push_back({&executor, executor.Generation(), std::move(rebuild)});
    };
    for (const auto& voice : pool_.Voices())
        if (voice->IsLive()) take(voice->executor);
    take(*globalChain_.preExecutor);
    take(*globalChain_.postExecutor);
}

void MultiPresetMixer::CommitDeferredRebuilds(std::vector<GraphRebuildWork>& work) {
    // An empty list leaves a resting mixer at rest.
    if (!work.empty()) rest_.Wake();
    for (auto& entry : work) {
        if (entry.executor == nullptr || !entry.rebuild) continue;
        // The work names its executor by generation: an executor built while
        // the work was being built may sit at the address of a retired one.
        SignalGraphExecutor* current = nullptr;
        for (SignalGraphExecutor* chain : {globalChain_.preExecutor.get(), globalChain_.postExecutor.get()})
            if (chain != nullptr && chain->Generation() == entry.executorGeneration) current = chain;
        for (const auto& voice : pool_.Voices())
            if (current == nullptr && voice->IsLive() && voice->executor.Generation() == entry.executorGeneration)
                current = &voice->executor;
        // Work whose executor is gone finds no match and is dropped. If it was taken from
        // generation 7 and generation 9 now sits at that address, the comparison fails and the new
        // executor is left alone.
        if (current != nullptr) current->CommitDeferredRebuilds(*entry.rebuild);
    }
}

// Results come in signal order, pre-chain, live voices, post-chain, and values[i] in a readout
// belongs to keys[i]. The read scope stays open throughout, as the executors are walked directly.
std::vector<MultiPresetMixer::NodeReadout> MultiPresetMixer::ReadNodeParamsForType(
    const std::string& type, const std::vector<std::string>& keys) const {
    std::vector<NodeReadout> result;
    if (type.empty() || keys.empty()) return result;
    PresetVoicePool::ReadScope scope(pool_);
    auto read = [&](const SignalGraphExecutor& executor, const char* where, const std::string& presetId) {
        for (const auto& nodeId : executor.FindNodesOfType(type, true)) {
            const EffectProcessor* processor = executor.GetNodeProcessor(nodeId);
            if (processor == nullptr) continue;
            NodeReadout readout{where, presetId, nodeId, {}};
            readout.values.reserve(keys.size());
            for (const auto& key : keys) readout.values.push_back(processor->GetParam(key));
            result.push_back(std::move(readout));
        }
    };
    read(*globalChain_.preExecutor, "pre", {});
    for (const auto& voice : pool_.Voices())
        if (voice->IsLive()) read(voice->executor, "preset", voice->config.id);
    read(*globalChain_.postExecutor, "post", {});
    return result;
}

// Asking for a node also puts the watch on it, and the watch stays until ClearSpectrumTaps or
// another request changes it. An unknown scope, voice or node gives false.
bool MultiPresetMixer::ReadNodeSpectrum(std::string_view scope, const std::string& presetId, const std::string& nodeId,
                                        std::array<float, SpectrumTap::kBands>& out) {
    PresetVoicePool::ReadScope readScope(pool_);
    SignalGraphExecutor* executor = nullptr;
    if (scope == "pre") {
        executor = globalChain_.preExecutor.get();
    } else if (scope == "post") {
        executor = globalChain_.postExecutor.get();
    } else if (scope == "preset") {
        // An empty presetId takes the first live voice.
        for (const auto& voice : pool_.Voices())
            if (voice->IsLive() && (presetId.empty() || voice->config.id == presetId)) {
                executor = &voice->executor;
                break;
            }
    }
    if (executor == nullptr || !executor->WatchNodeSpectrum(nodeId)) return false;
    return executor->ReadWatchedSpectrum(out, SpectrumTap::Clock::now());
}

void MultiPresetMixer::ClearSpectrumTaps() {
    PresetVoicePool::ReadScope scope(pool_);
    globalChain_.preExecutor->ClearSpectrumWatch();
    globalChain_.postExecutor->ClearSpectrumWatch();
    for (const auto& voice : pool_.Voices()) voice->executor.ClearSpectrumWatch();
}

void MultiPresetMixer::SetSignalDiagnosticsEnabled(bool enabled) {
    // The flag is stored before the executors are told, so a voice built from now on picks it up
    // in BuildInstance. Relaxed order is enough, as no other data is published through it.
    telemetry_.diagnosticsEnabled.store(enabled, std::memory_order_relaxed);
    PresetVoicePool::ReadScope scope(pool_);
    globalChain_.preExecutor->SetTelemetryEnabled(enabled);
    globalChain_.postExecutor->SetTelemetryEnabled(enabled);
    for (const auto& voice : pool_.Voices()) voice->executor.SetTelemetryEnabled(enabled);
}

}  // namespace raredazo
