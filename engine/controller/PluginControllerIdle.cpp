#include <exception>

#include "engine/controller/PluginController.h"

namespace raredazo {

void PluginController::OnIdle() {
    hostStateRelay->ApplyQueued();
    mixer.CollectRetiredMainThread();
    ApplyDeferredNodeRebuilds();
    PollSharedSyncState();
    CommitEditorWindowSize();

    // Automation's active-preset sync joins here with automation.
    SyncControllerDisplay();
    if (webContentLoaded)
        UpdateActivePresetDirty();

    if (automation.IsMidiLearnArmed())
        CaptureMidiLearn();

    // A failed broadcast (for instance text that is not UTF-8) must not end the
    // tick; its flag stays cleared.
    try {
        if (fullStateBroadcastPending) {
            fullStateBroadcastPending = false;
            presetStateBroadcastPending.store(false);
            hostStateRelay->MarkStale();
            BroadcastState(StateScope::Full);
        } else if (presetStateBroadcastPending.exchange(false)) {
            hostStateRelay->MarkStale();
            BroadcastState(StateScope::PresetAndMixer);
        }
    } catch (const std::exception& e) {
        AppendSessionLog(std::string("State broadcast failed: ") + e.what());
    }

    if (hostStateRelay->TakeRefreshDue(HostStateRelay::Clock::now()))
        RememberHostStateFromWorkingCopy();
    // Refreshing the automation bindings joins here with automation.
    FoldAutomationNodeChanges();
    controlSurfaceQueue->PublishMidiLog();
    DrainControlSurfaceRequests();

    signalTest->OnIdle();
    tuner->OnIdle();
    telemetry->OnIdle();
    metronome->OnIdle(webContentLoaded && telemetry->uiVisible.load());
    SendQueuedRiffCaptureEvents();
    if (demoPreview)
        demoPreview->OnIdle();
    if (practiceTool) {
        if (++practiceToolTickCounter > 4) {
            practiceToolTickCounter = 0;
            practiceTool->OnIdle();
        }
    }
}

void PluginController::CaptureMidiLearn() {
    nlohmann::json message;
    {
        std::unique_lock lock(engineMutex);
        const std::string target = automation.IsMidiLearnArmed() ? automation.MidiLearnTarget() : std::string();
        const std::optional<MidiControlMap> capture = automation.PollMidiLearnCapture();
        if (!capture || target.empty())
            return;
        const AutomationSlot* slot = automation.FindSlot(target);
        if (slot == nullptr)
            return;
        const AutomationSlot copy = *slot;
        if (copy.isDefault)
            automation.SetDefaultSlotOverrides(copy.id, copy.label, capture, copy.keyMaps);
        else if (!copy.presetId.empty())
            automation.SetPresetSlot(copy.id, copy.presetId, copy.label, copy.address, capture);
        else
            automation.SetCustomSlot(copy.id, copy.label, copy.address, copy.nodeSelector, capture, copy.keyMaps);
        message = {{"type", "midiLearnCapture"},
                   {"slotId", target},
                   {"eventType", capture->eventType},
                   {"channel", capture->channel},
                   {"controller", capture->controller}};
    }
    SaveUiStorageJson("automation.json", automation.SaveToJson());
    SendMessageToUI(message.dump());
    // The whole automation state (HandleGetAutomationRequest) follows here when automation lands.
}

void PluginController::DrainControlSurfaceRequests() {
    if (automation.HasNodeChanges()) {
        hostStateRelay->ApplyQueued();
        FoldAutomationNodeChanges();
    } else if (!controlSurfaceQueue->HasPending()) {
        return;
    } else {
        hostStateRelay->ApplyQueued();
    }
    if (!controlSurfaceQueue->HasPending())
        return;
    for (const ControlSurfaceQueue::Request& request : controlSurfaceQueue->TakePending()) {
        switch (request.kind) {
        case 0:  // setlist slot
        case 1:  // bank delta
        case 2:  // bank number
        case 3:  // scene index
            // Carrying out setlist and scene requests joins here with automation and preset management.
            break;
        default: break;
        }
    }
}

void PluginController::OnWebContentLoaded() {
    webContentLoaded = true;
    // The store opens before any page exists; a page that loads is told too.
    ReportStoreOpenFailure();
    CatchUpWithSharedStore();
    fullStateBroadcastPending = true;
    LoadLayoutLibrary();
}

}  // namespace raredazo
