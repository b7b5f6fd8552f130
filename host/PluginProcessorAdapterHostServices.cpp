// The adapter's host services for the engine and its glue to the web editor:
// UI texts to the page, page messages to the controller, links, file dialogs,
// folders, transport, channel counts and notifications to the host.
#include <cstdlib>
#include <utility>

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

// After the modules it reads without including them.
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "host/BrowserLink.h"
#include "host/EditorSeam.h"
#include "host/FileDialogFilters.h"
#include "host/JuceConversions.h"
#include "host/PluginProcessorAdapter.h"

namespace {

using quillmoor::host::ToJuceString;
using quillmoor::host::ToPath;

// Shown by an LV2 host that asks for an editor without any display to put the
// web view on: a black area, so the request still succeeds.
class HeadlessLv2ManifestEditor final : public juce::AudioProcessorEditor {
public:
    explicit HeadlessLv2ManifestEditor(juce::AudioProcessor& processor) : juce::AudioProcessorEditor(processor) {
        setResizable(true, true);
        // The opening size of 1200 by 900 set next lies inside these limits; a default outside
        // them would clash with what the window may be resized to.
        setResizeLimits(640, 400, 8192, 8192);
        setSize(1200, 900);
    }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::black); }
    void resized() override {}
};

// Whether a page message may be an "openUrl" request, told without reading it:
// its type spells that only where the text holds the word itself or an escape
// (JUCE's reader takes either quote and decodes "\u0055" and "\p" alike).
// Every other message, parameter drags above all, goes to the engine as it is.
bool MayBeOpenUrl(const juce::String& text) {
    // A false hit costs one JSON parse: a message with a Windows path in it contains a backslash,
    // is parsed, turns out to have another type and still reaches the engine unchanged. A miss
    // would hand a link request to the engine, so the test errs towards parsing.
    return text.contains("openUrl") || text.containsChar('\\');
}

}  // namespace

// ---- Editor glue -------------------------------------------------------------

void PluginProcessorAdapter::setUiMessageSink(std::function<void(const juce::String&)> sink) {
    // After the swap the parameter holds the old receiver, which would otherwise outlive the lock,
    // since parameters are destroyed after locals. The mutex is not recursive, so destroying a
    // receiver must not call back into the sink functions. Passing an empty function disconnects
    // the page.
    std::lock_guard lock(mUiMessageSinkMutex);
    std::swap(mUiMessageSink, sink);
    sink = nullptr;  // the previous receiver goes while the lock is held
}

// Whoever passes true must pass false once its ticking ends, because nothing in this method
// restarts the timer by itself. At 33 ms the timer fires about 30 times a second.
void PluginProcessorAdapter::setEditorTicking(bool ticking) {
    if (ticking)
        mControlSurfaceDrain.stopTimer();
    else
        mControlSurfaceDrain.startTimer(kControlSurfaceDrainMs);
}

// The answer is a snapshot: another thread may change the sink as soon as the lock is released, so
// use it to choose work, not to guarantee delivery.
bool PluginProcessorAdapter::hasUiMessageSink() const {
    std::lock_guard lock(mUiMessageSinkMutex);
    return static_cast<bool>(mUiMessageSink);
}

void PluginProcessorAdapter::sendMessageToUI(const juce::String& text) {
    std::function<void(const juce::String&)> sink;
    {
        // The sink is copied under the lock and called outside it, so a receiver may itself send
        // or replace the sink without deadlocking. The price is that a receiver replaced in
        // between can still get this one text. With no sink the text is dropped.
        std::lock_guard lock(mUiMessageSinkMutex);
        sink = mUiMessageSink;
    }
    if (sink) sink(text);
}

void PluginProcessorAdapter::handleWebMessage(const juce::String& text) {
    // Text that was not parsed, or failed to parse, leaves a void value here. isObject() is then
    // false and the original text goes to the controller.
    const juce::var parsed = MayBeOpenUrl(text) ? juce::JSON::parse(text) : juce::var();
    if (parsed.isObject() && parsed["type"].toString() == "openUrl") {
        const juce::String url = parsed["url"].toString();
        // A link that fails the check is dropped without an answer. Either way the return below
        // keeps the request from the controller.
        if (quillmoor::host::IsBrowserLink(url)) juce::URL(url).launchInDefaultBrowser();
        return;
    }
    mController.HandleUIMessage(text.toStdString());
}

void PluginProcessorAdapter::setAudioDeviceRequestHandler(std::function<void(const std::string&)> handler) {
    // No lock guards this handler, unlike the UI sink, so it must be set and called on the same
    // thread. Setting it also makes SupportsAudioDeviceSettings() return true; an empty one turns
    // that off again.
    mAudioDeviceRequestHandler = std::move(handler);
}

void PluginProcessorAdapter::setQuitAnswerHandler(std::function<void(bool quit)> handler) {
    mQuitAnswerHandler = std::move(handler);
}

// A plug-in's host closes its editor itself: without a window's handler the answer means nothing.
void PluginProcessorAdapter::AnswerQuitQuestion(bool quit) {
    if (mQuitAnswerHandler) mQuitAnswerHandler(quit);
}

juce::AudioProcessorEditor* PluginProcessorAdapter::createEditor() {
    // Both variables must be unset for the black editor. One that is set but empty still counts as
    // a display, because getenv then returns a non-null pointer. The caller owns whichever editor
    // is returned.
    if (wrapperType == wrapperType_LV2 && std::getenv("DISPLAY") == nullptr &&
        std::getenv("WAYLAND_DISPLAY") == nullptr)
        return new HeadlessLv2ManifestEditor(*this);
    return quillmoor::host::CreateWebEditor(*this);
}

void PluginProcessorAdapter::onControlSurfaceTimer() {
    // With the editor closed nothing else drives the message-thread work that
    // must not wait for it: host-state changes queued by other threads,
    // retired voices, deferred rebuilds and host notifications.
    if (!hasUiMessageSink()) mController.OnIdleWithoutEditor();
    // Runs whether or not a page is connected: a sink may be set while no editor is ticking, and
    // the requests would then wait.
    mController.DrainControlSurfaceRequests();
}

void PluginProcessorAdapter::postToMessageThread(std::function<void(PluginProcessorAdapter&)> call) {
    // The lambda holds its own share of the Lifetime, so the mutex and pointer stay valid after
    // the adapter is gone and the call is then skipped. The lock is kept for the whole call, so a
    // thread clearing the pointer under it has to wait. It is recursive because a call may reach
    // SendMessageToUI, which locks it again on this thread.
    juce::MessageManager::callAsync([lifetime = mLifetime, call = std::move(call)] {
        std::lock_guard lock(lifetime->mutex);
        if (lifetime->adapter != nullptr) call(*lifetime->adapter);
    });
}

// ---- raredazo::IPluginHost ---------------------------------------------------

void PluginProcessorAdapter::SendMessageToUI(const std::string& json) {
    juce::String text = ToJuceString(json);
    if (IsMessageThread()) {
        // The controller is destroyed before mLifetime and may still send while shutting down; a
        // cleared pointer discards such texts. Delivery here is immediate, so a text sent on the
        // message thread can overtake one that another thread posted earlier.
        std::lock_guard lock(mLifetime->mutex);
        if (mLifetime->adapter != nullptr) sendMessageToUI(text);
        return;
    }
    postToMessageThread([text = std::move(text)](PluginProcessorAdapter& adapter) { adapter.sendMessageToUI(text); });
}

void PluginProcessorAdapter::BrowseFileAsync(raredazo::BrowseFileType type, const std::string& title,
                                             FileCallback callback) {
    if (IsMessageThread()) {
        browseFileOnMessageThread(type, title, std::move(callback));
        return;
    }
    // The title is copied because the caller's reference may be gone when the call runs. The
    // lambda is mutable so that the callback can be moved out of it. If the adapter dies first,
    // the callback is never called.
    postToMessageThread([type, title, callback = std::move(callback)](PluginProcessorAdapter& adapter) mutable {
        adapter.browseFileOnMessageThread(type, title, std::move(callback));
    });
}

void PluginProcessorAdapter::SaveFileAsync(raredazo::BrowseFileType type, const std::string& title,
                                           const std::string& defaultName, FileCallback callback) {
    if (IsMessageThread()) {
        saveFileOnMessageThread(type, title, defaultName, std::move(callback));
        return;
    }
    postToMessageThread(
        [type, title, defaultName, callback = std::move(callback)](PluginProcessorAdapter& adapter) mutable {
            adapter.saveFileOnMessageThread(type, title, defaultName, std::move(callback));
        });
}

void PluginProcessorAdapter::browseFileOnMessageThread(raredazo::BrowseFileType type, const std::string& title,
                                                       FileCallback callback) {
    using quillmoor::host::OpenDialogChoice;
    const OpenDialogChoice choice = quillmoor::host::OpenDialogChoiceFor(type);
    int flags = juce::FileBrowserComponent::openMode;
    // The two tests overlap on purpose: Files gives files alone, Folders gives directories alone,
    // and any other choice passes both and allows either.
    if (choice != OpenDialogChoice::Folders) flags |= juce::FileBrowserComponent::canSelectFiles;
    if (choice != OpenDialogChoice::Files) flags |= juce::FileBrowserComponent::canSelectDirectories;

    // A new chooser replaces (and so closes) any dialog still open; that
    // request's callback is never called.
    mFileChooser = std::make_unique<juce::FileChooser>(ToJuceString(title), mDialogFolders.startFor(type),
                                                       ToJuceString(quillmoor::host::OpenDialogFilter(type)));
    juce::FileChooser* chooser = mFileChooser.get();
    chooser->launchAsync(flags,
                         [this, chooser, choice, type, callback = std::move(callback)](const juce::FileChooser& fc) {
                             // The result is copied out first, because the reset on the next line
                             // destroys the chooser that fc refers to. The pointer comparison
                             // leaves a newer dialog's chooser alone, and resetting before the
                             // callback lets that callback open another dialog.
                             const juce::File item = fc.getResult();
                             if (mFileChooser.get() == chooser) mFileChooser.reset();

                             raredazo::BrowseFileResult result;
                             const bool folderAllowed = choice != OpenDialogChoice::Files;
                             // Cancelling yields an empty File, which is neither a file nor a
                             // directory, so success keeps its default and the callback still
                             // runs. The folder is remembered on success alone, so a cancelled
                             // dialog does not move the next starting point.
                             if (item.existsAsFile() || (folderAllowed && item.isDirectory())) {
                                 result.success = true;
                                 result.path = ToPath(item);
                                 mDialogFolders.remember(type, item);
                             }
                             if (callback) callback(result);
                         });
}

void PluginProcessorAdapter::saveFileOnMessageThread(raredazo::BrowseFileType type, const std::string& title,
                                                     const std::string& defaultName, FileCallback callback) {
    // A bare name goes into the folder the dialogs of this kind open at.
    juce::File folder = mDialogFolders.startFor(type);
    if (folder == juce::File()) folder = juce::File::getCurrentWorkingDirectory();
    // JUCE returns an absolute defaultName as it stands, ignoring the folder.
    const juce::File initial = folder.getChildFile(ToJuceString(defaultName));
    mFileChooser = std::make_unique<juce::FileChooser>(
        ToJuceString(title), initial, ToJuceString(quillmoor::host::SaveDialogFilter(type, defaultName)));
    juce::FileChooser* chooser = mFileChooser.get();
    const int flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles;
    chooser->launchAsync(flags, [this, chooser, type, callback = std::move(callback)](const juce::FileChooser& fc) {
        const juce::File item = fc.getResult();
        if (mFileChooser.get() == chooser) mFileChooser.reset();

        raredazo::BrowseFileResult result;
        // The target of a save need not exist yet, so a non-empty path is the whole test, unlike
        // the existence check when browsing.
        if (item.getFullPathName().isNotEmpty()) {
            result.success = true;
            result.path = ToPath(item);
            mDialogFolders.remember(type, item);
        }
        if (callback) callback(result);
    });
}

void PluginProcessorAdapter::RunOnMainThread(std::function<void()> task) {
    if (!task) return;
    // Posted even when already on the message thread, so the task never runs inside the caller. An
    // empty task is rejected above because calling it would throw.
    postToMessageThread([task = std::move(task)](PluginProcessorAdapter&) { task(); });
}

bool PluginProcessorAdapter::IsMessageThread() const {
    // Asking must not create the manager. Where none exists the caller counts as the message
    // thread, so work runs directly instead of being posted to a queue nobody serves.
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    return manager == nullptr || manager->isThisTheMessageThread();
}

std::filesystem::path PluginProcessorAdapter::GetUserDataPath() const {
    return ToPath(
        juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile("Quillmoor Guitar"));
}

std::filesystem::path PluginProcessorAdapter::GetBundledAssetsPath() const {
    return mResourceRoot;
}

double PluginProcessorAdapter::GetSampleRate() const {
    return getSampleRate();
}

int PluginProcessorAdapter::GetBlockSize() const {
    return getBlockSize();
}

bool PluginProcessorAdapter::SupportsAudioDeviceSettings() const {
    return static_cast<bool>(mAudioDeviceRequestHandler);
}

void PluginProcessorAdapter::HandleAudioDeviceRequest(const std::string& requestJson) {
    if (mAudioDeviceRequestHandler) {
        mAudioDeviceRequestHandler(requestJson);
        return;
    }
    // Without a handler the page still gets an answer, sent by a route that works from any thread.
    SendMessageToUI(R"({"type":"audioDeviceState","available":false})");
}

void PluginProcessorAdapter::NotifyStateChanged() {
    updateHostDisplay(juce::AudioProcessorListener::ChangeDetails{}.withNonParameterStateChanged(true));
}

void PluginProcessorAdapter::NotifyDeferredStateRestored() {
    // VST3 hosts get no notice here. Elsewhere the restore is announced as a program change, not
    // as the state edit that NotifyStateChanged reports.
    if (wrapperType == wrapperType_VST3) return;
    updateHostDisplay(juce::AudioProcessorListener::ChangeDetails{}.withProgramChanged(true));
}

void PluginProcessorAdapter::NotifyLatencyChanged(int samples) {
    // The value is stored first, so a host that reads the latency in response finds the new one.
    // The explicit notice goes out even if samples equals the stored value, when JUCE's setter
    // stays silent.
    setLatencySamples(samples);
    updateHostDisplay(juce::AudioProcessorListener::ChangeDetails{}.withLatencyChanged(true));
}

double PluginProcessorAdapter::GetHostTempo() const {
    // The play head, its position and the tempo within it can each be absent; any gap falls
    // through to 120.
    if (auto* playHead = getPlayHead())
        if (const auto position = playHead->getPosition())
            if (const auto bpm = position->getBpm()) return *bpm;
    return 120.0;
}

bool PluginProcessorAdapter::IsHostPlaying() const {
    if (auto* playHead = getPlayHead())
        if (const auto position = playHead->getPosition()) return position->getIsPlaying();
    return false;
}

bool PluginProcessorAdapter::IsStandalone() const {
    return wrapperType == wrapperType_Standalone;
}

std::pair<std::int32_t, std::int32_t> PluginProcessorAdapter::GetAudioChannelCounts() const {
    std::int32_t inputs = getMainBusNumInputChannels();
    std::int32_t outputs = getMainBusNumOutputChannels();
    if (wrapperType == wrapperType_Standalone) {
        if (auto* holder = juce::StandalonePluginHolder::getInstance()) {
            if (auto* device = holder->deviceManager.getCurrentAudioDevice()) {
                // The smaller count wins: a stereo input bus on a device with one active input
                // reports 1, and a device with eight still reports 2. Without a holder or an open
                // device the bus counts stand.
                inputs = std::min(inputs,
                                  static_cast<std::int32_t>(device->getActiveInputChannels().countNumberOfSetBits()));
                outputs = std::min(outputs,
                                   static_cast<std::int32_t>(device->getActiveOutputChannels().countNumberOfSetBits()));
            }
        }
    }
    return {inputs, outputs};
}
