#pragma once

#include <optional>

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

// The main window's size and maximised state, remembered between runs in
// "window-state.json" under the user's application data folder.
struct WindowState {
    static constexpr int kDefaultWidth = 1200;
    static constexpr int kDefaultHeight = 900;
    static constexpr int kMinWidth = 640;
    static constexpr int kMinHeight = 400;
    static constexpr int kMaxSize = 8192;

    int width = kDefaultWidth;
    int height = kDefaultHeight;
    bool maximized = false;

    bool operator==(const WindowState&) const = default;
};

namespace window_state {

// <user application data>/Quillmoor Guitar/data/v1/settings/ui/window-state.json
juce::File documentFile();

// The stored state: defaults for what is missing or unreadable, sizes limited
// to 640..8192 by 400..8192, then to the display's user area when there is one.
WindowState read(const juce::File& document, std::optional<juce::Rectangle<int>> userArea);

// Writes the document through a temporary file; the old one stays when that fails.
void write(const juce::File& document, juce::Rectangle<int> normalBounds, bool maximized);

// Where the launch curtain goes: the whole user area for a maximised or
// full-screen start, else the stored size centred in it.
juce::Rectangle<int> curtainBounds(const WindowState& state, bool fullScreen,
                                   std::optional<juce::Rectangle<int>> userArea);

// The primary display's user area, when there is a display.
std::optional<juce::Rectangle<int>> primaryUserArea();

}  // namespace window_state
