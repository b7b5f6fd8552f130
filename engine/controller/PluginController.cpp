/*
 * Builds the controller's services, brings the engine to its start-up state and takes it down
 * again. The constructor wires the services to the members they share, such as the mixer and the
 * engine mutex, and gives many of them a `send` function that ends in SendMessageToUI. Initialize
 * then prepares the folders, opens the store and loads settings, libraries and the last session,
 * in that order, followed by the automation and setlist documents. The destructor shuts the host
 * relay down first and closes the store last.
 */
#include "engine/controller/PluginController.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/SessionLog.h"

namespace raredazo {

namespace fs = std::filesystem;

PluginController::PluginController(IPluginHost& hostRef) : host(hostRef) {
    RegisterAllEffects();
    // Failures the mixer absorbs (an effect that cannot prepare) go to the session log.
    mixer.SetLogFunction([this](const std::string& line) { AppendSessionLog(line); });

    // Both lambdas capture `this`, so they are valid only as long as the controller that owns the
    // services using them.
    auto send = [this](const std::string& text) { SendMessageToUI(text); };
    auto reportError = [this](const std::string& title, const std::string& detail) { ReportErrorToUI(title, detail); };
    controlSurfaceQueue = std::make_unique<ControlSurfaceQueue>(send);
    controllerDisplay = std::make_unique<ControllerDisplayFeed>();
    metronome = std::make_unique<MetronomeService>(host, appSettings, userDataDirectory, send);
    telemetry = std::make_unique<TelemetryPublisher>(host, mixer, send);
    signalTest = std::make_unique<SignalTestService>(send, &mixer.OutputStage());
    folderScanner = std::make_unique<ResourceFolderScanner>(send, resourceLibrary);
    folderScanner->RegisterMessageHandlers(messageHandlers);
    tuner = std::make_unique<TunerService>(send, mixer, engineMutex);
    tuner->RegisterMessageHandlers(messageHandlers);
    // Applying a preset installs the tuner callback again; until then readings arrive here too.
    mixer.SetTunerCallback(tuner->MakeResultCallback());
    // signalTest has to be constructed before this point, because its `running` member is
    // dereferenced here.
    demoPreview =
        std::make_unique<DemoPreviewService>(host, mixer, engineMutex, signalTest->running, reportError, send);
    practiceTool = std::make_unique<PracticeToolService>(host, engineMutex, reportError, send);
    practiceTool->RegisterMessageHandlers(messageHandlers);
    hostStateRelay =
        std::make_unique<HostStateRelay>(host, std::chrono::milliseconds(1000), std::chrono::milliseconds(1000));
}

void PluginController::Initialize() {
    userDataDirectory = host.GetUserDataPath();
    userPresetDirectory = fileSystem.ResolvePresetDirectory() / "user";
    AppendSessionLog("Initializing. Resource root: " + util::PathToUtf8(userDataDirectory));

    const fs::path settingsDirectory = fileSystem.ResolveSettingsDirectory();
    fileSystem.EnsureDirectory(userDataDirectory);
    fileSystem.EnsureDirectory(settingsDirectory);
    fileSystem.EnsureDirectory(userPresetDirectory);
    fileSystem.EnsureDirectory(settingsDirectory / "resources");

    // Called for its effect: the first call opens the store, which the loads below depend on.
    Store();
    mixer.SetResourceLibrary(&resourceLibrary);
    mixer.SetHostControlledInput(!host.IsStandalone());

    // Read ahead of the loads below, so the recorded version cannot cover a change that reaches
    // the store after them.
    sharedSyncVersionLoaded = ReadSharedSyncVersion();
    LoadAppSettings();
    if (ApplySettingsToRuntime(SettingsApplyMode::Full)) SaveAppSettings();
    // Libraries join here when they land, in this order: resource libraries,
    // blends, custom effects, factory preset archives, composites, layouts.
    RecoverAbandonedPresetArchiveSessions();
    LoadResourceLibraries();
    LoadBlendLibrary();
    LoadCustomEffectLibrary();
    LoadFactoryPresetArchives();
    LoadCompositeLibrary();
    LoadLayoutLibrary();
    {
        // The index is loaded before the lock is taken, so riffLibraryMutex is held only for the
        // move.
        nlohmann::json riffs = LoadRiffLibraryIndex();
        std::lock_guard lock(riffLibraryMutex);
        riffLibraryIndex = std::move(riffs);
    }
    LoadLastSessionState();
    ApplyInputModeSettingsFromAppSettings();
    CaptureActivePresetBaseline();
    ReadPresetDraftOffer();

    automation.SetEffectRegistry(&EffectRegistry::Instance());
    // The setters only queue requests in controlSurfaceQueue instead of switching a preset, bank
    // or scene inside the callback. Both bank steps share AddSetlistBankDelta; the second negates,
    // so a delta of 1 is queued as -1. `automation` is declared after the queue and therefore
    // destroyed before it.
    automation.InitializeRegistry(
        mixer, [this] { return static_cast<double>(setlistCursor.load()); },
        [this](int index) { controlSurfaceQueue->RequestSetlistPreset(index); },
        [this](int delta) { controlSurfaceQueue->AddSetlistBankDelta(delta); },
        [this](int delta) { controlSurfaceQueue->AddSetlistBankDelta(-delta); }, [this] { return GetSetlistLength(); },
        [this] { return GetSetlistBankBase(); },
        [this](int bank) { controlSurfaceQueue->RequestSetlistBankSelect(bank); },
        [this] { return GetSetlistBankNumber(); }, [this](int scene) { controlSurfaceQueue->RequestScene(scene); },
        [this] { return GetActiveSceneIndex(); });

    automationDocument = LoadUiStorageJson("automation.json", nlohmann::json::object());
    // The fallback is an empty object, so without stored content the slots stay as
    // InitializeRegistry left them.
    if (!automationDocument.empty()) {
        // Every slot starts at 0; a document that cannot be read leaves the default slots.
        std::string error;
        if (!TryReplaceAutomationSlots(automationDocument, std::nullopt, error))
            AppendSessionLog("[Automation] automation.json unreadable: " + error);
    }

    ApplySetlistDocument(LoadUiStorageJson("setlists.json", nlohmann::json::object()));

    RememberHostStateFromWorkingCopy();
    nextSharedSyncPoll = std::chrono::steady_clock::now();
}

void PluginController::ApplySetlistDocument(const nlohmann::json& setlists) {
    // A document that is not an object, or holds non-integers, gives the defaults;
    // navigation never sees a bank below 1 or a cursor below 0.
    std::int32_t bankSize = 8;
    std::int32_t cursor = 0;
    if (setlists.is_object()) {
        const auto bank = setlists.find("bankSize");
        const auto index = setlists.find("cursorIndex");
        const bool bankOk = bank == setlists.end() || bank->is_number_integer();
        const bool cursorOk = index == setlists.end() || index->is_number_integer();
        // One wrongly typed member discards both: bankSize 4 with cursorIndex "2" gives 8 and 0. A
        // missing member counts as fine and keeps just its own default.
        if (bankOk && cursorOk) {
            // Clamped as 64-bit before narrowing, so 3000000000 becomes 2147483647 instead of
            // wrapping, and 0 becomes 1.
            if (bank != setlists.end())
                bankSize = static_cast<std::int32_t>(
                    std::clamp<std::int64_t>(bank->get<std::int64_t>(), 1, std::numeric_limits<std::int32_t>::max()));
            if (index != setlists.end())
                cursor = static_cast<std::int32_t>(
                    std::clamp<std::int64_t>(index->get<std::int64_t>(), 0, std::numeric_limits<std::int32_t>::max()));
        }
    }
    setlistBankSize = bankSize;
    // The cursor is atomic because it can be read through the automation callback; the bank size
    // is a plain integer.
    setlistCursor.exchange(cursor);
}

// After this body the members go in reverse declaration order, so the services are destroyed
// before the mixer, engine mutex and store declared above them.
PluginController::~PluginController() {
    hostStateRelay->Shutdown();
    mixer.CollectRetiredMainThread();
    RemoveSessionDirectory();
    folderScanner->Shutdown();
    store.Close();
}

}  // namespace raredazo
