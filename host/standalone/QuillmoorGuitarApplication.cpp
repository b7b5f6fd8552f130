#include "host/standalone/QuillmoorGuitarApplication.h"

#include <cstdio>
#include <cstdlib>

#include "host/DeepLinkQuery.h"
#include "host/QuillmoorEditorBase.h"
#include "host/StartupLog.h"
#include "host/standalone/TimerThreadPolicy.h"

namespace {

bool desktopHasDisplay() {
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

// JUCE's alert is a bare window; this one gets a title bar and the window
// manager's close button (which JUCE's alert takes as a dismissal).
class ClosableAlertLookAndFeel : public juce::LookAndFeel_V4 {
public:
    int getAlertBoxWindowFlags() override {
        return juce::LookAndFeel_V4::getAlertBoxWindowFlags() | juce::ComponentPeer::windowHasTitleBar |
               juce::ComponentPeer::windowHasCloseButton;
    }
};

}  // namespace

juce::PropertiesFile::Options QuillmoorGuitarApplication::settingsOptions() {
    juce::PropertiesFile::Options options;
    options.applicationName = kName;
    options.filenameSuffix = ".settings";
    options.folderName = "~/.config";
    options.osxLibrarySubFolder = "Application Support";
    return options;
}

QuillmoorGuitarApplication::QuillmoorGuitarApplication() {
    appProperties.setStorageParameters(settingsOptions());
}

QuillmoorGuitarApplication::~QuillmoorGuitarApplication() {
    quitSignals.reset();
    displayLoss.reset();
    mainWindow.reset();
    if (alertLookAndFeel != nullptr) juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    alertLookAndFeel.reset();
    instanceLock.reset();
    editionLock.reset();
}

void QuillmoorGuitarApplication::initialise(const juce::String&) {
    // Before any other timer: the policy can tell JUCE's timer thread apart only as it starts.
    timerThread = std::make_unique<quillmoor::standalone::TimerThreadPolicy>();
    if (!timerThread->batch())
        quillmoor::editor::writeStartupLog("[Startup] the timer thread stays an ordinary thread");
    if (!desktopHasDisplay()) {
        // Nothing to show a window on: say so and end, rather than wait unseen.
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr,
                     "Quillmoor Guitar: no display to open a window on (DISPLAY is %s%s%s). Start it from a "
                     "desktop session, or set DISPLAY to a running X server.\n",
                     display != nullptr ? "\"" : "", display != nullptr ? display : "not set",
                     display != nullptr ? "\"" : "");
        setApplicationReturnValue(1);
        quit();
        return;
    }
    quitSignals = std::make_unique<QuitSignals>([] {
        if (auto* app = juce::JUCEApplicationBase::getInstance()) app->systemRequestedQuit();
    });
    // After JUCE has opened the display (above), so that its handler is the one chained.
    displayLoss = std::make_unique<DisplayLoss>([this] {
        if (mainWindow != nullptr) mainWindow->keepOrRemoveDraft();
    });

    // A second start of this edition ends at once, without a window or a word,
    // and leaves the settings file alone.
    editionLock = std::make_unique<UserInstanceLock>("juceAppLock_" + getApplicationName());
    if (!editionLock->tryEnter()) {
        quit();
        return;
    }

    instanceLock = std::make_unique<UserInstanceLock>(kLockName);
    if (!instanceLock->tryEnter()) {
        showAlreadyRunningAlert();
        return;
    }

    const auto state = MainWindow::loadWindowState();
    const bool fullScreen = getCommandLineParameterArray().contains("--fullscreen", false);

    auto curtain = std::make_unique<LaunchCurtain>();
    curtain->setVisible(true);
    curtain->setBounds(window_state::curtainBounds(state, fullScreen, window_state::primaryUserArea()));
    curtain->addToDesktop(juce::ComponentPeer::windowIsTemporary | juce::ComponentPeer::windowIgnoresKeyPresses);
    curtain->toFront(false);
    // Paint now: the steps that follow (device, engine) take a while.
    curtain->repaint();
    if (auto* peer = curtain->getPeer()) peer->performAnyPendingRepaintsNow();

    auto* settings = appProperties.getUserSettings();
    // Settings not owned by the holder, default devices, and no MIDI inputs
    // opened by JUCE: the audio settings reopen the ones the user wants.
    auto holder = std::make_unique<juce::StandalonePluginHolder>(
        settings, false, juce::String(), nullptr, juce::Array<juce::StandalonePluginHolder::PluginInOuts>(), false);

    mainWindow = std::make_unique<MainWindow>(getApplicationName(), std::move(holder), std::move(curtain));
}

void QuillmoorGuitarApplication::showAlreadyRunningAlert() {
    // Nothing else of the program is on the screen: the alert's look can be the default.
    alertLookAndFeel = std::make_unique<ClosableAlertLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(alertLookAndFeel.get());
    auto options = juce::MessageBoxOptions::makeOptionsOk(
        juce::MessageBoxIconType::WarningIcon, getApplicationName(),
        "Quillmoor Guitar or Quillmoor Guitar Vexa is already running.\n\n"
        "They share one profile and one audio device, so only one can run at a time. "
        "Close the other one, then start this again.");
    juce::AlertWindow::showAsync(options, [](int) { juce::JUCEApplicationBase::quit(); });
}

void QuillmoorGuitarApplication::systemRequestedQuit() {
    if (mainWindow != nullptr) MainWindow::storeFilterState(mainWindow->getPluginHolder());

    if (juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0) {
        quit();
        return;
    }
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    juce::Timer::callAfterDelay(kQuitRetryMs, [] {
        if (auto* app = juce::JUCEApplicationBase::getInstance()) app->systemRequestedQuit();
    });
}

void QuillmoorGuitarApplication::shutdown() {
    quitSignals.reset();
    displayLoss.reset();
    mainWindow.reset();
    // The user settings first; the common ones only when that worked.
    appProperties.saveIfNeeded();
}

void QuillmoorGuitarApplication::anotherInstanceStarted(const juce::String& commandLine) {
    const auto query = quillmoor::editor::extractToneSharingDeepLinkQuery(commandLine);
    if (query.isEmpty() || mainWindow == nullptr) return;
    auto* editor = dynamic_cast<quillmoor::editor::QuillmoorEditorBase*>(mainWindow->getContentComponent());
    if (editor == nullptr) return;
    juce::Component::SafePointer<quillmoor::editor::QuillmoorEditorBase> target(editor);
    juce::MessageManager::callAsync([target, query] {
        if (auto* live = target.getComponent()) live->handleDeepLinkFromAnotherInstance(query);
    });
}
