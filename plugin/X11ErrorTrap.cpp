/*
 * Swaps a counting handler into Xlib on construction and puts the previous one back on
 * destruction, both through JUCE's own X symbols. With no JUCE display the constructor changes
 * nothing, so the destructor has nothing to undo. The count belongs to the process and outlives
 * the traps.
 */
#include "plugin/X11ErrorTrap.h"

#include <atomic>

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

namespace quillmoor::clap {
namespace {

std::atomic<int> gDroppedErrors{0};

int DropError(::Display*, XErrorEvent*) {
    gDroppedErrors.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

::Display* JuceDisplay() {
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
}

// JUCE's X symbols, only when its window system has made them: only that
// deletes them again, so symbols made here would outlive the library.
juce::X11Symbols* ExistingX11Symbols() {
    return JuceDisplay() != nullptr ? juce::X11Symbols::getInstanceWithoutCreating() : nullptr;
}

}  // namespace

struct X11ErrorTrap::State {
    XErrorHandler previous = nullptr;
    // Tells a trap that replaced the handler from one that found no display.
    bool installed = false;
};

X11ErrorTrap::X11ErrorTrap() : mState(std::make_unique<State>()) {
    auto* x11 = ExistingX11Symbols();
    if (x11 == nullptr) return;
    mState->previous = x11->xSetErrorHandler(DropError);
    mState->installed = true;
}

X11ErrorTrap::~X11ErrorTrap() {
    if (!mState->installed) return;
    auto* x11 = juce::X11Symbols::getInstanceWithoutCreating();
    if (x11 == nullptr) return;
    if (auto* display = JuceDisplay()) {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        // Waits until the server has handled the requests sent so far; False leaves queued events
        // in place for JUCE.
        x11->xSync(display, False);
    }
    x11->xSetErrorHandler(mState->previous);
}

int X11ErrorTrap::DroppedErrorCount() {
    return gDroppedErrors.load(std::memory_order_relaxed);
}

}  // namespace quillmoor::clap
