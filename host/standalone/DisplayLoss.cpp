#include "host/standalone/DisplayLoss.h"

#include <dlfcn.h>

#include <utility>

#include <juce_events/juce_events.h>

namespace {

// The one installed instance's action and the handler it stands in front of.
std::function<void()>* lastAction = nullptr;
int (*handlerBefore)(void*) = nullptr;

int onDisplayLost(void* display) {
    // Once: the action's own work may report the same loss again.
    auto* action = std::exchange(lastAction, nullptr);
    if (action != nullptr && *action && juce::MessageManager::existsAndIsCurrentThread()) (*action)();
    return handlerBefore != nullptr ? handlerBefore(display) : 0;
}

}  // namespace

DisplayLoss::DisplayLoss(std::function<void()> action) : beforeExit(std::move(action)) {
    // The library JUCE opened for the display; held here until this goes.
    xlib = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (xlib == nullptr) return;
    setHandler = reinterpret_cast<SetIoErrorHandler>(::dlsym(xlib, "XSetIOErrorHandler"));
    if (setHandler == nullptr) return;
    lastAction = &beforeExit;
    previous = setHandler(onDisplayLost);
    handlerBefore = previous;
}

DisplayLoss::~DisplayLoss() {
    if (setHandler != nullptr) {
        lastAction = nullptr;
        setHandler(previous);
        handlerBefore = nullptr;
    }
    if (xlib != nullptr) ::dlclose(xlib);
}
