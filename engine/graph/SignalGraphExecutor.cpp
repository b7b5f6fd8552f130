/*
 * Turns a graph of effects as plain data into processors that can run, and readies them for block
 * processing. SetGraph copies the graph, sorts it into execution levels, creates and configures
 * one processor per node, builds the plan and then loads the resources found on the way. Prepare
 * follows with the sample rate and block size; it sizes the node buffers, prepares the processors
 * and decides whether levels may run on the task pool. The node states are the shared centre: the
 * plan, the pending loads and the pool's tasks refer to them or to their processors, so both steps
 * first wait for nodes still running late. A new graph leaves the executor unprepared until
 * Prepare has run again.
 */
#include "engine/graph/SignalGraphExecutor.h"

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/PassthroughProcessor.h"
#include "engine/graph/InnerGraphProcessor.h"
#include "engine/graph/ResourceResolver.h"
#include "engine/graph/TickClock.h"
#include "engine/presets/LegacyParamMigration.h"

namespace raredazo {

namespace {

// A level goes to the task pool only when its cost times the block reaches this.
constexpr std::int32_t kParallelWorkThreshold = 1800;
// Upper bound on pool threads, however wide a level is and however many cores the machine has.
constexpr int kMaxPoolWorkers = 7;

// A copy of the reference with the library entry's metadata and hash.
ResourceRef HydrateResolvedResourceRef(const ResourceRef& ref, const ResourceResolver* library) {
    ResourceRef copy = ref;
    if (library != nullptr && !ref.resourceType.empty() && !ref.resourceId.empty())
        if (const auto entry = library->LookupEntryFacts(ref.resourceType, ref.resourceId)) {
            // The entry's metadata replaces the reference's own as a whole; the two are not
            // merged. A "resourceHash" already in that metadata wins over the entry's hash field.
            // Without a library or an entry the copy stays as it came.
            copy.metadata = entry->metadata;
            if (!entry->hash.empty() && copy.metadata.find("resourceHash") == copy.metadata.end())
                copy.metadata["resourceHash"] = entry->hash;
        }
    return copy;
}

// The file a reference loads: what the library resolves, else its own path.
// FIFOs, sockets and devices are never handed to a loader (reading one could
// block a loader thread forever); plug-in bundles may be directories.
std::optional<std::filesystem::path> PathForReference(const ResourceRef& hydrated, const ResourceResolver* library) {
    std::optional<std::filesystem::path> path;
    if (library != nullptr) path = library->ResolveResource(hydrated);
    // The reference's own path is only a fallback, used when the library is absent or resolves
    // nothing.
    if (!path && !hydrated.filePath.empty()) path = hydrated.filePath;
    // A relative path that no preset folder anchored is never opened against
    // the working directory: it counts as missing.
    if (!path || !path->has_root_directory()) return std::nullopt;
    // The error code overload keeps an unreadable path from throwing. Such a path, or one where
    // nothing exists, is still returned, so the loader is the one to deal with it.
    std::error_code error;
    const auto status = std::filesystem::status(*path, error);
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
        !std::filesystem::is_directory(status))
        return std::nullopt;
    return path;
}

// Waits for every task in order and rethrows the first stored exception.
void WaitAll(std::vector<std::future<void>>& tasks) {
    // Rethrowing at once would leave later tasks running while the caller unwinds the data they
    // use. So each task is collected first and only the earliest error in list order is kept;
    // later ones are dropped.
    std::exception_ptr first;
    for (auto& task : tasks) {
        try {
            task.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

// Runs work(0) to work(count - 1) at the same time and returns when they have ended. The tasks
// hold a reference to the local work object, so no path may leave this function while one still
// runs. Throws std::system_error when a thread cannot be started, in which case some indexes may
// never have run.
template <typename Work>
void RunEachOnItsOwnThread(std::size_t count, Work work) {
    std::vector<std::future<void>> tasks;
    // With the room reserved, storing a future cannot fail after its task has started.
    tasks.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i)
            tasks.push_back(std::async(std::launch::async, [&work, i] { work(i); }));
    } catch (...) {
        // Tasks already started still run to their end before the error leaves.
        for (auto& task : tasks)
            if (task.valid()) task.wait();
        throw;
    }
    WaitAll(tasks);
}

}  // namespace

// Tokens start at 1, which leaves 0, the default of the token fields, to mean an empty slot.
// Relaxed order is enough because only uniqueness counts, not the order relative to other memory.
// Executor generations draw from the same counter.
std::uint64_t SignalGraphExecutor::NextProcessorToken() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A relative weight, not a time. The type is looked up exactly as stored, with no alias resolved,
// and a type not in the table counts as 2. Two "amp_nam" nodes on one level give 28: with a block
// of 64 that is 1792 and stays below the threshold of 1800, with 128 it is 3584 and reaches it.
std::int32_t SignalGraphExecutor::NodeCost(const std::string& type) {
    static const std::unordered_map<std::string, std::int32_t> costs = {
        {"2eb53b40-6139-4696-8820-387ac56ffa91", 14},
        {"49ea214c-91e6-41f9-bd27-ad6eec0ae90a", 14},
        {"amp_nam", 14},
        {"amp_nam_optimized", 14},
        {"8a22c0f8-413b-42c1-b9ba-d543cf011d9e", 14},
        {"amp_nam_blend", 14},
        {"c3263344-65e4-4b7e-b102-ea625700e12f", 14},
        {"fx_nam", 14},
        {"94fa2577-e904-43b8-968b-9c569c511160", 12},
        {"497d3c9d-ed6b-4c71-8e6d-0f9d61564dbc", 12},
        {"92558944-f0da-4d97-ab75-bed8b63abc31", 6},
        {"b3f5445e-0cb9-43a3-ac2f-9216fb8e42dc", 6},
        {"7467cbf1-6c7f-4f07-b5dd-a303d25b475c", 6},
        {"0df83b32-23d0-4530-a50e-e0824a5ccf01", 6},
        {"673d3e7a-e9ef-4c5d-a4c4-619dff3355ed", 3},
        {"778aaef4-40e3-4efa-8782-6a8bfa1d1661", 3},
        {"4b4025ca-64cd-4180-be79-81873b618dba", 3},
        {"d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97", 1},
        {"0bcd895e-5d36-4247-a351-6bed1fcb37a8", 1},
        {"input", 0},
        {"output", 0},
        {"f5f2541b-fcea-4cfd-9e62-eeddf583ef4e", 0},
    };
    const auto it = costs.find(type);
    return it != costs.end() ? it->second : 2;
}

SignalGraphExecutor::SignalGraphExecutor() = default;

// The workers stop before any member goes, since their tasks run on the node states and may use
// the tap.
SignalGraphExecutor::~SignalGraphExecutor() {
    taskPool.Stop();
    spectrumTap.reset();
}

const GraphNode* SignalGraphExecutor::FindGraphNode(const std::string& nodeId) const {
    for (const auto& node : graph.nodes)
        if (node.id == nodeId) return &node;
    return nullptr;
}

GraphNode* SignalGraphExecutor::FindGraphNode(const std::string& nodeId) {
    for (auto& node : graph.nodes)
        if (node.id == nodeId) return &node;
    return nullptr;
}

// Replaces the whole graph; no processor of the old one is carried over. The order of the steps
// matters: levels need the completed node list, the plan needs the node states, and loading comes
// last through the processor pointers queued during creation.
void SignalGraphExecutor::SetGraph(const SignalGraph& newGraph) {
    taskPool.WaitUntilNoneLate();
    graph.nodes = newGraph.nodes;
    graph.edges = newGraph.edges;
    // From here until the next Prepare the executor counts as unprepared.
    prepared.store(false, std::memory_order_release);
    // The plan points into the node states; drop it before the states go.
    ClearPlan();
    nodeStates.clear();

    // Older parameter names are settled in the stored graph first, so the processors and later
    // readers of the graph see the same keys.
    for (auto& node : graph.nodes) CanonicalizeNodeParams(node);

    bool hasInput = false;
    bool hasOutput = false;
    for (const auto& node : graph.nodes) {
        hasInput = hasInput || node.id == executor_ids::kInput || node.type == "input";
        hasOutput = hasOutput || node.id == executor_ids::kOutput || node.type == "output";
    }
    const auto edgeFromInput = std::any_of(graph.edges.begin(), graph.edges.end(),
                                           [](const GraphEdge& edge) { return edge.from == executor_ids::kInput; });
    const auto edgeToOutput = std::any_of(graph.edges.begin(), graph.edges.end(),
                                          [](const GraphEdge& edge) { return edge.to == executor_ids::kOutput; });
    // Edges may name the input or output without a node for it. The node is added here because
    // BuildExecutionLevels gives up on the whole graph when an edge names an unknown node. An
    // existing node of the type "input" under another id also counts as present and stops the
    // insertion.
    if (!hasInput && edgeFromInput) {
        GraphNode input;
        input.id = executor_ids::kInput;
        input.type = "input";
        graph.nodes.insert(graph.nodes.begin(), std::move(input));
    }
    if (!hasOutput && edgeToOutput) {
        GraphNode output;
        output.id = executor_ids::kOutput;
        output.type = "output";
        graph.nodes.push_back(std::move(output));
    }
    // try_emplace keeps a gain that the graph brought along; 0 dB only fills the gap.
    for (auto& node : graph.nodes)
        if (node.type == "input" || node.type == "output") node.params.try_emplace("gainDb", 0.0);

    incomingEdges.clear();
    // Gives a node without incoming edges an empty list, so a lookup need not tell "no edges" from
    // "unknown node". The lists hold positions in graph.edges, in edge order.
    for (const auto& node : graph.nodes) incomingEdges[node.id];
    for (std::size_t i = 0; i < graph.edges.size(); ++i) incomingEdges[graph.edges[i].to].push_back(i);

    BuildExecutionLevels();
    CreateProcessors();
    BuildExecutionPlan();
    LoadPendingResources();
}

// Sorts the nodes topologically, one level at a time: a node lands on the level after its last
// source, so nodes on one level never depend on each other. With edges in to a, in to b, a to out
// and b to out, the levels are {in}, {a, b} and {out}. On failure levelsValid is false and the
// lists are empty.
void SignalGraphExecutor::BuildExecutionLevels() {
    executionOrder.clear();
    levels.clear();
    levelCosts.clear();
    levelsValid = false;

    std::map<std::string, int> inDegree;
    std::map<std::string, std::vector<std::string>> successors;
    for (const auto& node : graph.nodes) {
        inDegree[node.id] = 0;
        successors[node.id];
    }
    for (const auto& edge : graph.edges) {
        if (inDegree.find(edge.from) == inDegree.end() || inDegree.find(edge.to) == inDegree.end()) return;
        // Parallel edges between the same two nodes are entered once per edge on both sides, so
        // the count still comes down to zero.
        successors[edge.from].push_back(edge.to);
        ++inDegree[edge.to];
    }

    std::vector<std::string> frontier;
    // The map's order makes the first level sorted by id, so the same graph gives the same order
    // each time.
    for (const auto& [id, degree] : inDegree)
        if (degree == 0) frontier.push_back(id);

    std::size_t placed = 0;
    while (!frontier.empty()) {
        std::int32_t cost = 0;
        std::vector<std::string> next;
        for (const auto& id : frontier) {
            if (const auto* node = FindGraphNode(id)) cost += NodeCost(node->type);
            // The successor moves up only when its last open edge is settled. Nodes on a cycle
            // never get that far.
            for (const auto& successor : successors[id])
                if (--inDegree[successor] == 0) next.push_back(successor);
        }
        // The order and the count are taken before the frontier is moved into levels, which
        // empties it.
        executionOrder.insert(executionOrder.end(), frontier.begin(), frontier.end());
        placed += frontier.size();
        levelCosts.push_back(cost);
        levels.push_back(std::move(frontier));
        frontier = std::move(next);
    }

    // Fewer nodes placed than present means a cycle, or two nodes sharing an id, since the map
    // counts those once. Nodes a, a and b without edges place 2 of 3, and the whole order is
    // dropped rather than run in part.
    levelsValid = placed == graph.nodes.size();
    if (!levelsValid) {
        executionOrder.clear();
        levels.clear();
        levelCosts.clear();
    }
}

void SignalGraphExecutor::CreateProcessors() {
    pendingLoads.clear();
    const auto& registry = EffectRegistry::Instance();
    for (const auto& node : graph.nodes) {
        // std::map keeps its elements in place as it grows, so pointers to a state stay good until
        // nodeStates is cleared.
        auto& state = nodeStates[node.id];
        state.id = node.id;
        state.sharedId = std::make_shared<const std::string>(node.id);
        state.type = node.type;
        state.category = node.category;
        state.channelMode = node.channelMode == "mono"        ? 1
                            : node.channelMode == "monoLeft"  ? 2
                            : node.channelMode == "monoRight" ? 3
                                                              : 0;

        std::unique_ptr<EffectProcessor> processor;
        if (node.type == "input" || node.type == "output" || node.type == executor_ids::kSplitterType)
            processor = std::make_unique<PassthroughProcessor>();
        else
            processor = registry.Create(node.type);
        // A type the registry does not know becomes a passthrough, so the rest of the chain still
        // gets its signal.
        if (!processor) processor = std::make_unique<PassthroughProcessor>();
        state.processor = std::move(processor);
        state.processorToken = NextProcessorToken();

        // Files are only queued here; LoadPendingResources loads them once the plan is built.
        ConfigureNodeProcessor(*state.processor, node, &pendingLoads);
        state.processor->SetDualMono(dualMono);
        // When no twin comes back, the slot stays empty and its token stays 0.
        if (dualMono && NeedsDualMonoTwin(state))
            if (auto twin = CreateDualMonoTwin(node, &pendingLoads)) {
                state.twin = std::move(twin);
                state.twinToken = NextProcessorToken();
            }
    }
}

// Brings a new processor to the state its node describes: enabled flag, parameters, type defaults,
// the node's own config and then the resources. With a null pendingList the resources load before
// it returns; otherwise they are added to the list for the caller to load.
void SignalGraphExecutor::ConfigureNodeProcessor(EffectProcessor& processor, const GraphNode& node,
                                                 std::vector<PendingResourceLoad>* pendingList) {
    // A composite runs a graph of its own, so the library and the type defaults are handed down to
    // its inner executor, before it gets any of its own settings.
    if (auto* composite = dynamic_cast<InnerGraphProcessor*>(&processor)) {
        if (resourceLibrary != nullptr) composite->SetResourceLibrary(resourceLibrary);
        composite->GetInnerExecutor().SeedNodeTypeConfigDefaults(nodeTypeConfigDefaults);
    }
    processor.enabled.store(node.enabled);
    for (const auto& [key, value] : node.params) processor.SetParam(key, value);
    // The defaults of every name of the node's type, in the map's order.
    const auto& registry = EffectRegistry::Instance();
    // Both sides are resolved, so a default stored under an alias also reaches nodes that use
    // another name of the type.
    const std::string canonical = registry.Resolve(node.type);
    for (const auto& [type, defaults] : nodeTypeConfigDefaults)
        if (registry.Resolve(type) == canonical)
            for (const auto& [key, value] : defaults) processor.SetConfig(key, value);
    // The node's own values come after the type defaults: with a default of "a" and a node value
    // of "b" for one key, the processor receives "a" and then "b".
    for (const auto& [key, value] : node.config) processor.SetConfig(key, value);
    ConfigureNodeResources(processor, node, pendingList);
}

void SignalGraphExecutor::ConfigureNodeResources(EffectProcessor& processor, const GraphNode& node,
                                                 std::vector<PendingResourceLoad>* pendingList) {
    if (node.resources.empty()) return;
    // refs and paths run in parallel: paths[k] is the file for refs[k]. A reference is added to
    // both or to neither.
    std::vector<ResourceRef> refs;
    std::vector<std::filesystem::path> paths;
    refs.reserve(node.resources.size());
    paths.reserve(node.resources.size());
    for (std::size_t i = 0; i < node.resources.size(); ++i) {
        const auto& ref = node.resources[i];
        if (!LocatesResource(ref)) continue;
        auto hydrated = HydrateResolvedResourceRef(ref, resourceLibrary);
        // The index is the position in the node's list, not among the references that were kept.
        // If the first of two is skipped, the second still carries "1", so the processor can tell
        // which slot it fills.
        hydrated.metadata["resourceSlotIndex"] = std::to_string(i);
        auto path = PathForReference(hydrated, resourceLibrary);
        if (!path) continue;
        refs.push_back(std::move(hydrated));
        paths.push_back(std::move(*path));
    }
    // A processor that holds a resource is still called with empty lists when no file was found;
    // one without any is left alone.
    if (paths.empty() && !processor.HasResource()) return;
    if (pendingList != nullptr)
        pendingList->push_back({&processor, std::move(refs), std::move(paths)});
    else
        processor.LoadResources(refs, paths);
}

// May throw the first error of a processor, but only after the others were prepared and the
// executor was marked prepared, so a caller that catches it can still run the graph.
void SignalGraphExecutor::Prepare(double newSampleRate, int newMaxBlockSize) {
    // Marked prepared only once every processor had its turn; until then Process is silent.
    prepared.store(false, std::memory_order_release);
    // A node still running late on a worker finishes before anything is rebuilt.
    taskPool.WaitUntilNoneLate();
    tick_clock::Calibrate();
    // Stored before the pool decision below, which reads maxBlockSize.
    maxBlockSize = newMaxBlockSize;
    sampleRate = newSampleRate;
    AllocateBuffers(newMaxBlockSize);

    // Each processor has its own record, so threads write their result and error without sharing
    // anything. The lists must not grow once preparation has begun.
    struct Preparation {
        EffectProcessor* processor = nullptr;
        NodeState* state = nullptr;
        std::exception_ptr error;
        bool done = false;
    };
    std::vector<Preparation> mainThread;
    std::vector<Preparation> workers;
    for (auto& [id, state] : nodeStates) {
        state.prepareFailed = false;
        // The staged twin is prepared too, so it matches the new rate and block size when it is
        // installed.
        for (EffectProcessor* processor : {state.processor.get(), state.twin.get(), state.stagedTwin.get()})
            if (processor != nullptr)
                (processor->RequiresMainThreadLoad() ? mainThread : workers).push_back({processor, &state, {}, false});
    }

    // An effect that cannot prepare is caught here, so that all the others
    // still prepare; the node then passes its input on (see ProcessPlannedNode).
    const auto prepareOne = [&](Preparation& item) {
        try {
            item.processor->Prepare(newSampleRate, newMaxBlockSize);
        } catch (...) {
            item.error = std::current_exception();
        }
        // Set after a failure as well. An item still false never got a thread, which is how the
        // retry below avoids preparing a processor twice.
        item.done = true;
    };
    for (auto& item : mainThread) prepareOne(item);
    // A lone processor gains nothing from a thread of its own and runs on the calling one.
    if (workers.size() == 1) {
        prepareOne(workers.front());
    } else if (workers.size() > 1) {
        try {
            RunEachOnItsOwnThread(workers.size(), [&](std::size_t i) { prepareOne(workers[i]); });
        } catch (...) {
            // No thread for some of them: those are prepared here instead.
        }
        for (auto& item : workers)
            if (!item.done) prepareOne(item);
    }
    std::exception_ptr firstError;
    for (auto* list : {&mainThread, &workers})
        for (auto& item : *list)
            if (item.error) {
                // One failing processor marks the whole node, even when its twin prepared well.
                item.state->prepareFailed = true;
                if (!firstError) firstError = item.error;
            }

    std::size_t widest = 0;
    for (const auto& level : levels) widest = std::max(widest, level.size());
    int workerCount = 0;
    bool poolEnabled = false;
    // A chain without branches has no level wider than 1 and never needs the pool.
    if (!levels.empty() && widest >= 2) {
        // hardware_concurrency may report 0, which is taken as one core; that gives no workers and
        // leaves the pool off.
        const int hardware = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
        const std::int32_t heaviest = *std::max_element(levelCosts.begin(), levelCosts.end());
        // One less than the cores and one less than the widest level. With 8 cores and a widest
        // level of 4 this is min(7, 3, 7) = 3.
        workerCount = std::min({hardware - 1, static_cast<int>(widest) - 1, kMaxPoolWorkers});
        poolEnabled = heaviest * maxBlockSize >= kParallelWorkThreshold && workerCount >= 1;
    }
    taskPool.enabled.store(poolEnabled, std::memory_order_relaxed);
    // Called with 0 when the pool is off, so the worker count follows each new graph and block
    // size.
    taskPool.Start(poolEnabled ? workerCount : 0);

    // The release store publishes what was set up above to a thread that reads the flag with
    // acquire.
    prepared.store(true, std::memory_order_release);
    // The owner learns of the failure (and logs it); the executor itself is complete.
    if (firstError) std::rethrow_exception(firstError);
}

// Sizes the buffers outside Process and fills them with silence; a negative size counts as 0.
// Reallocation can move the memory that outL and outR point to, so no node may be running.
void SignalGraphExecutor::AllocateBuffers(int blockSize) {
    const auto size = static_cast<std::size_t>(std::max(blockSize, 0));
    for (auto& [id, state] : nodeStates) {
        for (auto* buffer : {&state.bufferL, &state.bufferR, &state.scratchL, &state.scratchR})
            buffer->assign(size, 0.0f);
        if (state.twin || state.stagedTwin) {
            state.twinScratchL.assign(size, 0.0f);
            state.twinScratchR.assign(size, 0.0f);
        }
    }
}

void SignalGraphExecutor::Reset() {
    // Also on the audio path (a composite's inner graph): the processors are
    // a late node's until it finishes, and they stay as they are.
    if (taskPool.HasLateTasks()) return;
    for (auto& [id, state] : nodeStates) {
        if (state.processor) state.processor->Reset();
        if (state.twin) state.twin->Reset();
    }
}

// Loads what CreateProcessors queued. Processors bound to the main thread go first, one after
// another on the calling thread; the others then load side by side, and the call returns when they
// have finished.
void SignalGraphExecutor::LoadPendingResources() {
    std::vector<PendingResourceLoad*> mainThread;
    std::vector<PendingResourceLoad*> workers;
    for (auto& load : pendingLoads) (load.processor->RequiresMainThreadLoad() ? mainThread : workers).push_back(&load);
    for (auto* load : mainThread) load->processor->LoadResources(load->refs, load->paths);
    if (workers.size() == 1)
        workers.front()->processor->LoadResources(workers.front()->refs, workers.front()->paths);
    else if (workers.size() > 1)
        RunEachOnItsOwnThread(workers.size(), [&](std::size_t i) {
            workers[i]->processor->LoadResources(workers[i]->refs, workers[i]->paths);
        });
    // The lists above point into this vector, so it is emptied only after the last load.
    pendingLoads.clear();
}

// Loads one reference into a node without changing the node's entry in the graph. Returns false
// when the node is unknown or the reference gives no usable path. Otherwise the result is that of
// the main processor alone; the twins get the same file, but their results are not passed on.
bool SignalGraphExecutor::LoadNodeResource(const std::string& nodeId, const ResourceRef& ref) {
    auto* state = FindNodeState(nodeId);
    if (state == nullptr || !state->processor) return false;
    auto hydrated = HydrateResolvedResourceRef(ref, resourceLibrary);
    auto path = PathForReference(hydrated, resourceLibrary);
    if (!path) return false;
    const std::vector<ResourceRef> refs{hydrated};
    const std::vector<std::filesystem::path> paths{*path};
    if (state->twin) state->twin->LoadResources(refs, paths);
    if (state->stagedTwin) state->stagedTwin->LoadResources(refs, paths);
    return state->processor->LoadResources(refs, paths);
}

void SignalGraphExecutor::LoadResourcesUnresolvedWithoutLibrary() {
    // Without a library a second attempt would find nothing new.
    if (resourceLibrary == nullptr) return;
    for (const auto& node : graph.nodes) {
        // A null library limits the test to the references' own paths. One reference with an
        // absolute path is enough to leave the whole node out, even if its others need the
        // library.
        const bool resolvedWithout = std::any_of(
            node.resources.begin(), node.resources.end(),
            [](const ResourceRef& ref) { return LocatesResource(ref) && PathForReference(ref, nullptr).has_value(); });
        auto* state = FindNodeState(node.id);
        if (node.resources.empty() || resolvedWithout || state == nullptr || !state->processor) continue;
        // A local list rather than an immediate load, so the twins can be given the same
        // references and paths as the main processor.
        std::vector<PendingResourceLoad> loads;
        ConfigureNodeResources(*state->processor, node, &loads);
        for (const auto& load : loads) {
            // Here empty lists are not passed on, so a processor keeps the resource it has when
            // the library finds nothing either.
            if (load.paths.empty()) continue;
            for (EffectProcessor* lane : {state->twin.get(), state->stagedTwin.get()})
                if (lane != nullptr) lane->LoadResources(load.refs, load.paths);
            state->processor->LoadResources(load.refs, load.paths);
        }
    }
}

// Asks the main processors only, and reflects the current graph, so the answer can change with
// SetGraph.
bool SignalGraphExecutor::AnyNodeRequiresMainThreadLoad() const {
    for (const auto& [id, state] : nodeStates)
        if (state.processor && state.processor->RequiresMainThreadLoad()) return true;
    return false;
}

}  // namespace raredazo
