#pragma once

// Helpers of the host shell tests: the test thread as JUCE's message thread,
// and running what was posted to it.

#include <chrono>
#include <functional>
#include <thread>

#include <juce_events/juce_events.h>

namespace juce::detail {
// JUCE's own message pump step (Linux); true when a message was dispatched.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce::detail

namespace quillmoor::test {

// Makes the calling thread JUCE's message thread (creating the manager).
inline void BecomeMessageThread() {
    juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
}

// Dispatches everything already posted to the message thread (and whatever
// that posts in turn), then returns.
inline void PumpMessages() {
    for (int i = 0; i < 100000 && juce::detail::dispatchNextMessageOnSystemQueue(true); ++i) {
    }
}

// Runs the message loop (timers included) until `done` answers true or the
// time limit passes; returns what `done` last answered.
inline bool PumpMessagesUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!juce::detail::dispatchNextMessageOnSystemQueue(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace quillmoor::test
