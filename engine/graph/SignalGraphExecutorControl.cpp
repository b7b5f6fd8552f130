// Node control, deferred rebuilds, measurements and the spectrum watch of the executor.
#include "engine/graph/SignalGraphExecutor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/InputAnalyzerEffect.h"
#include "engine/graph/InnerGraphProcessor.h"

namespace raredazo {

namespace {

// Rebuilds taken from the processors of one executor. Each entry names its
// processor by node id and token, never by address, so a processor that was
// replaced (even by one that reuses the freed address) never gets the commit.
class GraphRebuild : public DeferredRebuild {
public:
    // The token pins down one particular processor, because a node keeps its id when its processor
    // is exchanged. The entry owns the rebuild from the moment it is taken until the whole
    // GraphRebuild is destroyed.
    struct Entry {
        std::string nodeId;
        std::uint64_t processorToken = 0;
        std::unique_ptr<DeferredRebuild> rebuild;
    };

    // Runs the collected rebuilds one after another in the order they were taken. It looks up no
    // node and no processor itself; matching results to processors is left to
    // CommitDeferredRebuilds.
    void Build() override {
        for (auto& entry : entries) entry.rebuild->Build();
    }

    std::vector<Entry> entries;
};

// Visits the live processor, its dual-mono twin and a twin that is staged but not yet live,
// skipping empty slots. Settings sent through here therefore reach a staged twin at once, unlike
// automation and tempo, which InstallStagedTwin has to catch up on.
template <typename Fn>
void ForEachProcessor(SignalGraphExecutor::NodeState& state, Fn fn) {
    for (EffectProcessor* processor : {state.processor.get(), state.twin.get(), state.stagedTwin.get()})
        if (processor != nullptr) fn(*processor);
}

}  // namespace

// Returns null for an unknown id. Otherwise the pointer leads into nodeStates itself, so it must
// not be kept beyond the removal of that node.
SignalGraphExecutor::NodeState* SignalGraphExecutor::FindNodeState(const std::string& nodeId) {
    const auto it = nodeStates.find(nodeId);
    return it != nodeStates.end() ? &it->second : nullptr;
}

const SignalGraphExecutor::NodeState* SignalGraphExecutor::FindNodeState(const std::string& nodeId) const {
    const auto it = nodeStates.find(nodeId);
    return it != nodeStates.end() ? &it->second : nullptr;
}

// Null has two meanings here: the id is unknown, or the node exists but has no processor. Callers
// that must tell them apart need FindNodeState.
EffectProcessor* SignalGraphExecutor::GetNodeProcessor(const std::string& nodeId) {
    auto* state = FindNodeState(nodeId);
    return state != nullptr ? state->processor.get() : nullptr;
}

const EffectProcessor* SignalGraphExecutor::GetNodeProcessor(const std::string& nodeId) const {
    const auto* state = FindNodeState(nodeId);
    return state != nullptr ? state->processor.get() : nullptr;
}

// Writes the value to the graph node as well as to the processors. The graph copy is what a later
// twin is configured from and what InstallStagedTwin replays, so updating only the processors
// would let a new twin start with the old value. Either half is skipped if the graph or the state
// map lacks the node.
void SignalGraphExecutor::SetNodeParam(const std::string& nodeId, const std::string& key, double value) {
    if (auto* node = FindGraphNode(nodeId)) node->params[key] = value;
    if (auto* state = FindNodeState(nodeId))
        ForEachProcessor(*state, [&](EffectProcessor& processor) { processor.SetParam(key, value); });
}

// Keeps the graph flag and the atomic flag of each processor in step. The graph flag decides for
// nodes without a processor and is copied to a staged twin when it goes live.
void SignalGraphExecutor::SetNodeEnabled(const std::string& nodeId, bool enabled) {
    if (auto* node = FindGraphNode(nodeId)) node->enabled = enabled;
    if (auto* state = FindNodeState(nodeId))
        ForEachProcessor(*state, [&](EffectProcessor& processor) { processor.enabled.store(enabled); });
}

// The live processor answers first, even where the graph holds another value for the key; the
// stored config counts only while there is no processor. An empty result may mean an unknown node,
// an unknown key or a value that is itself empty.
std::string SignalGraphExecutor::GetNodeConfig(const std::string& nodeId, const std::string& key) const {
    if (const auto* processor = GetNodeProcessor(nodeId)) return processor->GetConfig(key);
    if (const auto* node = FindGraphNode(nodeId))
        if (const auto it = node->config.find(key); it != node->config.end()) return it->second;
    return {};
}

// Stores the value in the graph without passing it to a processor, and returns the node's main
// processor so that the caller can do so. Null means there is nothing to pass it to, though the
// value may still have been recorded.
EffectProcessor* SignalGraphExecutor::RecordNodeConfig(const std::string& nodeId, const std::string& key,
                                                       const std::string& value) {
    // Opening a plug-in editor is an action, not a setting to keep.
    if (key != "showPluginEditor" && key != "openPluginEditor")
        if (auto* node = FindGraphNode(nodeId)) node->config[key] = value;
    return GetNodeProcessor(nodeId);
}

void SignalGraphExecutor::SetNodeConfig(const std::string& nodeId, const std::string& key, const std::string& value) {
    if (RecordNodeConfig(nodeId, key, value) == nullptr) return;
    // The lookup cannot give null here: RecordNodeConfig returned a processor, and that processor
    // was found through the same node state.
    ForEachProcessor(*FindNodeState(nodeId), [&](EffectProcessor& processor) { processor.SetConfig(key, value); });
}

// Remembers the default under the type name exactly as given, then applies it to the nodes that
// exist now. Only processors are changed; the config stored in the graph nodes stays as it was.
void SignalGraphExecutor::SetNodeTypeConfigDefault(const std::string& type, const std::string& key,
                                                   const std::string& value) {
    nodeTypeConfigDefaults[type][key] = value;
    SetNodeConfigForType(type, key, value);
}

void SignalGraphExecutor::SetNodeConfigForType(const std::string& type, const std::string& key,
                                               const std::string& value) {
    // A node stored under an alias of the type (or the type under an alias of
    // the node's) is one of its nodes all the same.
    const auto& registry = EffectRegistry::Instance();
    const std::string canonical = registry.Resolve(type);
    // A node of the wanted type takes the value directly. A composite of another type hands it to
    // its inner executor as a default, so that executor records it too and repeats the search in
    // its own composites. A composite that matches the type itself is configured but not searched
    // inside.
    for (auto& [id, state] : nodeStates) {
        if (!state.processor) continue;
        if (registry.Resolve(state.type) == canonical)
            ForEachProcessor(state, [&](EffectProcessor& processor) { processor.SetConfig(key, value); });
        else if (auto* composite = dynamic_cast<InnerGraphProcessor*>(state.processor.get()))
            composite->GetInnerExecutor().SetNodeTypeConfigDefault(type, key, value);
    }
}

void SignalGraphExecutor::SeedNodeTypeConfigDefaults(const NodeTypeConfigDefaults& defaults) {
    // Iterate a copy: seeding from our own map must not walk it while it changes.
    const NodeTypeConfigDefaults copy = defaults;
    for (const auto& [type, values] : copy)
        for (const auto& [key, value] : values) SetNodeTypeConfigDefault(type, key, value);
}

// Picks the first switched-on node of the type in execution order, the order in which
// BuildExecutionPlan fills automationTargets. The type is compared with resolvedType without
// asking the registry, so the caller must pass the resolved name; an alias finds nothing.
SignalGraphExecutor::AutomationTarget SignalGraphExecutor::FindAutomationTarget(const std::string& type) {
    for (auto& [state, node] : automationTargets) {
        if (state->resolvedType != type) continue;
        // The processor's own flag wins when there is one, then the graph node's flag; with
        // neither, the node counts as switched on.
        const bool switchedOn =
            state->processor ? state->processor->enabled.load() : (node == nullptr || node->enabled);
        if (!switchedOn) continue;
        // The target carries raw pointers to the processor and its twin, so it must not be used
        // after either has been replaced.
        return {state->processor.get(), state->twin.get(), node, state->sharedId.get(), state->sharedId};
    }
    return {};
}

// Changes the graph value only if the key is already there and never inserts one, so automation
// cannot grow the parameter map. Each part of the target may be null and is then skipped, which
// makes an empty target from FindAutomationTarget harmless to pass.
void SignalGraphExecutor::SetAutomationTargetParam(const AutomationTarget& target, const std::string& key,
                                                   double value) {
    if (target.node != nullptr)
        if (const auto it = target.node->params.find(key); it != target.node->params.end()) it->second = value;
    if (target.processor != nullptr) target.processor->SetParam(key, value);
    if (target.twin != nullptr) target.twin->SetParam(key, value);
}

// Switches every node of the type, not just the first, and expects a resolved type name like
// FindAutomationTarget. The result tells whether such a node exists, not whether a flag changed:
// disabling an already disabled node still returns true. A staged twin is left alone and takes the
// graph flag when it is installed.
bool SignalGraphExecutor::SetAutomatedNodesEnabled(const std::string& type, bool enabled) {
    bool matched = false;
    for (auto& [state, node] : automationTargets) {
        if (state->resolvedType != type) continue;
        matched = true;
        if (node != nullptr) node->enabled = enabled;
        if (state->processor) state->processor->enabled.store(enabled);
        if (state->twin) state->twin->enabled.store(enabled);
    }
    return matched;
}

// Both names are resolved, so aliases match. Ids come in execution order, and a node that is
// missing from executionOrder is not reported even if it has a state.
std::vector<std::string> SignalGraphExecutor::FindNodesOfType(const std::string& type, bool includeDisabled) const {
    const auto& registry = EffectRegistry::Instance();
    const std::string canonical = registry.Resolve(type);
    std::vector<std::string> result;
    for (const auto& id : executionOrder) {
        const auto* state = FindNodeState(id);
        if (state == nullptr || registry.Resolve(state->type) != canonical) continue;
        bool enabled = true;
        if (state->processor)
            enabled = state->processor->enabled.load();
        else if (const auto* node = FindGraphNode(id))
            enabled = node->enabled;
        if (enabled || includeDisabled) result.push_back(id);
    }
    return result;
}

// Disabled nodes count too, so the result may name a node that is currently switched off. No match
// gives an empty string.
std::string SignalGraphExecutor::FindFirstNodeOfType(const std::string& type) const {
    const auto ids = FindNodesOfType(type, true);
    return ids.empty() ? std::string{} : ids.front();
}

// Compares the stored type names literally, without resolving aliases. Execution order decides,
// not the order of the list: for types {B, A} and a graph that runs an A node before a B node, the
// A node is returned.
std::string SignalGraphExecutor::FindFirstNodeOfTypes(const std::vector<std::string>& types) const {
    for (const auto& id : executionOrder)
        if (const auto* state = FindNodeState(id))
            if (std::find(types.begin(), types.end(), state->type) != types.end()) return id;
    return {};
}

// One entry per node, so a type used by three nodes appears three times.
std::vector<std::string> SignalGraphExecutor::GetNodeTypes() const {
    std::vector<std::string> types;
    for (const auto& [id, state] : nodeStates) types.push_back(state.type);
    return types;
}

// Puts a composite's own type ahead of the types inside it and recurses through nested composites.
// Duplicates are kept.
std::vector<std::string> SignalGraphExecutor::GetNodeTypesDeep() const {
    std::vector<std::string> types;
    for (const auto& [id, state] : nodeStates) {
        types.push_back(state.type);
        if (const auto* composite = dynamic_cast<const InnerGraphProcessor*>(state.processor.get())) {
            const auto inner = composite->GetInnerExecutor().GetNodeTypesDeep();
            types.insert(types.end(), inner.begin(), inner.end());
        }
    }
    return types;
}

void SignalGraphExecutor::SetTempo(double bpm) {
    // The processors are a late node's until it finishes: the tempo reaches
    // them with a later call.
    if (taskPool.HasLateTasks()) return;
    // The early return above stores nothing, so when the same tempo is sent again it still differs
    // from the stored one and gets through. A NaN is refused because it never compares equal,
    // which would defeat the check for an unchanged tempo.
    const double current = tempoBpm.load(std::memory_order_relaxed);
    if (std::isnan(bpm) || std::isnan(current) || bpm == current) return;
    tempoBpm.store(bpm, std::memory_order_relaxed);
    ApplyTempoToProcessors();
}

// Relies on tempoNodes, which BuildExecutionPlan fills with the nodes whose type is tempo-synced;
// before a plan exists this does nothing. Staged twins are not reached and get the tempo in
// InstallStagedTwin.
void SignalGraphExecutor::ApplyTempoToProcessors() {
    const double bpm = tempoBpm.load(std::memory_order_relaxed);
    for (auto* state : tempoNodes) {
        if (state->processor) state->processor->SetParam("bpm", bpm);
        if (state->twin) state->twin->SetParam("bpm", bpm);
    }
}

// First of three steps: take the rebuilds here, run Build on the result, then hand it to
// CommitDeferredRebuilds. Null means no processor had anything to rebuild, so the other two steps
// fall away.
std::unique_ptr<DeferredRebuild> SignalGraphExecutor::TakeDeferredRebuilds() {
    auto result = std::make_unique<GraphRebuild>();
    for (auto& [id, state] : nodeStates) {
        // A processor and its twin each carry their own token, since both may have a rebuild
        // pending under the same node id. Staged twins are not asked.
        const std::pair<EffectProcessor*, std::uint64_t> slots[] = {{state.processor.get(), state.processorToken},
                                                                    {state.twin.get(), state.twinToken}};
        for (const auto& [processor, token] : slots)
            if (processor != nullptr)
                if (auto rebuild = processor->TakeDeferredRebuild())
                    result->entries.push_back({id, token, std::move(rebuild)});
    }
    if (result->entries.empty()) return nullptr;
    return result;
}

// Gives each built result back to the processor it was taken from, provided that processor is
// still in place. If it was taken under token 7 and the node now holds tokens 9 and 10, neither
// slot matches and the result is dropped. A rebuild object of another kind is ignored as a whole.
void SignalGraphExecutor::CommitDeferredRebuilds(DeferredRebuild& rebuild) {
    auto* graphRebuild = dynamic_cast<GraphRebuild*>(&rebuild);
    if (graphRebuild == nullptr) return;
    for (auto& entry : graphRebuild->entries) {
        auto* state = FindNodeState(entry.nodeId);
        // Zero marks a slot without a processor, as InstallStagedTwin leaves it for the staged
        // one, so it must never count as a match.
        if (state == nullptr || entry.processorToken == 0) continue;
        if (state->processor && state->processorToken == entry.processorToken)
            state->processor->CommitDeferredRebuild(*entry.rebuild);
        else if (state->twin && state->twinToken == entry.processorToken)
            state->twin->CommitDeferredRebuild(*entry.rebuild);
    }
}

// The level fields are separate relaxed loads, so each value is whole but they may stem from
// different blocks. An analyzer reading is added only for input analyzers that have a snapshot
// ready.
std::vector<SignalGraphExecutor::NodeSignalLevel> SignalGraphExecutor::GetNodeSignalLevels() const {
    std::vector<NodeSignalLevel> result;
    result.reserve(nodeStates.size());
    for (const auto& [id, state] : nodeStates) {
        NodeSignalLevel level;
        level.nodeId = id;
        level.type = state.type;
        level.peak = state.peak.load(std::memory_order_relaxed);
        level.rms = state.rms.load(std::memory_order_relaxed);
        level.clipCount = state.clipCount.load(std::memory_order_relaxed);
        level.outputChannels = state.outputChannels.load(std::memory_order_relaxed);
        if (const auto* analyzer = dynamic_cast<const InputAnalyzerEffect*>(state.processor.get())) {
            const auto snapshot = analyzer->ReadSnapshot();
            if (snapshot.snapshotReady) {
                // The lowest double stands for a loudness without a value and becomes an empty
                // optional, so readers never see it as a number. A NaN fails the comparison and
                // ends up empty as well.
                const auto loudness = [](double value) -> std::optional<double> {
                    if (value > std::numeric_limits<double>::lowest()) return value;
                    return std::nullopt;
                };
                AnalyzerReading reading;
                reading.peakPercent = snapshot.peakPercent;
                reading.rmsPercent = snapshot.rmsPercent;
                reading.levelDbu = snapshot.levelDbu;
                reading.levelDbv = snapshot.levelDbv;
                reading.levelVolts = snapshot.levelVolts;
                reading.loudnessReady = snapshot.loudnessValid;
                reading.momentaryLufs = loudness(snapshot.momentaryLufs);
                reading.shortTermLufs = loudness(snapshot.shortTermLufs);
                reading.integratedLufs = loudness(snapshot.integratedLufs);
                reading.channelsDiffer = snapshot.stereo;
                reading.channelCount = snapshot.activeChannels;
                reading.spectrogram.assign(snapshot.spectrumDb.begin(), snapshot.spectrumDb.end());
                // This range and the one for the Bark bands are constants set here, not values
                // read from the snapshot.
                reading.spectrogramRange = {-120.0, 0.0, 20.0, 20000.0};
                reading.barkBands.assign(snapshot.barkDb.begin(), snapshot.barkDb.end());
                reading.barkRange = {-96.0, 0.0, 20.0, 15500.0};
                reading.stamp = snapshot.timestampMs;
                level.analyzer = std::move(reading);
            }
        }
        result.push_back(std::move(level));
    }
    return result;
}

// With telemetry off, the block figures keep their defaults and no node times are listed, but node
// latencies are still filled in.
SignalGraphExecutor::DSPPerformanceStats SignalGraphExecutor::GetPerformanceStats() const {
    DSPPerformanceStats stats;
    const bool telemetry = IsTelemetryEnabled();
    if (telemetry) {
        stats.totalProcessingTimeUs = lastBlockTimeUs.load(std::memory_order_relaxed);
        stats.realTimeUs = lastBlockDurationUs.load(std::memory_order_relaxed);
        stats.dspLoadPercent = lastLoadPercent.load(std::memory_order_relaxed);
    }
    for (const auto& [id, state] : nodeStates) {
        const bool running = state.processor && state.processor->enabled.load();
        // Every node gets a latency entry; a disabled node or one without a processor reports 0,
        // as in GetTotalLatencySamples.
        stats.nodeLatencySamples[id] = running ? state.processor->GetLatencySamples() : 0;
        const double time = state.processTimeUs.load(std::memory_order_relaxed);
        // A negative time is left out of the map, so a missing key means no time to report rather
        // than zero.
        if (telemetry && time >= 0.0) stats.nodeProcessingTimesUs[id] = time;
    }
    return stats;
}

// Finds the slowest path by adding each node's latency to the largest latency among its sources.
// With branches of 64 and 128 samples meeting at the output, the result is 128, not 192. Sources
// must come before their readers in executionOrder, because a source without an entry yet is
// ignored.
std::int32_t SignalGraphExecutor::GetTotalLatencySamples() const {
    std::map<std::string, std::int32_t> latencyAt;
    for (const auto& id : executionOrder) {
        std::int32_t latency = 0;
        if (const auto edges = incomingEdges.find(id); edges != incomingEdges.end())
            for (const auto edgeIndex : edges->second) {
                if (edgeIndex >= graph.edges.size()) continue;
                if (const auto from = latencyAt.find(graph.edges[edgeIndex].from); from != latencyAt.end())
                    latency = std::max(latency, from->second);
            }
        // A disabled node adds nothing of its own but still passes on the latency that reaches it.
        if (const auto* state = FindNodeState(id);
            state != nullptr && state->processor && state->processor->enabled.load())
            latency += state->processor->GetLatencySamples();
        latencyAt[id] = latency;
    }
    // Without an output node in the order, the largest latency found at any node is reported, or 0
    // for an empty graph.
    if (const auto output = latencyAt.find("__output__"); output != latencyAt.end()) return output->second;
    std::int32_t largest = 0;
    for (const auto& [id, latency] : latencyAt) largest = std::max(largest, latency);
    return largest;
}

// Moves the single tap to another node. An unknown id ends the current watch instead of leaving
// the old node watched, and returns false.
bool SignalGraphExecutor::WatchNodeSpectrum(const std::string& nodeId) {
    const auto* state = FindNodeState(nodeId);
    if (state == nullptr) {
        ClearSpectrumWatch();
        return false;
    }
    // Checks the node's pointer as well as the id: a node state made anew under the same id has no
    // tap yet and must go through ApplySpectrumWatch again. That case does not restart the tap,
    // since the watched node is the same.
    if (nodeId == watchedNodeId && spectrumTap &&
        state->spectrumTap.load(std::memory_order_relaxed) == spectrumTap.get())
        return true;
    if (!spectrumTap) spectrumTap = std::make_unique<SpectrumTap>();
    const bool switched = nodeId != watchedNodeId;
    // Must be set before ApplySpectrumWatch, which finds the node by comparing ids with it.
    watchedNodeId = nodeId;
    ApplySpectrumWatch();
    if (switched) spectrumTap->Restart();
    return true;
}

// Points the watched node at the tap and clears the pointer in all others, so at most one node
// feeds it. BuildExecutionPlan calls this too, which restores the watch on new node states.
void SignalGraphExecutor::ApplySpectrumWatch() {
    for (auto& [id, state] : nodeStates)
        // Release: the audio thread must see a newly made tap whole.
        state.spectrumTap.store(!watchedNodeId.empty() && id == watchedNodeId ? spectrumTap.get() : nullptr,
                                std::memory_order_release);
}

// Only detaches the tap and does not free it, because the audio thread may have loaded the pointer
// just before it was cleared. WatchNodeSpectrum uses the same tap again later.
void SignalGraphExecutor::ClearSpectrumWatch() {
    if (watchedNodeId.empty()) return;
    watchedNodeId.clear();
    ApplySpectrumWatch();
}

// Returns false and leaves the output array untouched when no node is watched.
bool SignalGraphExecutor::ReadWatchedSpectrum(std::array<float, SpectrumTap::kBands>& out,
                                              SpectrumTap::Clock::time_point now) {
    if (!spectrumTap || watchedNodeId.empty()) return false;
    spectrumTap->Analyze(sampleRate, out, now);
    return true;
}

}  // namespace raredazo
