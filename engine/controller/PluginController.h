#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/automation/AutomationSlotTable.h"
#include "engine/automation/ControlSurfaceQueue.h"
#include "engine/automation/ControllerDisplayFeed.h"
#include "engine/automation/MidiEvent.h"
#include "engine/composite/CompositeEffectDefinition.h"
#include "engine/composite/CompositeEffectLibrary.h"
#include "engine/controller/EngineMutex.h"
#include "engine/controller/IPluginHost.h"
#include "engine/controller/MessageHandlerRegistry.h"
#include "engine/foundation/FileSystem.h"
#include "engine/foundation/JsonStore.h"
#include "engine/foundation/ModelHasher.h"
#include "engine/foundation/Realtime.h"
#include "engine/graph/SignalGraph.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "engine/monitoring/MetronomeService.h"
#include "engine/monitoring/SignalTestService.h"
#include "engine/monitoring/TelemetryPublisher.h"
#include "engine/monitoring/TunerService.h"
#include "engine/practice/DemoPreviewService.h"
#include "engine/practice/PracticeToolService.h"
#include "engine/practice/RiffCaptureEvents.h"
#include "engine/presets/Preset.h"
#include "engine/resources/ResourceFolderScanner.h"
#include "engine/resources/ResourceLibrary.h"
#include "engine/settings/HostStateRelay.h"
#include "engine/settings/SettingsApplyMode.h"
#include "engine/wasm/CustomEffectLibrary.h"

namespace raredazo {

// The engine's central object. The host shell holds one, hands itself in as
// the IPluginHost, calls Initialize once and destroys it with itself. It owns
// the mixer, the engine mutex, the store, the libraries, the edited preset, the
// settings documents, the message registry, the services and the automation
// table. Its members are shared by the handler families of every subsystem,
// which is why the data below is public.
class PluginController {
public:
    enum class StateScope : std::int32_t { PresetAndMixer = 0, Full = 1 };

    // The open preset archive session (engine/archives/PresetArchiveSession.cpp).
    struct PresetArchiveSessionState {
        std::string archiveKey;
        std::string archiveName;
        std::filesystem::path rootDirectory;
        std::filesystem::path presetDirectory;
        std::size_t presetCount = 0;
    };

    struct PreviewState {
        bool active = false;
        std::string nodeId;
        std::int32_t resourceIndex = 0;
        std::string resourceType;
        std::filesystem::path previewFile;
        std::optional<ResourceRef> replacedResource;
    };

    struct NamQualityConfig {
        double slimmableSize = 1.0;
        std::int32_t oversampling = 0;
        std::int32_t antiAliasPhase = 0;
    };

    // The settings of one riff capture.
    struct RiffCaptureConfig {
        double tempoBpm = 120.0;
        std::int32_t timeSigNum = 4;
        std::int32_t timeSigDen = 4;
        std::int32_t bars = 1;
        std::int32_t countInBars = 1;
        bool metronomeClickEnabled = true;
        std::string patternType = "click";
        std::string patternId;
        std::string beatPattern;
        std::string presetId;
        std::string presetName;
    };

    // The capture record: written by the audio thread and the handlers, only
    // under the engine mutex. A record that holds a finished take is no longer
    // written and may be read without the mutex through a shared reference.
    struct RiffCaptureRuntime {
        bool capturing = false;
        bool completed = false;
        bool armed = false;
        bool listening = false;
        std::uint64_t armElapsedSamples = 0;
        float levelThreshold = 0.001f;
        std::string takeId;
        RiffCaptureConfig config;
        std::vector<float> left;
        std::vector<float> right;
        std::uint64_t cursor = 0;
        std::uint64_t endPosition = 0;
        std::uint64_t countInSamples = 0;
        double sampleRate = 0.0;
        std::int32_t bitsPerSample = 16;
        std::vector<float> peaks;
        std::uint64_t samplesPerPeak = 1;
        std::uint64_t lastProgressSamples = 0;
        std::uint64_t listenedSamples = 0;
        std::chrono::steady_clock::time_point startedAt{};
        std::chrono::steady_clock::time_point stoppedAt{};
    };

    struct InterfaceCalibration {
        double levelDbu = 0.0;
        bool enabled = false;
    };

    explicit PluginController(IPluginHost& host);
    ~PluginController();
    PluginController(const PluginController&) = delete;
    PluginController& operator=(const PluginController&) = delete;

    void Initialize();

    // Audio entry.
    void Prepare(double sampleRate, int maxBlockSize);
    void Reset();
    bool ProcessAudio(float** in, float** out, int n) QM_NONBLOCKING;
    void UpdateHostLatency();
    void EnqueueMidi(const MidiEvent& event);

    // Idle tick (message thread).
    void OnIdle();
    void DrainControlSurfaceRequests();
    void OnWebContentLoaded();

    // UI messages (message thread).
    void HandleUIMessage(const std::string& text);

    // What the processor adapter calls besides the core.
    void SetOfflineRendering(bool offline);
    // Audio thread: the waiting controller display message, if any (try-lock only).
    std::size_t TakeControllerDisplaySysEx(std::span<std::uint8_t> buffer);
    // Message thread, every idle tick: hands the working preset's name to the
    // controller display feed ("midi.controllerDisplay.presetName" switches it).
    void SyncControllerDisplay();
    bool ApplyAutomationFromDAW(std::span<const std::pair<int, float>> changes, std::span<const std::string> ids,
                                bool blocking);
    void ApplyAutomationFromDAW(const std::string& slotId, float value);
    void BindDawParameters(const std::vector<std::string>& ids);
    int GetSetlistLength() const;
    std::string GetSetlistSlotPresetId(int index) const;
    void ApplySetlistPresetByIndex(int index);
    void ApplySetlistPresetByIndexDirect(int index);
    // The message-thread work that must not wait for an open editor (queued
    // host-state changes, retired voices, deferred rebuilds, host
    // notifications); the adapter's own timer runs it while no editor exists.
    void OnIdleWithoutEditor();

    // Utilities.
    void SendMessageToUI(const std::string& text);
    void ReportErrorToUI(const std::string& title, const std::string& detail);
    // Tells the page that what it asked to keep is not stored, as a failed
    // preset save does: "Failed to save <what>", "Could not write <written> to
    // the library", where `written` is "the <what>" unless given.
    void ReportStoreWriteFailure(const std::string& what, const std::string& written = {});
    void AppendSessionLog(const std::string& text);
    // The answer of a message whose handler is not part of this build yet; the
    // one place every later handler family replaces.
    void ReportNotAvailable(const std::string& messageType);

    void HandleSetThemeRequest(const nlohmann::json& request);
    void HandleGetThemeRequest();
    void HandleGetAppInfoRequest();
    void HandleAudioDeviceRequest(const nlohmann::json& request);
    void HandleStateRequest();
    void HandleGetEffectCatalogRequest();
    void HandleGetPresetListRequest();

    // State, catalogue and list messages.
    void BroadcastState(StateScope scope);
    void SendEffectCatalogToUI();
    void SendPresetListToUI();
    void SendCompositePresetListToUI();
    void SendCustomEffectLibraryToUI();
    void SendGlobalChainStateToUI();
    void SendCompositeLibraryToUI();
    void BroadcastCompositeEditState();

    // ---- Settings, shared documents and the document store (engine/settings/) ----
    // The store, opened (recovered, legacy tree imported) by the first call on
    // any thread; later calls return it at once, open or not.
    storage::JsonStore& Store();
    std::filesystem::path ResolveDocumentStorePath() const;
    // Store's first call only. A store that stays closed is logged and reported
    // to the page, now and again when the page loads.
    void OpenDocumentStore();
    // Called while a damaged store is moved aside, after the check that the file
    // is still the one judged and before it is moved, with the store's path and
    // the first name the move tries; tests use it to act in between.
    static void SetStoreMoveAsideHookForTesting(void (*hook)(const std::filesystem::path& store,
                                                             const std::filesystem::path& aside));
    void ReportStoreOpenFailure();
    // Tells the page once that an unusable store was moved aside and a new one started.
    void ReportStoreRecovery();
    // Writes the bytes atomically; a failure is logged and gives false.
    bool WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
    static std::string UiStorageDocumentId(const std::string& name);
    nlohmann::json LoadUiStorageJson(const std::string& name, const nlohmann::json& fallback);
    // Stores the document and announces its domain. A failed write is logged
    // and told to the page; false then, so that a caller reports nothing saved.
    bool SaveUiStorageJson(const std::string& name, const nlohmann::json& value);
    // The page's own documents ("ui-….json"): "getUiStorageDocument" answers
    // "uiStorageDocument"; "saveUiStorageDocument" stores without a reply.
    void HandleGetUiStorageDocumentRequest(const nlohmann::json& request);
    void HandleSaveUiStorageDocumentRequest(const nlohmann::json& request);
    // Bumps the change-sharing version and names the domains; nothing for none.
    void TouchSharedSyncState(const std::vector<std::string>& domains);
    std::uint64_t ReadSharedSyncVersion();

    void LoadAppSettings();
    void SaveAppSettings();
    void AdoptAppSettingsAsBaseline();
    bool MergeAppSettingsChangedInStore();
    void ApplyBundledAppSettingDefaults();
    bool CleanupLegacyAppSettingsOnLoad();
    static bool IsNamQualitySettingKey(const std::string& key);
    static bool IsUiLayoutSettingKey(const std::string& key);
    static bool IsAccountSettingKey(const std::string& key);
    bool IsInstanceOwnedSettingKey(const std::string& key) const;
    void PersistGlobalFxSettingsToAppSettings();

    bool ApplySettingsToRuntime(SettingsApplyMode mode);
    bool ApplyDspLevelTargetSettingsFromAppSettings();
    bool ApplyPresetSwitchSettingsFromAppSettings();
    void UpdatePresetSwapTailBudget();
    void ApplyInputModeSettingsFromAppSettings();
    void ApplyGlobalFxSettingsFromAppSettings();
    bool ApplyNamQualitySettings();
    NamQualityConfig EffectiveNamQuality();
    static NamQualityConfig ApplyOfflineRenderBoost(NamQualityConfig quality);
    void PushNamQualityToDsp();
    void ApplyUiSettingsFromAppSettings();
    void RestoreInstanceOwnedSettings();

    void ApplyNamInterfaceCalibrationFromAppSettings();
    bool ApplyUserInputCalibrationSettingsFromAppSettings();
    // The caller holds the engine mutex.
    void InjectNamInterfaceCalibrationIntoSlot(const std::string& slotId, const Preset& preset);
    // The same for the voice the mixer has staged for its next commit.
    void InjectNamInterfaceCalibrationIntoStagedVoice(const Preset& preset);
    void InjectNamInterfaceCalibration(const std::string& slotId, const std::string& nodeId);
    void ClearNamCalibrationParams(GraphNode& node) const;
    void ResetNamNodeLevelState(const std::string& nodeId);

    // Change sharing between instances (engine/settings/SharedSync.cpp).
    void PollSharedSyncState();
    void CatchUpWithSharedStore();
    void ReloadSharedSyncSourcesFromDisk();
    void HandleGetSharedSyncStateRequest();

    // Host calls relayed to the message thread (engine/settings/HostCalls.cpp).
    // Any thread but the message thread: runs the change there with the host
    // calls held; false when it did not start within the relay's wait.
    bool RunHostChangeOnMessageThread(std::function<void()> change, bool notifyDeferredRestore,
                                      std::optional<std::string> text);
    void NotifyHostStateChanged();
    void ReleaseHeldHostCalls();
    void SetEditorWindowSize(int width, int height);
    // The editor size request of the idle tick: committed once it has stayed for a whole tick.
    void CommitEditorWindowSize();

    // Host session state (engine/settings/HostSessionState.cpp). The host state
    // text is untrusted input: DeserializeState never throws and keeps what it
    // cannot read.
    enum class HostedPluginStateSource : std::int32_t { CaptureLive = 0, WorkingCopy = 1 };
    std::string BuildHostState(HostedPluginStateSource source);
    std::string SerializeState();
    void RememberHostStateFromWorkingCopy();
    bool DeserializeState(const std::string& text);
    void RestoreHostState(const std::string& text);

    // Last session at start-up (engine/settings/LastSession.cpp).
    void LoadLastSessionState();
    // ---- end of settings ----

    // -- the automation members the host session state and the change-sharing
    //    reload call (engine/automation/PluginControllerAutomation.cpp) --
    void ReplaceAutomationSlots(const nlohmann::json& document, const std::optional<nlohmann::json>& values);
    nlohmann::json SaveAutomationValuesJson();
    void LoadAutomationValues(const nlohmann::json& values);
    // -- libraries the host session state and the change-sharing reload read
    //    (custom effects: engine/wasm; the riff index: engine/practice/RiffLibrary.cpp) --
    void LoadCustomEffectLibrary();
    nlohmann::json LoadRiffLibraryIndex();
    // -- end --
    // The "resourceLibrary" member of the full state and of "sharedSyncState".
    nlohmann::json BuildResourceLibraryJson();
    bool IsPresetArchiveSessionActive() const { return presetArchiveSession.has_value(); }
    bool IsCompositeEditMode() const { return compositeEditTarget.has_value(); }
    std::vector<Preset> LoadAllUserPresets();
    std::vector<PresetInstanceConfig> SnapshotActivePresetConfigs();
    void ApplyDeferredNodeRebuilds();
    void SyncActivePresetSceneGraph();
    std::string GetResolvedActiveSceneId() const;
    // The active slot's preset text (and the working copy's mirror) from the working copy.
    void MirrorActivePresetJson();
    double GetEffectiveTempoBpm() const;
    void DeactivateRiffGuidance(bool onlyIfTiedToPreview);

    // ---- Practice tools: riff capture, takes, riff library, riff previews
    //      and demo requests (engine/practice/) ----
    // Guidance for a capture or a preview; callers hold the engine mutex (the
    // kit is preloaded by PreloadRiffGuidance before they take it).
    void ActivateRiffGuidance(const RiffCaptureConfig& config, bool forPreview);
    void PreloadRiffGuidance(const RiffCaptureConfig& config);
    std::string BuildRiffTakeId() const;
    void HandleStartRiffCaptureRequest(const nlohmann::json& request);
    void HandleArmRiffCaptureRequest(const nlohmann::json& request);
    void HandleStopRiffCaptureRequest(const nlohmann::json& request);
    void FinalizeRiffCapture(bool canceled);
    // Audio thread, engine mutex held.
    void ProcessRiffCaptureBlock(float** input, int numSamples) QM_NONBLOCKING;
    // Message thread: the capture events the audio thread queued, as messages.
    void SendQueuedRiffCaptureEvents();
    void HandleImportRiffWavRequest(const nlohmann::json& request);
    void HandleTrimCapturedRiffRequest(const nlohmann::json& request);
    void HandleLoadRiffTakeForEditRequest(const nlohmann::json& request);
    std::string BuildRiffId() const;
    std::filesystem::path ResolveRiffLibraryPath() const;
    [[nodiscard]] bool SaveRiffLibraryIndex(const nlohmann::json& index);
    std::optional<nlohmann::json> FindRiffTakeById(const std::string& takeId);
    void SendRiffLibraryStateToUI();
    void HandleGetRiffLibraryRequest();
    void HandleSetRiffLibraryPathRequest(const nlohmann::json& request);
    void HandleSaveRiffTakeRequest(const nlohmann::json& request);
    void HandleDeleteRiffRequest(const nlohmann::json& request);
    void HandleSetRiffFavoriteRequest(const nlohmann::json& request);
    void HandleMarkRiffUsedRequest(const nlohmann::json& request);
    void HandlePreviewCapturedRiffRequest(const nlohmann::json& request);
    void HandlePreviewRiffTakeRequest(const nlohmann::json& request);
    void HandleSetRiffPreviewRegionRequest(const nlohmann::json& request);
    void HandlePreviewDemoRequest(const nlohmann::json& request);
    void HandleStopDemoRequest();
    void HandleRenderDemoAudioRequest(const nlohmann::json& request);
    // The save dialog's answer to a render request; may throw (its caller catches).
    void RenderDemoAudioTo(const BrowseFileResult& result, const nlohmann::json& request, double renderRate);
    std::filesystem::path FindDemoClipFile(const std::string& clipId, std::string* title) const;
    // Capture events from the audio thread to the message thread.
    std::unique_ptr<RiffCaptureEventRing> riffCaptureEvents = std::make_unique<RiffCaptureEventRing>();
    // ---- end of practice tools ----
    // Metronome, tuner and signal path test requests (PluginControllerMonitoring.cpp).
    void HandleSetMetronomeRequest(const nlohmann::json& request);
    void HandleSignalTestRequest(const nlohmann::json& request);
    bool StartSignalPathTest(double frequency, double durationSeconds);
    nlohmann::json LoadDemoClipManifest() const;
    void SetMidiLogEnabled(bool enabled);
    bool AddActivePreset(const Preset& preset, const std::string& slotId, const std::string& name);
    void SetActivePresetMix(const std::string& slotId, double mix);
    void SetActivePresetPan(const std::string& slotId, double pan);
    void SetActivePresetMute(const std::string& slotId, bool mute);
    void SetActivePresetSolo(const std::string& slotId, bool solo);

    // ---- Signal path editing (engine/editing/) ----
    // The graph an edit changes: the composite's inner graph in composite edit
    // mode, else the active scene's graph of the active preset; null without either.
    SignalGraph* ResolveEditTarget();
    // Ends a structural edit: the composite state, or scene sync, slot rebuild and full state.
    void CommitStructuralEdit();
    void EnsureBasicGraph();
    std::string ReadLiveNodeConfig(const std::string& slotId, const std::string& nodeId, const std::string& key);
    void HandleUpdateSignalPathNodeParamRequest(const nlohmann::json& request);
    void HandleUpdateSignalPathNodeBypassRequest(const nlohmann::json& request);
    void HandleUpdateSignalPathNodeConfigRequest(const nlohmann::json& request);
    void HandleAddSignalPathNodeRequest(const nlohmann::json& request);
    void HandleDeleteSignalPathNodeRequest(const nlohmann::json& request);
    void HandleReplaceSignalPathNodeRequest(const nlohmann::json& request);
    void HandleReorderSignalPathNodeRequest(const nlohmann::json& request);
    void HandleRenameSignalPathNodeRequest(const nlohmann::json& request);
    void HandleSetSignalPathNodeChannelModeRequest(const nlohmann::json& request);
    void HandleSplitSignalPathEdgeRequest(const nlohmann::json& request);
    void HandleCollapseSignalPathSplitRequest(const nlohmann::json& request);
    void HandleSetSplitBranchCountRequest(const nlohmann::json& request);
    void HandleBrowseNodeResourceRequest(const nlohmann::json& request);
    void HandleUpdateNodeResourceRequest(const nlohmann::json& request);
    bool UpdateResourceForNodeId(const std::string& nodeId, const ResourceRef& ref, bool apply);
    bool UpdateResourceForNodeType(const std::string& nodeType, const std::string& resourceType,
                                   const std::filesystem::path& path, bool apply);
    void HandleSetGlobalChainParamRequest(const nlohmann::json& request);
    void HandleSetParameterRequest(const nlohmann::json& request);
    void HandleSetInputModeRequest(const nlohmann::json& request);
    void SendInputModeToUI();
    void HandleSetAmpCabStateRequest(const nlohmann::json& request);
    // ---- end of signal path editing ----

    // ---- Preset management and mixer slots (engine/presets/*Handlers.cpp) ----
    // Active preset state.
    std::vector<std::string> SnapshotActivePresetIds();
    // Applying presets to the engine.
    std::string PreparePresetForEngine(Preset& preset, const std::string& sceneId,
                                       const GlobalSignalChainConfig& chainConfig);
    void ApplyPreset(const Preset& preset);
    bool ReplaceMixerSlotInstance(const Preset& preset, const std::string& slotId, const std::string& name);
    bool ReplaceActiveMixerPresetInPlace(const Preset& preset, const std::string& slotId, const std::string& name);
    // Lookup and loading.
    std::optional<Preset> LoadUserPreset(const std::string& id);
    bool UserPresetExists(const std::string& id);
    [[nodiscard]] bool SaveUserPreset(const Preset& preset);
    [[nodiscard]] bool DeleteUserPreset(const std::string& id);
    // The identifier after the factory preset id map, and whether it is hidden
    // (factory archive content while archive loading is switched off).
    std::string ResolvePresetId(const std::string& id) const;
    bool IsResolvedPresetIdHidden(const std::string& resolvedId) const;
    std::optional<Preset> LoadPresetById(const std::string& id);
    std::optional<Preset> TryLoadStoredPresetById(const std::string& id);
    std::optional<std::string> FindPresetIdByTitle(const std::string& title);
    std::optional<std::string> ResolveActivePresetSlotId(const std::string& presetId) const;
    bool TryLoadConfiguredDefaultPreset();
    void SendActivePresetLoaded(bool created);
    void HandlePresetLoadRequest(const nlohmann::json& message);
    void HandleGetPresetByIdRequest(const nlohmann::json& message);
    void HandleDeletePresetRequest(const nlohmann::json& message);
    // Mixer slots.
    bool AddActivePresetById(const std::string& presetId);
    void RemoveActivePreset(const std::string& slotId);
    void ClearActivePresetMixerState();
    void ApplyActivePresetInItsSlot();
    bool ApplyActivePresetById(const std::string& presetId);
    void FocusMixerPreset(const std::string& slotId);
    void SetMixGainDb(double gainDb);
    void SetMasterGain(double gain);
    // Dirty tracking and automation folding.
    std::string PresetComparisonForm(const Preset& preset) const;
    // The comparison form with the embedded resources' data left out (the
    // dirty check compares that data directly); the preset is left as it was.
    std::string ComparisonTextWithoutData(Preset& preset) const;
    // The working preset's comparison text without data, written again only
    // when the preset differs memberwise from the one it was last written for.
    const std::string& WorkingComparisonText();
    void CaptureActivePresetBaseline();
    void ResetActivePresetBaseline();
    void RecordPresetRecent(const std::string& id);
    void UpdateActivePresetDirty();
    void CheckActivePresetDirty();
    // The dirty check run at once, whenever the last one ran; the dirty flag after it.
    bool CheckActivePresetDirtyNow();
    void FoldAutomationNodeChanges();
    // Scenes, saving and new presets, organisation documents and Rigstacks.
    void SelectSceneByIndexDirect(std::int32_t index);
    void HandleSelectSceneRequest(const nlohmann::json& message);
    void HandleAddSceneRequest(const nlohmann::json& message);
    void HandleRenameSceneRequest(const nlohmann::json& message);
    void HandleRemoveSceneRequest(const nlohmann::json& message);
    void HandleSavePresetRequest(const nlohmann::json& message);
    // Gives the slot the save started from the saved preset's identifier.
    void RekeySlotAfterSave(const std::string& oldId, const Preset& saved);
    void HandleNewPresetRequest();
    void HandleGetPresetFoldersRequest();
    void HandleSetPresetFoldersRequest(const nlohmann::json& message);
    void HandleGetPresetRatingsRequest();
    void HandleSetPresetRatingsRequest(const nlohmann::json& message);
    void HandleSetPresetRatingRequest(const nlohmann::json& message);
    void HandleGetPresetFavoritesRequest();
    void HandleSetPresetFavoritesRequest(const nlohmann::json& message);
    void HandleSetPresetFavoriteRequest(const nlohmann::json& message);
    void HandleGetSetlistsRequest();
    void HandleSetSetlistsRequest(const nlohmann::json& message);
    void HandleSelectSetlistRequest(const nlohmann::json& message);
    void HandleGetPresetRecentsRequest();
    void HandleSetOutputMutedRequest(const nlohmann::json& message);
    void HandleSetResourceFavoriteRequest(const nlohmann::json& message);
    void HandleGetCompositePresetListRequest();
    void HandleSaveCompositePresetRequest(const nlohmann::json& message);
    void HandleLoadCompositePresetRequest(const nlohmann::json& message);
    void HandleRemoveCompositePresetRequest(const nlohmann::json& message);
    // ---- end of scenes, saving, organisation and Rigstacks ----
    // Drafts of unsaved edits, kept by the standalone program when it quits
    // without being able to ask (PresetDraftHandlers.cpp).
    // Start-up: what the full state's "presetDraft" says of a kept draft.
    void ReadPresetDraftOffer();
    // Keeps the active preset as the draft when it differs from its saved
    // form; false when it does not (an earlier draft stays) or the write failed.
    bool KeepActivePresetDraft();
    void RemovePresetDraft();
    void HandleRestorePresetDraftRequest();
    void HandleDiscardPresetDraftRequest();
    // The kept draft as the page is told of it ({"presetId", "presetName",
    // "savedAt"}); null when there is none.
    nlohmann::json presetDraftOffer;
    // Seconds on a monotonic clock for the dirty check; tests put in their own.
    std::function<double()> monotonicSeconds;
    // Called with true after the engine mutex is taken for a preset commit and
    // with false before it is released; tests measure what happens in between.
    std::function<void(bool)> engineCommitProbe;

    // What preset management calls of neighbouring subsystems, in their least
    // form until those land (PluginControllerPresetNeighbours.cpp).
    void RefreshWasmNodeDescriptor(GraphNode& node, bool* changedInPlace = nullptr);
    void InvalidateResourceUsageIndex();
    void ForgetPresetAutomation(const std::string& presetId);

    // ---- WebAssembly effects and custom effects (engine/wasm/) ----
    // LoadCustomEffectLibrary and RefreshWasmNodeDescriptor are declared with
    // their callers above; both live in engine/wasm/CustomEffectRequests.cpp.
    // Writes the library to the store and stamps "customEffects"; false (and
    // nothing stamped) when the store did not commit.
    [[nodiscard]] bool SaveCustomEffectLibrary();
    void HandleSaveCustomEffectEntryRequest(const nlohmann::json& payload);
    void HandleDeleteCustomEffectEntryRequest(const nlohmann::json& payload);
    void HandleSaveCurrentCustomEffectRequest(const nlohmann::json& payload);
    void AnnounceCustomEffectSave(const CustomEffectLibraryEntry& entry, GraphNode* appliedNode, bool stored,
                                  const std::string& nodeId, const char* errorTitle);
    void HandleImportGeneratedCustomEffectRequest(const nlohmann::json& payload);
    void HandleExportGeneratedCustomEffectBundleRequest(const nlohmann::json& payload);
    // The current UTC time as "%Y-%m-%dT%H:%M:%SZ", read from utcClock when set.
    std::string BuildTimestampUtcIso() const;
    std::function<std::chrono::system_clock::time_point()> utcClock;
    // ---- end of WebAssembly effects and custom effects ----

    // ---- Composite effects (engine/composite/CompositeRequests.cpp) ----
    // Fills the library from the factory (or legacy factory) and user folders.
    void LoadCompositeLibrary();
    // Removes every definition and loads the folders again (another instance changed them).
    void ReloadCompositeLibrary();
    // Where the user's definitions are written: <settings>/composites/user.
    std::filesystem::path CompositeUserSaveFolder() const;
    void HandleEnterCompositeEditModeRequest(const nlohmann::json& payload);
    void HandleExitCompositeEditModeRequest(const nlohmann::json& payload);
    void HandleSaveCompositeDefinitionRequest(const nlohmann::json& payload);
    void HandleDeleteCompositeDefinitionRequest(const nlohmann::json& payload);
    // ---- end of composite effects ----

    // ---- Model blends (engine/composite/BlendLibrary.cpp) ----
    // Fills the blend nodes of the preset's graph and scenes from the library;
    // a blend with a wrongly typed member leaves its nodes without resources.
    void ApplyBlendDefinitions(Preset& preset);
    // The user's blends from the store, then the factory and session blends merged in.
    void LoadBlendLibrary();
    void MergeTransientBlends();
    // Writes the user's blends to the store; false (logged) when it could not.
    [[nodiscard]] bool SaveBlendLibrary();
    void HandleSaveBlendDefinitionRequest(const nlohmann::json& message);
    void HandleDeleteBlendDefinitionRequest(const nlohmann::json& message);
    void HandleSaveBlendArchiveRequest(const nlohmann::json& message);
    void RebuildSlotsUsingBlend(const std::string& blendId);
    void RebuildSlotsForChangedBlends(const nlohmann::json& previousLibrary);
    // The display name of the first preset that uses the blend.
    std::optional<std::string> FindFirstPresetUsingBlend(const std::string& blendId);
    // ---- end of model blends ----

    // ---- Resource libraries (engine/resources/) ----
    // The base folder of every stored library path: the plain settings folder
    // (never an archive session's) joined with "resources".
    std::filesystem::path ResolveResourcesRoot() const;
    // Writes the bytes below content/<provider>/<subfolder> without replacing
    // another entry's file, then adds the entry to the library and the store.
    std::optional<LibraryResource> ImportResourceFile(LibraryResource resource, const std::string& provider,
                                                      const std::string& subfolder, const std::string& fileName,
                                                      const std::vector<std::uint8_t>& bytes, std::string& error);
    // Adds or replaces the entry in memory and in the store.
    void AppendUserLibraryResource(const LibraryResource& resource);
    // Writes the entry to the store; a failed write is logged and told to the page.
    bool StoreUserLibraryEntry(const LibraryResource& resource);
    void LoadResourceLibraries();
    void CleanupResourceLibraryCategoriesOnStartup();
    std::optional<std::filesystem::path> ResolveResourceRef(const ResourceRef& ref) const;
    std::optional<LibraryResource> SaveLocalLibraryResource(const nlohmann::json& request, std::string& error);
    void HandleSaveLocalLibraryResourceRequest(const nlohmann::json& request);
    void AnnounceSavedLocalResource(const LibraryResource& resource, const std::string& requestId);
    void AnnounceLocalResourceSaveFailure(const std::string& detail, const std::string& requestId);
    void HandleImportRemoteResourceRequest(const nlohmann::json& request);
    // Auditioning a remote item in one node slot (ResourcePreview.cpp).
    void HandlePreviewRemoteResourceRequest(const nlohmann::json& request);
    void HandleCancelPreviewResourceRequest(const nlohmann::json& request);
    bool ExtractFirstResourceFromZip(const std::vector<std::uint8_t>& bytes, const std::string& resourceType,
                                     const std::filesystem::path& destination);
    // Where library resources are used (ResourceUsage.cpp).
    struct ResourceUse {
        std::string kind;
        std::string name;

        bool operator==(const ResourceUse&) const = default;
    };
    enum class StoredUseSource : std::int32_t { Scan = 0, DiskIndex = 1 };
    using ResourceUseVisitor = std::function<void(const std::string& key, const ResourceUse& use)>;
    void ForEachResourceUse(StoredUseSource source, const ResourceUseVisitor& visitor);
    void ForEachStoredResourceUse(const ResourceUseVisitor& visitor);
    void ForEachStoredPreset(const std::function<void(const Preset&)>& visitor);
    void EnsureResourceUsageDiskIndex();
    std::optional<ResourceUse> FindFirstResourceUse(const std::string& type, const std::string& id,
                                                    StoredUseSource source);
    std::unordered_set<std::string> CollectResourceKeysInUse();
    void HandleQueryResourceUsageRequest(const nlohmann::json& message);
    // Editing and removing entries (LibraryMaintenance.cpp).
    void HandleUpdateLibraryResourceRequest(const nlohmann::json& message);
    void HandleDeleteLibraryResourceRequest(const nlohmann::json& message);
    void HandleCleanupResourceLibraryRequest(const nlohmann::json& message);
    void HandleDeleteImportedToneSharingPackRequest(const nlohmann::json& message);
    // Removes the entry from memory and from the store; a failed removal from
    // the store is logged and told to the page.
    void RemoveUserLibraryResource(const std::string& type, const std::string& id);
    // File dialogs and loads of models and impulse responses (ResourceBrowsing.cpp).
    void HandleBrowseModelRequest();
    void HandleBrowseIRRequest();
    void HandleLoadModelRequest(const nlohmann::json& message);
    void HandleLoadIRRequest(const nlohmann::json& message);
    void HandleBrowseResourceFolderRequest();
    void HandleBrowseLibraryResourcePathRequest(const nlohmann::json& message);
    // Files to and from the page as Base64 (ResourceExport.cpp).
    void HandleRequestResourceDataRequest(const nlohmann::json& request);
    void HandleSaveLibraryArchiveRequest(const nlohmann::json& request);
    // ---- end of resource libraries ----

    // ---- Effect presets and effect layouts (engine/layouts/) ----
    // Effect presets: one UI storage document "effect-presets.json" (see
    // engine/layouts/EffectPresetDocument.h for its shape and helpers).
    void BroadcastEffectPresets();
    // Calls visit once per resource reference of every user effect preset,
    // then of every factory effect preset (factoryEffectPresetsByType), with the
    // preset's label ("name", else "id", else "Unnamed effect preset").
    void ForEachEffectPresetResourceRef(const std::function<void(const ResourceRef&, const std::string&)>& visit) const;
    void HandleGetEffectPresetsRequest();
    void HandleSaveEffectPresetRequest(const nlohmann::json& message);
    void HandleApplyEffectPresetRequest(const nlohmann::json& message);
    void HandleDeleteEffectPresetRequest(const nlohmann::json& message);
    // Effect layouts: store items of type "layout", the associations file and
    // the layout image folders (engine/layouts/EffectLayoutStorage.h).
    // Puts the layout into the store; logs and returns the outcome.
    bool SaveLayoutToFile(const std::string& layoutId, const nlohmann::json& layout);
    void LoadLayoutLibrary();
    void HandleSaveEffectLayoutRequest(const nlohmann::json& message);
    void HandleDeleteLayoutRequest(const nlohmann::json& message);
    nlohmann::json BuildLayoutImages();
    void HandleRequestLayoutImagesRequest();
    void HandleBrowseLayoutImageRequest(const nlohmann::json& message);
    void HandleSaveLayoutImageRequest(const nlohmann::json& message);
    void HandleExportEffectLayoutRequest(const nlohmann::json& message);
    // ---- end of effect presets and layouts ----

    // ---- Telemetry, debug snapshots and effect analysis (engine/monitoring/) ----
    // Telemetry and debug snapshot requests (PluginControllerDiagnostics.cpp).
    void HandleGetSignalDiagnosticsRequest();
    void HandleGetPerformanceStatsRequest();
    void HandleSetSignalDiagnosticsEnabledRequest(const nlohmann::json& message);
    void HandleSetSpectrumWatchRequest(const nlohmann::json& message);
    void HandleCaptureDebugSnapshotRequest(const nlohmann::json& message);
    void HandleDebugReportUiStateRequest(const nlohmann::json& message);
    // Offline analysis of effect types and IRs (PluginControllerEffectAnalysis.cpp).
    void HandleGetEffectResponseRequest(const nlohmann::json& message);
    void HandleExportEffectAsIrRequest(const nlohmann::json& message);
    void HandleMatchSimpleCabToIrRequest(const nlohmann::json& message);
    void HandleAnalyzeIrAlignmentRequest(const nlohmann::json& message);
    // ---- end of telemetry, debug snapshots and effect analysis ----

    // ---- Preset archives and factory content (engine/archives/) ----
    // Factory archives of the assets folder, installed at start-up and when an
    // archive session ends (FactoryArchiveLoading.cpp).
    bool IsFactoryPresetArchiveLoadingEnabled() const;
    void LoadFactoryPresetArchives();
    // One archive of LoadFactoryPresetArchives; a wrongly typed member throws
    // the JSON library's type error to the caller, which skips the archive.
    void InstallFactoryPresetArchive(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                                     nlohmann::json& state, std::unordered_set<std::string>& knownPresetIds,
                                     const std::filesystem::path& resourceRoot);
    // Installing and removing downloaded archives and tone packs
    // (PresetArchiveInstall.cpp, PresetArchiveRemoval.cpp).
    void HandleInstallPresetArchivesRequest(const nlohmann::json& request);
    void HandleDeleteInstalledPresetArchiveRequest(const nlohmann::json& request);
    // Archive sessions (PresetArchiveSession.cpp). Start throws a runtime
    // error whose text is shown to the user.
    void HandleStartPresetArchiveSessionRequest(const nlohmann::json& message);
    void HandleEndPresetArchiveSessionRequest();
    void StartPresetArchiveSession(const std::string& name, const std::vector<unsigned char>& bytes);
    void EndPresetArchiveSession(bool notify);
    void SendPresetArchiveSessionStateToUI(const char* type, const std::string& detail);
    void RefreshPresetLibraryViews();
    // At start-up: writes back the folder document of a session whose process
    // died and removes the session roots no running process owns.
    void RecoverAbandonedPresetArchiveSessions();
    // While an archive session is open: its root and its preset folder.
    std::filesystem::path GetEffectiveSettingsDirectory() const;
    std::filesystem::path GetEffectiveUserPresetDirectory() const;
    // Saving an archive the page built (PresetArchiveSave.cpp).
    void HandleSavePresetArchiveRequest(const nlohmann::json& message);
    // The user's preset folder document while a session replaces it.
    std::optional<nlohmann::json> presetArchiveSessionKeptFolders;
    // ---- end of preset archives ----

    // ---- Automation, MIDI and setlist navigation (engine/automation/) ----
    void HandleGetAutomationRequest();
    void HandleSetAutomationSlotRequest(const nlohmann::json& request);
    void HandleRemoveAutomationSlotRequest(const nlohmann::json& request);
    void HandleSetAutomationValueRequest(const nlohmann::json& request);
    void HandleArmMidiLearnRequest(const nlohmann::json& request);
    void HandleCancelMidiLearnRequest();
    // Saves "automation.json" from the live table and sends "automation".
    void SaveAutomationDocumentAndAnnounce();
    // Idle tick: bindings again after the effect types changed; the active preset's slots.
    void RefreshAutomationBindings();
    void SyncAutomationActivePreset();
    // Never throws: a document that cannot be read leaves the slots as they are
    // and gives false with the reason.
    bool TryReplaceAutomationSlots(const nlohmann::json& document, const std::optional<nlohmann::json>& values,
                                   std::string& error);
    int GetSetlistBankNumber() const;
    int GetSetlistBankBase() const;
    int GetActiveSceneIndex() const;
    void SetlistBankChangeDirect(int delta);
    void SelectSetlistBankDirect(int bank);
    nlohmann::json LoadSetlistDocument() const;
    // Makes a setlist active at position 0, writes the document and tells the page.
    void MakeSetlistActive(nlohmann::json& document, const std::string& setlistId);
    // ---- end of automation ----

    // ---- Data shared by the handler families, in declaration order. ----
    std::int32_t reportedLatencySamples = -1;
    std::uint64_t deferredRebuildRequestsSeen = 0;
    // Host threads reach NotifyHostStateChanged, so the hold flags are atomics.
    std::atomic<bool> holdingHostCalls{false};
    std::atomic<bool> heldLatencyUpdate{false};
    std::atomic<bool> heldStateNotification{false};
    IPluginHost& host;
    MultiPresetMixer mixer;
    EngineMutex engineMutex;
    storage::JsonStore store;
    std::once_flag storeOpenOnce;
    // Why the store could not be opened; empty while it opened.
    std::string storeOpenFailure;
    // Set when an unusable store was moved aside and a new one opened; sent to
    // the first page that loads, then cleared.
    std::string storeRecoveryNotice;
    ResourceLibrary resourceLibrary;
    nlohmann::json blendLibrary = nlohmann::json::array();
    CustomEffectLibrary customEffectLibrary;
    std::unordered_set<std::string> factoryBlendIds;
    std::unordered_set<std::string> archiveBlendIds;
    nlohmann::json factoryArchiveBlends = nlohmann::json::array();
    nlohmann::json presetArchiveSessionBlends = nlohmann::json::array();
    nlohmann::json factoryEffectPresetsByType = nlohmann::json::object();
    std::unordered_set<std::string> activeFactoryPresetIds;
    std::unordered_set<std::string> recordedFactoryPresetIds;
    std::unordered_map<std::string, std::string> factoryPresetIdAliases;
    CompositeEffectLibrary compositeLibrary;
    FileSystem fileSystem;
    ModelHasher modelHasher;
    std::filesystem::path userDataDirectory;
    std::filesystem::path userPresetDirectory;
    std::map<std::string, Preset> factoryArchivePresets;
    std::optional<PresetArchiveSessionState> presetArchiveSession;
    std::unordered_map<std::string, ResourceUse> resourceUsageIndex;
    bool resourceUsageIndexValid = false;
    std::optional<Preset> workingPreset;
    std::string activePresetJson;
    std::string activePresetId;
    std::string activeSceneId;
    std::optional<Preset> baselinePreset;
    std::string baselineComparisonText;
    std::string baselinePresetId;
    bool baselineTextStale = false;
    // The working preset (without its embedded data) the text was last written for.
    std::optional<Preset> comparedWorkingPreset;
    std::string comparedWorkingText;
    double nextDirtyCheckTime = 0.0;
    bool activePresetDirty = false;
    bool outputMuted = false;
    std::map<std::string, std::string> presetJsonBySlot;
    std::optional<CompositeEffectDefinition> compositeEditTarget;
    bool fullStateBroadcastPending = true;
    std::atomic<bool> presetStateBroadcastPending{false};
    // ---- Settings (engine/settings/) ----
    nlohmann::json appSettings = nlohmann::json::object();
    // The settings as last saved, adopted or merged; a save writes what differs.
    nlohmann::json appSettingsBaseline = nlohmann::json::object();
    // The setting items as last read from or written to the store; the merge
    // compares the store with it to find what another instance changed.
    nlohmann::json appSettingsStoreSnapshot = nlohmann::json::object();
    // Set for the length of a host state restore: no settings save then.
    std::atomic<bool> restoringHostState{false};
    // namQuality is written on the message thread and read by the host thread
    // that switches offline rendering: both, and every push of the effective
    // quality, go under namQualityMutex (taken before the engine mutex).
    std::mutex namQualityMutex;
    NamQualityConfig namQuality;
    // While the host renders offline; the audio entry reads it too (it waits
    // for the engine mutex then instead of skipping the block).
    std::atomic<bool> offlineRendering{false};
    // ---- end of settings ----
    nlohmann::json uiSettings = nlohmann::json::object();
    nlohmann::json uiViewState = nlohmann::json::object();
    std::int32_t editorWidth = 0;
    std::int32_t editorHeight = 0;
    std::int32_t pendingEditorWidth = 0;
    std::int32_t pendingEditorHeight = 0;
    bool editorSizePending = false;
    bool editorSizeChangedThisTick = false;
    // While the page measures the instrument the user input calibration gain is held at 0 dB.
    bool calibrationTrainingActive = false;
    InterfaceCalibration namInterfaceCalibration;
    MessageHandlerRegistry messageHandlers;
    std::unique_ptr<ControlSurfaceQueue> controlSurfaceQueue;
    std::unique_ptr<ControllerDisplayFeed> controllerDisplay;
    std::unique_ptr<MetronomeService> metronome;
    std::unique_ptr<SignalTestService> signalTest;
    std::unique_ptr<ResourceFolderScanner> folderScanner;
    std::unique_ptr<TelemetryPublisher> telemetry;
    std::unique_ptr<TunerService> tuner;
    std::unique_ptr<DemoPreviewService> demoPreview;
    std::unique_ptr<PracticeToolService> practiceTool;
    std::unique_ptr<HostStateRelay> hostStateRelay;
    std::int32_t practiceToolTickCounter = 0;
    std::mutex riffLibraryMutex;
    nlohmann::json riffLibraryIndex = nlohmann::json::object();
    std::shared_ptr<RiffCaptureRuntime> riffCapture;
    PreviewState resourcePreview;
    bool webContentLoaded = false;
    std::uint64_t sharedSyncVersionSeen = 0;
    bool sharedSyncVersionKnown = false;
    std::uint64_t sharedSyncVersionReported = 0;
    std::uint64_t sharedSyncVersionLoaded = 0;
    std::chrono::steady_clock::time_point nextSharedSyncPoll{};
    AutomationSlotTable automation;
    nlohmann::json automationDocument = nlohmann::json::object();
    // How long the audio thread waits for the engine mutex before it gives up
    // its block: a share of the block's own duration at the prepared rate
    // (engineLockRate, 0 before the first Prepare), never less than the
    // shortest patience (a commit's few microseconds) nor more than the
    // longest. A holder the scheduler stops for a few hundred microseconds
    // then costs no dropout, and the wait still leaves the block most of its
    // period.
    static constexpr std::chrono::microseconds kShortestEngineLockPatience{50};
    static constexpr std::chrono::microseconds kLongestEngineLockPatience{1000};
    static constexpr double kEngineLockPatienceShare = 0.15;
    // How long of its patience the audio thread spins before it sleeps on the
    // mutex (a holder on another processor lets go within it).
    static constexpr std::chrono::microseconds kEngineLockSpin{10};
    // How long past the time its own lane took an effect's block waits for
    // the lane it handed to the dual-lane worker before it goes on without it
    // (a worker that late has lost its processor): a share of the block's
    // duration, within the engine lock's limits. Offline renders wait.
    static constexpr double kLanePatienceShare = 0.1;
    // share of an n-frame block's duration at the prepared rate, within the
    // shortest and longest engine-lock patience.
    std::chrono::nanoseconds BlockPatience(double share, int n) const;
    std::atomic<double> engineLockRate{0.0};
    // Audio blocks given up because the engine mutex stayed held longer than
    // the audio thread waits for it, and the longest wait so far (written by
    // the audio thread only; read by tests and benchmarks).
    std::atomic<std::uint64_t> givenUpAudioBlocks{0};
    // Tests: called on the audio thread when its wait for the engine mutex has
    // run out, before its last try.
    inline static std::atomic<void (*)()> engineLockWaitRanOut{nullptr};
    std::atomic<std::int64_t> longestEngineLockWaitNs{0};
    // The "effectCatalog" message as last written, with the registry and
    // composite library revisions it was written from; written again only when
    // either has changed since.
    std::string effectCatalogMessage;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> effectCatalogRevisions;
    std::uint64_t effectCatalogBuilds = 0;
    std::atomic<std::int32_t> setlistCursor{0};
    std::int32_t setlistBankSize = 8;
    // Held by file dialog callbacks as a weak pointer: a dialog that closes
    // after the controller is gone finds it expired and does nothing.
    std::shared_ptr<int> dialogLifetimeToken = std::make_shared<int>(0);

    // ---- Hosted plug-ins (engine/hosted/PluginControllerHostedPlugins.cpp) ----
    // Runtime state: every node processor of a slot reports its own config
    // changes through a callback that only posts to the message thread; the
    // change lands in the working copy (active slot) or the slot's cached preset.
    // AttachRuntimeConfigCallbacks takes the engine mutex itself: call it after a commit.
    void AttachRuntimeConfigCallbacks(const std::string& slotId, const Preset& preset);
    void HandleRuntimeNodeConfigChanged(const std::string& slotId, const std::string& nodeId, const std::string& key,
                                        const std::string& value);
    void ApplyRuntimeNodeConfigToMixerCache(const std::string& slotId, const std::string& nodeId,
                                            const std::string& key, const std::string& value);
    // Capture points: the running plug-ins' state folded into the preset in use.
    void CaptureLiveHostedPluginStateIntoActivePreset();
    void CaptureMixerSlotHostedPluginState(Preset& preset, const std::string& slotId);
    void CaptureRuntimePluginStates(Preset& preset, const std::string& slotId, const SignalGraph* workingGraph);
    void RestoreStandaloneHostedPluginState(const std::string& text);
    // Resources: library metadata, remapping missing plug-in ids, stale state, load events.
    void PersistHostedPluginResourceMetadata(const GraphNode& node, const std::string& key, const std::string& value);
    void TryRemapHostedPluginResources(Preset& preset) const;
    void TryRemapHostedPluginResourcesInGraph(SignalGraph& graph) const;
    static bool ClearStaleHostedPluginState(GraphNode& node, const std::string& keyBefore);
    bool ReportHostedPluginResourceLoadFailure(const std::string& nodeId, const ResourceRef& ref, int slotIndex);
    void DiscardFailedHostedPluginResourceSelection(const std::string& nodeId, const ResourceRef& ref, int slotIndex);
    void NotifyHostedPluginResourceLoadCompleted(const std::string& nodeId, const ResourceRef& ref, int slotIndex);
    // ---- end of hosted plug-ins ----

private:
    // The channel counts last given to the mixer (its own start values).
    std::pair<int, int> mixerChannelCounts{2, 2};

    void ProcessAudioLocked(float** in, float** out, int n);
    bool WaitForEngineLock(std::unique_lock<std::mutex>& lock, int n);
    static bool LockBefore(std::mutex& mutex, std::chrono::nanoseconds timeout);
    void DrainQueuedMidiLocked();
    void CaptureMidiLearn();
    void ApplySetlistDocument(const nlohmann::json& setlists);
    void RemoveSessionDirectory();
    nlohmann::json BuildStateMessage(StateScope scope);
};

}  // namespace raredazo
