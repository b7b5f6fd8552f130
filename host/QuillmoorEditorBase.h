#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

#include "host/EditorSizing.h"

class PluginProcessorAdapter;

namespace quillmoor::editor {

// What the editor does apart from its web view: the engine's 16 ms idle tick,
// the size limits, the visibility report to the engine, the page-loaded notice
// for the holding window and the default reaction to a deep link.
class QuillmoorEditorBase : public juce::AudioProcessorEditor, public juce::Timer {
public:
    explicit QuillmoorEditorBase(PluginProcessorAdapter& adapter);
    ~QuillmoorEditorBase() override;

    void setScaleFactor(float newScale) override;
    // A second start of the program handed over a deep link: bring the window forward.
    virtual void handleDeepLinkFromAnotherInstance(const juce::String& deepLink);
    // Runs on each tick after the engine's idle step.
    virtual void idleTick() {}
    void timerCallback() override;

    // Tells the engine whether the UI is visible; a repeated value sends nothing.
    void reportUiVisible(bool visible);

    bool isPageLoaded() const { return pageLoaded; }

    // Called once, when the page first finishes loading. A window that sets it
    // after the page has loaded calls its own action instead (see isPageLoaded).
    std::function<void()> onPageLoaded;

protected:
    // The page finished loading: the first time, marks it and calls onPageLoaded.
    void notifyPageLoaded();
    // The controller's remembered editor size (0 when none is known).
    std::pair<int, int> rememberedEditorSize() const;
    // Remembers the size while the editor is on screen; logs an off-screen resize once per size.
    void rememberSizeIfShowing();
    // The editor's first size, chosen from the remembered size or the display.
    void applyOpeningSize();

    PluginProcessorAdapter& adapter;
    const EditorSizeLimits limits;

private:
    OffscreenResizeLog offscreenResizeLog;
    int lastReportedVisibility = -1;
    bool pageLoaded = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QuillmoorEditorBase)
};

}  // namespace quillmoor::editor
