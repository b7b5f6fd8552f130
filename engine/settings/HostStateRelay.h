#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace raredazo {

class IPluginHost;

// Carries host-facing work over to the message thread with a bounded wait and
// keeps the last known host state text for callers that cannot get a fresh one
// in time. Host threads queue changes (ApplyOnMessageThread) or ask for a text
// (BuildOnMessageThread); the message thread runs them from a posted callback
// or from ApplyQueued. No lock is held while a change, completion or build runs.
class HostStateRelay {
public:
    using Clock = std::chrono::steady_clock;
    using Change = std::function<void()>;
    using Completion = std::function<void(bool)>;

    // The queue of changes for the message thread. Every callback posted to the
    // host holds a share, so it outlives the relay while such a callback waits.
    class ChangeQueue {
    public:
        struct Entry {
            std::uint64_t sequence = 0;
            Change change;
            Completion completion;
            bool abandoned = false;
        };

        // The loop that runs queued changes; only on the message thread, and
        // only one loop at a time (a change that leads here again returns at once).
        void Apply(IPluginHost& host);

        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Entry> entries;
        std::uint64_t nextSequence = 0;
        std::uint64_t started = 0;
        std::uint64_t completed = 0;
        std::optional<std::thread::id> applyingThread;
        bool shutDown = false;
    };

    HostStateRelay(IPluginHost& host, std::chrono::milliseconds waitTimeout, std::chrono::milliseconds refreshInterval);
    ~HostStateRelay();
    HostStateRelay(const HostStateRelay&) = delete;
    HostStateRelay& operator=(const HostStateRelay&) = delete;

    // Any thread but the message thread: queues the change, makes the text (if
    // any) the remembered one, and waits at most the wait timeout for the change
    // to start, then until it ends. True when it ran while the caller waited;
    // false on time-out (it still runs later, its completion gets false) or
    // after Shutdown (nothing queued, the completion never called).
    bool ApplyOnMessageThread(Change change, Completion completion, std::optional<std::string> text);
    // Runs the queued changes now when called on the message thread.
    void ApplyQueued();
    // Runs the build on the message thread and returns its text, or the
    // remembered text when the build does not start in time or yields nothing.
    std::string BuildOnMessageThread(std::function<std::string()> build) const;

    void Remember(std::string text);
    void SetRemembered(std::string text);
    std::string Remembered() const;
    void MarkStale() { stale.store(true); }
    bool IsStale() const { return stale.load(); }
    // True once, clearing the mark, when stale and at least the refresh
    // interval has passed since the last Remember.
    bool TakeRefreshDue(Clock::time_point now);
    // Drops queued changes without running them and refuses new ones; waits for
    // a change that is running on another thread. May be called more than once.
    void Shutdown();

private:
    IPluginHost& host;
    std::chrono::milliseconds waitTimeout;
    std::chrono::milliseconds refreshInterval;
    mutable std::mutex rememberedMutex;
    std::shared_ptr<const std::string> remembered;
    std::atomic<bool> stale{false};
    Clock::time_point lastRemember{};
    std::shared_ptr<ChangeQueue> queue;
};

}  // namespace raredazo
