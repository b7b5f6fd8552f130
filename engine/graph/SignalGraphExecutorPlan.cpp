// Execution plan, note routing, dual-mono twins and channel layout of the executor.
#include "engine/graph/SignalGraphExecutor.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/MixerEffect.h"
#include "engine/graph/InnerGraphProcessor.h"

namespace raredazo {

namespace {

// Returns a pointer to the value inside the graph node, so later changes to it are seen without
// another lookup. It is null if the node or the parameter is absent, and it dangles once the node
// list is replaced, which is why ClearPlan resets it.
const double* GainDbParam(const SignalGraph& graph, const std::string& id) {
    for (const auto& node : graph.nodes)
        if (node.id == id) {
            const auto it = node.params.find("gainDb");
            return it != node.params.end() ? &it->second : nullptr;
        }
    return nullptr;
}

}  // namespace

// Drops everything the plan holds; it points into the node states.
void SignalGraphExecutor::ClearPlan() {
    plan.clear();
    levelPlans.clear();
    inputPlan = nullptr;
    outputPlans.clear();
    automationTargets.clear();
    tempoNodes.clear();
    soundsWithoutInput = false;
    // These executors belong to composite processors, and the gain pointers below lead into the
    // graph's nodes, so both go stale with their owners and not just with the node states.
    innerExecutors.clear();
    inputGainDbParam = outputGainDbParam = nullptr;
}

// Needs nodeStates, the graph, incomingEdges, levels and executionOrder to be complete. It creates
// all plan entries first, because the steps after that store pointers to entries and a growing
// vector would invalidate them. Channel layout, tempo and the spectrum watch come last, as they
// read the lists built here.
void SignalGraphExecutor::BuildExecutionPlan() {
    ClearPlan();
    inputGainDbParam = GainDbParam(graph, executor_ids::kInput);
    outputGainDbParam = GainDbParam(graph, executor_ids::kOutput);

    // Every type is resolved here, so the audio thread never asks the registry.
    plan.reserve(nodeStates.size());
    const auto& registry = EffectRegistry::Instance();
    // Edges and levels name nodes by id; this maps an id to its index in the plan.
    std::unordered_map<std::string, std::int32_t> positions;
    for (auto& [id, state] : nodeStates) {
        state.resolvedType = registry.Resolve(state.type);
        // Node states outlive a plan, so the flag from the previous one has to be cleared before
        // it is decided again below.
        state.followsTempo = false;
        positions[id] = static_cast<std::int32_t>(plan.size());
        PlannedNode entry;
        entry.state = &state;
        entry.isInput = state.type == "input";
        entry.isOutput = state.type == "output" || id == executor_ids::kOutput;
        entry.isSplitter = state.type == executor_ids::kSplitterType;
        entry.isMixer = state.type == executor_ids::kMixerType;
        // The mixer pointer stays null if the node has the mixer type but its processor is of
        // another class.
        if (entry.isMixer && state.processor) entry.mixer = dynamic_cast<MixerEffect*>(state.processor.get());
        if (state.processor) {
            entry.noteOutput = state.processor->GetNoteOutput();
            entry.acceptsNotes = state.processor->AcceptsNoteInput();
            // Hosted plug-ins and modules may be instruments or generators; a
            // composite sounds as its insides do.
            const std::string type = state.processor->GetType();
            // Only the inner executor is recorded, not its present answer, so MaySoundWithoutInput
            // asks it anew each time.
            if (const auto* composite = dynamic_cast<const InnerGraphProcessor*>(state.processor.get()))
                innerExecutors.push_back(&composite->GetInnerExecutor());
            else if (type == "plugin_host" || type == "wasm_host")
                soundsWithoutInput = true;
            if (const auto info = registry.GetTypeInfo(state.resolvedType); info && info->tempoSync) {
                state.followsTempo = true;
                tempoNodes.push_back(&state);
            }
        }
        plan.push_back(std::move(entry));
    }

    for (const auto& [id, edgePositions] : incomingEdges) {
        const auto position = positions.find(id);
        // Edges may lead to an id that has no node state; such a target has no plan entry and is
        // skipped.
        if (position == positions.end()) continue;
        auto& entry = plan[static_cast<std::size_t>(position->second)];
        entry.inputs.reserve(edgePositions.size());
        for (const auto edgeIndex : edgePositions) {
            if (edgeIndex >= graph.edges.size()) continue;
            const auto& edge = graph.edges[edgeIndex];
            const auto source = nodeStates.find(edge.from);
            // An edge whose source has no state is kept with a null source, so whoever walks the
            // inputs must check for null. It also still counts towards the size tested below.
            entry.inputs.push_back(
                {source != nodeStates.end() ? &source->second : nullptr, static_cast<float>(edge.gain), edge.toPort});
        }
        // A mixer with any incoming list sums even a single input; other nodes sum from two inputs
        // on.
        entry.sumsInputs = entry.isMixer || entry.inputs.size() > 1;
    }
    // How many connections read each node's output (see ProcessPlannedNode).
    for (auto& [id, state] : nodeStates) state.consumers = 0;
    for (const auto& entry : plan)
        for (const auto& input : entry.inputs)
            if (input.source != nullptr) ++input.source->consumers;

    // Stores pointers to plan entries, so no entry may be added after this point.
    ResolveNoteRouting();

    for (auto& entry : plan) {
        // The first match in plan order becomes the input, while every output node is collected.
        if (inputPlan == nullptr && (entry.state->type == "input" || entry.state->id == executor_ids::kInput))
            inputPlan = &entry;
        if (entry.state->type == "output" || entry.state->id == executor_ids::kOutput) outputPlans.push_back(&entry);
    }

    levelPlans.reserve(levels.size());
    for (const auto& level : levels) {
        std::vector<std::int32_t> positionsOfLevel;
        positionsOfLevel.reserve(level.size());
        // Ids without a node state drop out of their level, but the level itself is kept even if
        // it ends up empty.
        for (const auto& id : level)
            if (const auto it = positions.find(id); it != positions.end()) positionsOfLevel.push_back(it->second);
        levelPlans.push_back(std::move(positionsOfLevel));
    }

    // Follows execution order rather than plan order, since FindAutomationTarget takes the first
    // match.
    for (const auto& id : executionOrder)
        if (const auto it = nodeStates.find(id); it != nodeStates.end())
            automationTargets.emplace_back(&it->second, FindGraphNode(id));

    // Forced, because a newly made processor must be told its layout even when the width stored in
    // its node state has not changed.
    ResolveChannelLayout(true);
    if (tempoBpm.load(std::memory_order_relaxed) > 0.0) ApplyTempoToProcessors();
    ApplySpectrumWatch();
}

// For each node that accepts notes, walks the connections backwards and collects all note
// producers upstream, however many nodes lie between. The walk goes on past a producer, so in A to
// B to C, with A and B producing notes, C receives from both.
void SignalGraphExecutor::ResolveNoteRouting() {
    std::unordered_map<const NodeState*, std::size_t> positionOf;
    for (std::size_t i = 0; i < plan.size(); ++i) positionOf[plan[i].state] = i;

    for (auto& entry : plan) {
        if (!entry.acceptsNotes) continue;
        std::unordered_set<std::size_t> visited;
        std::vector<std::size_t> stack;
        const auto pushSources = [&](const PlannedNode& from) {
            for (const auto& input : from.inputs)
                if (const auto it = positionOf.find(input.source); it != positionOf.end())
                    if (visited.insert(it->second).second) stack.push_back(it->second);
        };
        pushSources(entry);
        std::vector<std::size_t> producers;
        while (!stack.empty()) {
            const auto position = stack.back();
            stack.pop_back();
            // In a loop the walk can come back to its starting node, which must not be its own
            // note source.
            if (plan[position].noteOutput != nullptr && &plan[position] != &entry) producers.push_back(position);
            pushSources(plan[position]);
        }
        // The stack yields producers in walk order; sorting the positions gives a fixed order that
        // follows the plan.
        std::sort(producers.begin(), producers.end());
        for (const auto position : producers) entry.noteSources.push_back(&plan[position]);
        // Room for every producer at once, which is what lets HandNotesTo push without allocating.
        entry.noteInputs.reserve(producers.size());
    }
}

// Audio path: no allocation (the list was reserved with the plan), no lock.
void SignalGraphExecutor::HandNotesTo(PlannedNode& entry) {
    // Clearing keeps the reserved capacity. Only sources whose producedNotes flag is set are
    // added, so they must have been processed before this node.
    entry.noteInputs.clear();
    for (const auto* source : entry.noteSources)
        if (source->state->producedNotes) entry.noteInputs.push_back(source->noteOutput);
    const std::span<const NoteBlock* const> blocks(entry.noteInputs.data(), entry.noteInputs.size());
    // An empty list is handed over as well, replacing the one from the call before. The span
    // refers to entry.noteInputs and holds only until the next call. The processor is not checked
    // for null, so this is for entries that accept notes, which always have one.
    entry.state->processor->SetNoteInput(blocks);
    if (entry.laneTwin != nullptr) entry.laneTwin->SetNoteInput(blocks);
}

// Linear search by id; the pointer is good until the plan is next cleared or rebuilt.
const SignalGraphExecutor::PlannedNode* SignalGraphExecutor::FindPlannedNode(const std::string& nodeId) const {
    for (const auto& entry : plan)
        if (entry.state->id == nodeId) return &entry;
    return nullptr;
}

// A processor that keeps its channels separate needs no second instance. One that must load on the
// main thread gets none either and is shared by both channels, as DualMonoSharedNodes reports.
bool SignalGraphExecutor::NeedsDualMonoTwin(const NodeState& state) {
    return state.processor && !state.processor->KeepsChannelsSeparate() && !state.processor->RequiresMainThreadLoad();
}

// Builds a second processor from the graph node's settings and sets it to mono, since it handles a
// single channel. It returns null if the registry cannot create the type. Preparing it and giving
// it a token are left to the caller.
std::unique_ptr<EffectProcessor> SignalGraphExecutor::CreateDualMonoTwin(
    const GraphNode& node, std::vector<PendingResourceLoad>* pendingList) {
    auto twin = EffectRegistry::Instance().Create(node.type);
    if (!twin) return nullptr;
    ConfigureNodeProcessor(*twin, node, pendingList);
    twin->SetInputLayout(ChannelLayout::Mono);
    return twin;
}

// Makes the twins ahead of time so that SetDualMono only has to move them into place. A composite
// gets no twin here; its inner executor stages twins for its own nodes. Nodes that already have a
// live or staged twin are skipped, so repeated calls do no harm.
void SignalGraphExecutor::StageDualMonoTwins() {
    for (auto& [id, state] : nodeStates) {
        if (auto* composite = dynamic_cast<InnerGraphProcessor*>(state.processor.get())) {
            composite->GetInnerExecutor().StageDualMonoTwins();
            continue;
        }
        if (state.twin || state.stagedTwin || !NeedsDualMonoTwin(state)) continue;
        const auto* node = FindGraphNode(id);
        if (node == nullptr) continue;
        auto twin = CreateDualMonoTwin(*node, nullptr);
        if (!twin) continue;
        if (const double bpm = tempoBpm.load(std::memory_order_relaxed); bpm > 0.0) twin->SetParam("bpm", bpm);
        // Before the executor is prepared, sample rate and block size are not applied and the twin
        // is staged unprepared.
        if (IsPrepared()) {
            twin->Prepare(sampleRate, maxBlockSize);
            state.twinScratchL.assign(static_cast<std::size_t>(maxBlockSize), 0.0f);
            state.twinScratchR.assign(static_cast<std::size_t>(maxBlockSize), 0.0f);
        }
        state.stagedTwin = std::move(twin);
        state.stagedTwinToken = NextProcessorToken();
    }
}

// A staged twin may have missed tempo and parameter changes made after it was
// staged (automation and tempo do not reach staged twins): bring it up to date
// as it goes live.
void SignalGraphExecutor::InstallStagedTwin(NodeState& state) {
    // The caller must have checked that a staged twin exists, as it is used below without a test.
    // Its token moves along with it, so the twin keeps the identity it got when staged.
    state.twin = std::move(state.stagedTwin);
    state.twinToken = state.stagedTwinToken;
    state.stagedTwinToken = 0;
    if (const auto* node = FindGraphNode(state.id)) {
        state.twin->enabled.store(node->enabled);
        for (const auto& [key, value] : node->params) state.twin->SetParam(key, value);
    }
    if (const double bpm = tempoBpm.load(std::memory_order_relaxed); state.followsTempo && bpm > 0.0)
        state.twin->SetParam("bpm", bpm);
}

// Switching on installs staged twins. Without one, a twin is created on the spot only while the
// executor is not prepared; a prepared executor leaves the node with one shared processor.
// Switching off keeps the twins, so switching on again reuses them.
void SignalGraphExecutor::SetDualMono(bool on) {
    dualMono = on;
    for (auto& [id, state] : nodeStates) {
        if (!state.processor) continue;
        if (on) {
            if (state.stagedTwin && !state.twin) {
                InstallStagedTwin(state);
            } else if (!state.stagedTwin && !IsPrepared() && !state.twin && NeedsDualMonoTwin(state)) {
                if (const auto* node = FindGraphNode(id))
                    if (auto twin = CreateDualMonoTwin(*node, nullptr)) {
                        state.twin = std::move(twin);
                        state.twinToken = NextProcessorToken();
                    }
            }
        }
        state.processor->SetDualMono(on);
    }
    // Sets or clears the laneTwin pointers to match the new mode. Without a plan there is nothing
    // to update, and BuildExecutionPlan does it later.
    if (!plan.empty()) ResolveChannelLayout(false);
}

// Lists the nodes that run both channels through one processor although it does not keep them
// separate. The list is empty while dual mono is off.
std::vector<std::string> SignalGraphExecutor::DualMonoSharedNodes() const {
    std::vector<std::string> shared;
    if (!dualMono) return shared;
    for (const auto& [id, state] : nodeStates)
        if (state.processor && !state.processor->KeepsChannelsSeparate() && !state.twin) shared.push_back(id);
    return shared;
}

// Passes mono or stereo from the input towards the outputs. Levels are walked in order because a
// node reads outputStereo of its sources, which must be settled first.
void SignalGraphExecutor::ResolveChannelLayout(bool force) {
    for (const auto& level : levelPlans) {
        for (const auto position : level) {
            auto& entry = plan[static_cast<std::size_t>(position)];
            NodeState& state = *entry.state;
            EffectProcessor* processor = state.processor.get();

            bool stereoInput = false;
            // The input node takes its width from inputLayout; any other node is stereo as soon as
            // one of its sources is.
            if (&entry == inputPlan)
                stereoInput = inputLayout == ChannelLayout::Stereo;
            else
                for (const auto& input : entry.inputs)
                    stereoInput = stereoInput || (input.source != nullptr && input.source->outputStereo);

            const bool canWiden = processor != nullptr && processor->CanWiden();
            // Widening processors and mixers are ruled out even if they support mono processing.
            const bool monoCapable =
                processor != nullptr && !canWiden && !entry.isMixer && processor->SupportsMonoProcessing();
            // A nonzero channel mode has no effect in dual mono, nor on input, output and splitter
            // nodes.
            const bool forcedMono =
                !entry.isInput && !entry.isOutput && !entry.isSplitter && !dualMono && state.channelMode != 0;
            // Must be computed before either branch below overwrites inputStereo.
            const bool changed = state.inputStereo != stereoInput;
            ChannelLayout layout;
            if (forcedMono) {
                state.outputStereo = false;
                state.inputStereo = stereoInput;
                // A stereo input is always folded here, a mono one only in a mixer.
                entry.foldInputByChannelMode = stereoInput ? true : entry.isMixer;
                entry.collapseOutputToMono = canWiden;
                entry.processMono = monoCapable;
                layout = ChannelLayout::Mono;
            } else {
                // A widener turns mono into stereo, so a mono source followed by a widener makes
                // the next node's input stereo. A node without a processor passes its input width
                // through.
                state.outputStereo = processor != nullptr ? (stereoInput || canWiden) : stereoInput;
                state.inputStereo = stereoInput;
                entry.foldInputByChannelMode = false;
                entry.collapseOutputToMono = false;
                entry.processMono =
                    !stereoInput && monoCapable && !entry.isInput && !entry.isOutput && !entry.isSplitter;
                layout = stereoInput ? ChannelLayout::Stereo : ChannelLayout::Mono;
            }
            entry.laneTwin = dualMono ? state.twin.get() : nullptr;
            if (processor != nullptr && (changed || force)) processor->SetInputLayout(layout);
        }
    }
    // The result is the width arriving at the first output node, or mono if there is none.
    outputStereo = !outputPlans.empty() && outputPlans.front()->state->inputStereo;
}

// Without a plan the layout is only stored, and the next BuildExecutionPlan picks it up.
void SignalGraphExecutor::SetInputLayout(ChannelLayout layout) {
    if (layout == inputLayout) return;
    inputLayout = layout;
    if (!plan.empty()) ResolveChannelLayout(false);
}

bool SignalGraphExecutor::MaySoundWithoutInput() const {
    // Audio thread as well: reads flags only.
    return soundsWithoutInput ||
           std::any_of(innerExecutors.begin(), innerExecutors.end(),
                       [](const SignalGraphExecutor* inner) { return inner->MaySoundWithoutInput(); });
}

// Asks just the processors of this executor, enabled or not; a composite answers through its own
// CanWiden.
bool SignalGraphExecutor::AnyNodeCanWiden() const {
    for (const auto& [id, state] : nodeStates)
        if (state.processor && state.processor->CanWiden()) return true;
    return false;
}

}  // namespace raredazo
