// Host calls that cross threads: changes a host thread hands to the message
// thread, the state-change and latency notifications held while such a change
// runs, and the editor size the host state carries.

#include "engine/controller/PluginController.h"

namespace raredazo {

namespace {

constexpr int kMinEditorSize = 200;
constexpr int kMaxEditorSize = 16384;

bool IsEditorSize(int value) {
    return value >= kMinEditorSize && value <= kMaxEditorSize;
}

}  // namespace

bool PluginController::RunHostChangeOnMessageThread(std::function<void()> change, bool notifyDeferredRestore,
                                                    std::optional<std::string> text) {
    auto wrapper = [this, change = std::move(change)] {
        holdingHostCalls.store(true);
        change();
    };
    // The completion runs on the message thread after the change, also when
    // the change threw; ranWhileWaited tells whether the caller still waited.
    auto completion = [this, notifyDeferredRestore](bool ranWhileWaited) {
        ReleaseHeldHostCalls();
        if (!ranWhileWaited && notifyDeferredRestore) host.NotifyDeferredStateRestored();
    };
    return hostStateRelay->ApplyOnMessageThread(std::move(wrapper), std::move(completion), std::move(text));
}

void PluginController::NotifyHostStateChanged() {
    hostStateRelay->MarkStale();
    if (restoringHostState.load()) return;
    if (host.IsMessageThread() && holdingHostCalls.load()) {
        heldStateNotification.store(true);
        return;
    }
    host.NotifyStateChanged();
}

void PluginController::ReleaseHeldHostCalls() {
    const bool latencyHeld = heldLatencyUpdate.load();
    holdingHostCalls.store(false);
    heldLatencyUpdate.store(false);
    if (latencyHeld) UpdateHostLatency();
    if (heldStateNotification.exchange(false)) NotifyHostStateChanged();
}

void PluginController::SetEditorWindowSize(int width, int height) {
    if (!IsEditorSize(width) || !IsEditorSize(height)) return;
    if (width == editorWidth && height == editorHeight) {
        editorSizePending = false;
        return;
    }
    if (editorSizePending && width == pendingEditorWidth && height == pendingEditorHeight) return;
    pendingEditorWidth = width;
    pendingEditorHeight = height;
    editorSizePending = true;
    editorSizeChangedThisTick = true;
}

void PluginController::CommitEditorWindowSize() {
    if (!editorSizePending) return;
    if (editorSizeChangedThisTick) {
        editorSizeChangedThisTick = false;
        return;
    }
    editorSizePending = false;
    editorWidth = pendingEditorWidth;
    editorHeight = pendingEditorHeight;
    if (!host.IsStandalone()) NotifyHostStateChanged();
}

}  // namespace raredazo
