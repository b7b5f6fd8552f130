/*
 * Keeps the engine's idle step running while the editor is open, and carries window size and
 * visibility to the adapter and its controller. Ticks start on the timer; once timerCallback finds
 * blanks arriving it clears timerTicks and onBlank does the ticking, until the blanks stop and the
 * timer takes over again. That one flag keeps the two sources from ticking side by side.
 */
#include "host/QuillmoorEditorBase.h"

#include "host/PluginProcessorAdapter.h"
#include "host/StartupLog.h"

namespace quillmoor::editor {

QuillmoorEditorBase::QuillmoorEditorBase(PluginProcessorAdapter& adapterToUse)
    : juce::AudioProcessorEditor(adapterToUse), adapter(adapterToUse) {}

QuillmoorEditorBase::~QuillmoorEditorBase() {
    // The blank attachment is a member and outlives this body, so the cleared flag makes a late
    // blank return before it reaches the engine.
    ticking = false;
    stopTimer();
    adapter.setEditorTicking(false);
    reportUiVisible(false);
    const auto [rememberedWidth, rememberedHeight] = rememberedEditorSize();
    juce::String line;
    line << "[Editor] closing at " << getWidth() << "x" << getHeight() << "; remembered ";
    if (rememberedWidth > 0 && rememberedHeight > 0)
        line << rememberedWidth << "x" << rememberedHeight;
    else
        line << "nothing";
    writeStartupLog(line);
}

void QuillmoorEditorBase::setScaleFactor(float newScale) {
    juce::AudioProcessorEditor::setScaleFactor(newScale);
}

void QuillmoorEditorBase::handleDeepLinkFromAnotherInstance(const juce::String&) {
    if (auto* top = getTopLevelComponent()) top->toFront(true);
}

void QuillmoorEditorBase::startIdleTick() {
    ticking = true;
    timerTicks = true;
    startTimer(static_cast<int>(kIdleTickMs));
    adapter.setEditorTicking(true);
}

void QuillmoorEditorBase::tick() {
    adapter.getController().OnIdle();
    idleTick();
}

void QuillmoorEditorBase::onBlank() {
    // Blanks before startIdleTick are not even noted, so lastBlankMs still says that none came.
    if (!ticking) return;
    const double now = juce::Time::getMillisecondCounterHiRes();
    lastBlankMs = now;
    // The timer hands the tick back at its next call.
    if (!timerTicks && pacer.due(now)) tick();
}

void QuillmoorEditorBase::timerCallback() {
    // With the last blank 40 ms before a watch call, 40 < 50 still counts as coming; the next
    // call, 250 ms later, sees 290 and takes over. So a handover can leave almost 300 ms without a
    // tick.
    const bool blanksCome = juce::Time::getMillisecondCounterHiRes() - lastBlankMs < kBlanksMissingMs;
    if (blanksCome) {
        if (timerTicks) {
            timerTicks = false;
            startTimer(kBlankWatchMs);
        }
        return;
    }
    if (!timerTicks) {
        timerTicks = true;
        startTimer(static_cast<int>(kIdleTickMs));
    }
    tick();
}

void QuillmoorEditorBase::reportUiVisible(bool visible) {
    const int value = visible ? 1 : 0;
    if (value == lastReportedVisibility) return;
    lastReportedVisibility = value;
    adapter.handleWebMessage(visible ? R"({"type":"uiVisibility","visible":true})"
                                     : R"({"type":"uiVisibility","visible":false})");
}

void QuillmoorEditorBase::visibilityChanged() {
    reportUiVisible(isVisible());
}

void QuillmoorEditorBase::notifyPageLoaded() {
    if (pageLoaded) return;
    // Set before the call, so the callback already sees isPageLoaded() as true and a nested notice
    // cannot run it twice.
    pageLoaded = true;
    if (onPageLoaded) onPageLoaded();
}

std::pair<int, int> QuillmoorEditorBase::rememberedEditorSize() const {
    const auto& controller = adapter.getController();
    return {controller.editorWidth, controller.editorHeight};
}

void QuillmoorEditorBase::rememberSizeIfShowing() {
    const int width = getWidth();
    const int height = getHeight();
    if (isShowing()) {
        adapter.getController().SetEditorWindowSize(width, height);
    } else if (offscreenResizeLog.noteAndShouldLog(width, height)) {
        writeStartupLog("[Editor] not remembering off-screen resize to " + juce::String(width) + "x" +
                        juce::String(height));
    }
}

void QuillmoorEditorBase::applyOpeningSize() {
    setResizable(true, true);
    setResizeLimits(limits.minWidth, limits.minHeight, limits.maxWidth, limits.maxHeight);

    // Stays empty when no primary display is found; the choice then has only the remembered size
    // and the limits to go by.
    std::optional<juce::Rectangle<int>> userArea;
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        userArea = display->userArea;
    const auto [rememberedWidth, rememberedHeight] = rememberedEditorSize();
    const auto size = chooseOpeningSize(rememberedWidth, rememberedHeight, userArea, limits);
    setSize(size.width, size.height);
    writeStartupLog("[Editor] opening at " + juce::String(size.width) + "x" + juce::String(size.height) +
                    describeOpeningSize(size));
}

}  // namespace quillmoor::editor
