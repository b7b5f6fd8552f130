#include "engine/mixer/DspReaper.h"

#include <chrono>

#include <pthread.h>
#include <sched.h>

#include "engine/foundation/Realtime.h"
#include "engine/graph/SignalGraphExecutor.h"
#include "engine/mixer/PresetInstance.h"

namespace raredazo {

namespace {

constexpr auto kPassInterval = std::chrono::milliseconds(250);

template <typename T>
void ReserveAtLeast(std::vector<T>& list, std::size_t entries) {
    if (list.capacity() < entries) list.reserve(entries);
}

// Moves the entries out and keeps the list's capacity for the next hand-overs.
template <typename T>
std::vector<T> TakeEntries(std::vector<T>& list) {
    std::vector<T> taken;
    taken.reserve(list.size());
    for (auto& entry : list) taken.push_back(std::move(entry));
    list.clear();
    return taken;
}

}  // namespace

DspReaper::~DspReaper() {
    Stop();
}

void DspReaper::Start() {
    if (thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
        ReserveAtLeast(pendingVoices_, kReservedEntries);
        ReserveAtLeast(pendingExecutors_, kReservedEntries);
        ReserveAtLeast(mainThreadVoices_, kReservedEntries);
        ReserveAtLeast(mainThreadExecutors_, kReservedEntries);
        ReserveAtLeast(workingVoices_, kReservedEntries);
        ReserveAtLeast(workingExecutors_, kReservedEntries);
    }
    thread_ = std::thread([this] { Loop(); });
    // Destroying voices is batch work: woken by a hand-over, the thread must
    // not preempt the message thread, which usually still holds the engine
    // mutex then (the audio thread would wait for it).
    sched_param batch{};
    pthread_setschedparam(thread_.native_handle(), SCHED_BATCH, &batch);
}

void DspReaper::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pendingVoices_.clear();
        pendingExecutors_.clear();
    }
    CollectMainThread();
}

void DspReaper::Retire(std::unique_ptr<PresetInstance> voice) {
    if (!voice) return;
    Start();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& list = voice->executor.AnyNodeRequiresMainThreadLoad() ? mainThreadVoices_ : pendingVoices_;
        list.push_back(std::move(voice));
    }
    wakeWanted_.store(true, std::memory_order_release);
}

// Audio path: try-lock only, appends into reserved room, never allocates or notifies.
bool DspReaper::TryRetireRealtime(std::unique_ptr<PresetInstance>& voice) {
    if (!voice) return false;
    // The sanitizer is told once, for the try-locked section and its unlock.
    QM_RTSAN_ALLOW("retirement queue: try-locked; a held lock leaves the voice for the next block");
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    auto& list = voice->executor.AnyNodeRequiresMainThreadLoad() ? mainThreadVoices_ : pendingVoices_;
    if (list.size() >= list.capacity()) return false;
    list.push_back(std::move(voice));
    return true;
}

void DspReaper::RetireExecutor(std::unique_ptr<SignalGraphExecutor> executor) {
    if (!executor) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& list = executor->AnyNodeRequiresMainThreadLoad() ? mainThreadExecutors_ : pendingExecutors_;
        list.push_back(std::move(executor));
    }
    wakeWanted_.store(true, std::memory_order_release);
}

void DspReaper::CollectMainThread() {
    // The thread is woken here, outside the engine mutex, rather than by the
    // hand-over itself: waking a thread is a system call, during which the
    // message thread (holding the engine mutex) may lose its processor for
    // long enough that the audio thread gives up a block.
    if (wakeWanted_.exchange(false, std::memory_order_acq_rel)) wake_.notify_one();
    std::vector<std::unique_ptr<PresetInstance>> voices;
    std::vector<std::unique_ptr<SignalGraphExecutor>> executors;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        voices = TakeEntries(mainThreadVoices_);
        executors = TakeEntries(mainThreadExecutors_);
    }
    executors.clear();
    voices.clear();
}

void DspReaper::Loop() {
    // The lists are exchanged with the working ones, which keep room reserved,
    // so the mutex is held for no allocation: the message thread hands voices
    // over while it holds the engine mutex, and the audio thread waits for that.
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stop_) return;
            const auto deadline = std::chrono::steady_clock::now() + kPassInterval;
            wake_.wait_until(lock, deadline,
                             [this] { return stop_ || !pendingVoices_.empty() || !pendingExecutors_.empty(); });
            if (stop_) return;
            workingVoices_.swap(pendingVoices_);
            workingExecutors_.swap(pendingExecutors_);
            destroying_.store(true, std::memory_order_relaxed);
        }
        workingExecutors_.clear();
        workingVoices_.clear();
        destroying_.store(false, std::memory_order_release);
    }
}

bool DspReaper::IsIdle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pendingVoices_.empty() && pendingExecutors_.empty() && !destroying_.load(std::memory_order_acquire);
}

std::size_t DspReaper::PendingVoiceCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pendingVoices_.size();
}

std::size_t DspReaper::PendingExecutorCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pendingExecutors_.size();
}

std::size_t DspReaper::MainThreadVoiceCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mainThreadVoices_.size();
}

std::size_t DspReaper::MainThreadExecutorCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mainThreadExecutors_.size();
}

}  // namespace raredazo
