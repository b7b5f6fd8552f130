#include <algorithm>

#include "engine/controller/PluginController.h"

namespace raredazo {

bool PluginController::ProcessAudio(float** in, float** out, int n) {
    // Audio thread: allocation-free, exception-free; the engine mutex is only try-locked.
    bool locked = false;
    {
        QM_RTSAN_ALLOW("engine mutex: try-locked, the block is skipped when it is held");
        locked = engineMutex.try_lock();
    }
    if (!locked)
        return false;
    ProcessAudioLocked(in, out, n);
    {
        QM_RTSAN_ALLOW("engine mutex: releasing the try-lock above");
        engineMutex.unlock();
    }
    return true;
}

void PluginController::ProcessAudioLocked(float** in, float** out, int n) {
    // Audio thread, engine mutex held: allocation-free and lock-free.
    DrainQueuedMidiLocked();

    if (const RiffCaptureRuntime* capture = riffCapture.get()) {
        if (capture->armed.load(std::memory_order_relaxed) != 0 ||
            capture->recording.load(std::memory_order_relaxed) != 0) {
            // Riff capture of the raw input joins here with the practice tools.
        }
    }

    if (demoPreview) {
        demoPreview->MixIntoInput(in, n);
        if (metronome->guidanceTiedToPreview.load(std::memory_order_relaxed)) {
            if (demoPreview->IsPreviewActive()) {
                metronome->previewSeen.store(true, std::memory_order_relaxed);
            } else if (metronome->previewSeen.load(std::memory_order_relaxed)) {
                DeactivateRiffGuidance(true);
                metronome->previewSeen.store(false, std::memory_order_relaxed);
            }
        }
    }

    signalTest->InjectInput(in, n);
    mixer.SetTempo(GetEffectiveTempoBpm());
    mixer.Process(in, out, n);
    metronome->Render(out, n);
    if (practiceTool)
        practiceTool->RenderPostChain(out, n);
    signalTest->CollectOutput(out, n);
}

void PluginController::DrainQueuedMidiLocked() {
    // Audio thread: allocation-free and lock-free; the queue keeps its capacity.
    if (!controlSurfaceQueue->HasMidiToApply())
        return;
    controlSurfaceQueue->DrainMidiForApply([this](const MidiEvent& event) { automation.HandleMidi(event); });
}

void PluginController::EnqueueMidi(const MidiEvent& event) {
    // Audio thread: allocation-free and lock-free.
    controlSurfaceQueue->EnqueueMidi(event);
}

void PluginController::Prepare(double sampleRate, int maxBlockSize) {
    if (mixer.IsDualMonoRequested())
        mixer.StageDualMono();

    bool channelsChanged = false;
    {
        std::lock_guard lock(engineMutex);
        auto [inputs, outputs] = host.GetAudioChannelCounts();
        mixer.SetAudioChannelCounts(inputs, outputs);
        // The mixer keeps each count at least 1; the counts it was last given are remembered here.
        const std::pair<int, int> counts{std::max(inputs, 1), std::max(outputs, 1)};
        channelsChanged = counts != mixerChannelCounts;
        mixerChannelCounts = counts;
        mixer.Prepare(sampleRate, maxBlockSize);
        if (practiceTool)
            practiceTool->Prepare(sampleRate, maxBlockSize);
        controllerDisplay->RequestRefresh();
        if (host.IsStandalone()) {
            metronome->ResetTransport();
            metronome->RefreshClickSamples(sampleRate);
        }
    }
    UpdateHostLatency();
    if (channelsChanged) {
        ApplyDeferredNodeRebuilds();
        SendInputModeToUI();
    }
}

void PluginController::Reset() {
    std::lock_guard lock(engineMutex);
    mixer.Reset();
    metronome->RequestTransportRestart();
}

void PluginController::UpdateHostLatency() {
    if (host.IsMessageThread() && holdingHostCalls) {
        heldLatencyUpdate = true;
        return;
    }
    int total = 0;
    {
        std::lock_guard lock(engineMutex);
        total = mixer.GetTotalLatencySamples();
        if (total == reportedLatencySamples)
            return;
        reportedLatencySamples = total;
    }
    host.NotifyLatencyChanged(total);
}

}  // namespace raredazo
