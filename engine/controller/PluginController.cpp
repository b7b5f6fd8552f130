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

namespace {

// Removes a folder the program made, never following a symbolic link: a link
// is removed itself, the folder it points to is left alone.
void RemoveTreeWithoutFollowingLinks(const fs::path& root) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(root, ec);
    if (ec || !fs::exists(status))
        return;
    if (fs::is_directory(status)) {
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            RemoveTreeWithoutFollowingLinks(it->path());
    }
    fs::remove(root, ec);
}

}  // namespace

PluginController::PluginController(IPluginHost& hostRef) : host(hostRef) {
    RegisterAllEffects();
    // Failures the mixer absorbs (an effect that cannot prepare) go to the session log.
    mixer.SetLogFunction([this](const std::string& line) { AppendSessionLog(line); });

    auto send = [this](const std::string& text) { SendMessageToUI(text); };
    auto reportError = [this](const std::string& title, const std::string& detail) {
        ReportErrorToUI(title, detail);
    };
    controlSurfaceQueue = std::make_unique<ControlSurfaceQueue>(send);
    controllerDisplay = std::make_unique<ControllerDisplayFeed>();
    metronome = std::make_unique<MetronomeService>(host, appSettings, userDataDirectory, send);
    telemetry = std::make_unique<TelemetryPublisher>(host, mixer, send);
    signalTest = std::make_unique<SignalTestService>(send);
    folderScanner = std::make_unique<ResourceFolderScanner>(send, resourceLibrary);
    folderScanner->RegisterMessageHandlers(messageHandlers);
    tuner = std::make_unique<TunerService>(send, mixer, engineMutex);
    tuner->RegisterMessageHandlers(messageHandlers);
    // Applying a preset installs the tuner callback again; until then readings arrive here too.
    mixer.SetTunerCallback(tuner->MakeResultCallback());
    demoPreview = std::make_unique<DemoPreviewService>(host, mixer, engineMutex, signalTest->running, reportError,
                                                       send);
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

    Store();
    mixer.SetResourceLibrary(&resourceLibrary);
    mixer.SetHostControlledInput(!host.IsStandalone());

    sharedSyncVersionLoaded = ReadSharedSyncVersion();
    LoadAppSettings();
    if (ApplySettingsToRuntime(SettingsApplyMode::Full))
        SaveAppSettings();
    // Libraries join here when they land, in this order: resource libraries,
    // blends, custom effects, factory preset archives, composites, layouts.
    LoadResourceLibraries();
    LoadLayoutLibrary();
    {
        nlohmann::json riffs = LoadRiffLibraryIndex();
        std::lock_guard lock(riffLibraryMutex);
        riffLibraryIndex = std::move(riffs);
    }
    LoadLastSessionState();
    ApplyInputModeSettingsFromAppSettings();
    CaptureActivePresetBaseline();

    automation.SetMixer(&mixer);
    automation.SetEffectRegistry(&EffectRegistry::Instance());
    automation.InitializeRegistry(
        mixer, [this] { return static_cast<double>(setlistCursor.load()); },
        [this](int index) { controlSurfaceQueue->RequestSetlistPreset(index); },
        [this](int delta) { controlSurfaceQueue->AddSetlistBankDelta(delta); },
        [this](int delta) { controlSurfaceQueue->AddSetlistBankDelta(-delta); },
        // The setlist and scene getters come with preset management.
        [] { return 0; }, [] { return 0; },
        [this](int bank) { controlSurfaceQueue->RequestSetlistBankSelect(bank); }, [] { return 0; },
        [this](int scene) { controlSurfaceQueue->RequestScene(scene); }, [] { return -1; });

    automationDocument = LoadUiStorageJson("automation.json", nlohmann::json::object());
    // Replacing the automation slots from a non-empty document joins here when automation lands.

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
        if (bankOk && cursorOk) {
            if (bank != setlists.end())
                bankSize = static_cast<std::int32_t>(
                    std::clamp<std::int64_t>(bank->get<std::int64_t>(), 1, std::numeric_limits<std::int32_t>::max()));
            if (index != setlists.end())
                cursor = static_cast<std::int32_t>(std::clamp<std::int64_t>(index->get<std::int64_t>(), 0,
                                                                            std::numeric_limits<std::int32_t>::max()));
        }
    }
    setlistBankSize = bankSize;
    setlistCursor.exchange(cursor);
}

PluginController::~PluginController() {
    hostStateRelay->Shutdown();
    mixer.CollectRetiredMainThread();
    RemoveSessionDirectory();
    folderScanner->Shutdown();
    store.Close();
}

void PluginController::RemoveSessionDirectory() {
    if (!presetArchiveSession)
        return;
    const fs::path folder = presetArchiveSession->sessionDirectory;
    // Only a folder of the program's own making: a real folder (not a link)
    // inside the system's temporary folder.
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec || folder.empty() || !folder.is_absolute())
        return;
    const fs::path normal = folder.lexically_normal();
    const auto [tempEnd, folderIt] = std::mismatch(temp.begin(), temp.end(), normal.begin(), normal.end());
    if (tempEnd != temp.end() || folderIt == normal.end())
        return;
    const fs::file_status status = fs::symlink_status(normal, ec);
    if (ec || !fs::is_directory(status))
        return;
    RemoveTreeWithoutFollowingLinks(normal);
}

}  // namespace raredazo
