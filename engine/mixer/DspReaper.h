#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace raredazo {

struct PresetInstance;
class SignalGraphExecutor;

// Destroys retired preset voices and executors on a thread of its own, so that
// neither the audio thread nor the message thread pays for freeing effects,
// models and kernels. Objects holding a node that must be unloaded on the
// message thread wait in separate lists until CollectMainThread.
//
// The audio thread only ever calls TryRetireRealtime, which try-locks and
// appends into room reserved by Start: it never waits and never allocates.
class DspReaper {
public:
    static constexpr std::size_t kReservedEntries = 16;

    DspReaper() = default;
    ~DspReaper();
    DspReaper(const DspReaper&) = delete;
    DspReaper& operator=(const DspReaper&) = delete;

    void Start();
    void Stop();
    bool IsRunning() const { return thread_.joinable(); }

    // Message thread: never refuses, grows the list when it is full. Makes no
    // system call (it usually runs under the engine mutex): the thread is woken
    // by the next CollectMainThread, or looks by itself within 250 ms.
    void Retire(std::unique_ptr<PresetInstance> voice);
    // Audio thread: true when the voice was taken (the pointer is then null);
    // false when the lock is busy or the reserved room is used up.
    bool TryRetireRealtime(std::unique_ptr<PresetInstance>& voice);
    // Message thread; does not start the thread; wakes it as Retire does.
    void RetireExecutor(std::unique_ptr<SignalGraphExecutor> executor);
    // Message thread, idle work: wakes the thread for what was handed over
    // since the last call, and destroys what must die there, executors first.
    void CollectMainThread();

    // Counts for owners and tests (take the lock).
    std::size_t PendingVoiceCount() const;
    std::size_t PendingExecutorCount() const;
    std::size_t MainThreadVoiceCount() const;
    std::size_t MainThreadExecutorCount() const;

    // Tests: true when nothing handed over waits and the thread destroys
    // nothing (a leak checker then sees every object held by its owner).
    bool IsIdle() const;

    // Tests: hold the reaper's lock to see the audio thread's hand-over fail.
    std::unique_lock<std::mutex> LockForTesting() { return std::unique_lock<std::mutex>(mutex_); }

private:
    void Loop();

    std::vector<std::unique_ptr<PresetInstance>> pendingVoices_;
    std::vector<std::unique_ptr<SignalGraphExecutor>> pendingExecutors_;
    std::vector<std::unique_ptr<PresetInstance>> mainThreadVoices_;
    std::vector<std::unique_ptr<SignalGraphExecutor>> mainThreadExecutors_;
    // The thread's own lists, which it exchanges with the pending ones under
    // the mutex and empties outside it. Start reserves them, so that the
    // thread allocates nothing of its own and no list is held by its stack
    // alone (the fuzz pass's leak checker, while controllers' threads came
    // and went, reported lists held so as leaked).
    std::vector<std::unique_ptr<PresetInstance>> workingVoices_;
    std::vector<std::unique_ptr<SignalGraphExecutor>> workingExecutors_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    bool stop_ = false;
    std::atomic<bool> wakeWanted_{false};
    // Set under the mutex when the thread takes lists over, cleared once it
    // has emptied them.
    std::atomic<bool> destroying_{false};
};

}  // namespace raredazo
