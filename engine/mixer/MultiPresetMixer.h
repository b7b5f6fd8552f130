#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foundation/Realtime.h"
#include "engine/foundation/RealtimeParallel.h"
#include "engine/graph/SignalGraphExecutor.h"
#include "engine/mixer/DspReaper.h"
#include "engine/mixer/GlobalChainEditor.h"
#include "engine/mixer/GlobalChainEngine.h"
#include "engine/mixer/GlobalSignalChainConfig.h"
#include "engine/mixer/MixerTelemetry.h"
#include "engine/mixer/PresetInstance.h"
#include "engine/mixer/PresetVoicePool.h"
#include "engine/mixer/SilenceRest.h"
#include "engine/monitoring/OutputStageProbe.h"
#include "engine/monitoring/TunerEngine.h"

namespace raredazo {

struct Preset;
class ResourceResolver;

// The top of the audio engine. Per block it conditions the guitar input, feeds
// the tuner, runs the global pre-chain, runs every audible preset voice on its
// output (in parallel on the task pool when that pays off), sums the voices
// with level, pan and fade gains, applies the mix gain, runs the global
// post-chain and applies output gain, mute and protection. On settled silence
// the chains rest (SilenceRest) until the input, a change or MIDI wakes them.
//
// Threads: Process on the audio thread, always while the controller holds the
// engine mutex (which the audio thread waits for only with a deadline, a share
// of its block); changes on the message thread with the mutex; builders
// (PreparePresetSwap, PrepareGlobalChainSwap) and readers (telemetry, counts,
// latency, readouts) without it, readers inside the voice pool's read scope.
class MultiPresetMixer {
public:
    enum class InputMode : std::int32_t { Mono = 0, Stereo = 1, DualMono = 2 };

    struct VoiceJob {
        PresetInstance* voice = nullptr;
        const float* inL = nullptr;
        const float* inR = nullptr;
        std::int32_t n = 0;
    };

    // One deferred node rebuild, carried by the controller between take and commit.
    struct GraphRebuildWork {
        SignalGraphExecutor* executor = nullptr;
        std::uint64_t executorGeneration = 0;
        std::unique_ptr<DeferredRebuild> rebuild;
    };

    // The current parameter values of one node of a given effect type.
    struct NodeReadout {
        std::string scope;  // "pre", "preset" or "post"
        std::string presetId;
        std::string nodeId;
        std::vector<double> values;
    };

    static constexpr std::size_t kMaxVoiceJobs = 16;

    MultiPresetMixer();
    ~MultiPresetMixer();
    MultiPresetMixer(const MultiPresetMixer&) = delete;
    MultiPresetMixer& operator=(const MultiPresetMixer&) = delete;

    // Construction, preparation and settings (MultiPresetMixer.cpp).
    void SetResourceLibrary(ResourceResolver* library) { resourceLibrary_ = library; }
    // Where failures the mixer absorbs (an effect that cannot prepare) are
    // reported; the controller passes its session log. None: not reported.
    void SetLogFunction(LogLine log);
    void Prepare(double sampleRate, int maxBlockSize);
    void Reset();
    void AllocateBuffers(int n);
    void StartWorkers();
    void SetMultiThreadedProcessingEnabled(bool on);
    ExecutorSetup MakeExecutorSetup() const;
    GlobalChainEditor EditGlobalChain();

    void SetMonoMode(bool on);
    void SetDualMono(bool on);
    void SetInputChannel(int channel);
    void SetAudioChannelCounts(int inputs, int outputs);
    void SetHostControlledInput(bool on);
    void ApplyInputLayout();
    void StageDualMono();
    int CountDualMonoSharedNodes() const;
    void SetUserInputCalibrationGainDb(double db);

    void SetTunerEnabled(bool on);
    void SetTunerCallback(std::function<void(const TunerEngine::Result&)> callback);
    void SetTunerReferenceFrequency(double hz);

    // The voice-sum gain, the master gain and the output mute are written by
    // the controller without the engine mutex while blocks run: atomics.
    void SetMixGainDb(double db);
    // A linear factor on the output; non-finite values are ignored, others
    // limited to 0..+24 dB.
    void SetMasterGain(double gain);
    void SetOutputMuted(bool muted) { outputMuted_.store(muted); }
    // Message thread, without the engine mutex: the switch the audio thread
    // reads, and the limiter flag of the current global chain configuration.
    void SetOutputLimiterEnabled(bool on);

    std::int32_t GetTotalLatencySamples() const;
    static void ComputePanGains(double pan, float& left, float& right);

    // Any thread: a change that may make the chains sound again, such as a
    // parameter, MIDI or a restored state; staging a voice, removals, mutes
    // and solos here wake them too.
    void WakeFromRest() { rest_.Wake(); }
    // Any thread: the chains rest on settled silence.
    bool IsResting() const { return rest_.IsResting(); }

    // Audio thread.
    void Process(float** in, float** out, int n) QM_NONBLOCKING;
    void ProcessStereoBlock(float** in, float** out, int n) QM_NONBLOCKING;

    // Preset operations and node access (MultiPresetMixerPresets.cpp).
    std::unique_ptr<PresetInstance> BuildInstance(const Preset& preset, const std::string& id,
                                                  const std::string& name) const;
    void PreparePresetSwap(const Preset& preset, const std::string& id, const std::string& name);
    // Opened on the message thread right before it takes the engine mutex for
    // a commit (EngineCommitLock does), and closed after it has released it:
    // what a commit need not do under the mutex happens here. Opening brings
    // the staged voice to the rate and block size in force and fetches into
    // this thread's cache what the commit reads and writes, which the audio
    // thread has touched since; closing hands the voices the commit took out
    // (cut by the retiring limit, removed, muted) to the retirement thread.
    class CommitScope {
    public:
        explicit CommitScope(MultiPresetMixer& mixer);
        ~CommitScope();
        CommitScope(const CommitScope&) = delete;
        CommitScope& operator=(const CommitScope&) = delete;

    private:
        MultiPresetMixer& mixer_;
    };
    // Sets a parameter of a node of the staged voice, before it is committed.
    // Message thread, without the engine mutex: the audio thread never reaches
    // a staged voice. Nothing happens when nothing is staged.
    void SetStagedNodeParam(const std::string& nodeId, const std::string& key, double value);
    bool CommitPresetSwap();
    bool CommitPresetAddition(const std::string& id);
    bool CommitPresetReplacement(const std::string& id);
    bool AddActivePreset(const Preset& preset, const std::string& id, const std::string& name);
    bool ReplaceActivePresetInPlace(const Preset& preset, const std::string& id, const std::string& name);
    void RemoveActivePreset(const std::string& id);
    bool RenameActivePreset(const std::string& oldId, const std::string& newId, const std::string& newName);
    void SetPresetSwapTailSeconds(double seconds);

    void SetPresetMix(const std::string& id, double mix);
    void SetPresetPan(const std::string& id, double pan);
    void SetPresetMute(const std::string& id, bool mute);
    void SetPresetSolo(const std::string& id, bool solo);

    std::vector<std::string> GetActivePresetIds() const;
    std::optional<PresetInstanceConfig> GetPresetConfig(const std::string& id) const;
    std::vector<std::string> GetPresetNodeTypes(const std::string& id) const;
    int GetPresetCount() const;
    int GetRetiringPresetCount() const;

    void SetNodeParam(const std::string& id, const std::string& nodeId, const std::string& key, double value);
    void SetNodeEnabled(const std::string& id, const std::string& nodeId, bool enabled);
    void SetNodeConfig(const std::string& id, const std::string& nodeId, const std::string& key,
                       const std::string& value);
    EffectProcessor* RecordNodeConfig(const std::string& id, const std::string& nodeId, const std::string& key,
                                      const std::string& value);
    std::string GetNodeConfig(const std::string& id, const std::string& nodeId, const std::string& key) const;
    EffectProcessor* GetNodeProcessor(const std::string& id, const std::string& nodeId);
    const EffectProcessor* GetNodeProcessor(const std::string& id, const std::string& nodeId) const;
    bool LoadNodeResource(const std::string& id, const std::string& nodeId, const ResourceRef& ref);

    SignalGraphExecutor::AutomationTarget FindAutomationTarget(const std::string& type);
    bool SetAutomatedNodesEnabled(const std::string& type, bool enabled);
    bool SetNodeParamByType(const std::string& type, const std::string& key, double value);
    bool SetNodeEnabledByType(const std::string& type, bool enabled);
    std::optional<std::pair<std::string, std::string>> FindFirstEnabledNodeOfType(const std::string& type) const;
    void SetNodeConfigForType(const std::string& type, const std::string& key, const std::string& value);
    void SetNodeTypeConfigDefault(const std::string& type, const std::string& key, const std::string& value);
    void SetTempo(double bpm);
    void SetInputTrim(double db);
    void SetOutputTrim(double db);

    void TakeDeferredRebuilds(std::vector<GraphRebuildWork>& out);
    void CommitDeferredRebuilds(std::vector<GraphRebuildWork>& work);

    std::vector<NodeReadout> ReadNodeParamsForType(const std::string& type, const std::vector<std::string>& keys) const;
    bool ReadNodeSpectrum(std::string_view scope, const std::string& presetId, const std::string& nodeId,
                          std::array<float, SpectrumTap::kBands>& out);
    void ClearSpectrumTaps();
    void SetSignalDiagnosticsEnabled(bool enabled);
    // Message thread, without the engine mutex (the idle tick, idle work
    // without an editor, the controller's destructor): hands the voices that
    // commits took out to the retirement thread and destroys what must die here.
    void CollectRetiredMainThread() {
        pool_.HandOverRetired();
        reaper_.CollectMainThread();
    }

    // Global chains (MultiPresetMixerGlobalChain.cpp).
    void ApplyGlobalChainScalars(const GlobalSignalChainConfig& config);
    void SetGlobalChainConfig(const GlobalSignalChainConfig& config);
    bool PrepareGlobalChainSwap(const GlobalSignalChainConfig& config);
    void CommitGlobalChainSwap();
    void EnsureGlobalChainsUpToDate();
    const GlobalSignalChainConfig& GetGlobalChainConfig() const { return globalChain_.current; }

    void SetGlobalGateEnabled(bool on);
    void SetGlobalGateThreshold(double v);
    void SetGlobalGateAttack(double v);
    void SetGlobalGateHold(double v);
    void SetGlobalGateRelease(double v);
    void SetGlobalGateHysteresis(double v);
    void SetGlobalGateRange(double v);
    void SetGlobalGateStereoLink(bool on);
    void SetGlobalTransposeEnabled(bool on);
    void SetGlobalTranspose(int semitones);
    void SetGlobalEQEnabled(bool on);
    void SetGlobalEQBandGain(int band, double v);
    void SetGlobalEQBandFrequency(int band, double v);
    void SetGlobalEQBandQ(int band, double v);
    void SetGlobalDoublerEnabled(bool on);
    void SetGlobalDoublerDelay(double v);
    void SetGlobalDoublerMix(double v);
    void SetGlobalDoublerDetune(double v);
    void SetGlobalInputGain(double db);
    double SetGlobalOutputGain(double db);

    // Telemetry (MultiPresetMixerTelemetry.cpp); message thread without the mutex.
    MixerTelemetry::Snapshot GetSignalDiagnosticsSnapshot() const;
    SignalGraphExecutor::DSPPerformanceStats GetPerformanceStats() const;

    // Read access for the controller and tests.
    const PresetVoicePool& Pool() const { return pool_; }
    PresetVoicePool& Pool() { return pool_; }
    const DspReaper& Reaper() const { return reaper_; }
    const GlobalChainEngine& GlobalChain() const { return globalChain_; }
    const MixerTelemetry& Telemetry() const { return telemetry_; }
    const TunerEngine& Tuner() const { return *tuner_; }
    TunerEngine& Tuner() { return *tuner_; }
    // The sound at the output stage, for the signal path test.
    OutputStageProbe& OutputStage() { return outputStage_; }
    const rtparallel::RealtimeTaskPool& TaskPool() const { return taskPool_; }
    bool IsPrepared() const { return prepared_; }
    double GetSampleRate() const { return sampleRate_; }
    int GetMaxBlockSize() const { return maxBlockSize_; }
    double GetMixGainDb() const { return mixGainDb_; }
    double GetMixGain() const { return mixGain_; }
    double GetOutputGain() const { return outputGain_; }
    double GetMasterGain() const { return masterGain_.load(); }
    bool IsOutputMuted() const { return outputMuted_; }
    bool IsOutputLimiterEnabled() const { return outputLimiterEnabled_.load(std::memory_order_relaxed); }
    bool IsMultiThreaded() const { return multiThreaded_.load(std::memory_order_relaxed); }
    bool IsMonoMode() const { return monoMode_; }
    bool IsDualMonoRequested() const { return dualMono_; }
    int GetInputChannel() const { return inputChannel_; }
    InputMode GetInputMode() const { return inputMode_; }
    int GetMonoSource() const { return monoSource_; }
    ChannelLayout GetVoiceInputLayout() const { return voiceInputLayout_; }
    bool IsDualMonoActive() const { return dualMonoActive_; }
    bool IsHostControlledInput() const { return hostControlledInput_; }
    int GetInputChannelCount() const { return inputChannelCount_; }
    int GetOutputChannelCount() const { return outputChannelCount_; }
    double GetUserInputCalibrationDb() const { return userInputCalibrationDb_.load(std::memory_order_relaxed); }
    float GetUserInputCalibrationGain() const { return userInputCalibrationGain_.load(std::memory_order_relaxed); }
    // Voices run in parallel in the last block (tests and benchmarks).
    bool LastBlockRanParallel() const { return lastBlockParallel_; }

private:
    void PrepareStagedVoiceForCommit();
    void MixVoice(PresetInstance& voice, float* outL, float* outR, int n) const;
    static void RunVoiceJob(void* context, int index);
    void ApplyOutputProtection(float* outL, float* outR, int n) const;
    bool MayRest() const QM_NONBLOCKING;

    ResourceResolver* resourceLibrary_ = nullptr;
    LogLine log_;
    NodeTypeConfigDefaults nodeTypeConfigDefaults_;
    DspReaper reaper_;
    PresetVoicePool pool_;
    GlobalChainEngine globalChain_;
    double sampleRate_ = 44100.0;
    std::int32_t maxBlockSize_ = 512;
    bool prepared_ = false;
    std::atomic<double> mixGainDb_{0.0};
    std::atomic<double> mixGain_{1.0};
    double outputGain_ = 1.0;
    std::atomic<double> masterGain_{1.0};
    std::atomic<bool> outputMuted_{false};
    OutputStageProbe outputStage_;
    // Written on the message thread without the engine mutex, read per block.
    std::atomic<bool> outputLimiterEnabled_{false};
    std::atomic<bool> multiThreaded_{true};
    // Set on the message thread without the engine mutex, read per block.
    std::atomic<double> userInputCalibrationDb_{0.0};
    std::atomic<float> userInputCalibrationGain_{1.0f};
    bool monoMode_ = false;
    bool dualMono_ = false;
    std::int32_t inputChannel_ = 0;
    bool hostControlledInput_ = false;
    std::int32_t inputChannelCount_ = 2;
    std::int32_t outputChannelCount_ = 2;
    InputMode inputMode_ = InputMode::Stereo;
    std::int32_t monoSource_ = 0;
    ChannelLayout voiceInputLayout_ = ChannelLayout::Stereo;
    bool dualMonoActive_ = false;
    std::vector<float> inputL_, inputR_;
    std::vector<float> preOutL_, preOutR_;
    std::vector<float> postOutL_, postOutR_;
    std::vector<float> foldL_, foldR_;
    std::unique_ptr<TunerEngine> tuner_;
    MixerTelemetry telemetry_;
    std::array<VoiceJob, kMaxVoiceJobs> voiceJobs_{};
    rtparallel::RealtimeTaskPool taskPool_;
    bool lastBlockParallel_ = false;
    SilenceRest rest_;
};

}  // namespace raredazo
