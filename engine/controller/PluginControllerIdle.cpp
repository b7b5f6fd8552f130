/*
 * Runs the controller's periodic work while an editor is open. Other code raises a pending flag or
 * queues a request, and OnIdle picks it up on its next tick, so several changes between two ticks
 * end in one broadcast. The tick first applies queued host state, then broadcasts, then handles
 * automation and control surface requests, and last lets the tools do their own idle work.
 * OnWebContentLoaded opens the way for messages to the page and asks for the first full state.
 */
#include <exception>

#include "engine/controller/PluginController.h"

namespace raredazo {

void PluginController::OnIdle() {
    hostStateRelay->ApplyQueued();
    mixer.CollectRetiredMainThread();
    ApplyDeferredNodeRebuilds();
    PollSharedSyncState();
    CommitEditorWindowSize();

    SyncAutomationActivePreset();
    SyncControllerDisplay();
    if (webContentLoaded) UpdateActivePresetDirty();

    if (automation.IsMidiLearnArmed()) CaptureMidiLearn();

    // A failed broadcast (for instance text that is not UTF-8) must not end the
    // tick; its flag stays cleared.
    try {
        // A full broadcast covers the smaller one, so it clears both flags. The flags are used up
        // even when no page is loaded and BroadcastState sends nothing; OnWebContentLoaded raises
        // the full one again.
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

    if (hostStateRelay->TakeRefreshDue(HostStateRelay::Clock::now())) RememberHostStateFromWorkingCopy();
    RefreshAutomationBindings();
    FoldAutomationNodeChanges();
    controlSurfaceQueue->PublishMidiLog();
    DrainControlSurfaceRequests();

    signalTest->OnIdle();
    tuner->OnIdle();
    telemetry->OnIdle();
    metronome->OnIdle(webContentLoaded && telemetry->uiVisible.load());
    SendQueuedRiffCaptureEvents();
    if (demoPreview) demoPreview->OnIdle();
    if (practiceTool) {
        // The practice tool runs on every fifth tick: after a reset to 0 the counter passes 1 to
        // 4, and at 5 it exceeds 4, resets and calls OnIdle.
        if (++practiceToolTickCounter > 4) {
            practiceToolTickCounter = 0;
            practiceTool->OnIdle();
        }
    }
}

// Stores a captured MIDI control in the slot being learned and tells the page. The slot is read
// and changed under the engine mutex, while saving and sending wait until it is released, so file
// work never holds up the engine there.
void PluginController::CaptureMidiLearn() {
    nlohmann::json message;
    {
        std::unique_lock lock(engineMutex);
        const std::string target = automation.LearnTarget().value_or(std::string());
        const std::optional<MidiControlMap> capture = automation.PollMidiLearnCapture();
        if (!capture || target.empty()) return;
        const AutomationSlot* slot = automation.FindSlot(target);
        if (slot == nullptr) return;
        // The slot keeps its other fields: each kind is set again with its own.
        if (slot->isDefault) {
            automation.SetDefaultSlotOverrides(target, std::nullopt, capture, std::nullopt);
        } else if (!slot->presetId.empty()) {
            // Copied first, so the argument doesn't refer into the slot that the call is changing.
            const std::string presetId = slot->presetId;
            automation.SetPresetSlot(target, presetId, std::nullopt, std::nullopt, capture);
        } else {
            automation.SetCustomSlot(target, std::nullopt, std::nullopt, std::nullopt, capture, std::nullopt);
        }
        message = {{"type", "midiLearnCapture"},
                   {"slotId", target},
                   {"eventType", capture->eventType},
                   {"channel", capture->channel},
                   {"controller", capture->controller}};
    }
    SaveUiStorageJson("automation.json", automation.SaveToJson());
    SendMessageToUI(message.dump());
    HandleGetAutomationRequest();
}

// Queued host state and node changes are applied before any request, so a preset or scene change
// acts on the current state. With neither node changes nor requests waiting, it returns at once.
void PluginController::DrainControlSurfaceRequests() {
    if (automation.HasNodeChanges()) {
        hostStateRelay->ApplyQueued();
        FoldAutomationNodeChanges();
    } else if (!controlSurfaceQueue->HasPending()) {
        return;
    } else {
        hostStateRelay->ApplyQueued();
    }
    // Checked again because the node change branch gets here without having looked at the queue.
    if (!controlSurfaceQueue->HasPending()) return;
    for (const ControlSurfaceQueue::Request& request : controlSurfaceQueue->TakePending()) {
        switch (request.kind) {
            case ControlSurfaceQueue::Request::Kind::SetlistPreset:
                ApplySetlistPresetByIndexDirect(request.value);
                break;
            case ControlSurfaceQueue::Request::Kind::SetlistBankDelta:
                SetlistBankChangeDirect(request.value);
                break;
            case ControlSurfaceQueue::Request::Kind::SetlistBankSelect:
                SelectSetlistBankDirect(request.value);
                break;
            case ControlSurfaceQueue::Request::Kind::Scene:
                SelectSceneByIndexDirect(request.value);
                break;
        }
    }
}

void PluginController::OnWebContentLoaded() {
    webContentLoaded = true;
    // The store opens before any page exists; a page that loads is told too.
    ReportStoreOpenFailure();
    ReportStoreRecovery();
    CatchUpWithSharedStore();
    // Only sets the flag; the state itself goes out on the next OnIdle.
    fullStateBroadcastPending = true;
    LoadLayoutLibrary();
}

}  // namespace raredazo
