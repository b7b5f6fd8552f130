/*
 * Carries work from host threads to the message thread and bounds how long a caller waits for it
 * to start. Changes enter a numbered queue that a posted callback or ApplyQueued drains on the
 * message thread, while the caller sleeps until its number is started and then completed. State
 * builds take a separate one-shot handshake and fall back to the remembered text when they start
 * too late or fail. Shutdown closes the queue, which callbacks still pending share by reference
 * count.
 */
#include "engine/settings/HostStateRelay.h"

#include <atomic>
#include <vector>

#include "engine/controller/IPluginHost.h"

namespace raredazo {

namespace {

// What one BuildOnMessageThread call shares with its posted callback.
struct BuildState {
    // Moves from Idle to Running to Done, or from Idle to Abandoned. Both exits from Idle happen
    // under the mutex, so a build either runs with its caller waiting or never runs.
    enum : int { Idle = 0, Running = 1, Done = 2, Abandoned = 3 };
    std::mutex mutex;
    std::condition_variable wake;
    int state = Idle;
    std::optional<std::string> result;
};

}  // namespace

HostStateRelay::HostStateRelay(IPluginHost& hostRef, std::chrono::milliseconds wait, std::chrono::milliseconds refresh)
    : host(hostRef), waitTimeout(wait), refreshInterval(refresh), queue(std::make_shared<ChangeQueue>()) {}

HostStateRelay::~HostStateRelay() {
    Shutdown();
    queue.reset();
    std::lock_guard lock(rememberedMutex);
    remembered.reset();
}

void HostStateRelay::ChangeQueue::Apply(IPluginHost& host) {
    {
        std::lock_guard lock(mutex);
        // shutDown is tested before the host is touched, so a callback that arrives after Shutdown
        // only reads the shared queue. A nested call from within a change returns here, and the
        // outer loop takes whatever was queued meanwhile.
        if (shutDown || applyingThread || entries.empty() || !host.IsMessageThread()) return;
        applyingThread = std::this_thread::get_id();
    }
    for (;;) {
        Entry entry;
        bool abandonedWhenTaken = false;
        {
            std::lock_guard lock(mutex);
            if (shutDown || entries.empty()) break;
            entry = std::move(entries.front());
            entries.pop_front();
            // Set under the same lock as the removal: a waiter that times out either finds its
            // entry still queued and can mark it, or sees that it has started.
            started = entry.sequence;
            abandonedWhenTaken = entry.abandoned;
        }
        wake.notify_all();
        try {
            if (entry.change) entry.change();
        } catch (...) {
            // A failed change still advances the numbers and releases its waiter.
        }
        {
            std::lock_guard lock(mutex);
            // Published before the completion runs, so the waiting caller may return while its
            // completion is still running.
            completed = entry.sequence;
        }
        wake.notify_all();
        if (entry.completion) {
            try {
                entry.completion(!abandonedWhenTaken);
            } catch (...) {
            }
        }
    }
    {
        std::lock_guard lock(mutex);
        applyingThread.reset();
    }
    wake.notify_all();
}

bool HostStateRelay::ApplyOnMessageThread(Change change, Completion completion, std::optional<std::string> text) {
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(queue->mutex);
        if (queue->shutDown) return false;
        // Numbering and queueing share one lock, so numbers follow queue order and one counter
        // serves all waiters: started at 5 means entry 4 was taken too.
        sequence = ++queue->nextSequence;
        queue->entries.push_back(ChangeQueue::Entry{sequence, std::move(change), std::move(completion), false});
        // The queue lock, then the remembered-text lock: the only nesting here.
        if (text) SetRemembered(std::move(*text));
    }

    std::shared_ptr<ChangeQueue> shared = queue;
    IPluginHost* hostPtr = &host;
    host.RunOnMainThread([shared, hostPtr] { shared->Apply(*hostPtr); });

    std::unique_lock lock(queue->mutex);
    if (queue->started < sequence) {
        const auto deadline = Clock::now() + waitTimeout;
        queue->wake.wait_until(lock, deadline, [&] { return queue->shutDown || queue->started >= sequence; });
        if (queue->started < sequence) {
            // Abandoning does not cancel: the change stays queued and still runs later, and its
            // completion then receives false. After a shutdown the entry is already gone and
            // nothing is marked.
            for (ChangeQueue::Entry& entry : queue->entries)
                if (entry.sequence == sequence) entry.abandoned = true;
            return false;
        }
    }
    // No time limit once the change has started; completed advances even when it throws or a
    // shutdown begins meanwhile.
    queue->wake.wait(lock, [&] { return queue->completed >= sequence; });
    return true;
}

void HostStateRelay::ApplyQueued() {
    if (host.IsMessageThread()) queue->Apply(host);
}

std::string HostStateRelay::BuildOnMessageThread(std::function<std::string()> build) const {
    auto state = std::make_shared<BuildState>();
    IPluginHost* hostPtr = &host;
    host.RunOnMainThread([state, hostPtr, build = std::move(build)] {
        {
            std::lock_guard lock(state->mutex);
            if (state->state != BuildState::Idle) return;
            state->state = BuildState::Running;
        }
        std::optional<std::string> result;
        if (hostPtr->IsMessageThread()) {
            try {
                result = build();
            } catch (...) {
                result.reset();
            }
        }
        {
            std::lock_guard lock(state->mutex);
            state->result = std::move(result);
            state->state = BuildState::Done;
        }
        state->wake.notify_all();
    });

    std::unique_lock lock(state->mutex);
    const auto deadline = Clock::now() + waitTimeout;
    state->wake.wait_until(lock, deadline, [&] { return state->state != BuildState::Idle; });
    if (state->state == BuildState::Idle) {
        // Makes the late callback return without calling build, which may refer to things the
        // caller no longer keeps alive.
        state->state = BuildState::Abandoned;
        return Remembered();
    }
    state->wake.wait(lock, [&] { return state->state == BuildState::Done; });
    if (state->result) return std::move(*state->result);
    return Remembered();
}

void HostStateRelay::SetRemembered(std::string text) {
    auto fresh = std::make_shared<const std::string>(std::move(text));
    {
        std::lock_guard lock(rememberedMutex);
        remembered.swap(fresh);
    }
    // The old text is released here, outside the lock.
}

void HostStateRelay::Remember(std::string text) {
    SetRemembered(std::move(text));
    // Only this path clears stale and restarts the interval; text handed to ApplyOnMessageThread
    // replaces the remembered text alone.
    stale.store(false);
    lastRemember = Clock::now();
}

std::string HostStateRelay::Remembered() const {
    std::shared_ptr<const std::string> text;
    {
        std::lock_guard lock(rememberedMutex);
        text = remembered;
    }
    return text ? *text : std::string();
}

bool HostStateRelay::TakeRefreshDue(Clock::time_point now) {
    // With a 500 ms interval, 499 ms after the last Remember gives false and leaves stale set; 500
    // ms gives true once, until stale is set again.
    if (!stale.load() || now - lastRemember < refreshInterval) return false;
    stale.store(false);
    return true;
}

void HostStateRelay::Shutdown() {
    std::deque<ChangeQueue::Entry> dropped;
    {
        std::unique_lock lock(queue->mutex);
        queue->shutDown = true;
        dropped.swap(queue->entries);
        queue->wake.notify_all();
        const std::thread::id self = std::this_thread::get_id();
        // Waits out a change running on another thread. When a change itself calls Shutdown,
        // waiting for its own thread would never end, so that case passes.
        queue->wake.wait(lock, [&] { return !queue->applyingThread || *queue->applyingThread == self; });
    }
    // Destroyed here without calling their changes or completions.
    dropped.clear();
}

}  // namespace raredazo
