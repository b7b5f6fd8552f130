#pragma once

#include <juce_events/juce_events.h>

namespace quillmoor::standalone {

// Starts JUCE's timer thread and keeps it for as long as this lives (JUCE ends
// the thread when its last timer object goes), as a batch thread
// (SCHED_BATCH), which does not preempt the thread that wakes it. Made on the
// message thread before any other timer exists; when one does, its thread is
// not told apart from the others and nothing changes.
class TimerThreadPolicy {
public:
    TimerThreadPolicy();

    // Whether the timer thread was found and made a batch thread.
    bool batch() const { return isBatch; }

private:
    juce::TimedCallback holder{[] {}};
    bool isBatch = false;
};

}  // namespace quillmoor::standalone
