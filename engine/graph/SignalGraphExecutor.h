#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/foundation/RealtimeParallel.h"
#include "engine/graph/SignalGraph.h"
#include "engine/graph/SpectrumTap.h"

namespace raredazo {

class MixerEffect;
class ResourceResolver;

using NodeConfigMap = std::map<std::string, std::string>;
// Effect type -> config key -> value, applied to every node of the type.
using NodeTypeConfigDefaults = std::map<std::string, NodeConfigMap>;

// The settings with which an owner configures a new executor.
struct ExecutorSetup {
    ResourceResolver* resourceLibrary = nullptr;
    const NodeTypeConfigDefaults* nodeTypeConfigDefaults = nullptr;
    bool telemetryEnabled = true;
    bool prepared = false;
    double sampleRate = 44100.0;
    std::int32_t maxBlockSize = 512;
    ChannelLayout inputLayout = ChannelLayout::Stereo;
    bool dualMono = false;
};

// The runnable form of one SignalGraph: one effect processor per node, planned
// into execution levels and run block by block.
//
// Threads: intake (SetGraph), Prepare and node control run on the owner's
// thread, under the engine lock once the executor is published; Process runs
// on the audio thread; measurements and the spectrum watch run on the message
// thread alongside Process and read only values published for them.
class SignalGraphExecutor {
public:
    struct NodeState {
        std::string id;
        std::string type;
        std::string category;
        std::string resolvedType;
        std::shared_ptr<const std::string> sharedId;
        std::unique_ptr<EffectProcessor> processor;
        std::unique_ptr<EffectProcessor> twin;
        std::unique_ptr<EffectProcessor> stagedTwin;
        std::vector<float> bufferL, bufferR, scratchL, scratchR;
        std::vector<float> twinScratchL, twinScratchR;
        // Where the node's output of the current block lies: its own buffers,
        // or (when it passes its input on unchanged) a source's. Audio path only.
        const float* outL = nullptr;
        const float* outR = nullptr;
        // True when nothing but this node's one consumer reads the samples at
        // outL/outR: a processor of that consumer may then be handed them as
        // its input. Audio path only.
        bool outExclusive = false;
        // Connections that read this node's output; set with the plan.
        std::int32_t consumers = 0;
        bool active = false;
        bool inputStereo = false;
        bool outputStereo = false;
        std::uint8_t channelMode = 0;  // 0 none, 1 "mono", 2 "monoLeft", 3 "monoRight"
        // Published by the audio thread once per block, read whole elsewhere.
        std::atomic<double> peak{0.0};
        std::atomic<double> rms{0.0};
        std::atomic<std::int32_t> clipCount{0};
        std::atomic<std::int32_t> outputChannels{0};
        std::atomic<double> processTimeUs{-1.0};
        std::atomic<SpectrumTap*> spectrumTap{nullptr};
        bool producedNotes = false;
        bool producedNotesLastBlock = false;

        // Never-reused tokens naming the processor in each slot; a deferred
        // rebuild is committed only into the slot that still holds its token.
        std::uint64_t processorToken = 0;
        std::uint64_t twinToken = 0;
        std::uint64_t stagedTwinToken = 0;
        bool followsTempo = false;
        // Set by Prepare when a processor of the node threw: the node then passes its input on.
        bool prepareFailed = false;
    };

    struct PendingResourceLoad {
        EffectProcessor* processor = nullptr;
        std::vector<ResourceRef> refs;
        std::vector<std::filesystem::path> paths;
    };

    struct AutomationTarget {
        EffectProcessor* processor = nullptr;
        EffectProcessor* twin = nullptr;
        GraphNode* node = nullptr;
        const std::string* nodeId = nullptr;  // none: nothing was found
        // The same identifier, shared: queued automation changes keep the
        // node's record alive after the executor lets go of it.
        std::shared_ptr<const std::string> nodeRef;
    };

    struct PlannedInput {
        NodeState* source = nullptr;  // not const: the plan counts its consumers
        float gain = 1.0f;
        std::int32_t port = 0;
    };

    struct PlannedNode {
        NodeState* state = nullptr;
        std::vector<PlannedInput> inputs;
        MixerEffect* mixer = nullptr;
        bool isInput = false;
        bool isOutput = false;
        bool isSplitter = false;
        bool isMixer = false;
        bool processMono = false;
        bool foldInputByChannelMode = false;
        bool collapseOutputToMono = false;
        EffectProcessor* laneTwin = nullptr;
        bool sumsInputs = false;
        const NoteBlock* noteOutput = nullptr;
        bool acceptsNotes = false;
        std::vector<PlannedNode*> noteSources;
        std::vector<const NoteBlock*> noteInputs;
    };

    struct DbToLinear {
        double lastDb = 0.0;
        float lastLinear = 1.0f;
        float Get(double db);
    };

    struct SpectrumRange {
        double minDb = 0.0;
        double maxDb = 0.0;
        double minHz = 0.0;
        double maxHz = 0.0;
    };

    struct AnalyzerReading {
        double peakPercent = 0.0;
        double rmsPercent = 0.0;
        double levelDbu = 0.0;
        double levelDbv = 0.0;
        double levelVolts = 0.0;
        bool loudnessReady = false;
        std::optional<double> momentaryLufs;
        std::optional<double> shortTermLufs;
        std::optional<double> integratedLufs;
        bool channelsDiffer = false;
        std::int32_t channelCount = 0;
        std::vector<float> spectrogram;
        SpectrumRange spectrogramRange;
        std::vector<float> barkBands;
        SpectrumRange barkRange;
        std::int64_t stamp = 0;
    };

    struct NodeSignalLevel {
        std::string nodeId;
        std::string type;
        double peak = 0.0;
        double rms = 0.0;
        std::int32_t clipCount = 0;
        std::int32_t outputChannels = 0;
        std::optional<AnalyzerReading> analyzer;
    };

    struct DSPPerformanceStats {
        double totalProcessingTimeUs = 0.0;
        double realTimeUs = 0.0;
        double dspLoadPercent = 0.0;
        std::map<std::string, double> nodeProcessingTimesUs;
        std::map<std::string, std::int32_t> nodeLatencySamples;
    };

    SignalGraphExecutor();
    ~SignalGraphExecutor();
    SignalGraphExecutor(const SignalGraphExecutor&) = delete;
    SignalGraphExecutor& operator=(const SignalGraphExecutor&) = delete;

    // Owner settings.
    void SetResourceLibrary(ResourceResolver* library) { resourceLibrary = library; }
    ResourceResolver* GetResourceLibrary() const { return resourceLibrary; }
    void SetTelemetryEnabled(bool on) { telemetryEnabled.store(on, std::memory_order_relaxed); }
    bool IsTelemetryEnabled() const { return telemetryEnabled.load(std::memory_order_relaxed); }
    void SetLevelParallelism(bool on) { levelParallelism.store(on, std::memory_order_relaxed); }
    void SetInputGainDb(double db) { inputGainDb.store(db, std::memory_order_relaxed); }
    void SetOutputGainDb(double db) { outputGainDb.store(db, std::memory_order_relaxed); }
    double GetInputGainDb() const { return inputGainDb.load(std::memory_order_relaxed); }
    double GetOutputGainDb() const { return outputGainDb.load(std::memory_order_relaxed); }

    // Graph intake.
    void SetGraph(const SignalGraph& graph);
    void ConfigureNodeProcessor(EffectProcessor& processor, const GraphNode& node,
                                std::vector<PendingResourceLoad>* pendingList);
    // The resource step of ConfigureNodeProcessor.
    void ConfigureNodeResources(EffectProcessor& processor, const GraphNode& node,
                                std::vector<PendingResourceLoad>* pendingList);

    // Preparation and resources.
    void Prepare(double sampleRate, int maxBlockSize);
    void AllocateBuffers(int blockSize);
    void Reset();
    void LoadPendingResources();
    bool LoadNodeResource(const std::string& nodeId, const ResourceRef& ref);
    // Loads again, through the resource library now set, the resources of the
    // nodes none of whose references found a file without a library (a
    // composite's inner graph is built before its owner hands it the library).
    void LoadResourcesUnresolvedWithoutLibrary();
    bool AnyNodeRequiresMainThreadLoad() const;

    // Node control.
    void SetNodeParam(const std::string& nodeId, const std::string& key, double value);
    void SetNodeEnabled(const std::string& nodeId, bool enabled);
    std::string GetNodeConfig(const std::string& nodeId, const std::string& key) const;
    EffectProcessor* RecordNodeConfig(const std::string& nodeId, const std::string& key, const std::string& value);
    void SetNodeConfig(const std::string& nodeId, const std::string& key, const std::string& value);
    // Type defaults are kept under the type as given and reach every node whose
    // type resolves to the same identifier (an alias of it, or it of an alias).
    void SetNodeTypeConfigDefault(const std::string& type, const std::string& key, const std::string& value);
    void SetNodeConfigForType(const std::string& type, const std::string& key, const std::string& value);
    void SeedNodeTypeConfigDefaults(const NodeTypeConfigDefaults& defaults);
    const NodeTypeConfigDefaults& GetNodeTypeConfigDefaults() const { return nodeTypeConfigDefaults; }
    AutomationTarget FindAutomationTarget(const std::string& type);
    static void SetAutomationTargetParam(const AutomationTarget& target, const std::string& key, double value);
    bool SetAutomatedNodesEnabled(const std::string& type, bool enabled);
    NodeState* FindNodeState(const std::string& nodeId);
    const NodeState* FindNodeState(const std::string& nodeId) const;
    EffectProcessor* GetNodeProcessor(const std::string& nodeId);
    const EffectProcessor* GetNodeProcessor(const std::string& nodeId) const;
    std::vector<std::string> FindNodesOfType(const std::string& type, bool includeDisabled) const;
    std::string FindFirstNodeOfType(const std::string& type) const;
    std::string FindFirstNodeOfTypes(const std::vector<std::string>& types) const;
    std::vector<std::string> GetNodeTypes() const;
    std::vector<std::string> GetNodeTypesDeep() const;
    void SetTempo(double bpm);
    void ApplyTempoToProcessors();
    std::unique_ptr<DeferredRebuild> TakeDeferredRebuilds();
    void CommitDeferredRebuilds(DeferredRebuild& rebuild);

    // Block processing (audio thread).
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING;

    // Measurements (message thread).
    std::vector<NodeSignalLevel> GetNodeSignalLevels() const;
    DSPPerformanceStats GetPerformanceStats() const;
    std::int32_t GetTotalLatencySamples() const;

    // Spectrum watch (message thread).
    bool WatchNodeSpectrum(const std::string& nodeId);
    void ApplySpectrumWatch();
    void ClearSpectrumWatch();
    bool ReadWatchedSpectrum(std::array<float, SpectrumTap::kBands>& out, SpectrumTap::Clock::time_point now);
    const std::string& GetWatchedNodeId() const { return watchedNodeId; }

    // Dual mono and channel layout.
    static bool NeedsDualMonoTwin(const NodeState& state);
    std::unique_ptr<EffectProcessor> CreateDualMonoTwin(const GraphNode& node,
                                                        std::vector<PendingResourceLoad>* pendingList);
    void StageDualMonoTwins();
    void SetDualMono(bool on);
    std::vector<std::string> DualMonoSharedNodes() const;
    void ResolveChannelLayout(bool force);
    void SetInputLayout(ChannelLayout layout);
    bool AnyNodeCanWiden() const;
    // A node may produce sound with no input at all (a hosted plug-in, a
    // module, a composite of unknown insides): the mixer never rests it.
    bool MaySoundWithoutInput() const;

    // Read access for owners and tests.
    const SignalGraph& GetGraph() const { return graph; }
    const std::vector<std::string>& GetExecutionOrder() const { return executionOrder; }
    const std::vector<std::vector<std::string>>& GetLevels() const { return levels; }
    const std::vector<std::int32_t>& GetLevelCosts() const { return levelCosts; }
    const std::map<std::string, NodeState>& GetNodeStates() const { return nodeStates; }
    const PlannedNode* FindPlannedNode(const std::string& nodeId) const;
    bool LevelsValid() const { return levelsValid; }
    bool IsPrepared() const { return prepared.load(std::memory_order_acquire); }
    bool IsDualMono() const { return dualMono; }
    bool IsOutputStereo() const { return outputStereo; }
    ChannelLayout GetInputLayout() const { return inputLayout; }
    double GetSampleRate() const { return sampleRate; }
    std::int32_t GetMaxBlockSize() const { return maxBlockSize; }
    double GetTempo() const { return tempoBpm.load(std::memory_order_relaxed); }
    std::size_t PendingLoadCount() const { return pendingLoads.size(); }
    int TaskPoolWorkerCount() const { return taskPool.WorkerCount(); }
    bool IsTaskPoolEnabled() const { return taskPool.enabled.load(std::memory_order_relaxed); }

    // The cost of one node of the type as stored, for the parallel-work decisions.
    static std::int32_t NodeCost(const std::string& type);

    // Never reused, unlike an address: work taken from this executor is handed
    // back only to the executor that bears the same generation.
    std::uint64_t Generation() const { return generation_; }

private:
    static std::uint64_t NextProcessorToken();
    void BuildExecutionLevels();
    void CreateProcessors();
    void ClearPlan();
    void BuildExecutionPlan();
    void ResolveNoteRouting();
    void HandNotesTo(PlannedNode& entry);
    void ProcessPlannedNode(PlannedNode& entry, int numSamples, bool timeNodes, bool captureLevels);
    // A task of the pool: node index of parallelLevel.
    static void RunLevelEntry(void* context, int index);
    void InstallStagedTwin(NodeState& state);
    const GraphNode* FindGraphNode(const std::string& nodeId) const;
    GraphNode* FindGraphNode(const std::string& nodeId);

    const std::uint64_t generation_ = NextProcessorToken();
    SignalGraph graph;
    ResourceResolver* resourceLibrary = nullptr;
    std::map<std::string, NodeState> nodeStates;
    std::vector<PendingResourceLoad> pendingLoads;
    NodeTypeConfigDefaults nodeTypeConfigDefaults;
    std::vector<std::string> executionOrder;
    std::vector<std::vector<std::string>> levels;
    std::vector<PlannedNode> plan;
    std::vector<std::vector<std::int32_t>> levelPlans;
    // The level the task pool runs; rewritten only while no node of it runs late.
    struct ParallelLevel {
        const std::vector<std::int32_t>* positions = nullptr;
        int n = 0;
        bool timeNodes = false;
        bool captureLevels = false;
    };
    ParallelLevel parallelLevel;
    PlannedNode* inputPlan = nullptr;
    std::vector<PlannedNode*> outputPlans;
    std::vector<std::pair<NodeState*, GraphNode*>> automationTargets;
    std::vector<NodeState*> tempoNodes;
    bool soundsWithoutInput = false;
    std::vector<const SignalGraphExecutor*> innerExecutors;
    // Written by the audio thread (SetTempo), read by twin staging without the engine lock.
    std::atomic<double> tempoBpm{0.0};
    const double* inputGainDbParam = nullptr;
    const double* outputGainDbParam = nullptr;
    DbToLinear inputGain;
    DbToLinear outputGain;
    std::int32_t levelCaptureCountdown = 0;
    std::vector<std::int32_t> levelCosts;
    std::map<std::string, std::vector<std::size_t>> incomingEdges;
    double sampleRate = 44100.0;
    std::int32_t maxBlockSize = 512;
    std::atomic<double> inputGainDb{0.0};
    std::atomic<double> outputGainDb{0.0};
    bool levelsValid = false;
    std::atomic<bool> prepared{false};
    ChannelLayout inputLayout = ChannelLayout::Stereo;
    bool outputStereo = false;
    bool dualMono = false;
    std::atomic<double> lastBlockTimeUs{0.0};
    std::atomic<double> lastBlockDurationUs{0.0};
    std::atomic<double> lastLoadPercent{0.0};
    std::atomic<bool> telemetryEnabled{true};
    std::atomic<bool> levelParallelism{true};
    rtparallel::RealtimeTaskPool taskPool;
    std::unique_ptr<SpectrumTap> spectrumTap;
    std::string watchedNodeId;
};

}  // namespace raredazo
