#pragma once

#include <functional>

// When the X server goes away under the program (the desktop session ends, the
// display is shut down), Xlib reports it to its I/O error handler and then ends
// the process itself: no quit request, no shutdown, no window destructor. This
// puts a handler in front of JUCE's (which it then calls, as before) that runs
// a last action first, once, when the loss is reported on the message thread.
// Made on the message thread after JUCE has opened the display; one at a time.
class DisplayLoss {
public:
    explicit DisplayLoss(std::function<void()> beforeExit);
    ~DisplayLoss();

    DisplayLoss(const DisplayLoss&) = delete;
    DisplayLoss& operator=(const DisplayLoss&) = delete;

    // Whether the handler is in place (Xlib is loaded and has the call).
    bool installed() const { return setHandler != nullptr; }

private:
    using IoErrorHandler = int (*)(void* display);
    using SetIoErrorHandler = IoErrorHandler (*)(IoErrorHandler);

    std::function<void()> beforeExit;
    void* xlib = nullptr;
    SetIoErrorHandler setHandler = nullptr;
    IoErrorHandler previous = nullptr;
};
