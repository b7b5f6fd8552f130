#pragma once

#include <limits>

namespace quillmoor::editor {

// Paces the editor's idle tick on its window's vertical blank: ticks come on
// average every period, whatever the display's rate (10 ms under a display
// that reports none, 16.7 ms at 60 Hz, 6.9 ms at 144 Hz), and never more than
// one to a blank. A display slower than the period ticks on every blank. After
// a stall the pace starts afresh from the late tick instead of catching up
// with a burst.
class IdleTickPacer {
public:
    explicit IdleTickPacer(double periodMs) : periodMs(periodMs) {}

    // Called at each blank with the time in milliseconds; true when a tick is due.
    bool due(double nowMs) {
        if (nowMs < nextMs) return false;
        nextMs += periodMs;
        if (nextMs <= nowMs) nextMs = nowMs + periodMs;
        return true;
    }

private:
    double periodMs;
    double nextMs = -std::numeric_limits<double>::infinity();  // the first blank ticks
};

}  // namespace quillmoor::editor
