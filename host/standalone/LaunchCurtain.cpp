/*
 * Covers its bounds with one opaque colour and turns a repeating timer into a single timeout.
 */
#include "host/standalone/LaunchCurtain.h"

LaunchCurtain::LaunchCurtain() {
    setOpaque(true);
}

LaunchCurtain::~LaunchCurtain() {
    stopTimer();
}

void LaunchCurtain::dismiss(std::function<void()> callback) {
    stopTimer();
    setVisible(false);
    onDismissed = std::move(callback);
    // The message owns the callback, so running it may delete this curtain.
    if (onDismissed) juce::MessageManager::callAsync(std::exchange(onDismissed, nullptr));
}

void LaunchCurtain::paint(juce::Graphics& g) {
    g.fillAll(juce::Colour(kColour));
}

void LaunchCurtain::timerCallback() {
    stopTimer();
    if (onTimeout) onTimeout();
}
