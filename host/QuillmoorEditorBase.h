#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

#include "host/EditorSizing.h"
#include "host/IdleTickPacer.h"

class PluginProcessorAdapter;

namespace quillmoor::editor {

// What the editor does apart from its web view: the engine's 16 ms idle tick,
// the size limits, the visibility report to the engine, the page-loaded notice
// for the holding window and the default reaction to a deep link.
//
// The tick rides on the window's vertical blank, which JUCE's window already
// wakes the message thread for (100 times a second where the display reports
// no rate), paced to one tick per 16 ms on average: a timer of its own would
// wake the program again between those blanks. While no blanks come (no
// window yet, or none any more), a 16 ms timer ticks instead; a slow timer
// watches for that.
class QuillmoorEditorBase : public juce::AudioProcessorEditor, private juce::Timer {
public:
    static constexpr double kIdleTickMs = 16.0;
    // Blanks missing this long hand the tick to the timer.
    static constexpr double kBlanksMissingMs = 50.0;
    static constexpr int kBlankWatchMs = 250;

    explicit QuillmoorEditorBase(PluginProcessorAdapter& adapter);
    ~QuillmoorEditorBase() override;

    void setScaleFactor(float newScale) override;
    // A second start of the program handed over a deep link: bring the window forward.
    virtual void handleDeepLinkFromAnotherInstance(const juce::String& deepLink);
    // Runs on each tick after the engine's idle step.
    virtual void idleTick() {}

    // Tells the engine whether the UI is visible; a repeated value sends nothing.
    void reportUiVisible(bool visible);
    // A host that hides the editor (a CLAP host's gui hide) hides the UI.
    void visibilityChanged() override;

    bool isPageLoaded() const { return pageLoaded; }

    // Called once, when the page first finishes loading. A window that sets it
    // after the page has loaded calls its own action instead (see isPageLoaded).
    std::function<void()> onPageLoaded;

protected:
    // Starts the idle tick and tells the adapter that the editor now drains
    // what its own timer drained.
    void startIdleTick();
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
    void tick();
    void onBlank();
    void timerCallback() override;

    bool ticking = false;
    bool timerTicks = false;
    double lastBlankMs = -1.0e9;
    IdleTickPacer pacer{kIdleTickMs};
    juce::VBlankAttachment blanks{this, [this] { onBlank(); }};
    OffscreenResizeLog offscreenResizeLog;
    int lastReportedVisibility = -1;
    bool pageLoaded = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QuillmoorEditorBase)
};

}  // namespace quillmoor::editor
