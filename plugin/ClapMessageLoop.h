#pragma once

#include <atomic>
#include <set>
#include <thread>

#include <juce_events/juce_events.h>
#include <juce_events/native/juce_EventLoopInternal_linux.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <clap/ext/timer-support.h>
#include "plugin/ClapExtensions.h"

namespace quillmoor::clap {

// JUCE's message loop inside a CLAP host. A plug-in has no loop of its own: the
// host's main thread is JUCE's message thread, and the host's timer and its
// file-descriptor reactor are what make it turn. Every file descriptor JUCE
// watches (its message queue, the X11 connection, the web view's pipes) is
// registered with the host, and a timer dispatches whatever is ready, so posted
// calls, JUCE timers and the editor run in any host that offers either.
//
// A host that offers neither still has to honour request_callback: a watcher
// thread then polls JUCE's descriptors and asks for a main-thread callback
// whenever one is ready, and that callback dispatches.
//
// One per plug-in instance: the host's timers and descriptors belong to an
// instance, JUCE's loop to the process. Two instances may both dispatch the
// same loop; whichever comes first does the work.
class ClapMessageLoop final : private juce::LinuxEventLoopInternal::Listener {
public:
    static constexpr uint32_t kTimerPeriodMs = 16;

    ClapMessageLoop();
    ~ClapMessageLoop() override;

    // Main thread, from the plug-in's init.
    void Attach(const clap_host_t* host);
    // Main thread, before the instance is destroyed.
    void Detach();

    bool IsWatching() const { return mWatcher.joinable(); }

    void OnTimer(clap_id timerId);
    void OnFd(int fd);
    // Main thread: brings the host's set of descriptors in line with JUCE's.
    void SyncFds();
    // Main thread: runs whatever JUCE has ready, a bounded number of rounds.
    static void DispatchPending();

    // The instance's main-thread callback: catches up with what was noted off
    // the main thread (changed descriptors, ready descriptors while watching).
    void OnMainThread();

private:
    void fdCallbacksChanged() override;
    void Watch();

    juce::ScopedJuceInitialiser_GUI mJuce;
    const clap_host_t* mHost = nullptr;
    const clap_host_timer_support_t* mTimerSupport = nullptr;
    const clap_host_posix_fd_support_t* mFdSupport = nullptr;
    clap_id mTimerId = CLAP_INVALID_ID;
    std::set<int> mRegisteredFds;
    bool mListening = false;
    std::atomic<bool> mFdSyncRequested{false};
    std::atomic<bool> mDispatchRequested{false};
    std::atomic<bool> mStopWatching{false};
    std::thread mWatcher;
};

}  // namespace quillmoor::clap
