#pragma once

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

// A plain dark window over the place where the main window will appear, shown
// before the audio device opens and the engine starts, and taken away once the
// page has loaded (or after a timeout).
class LaunchCurtain : public juce::Component, private juce::Timer {
public:
    static constexpr juce::uint32 kColour = 0xff111116;

    LaunchCurtain();
    ~LaunchCurtain() override;

    // Called when the timer started with startTimeout fires (at most once).
    std::function<void()> onTimeout;

    void startTimeout(int milliseconds) { startTimer(milliseconds); }
    bool isTimeoutRunning() const { return isTimerRunning(); }

    // Hides the curtain at once and posts the callback to the message thread,
    // where its owner deletes it.
    void dismiss(std::function<void()> callback);

    void paint(juce::Graphics& g) override;
    void timerCallback() override;

private:
    std::function<void()> onDismissed;
};
