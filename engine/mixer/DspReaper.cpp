#include "engine/mixer/DspReaper.h"

#include <chrono>

#include "engine/foundation/Realtime.h"
#include "engine/graph/SignalGraphExecutor.h"
#include "engine/mixer/PresetInstance.h"

namespace raredazo {

namespace {

constexpr auto kPassInterval = std::chrono::milliseconds(250);

template <typename T>
void ReserveAtLeast(std::vector<T>& list, std::size_t entries)
{
    if (list.capacity() < entries)
        list.reserve(entries);
}

// Moves the entries out and keeps the list's capacity for the next hand-overs.
template <typename T>
std::vector<T> TakeEntries(std::vector<T>& list)
{
    std::vector<T> taken;
    taken.reserve(list.size());
    for (auto& entry : list)
        taken.push_back(std::move(entry));
    list.clear();
    return taken;
}

} // namespace

DspReaper::~DspReaper()
{
    Stop();
}

void DspReaper::Start()
{
    if (thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
        ReserveAtLeast(pendingVoices_, kReservedEntries);
        ReserveAtLeast(pendingExecutors_, kReservedEntries);
        ReserveAtLeast(mainThreadVoices_, kReservedEntries);
        ReserveAtLeast(mainThreadExecutors_, kReservedEntries);
    }
    thread_ = std::thread([this] { Loop(); });
}

void DspReaper::Stop()
{
    if (!thread_.joinable())
        return;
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

void DspReaper::Retire(std::unique_ptr<PresetInstance> voice)
{
    if (!voice)
        return;
    Start();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& list = voice->executor.AnyNodeRequiresMainThreadLoad() ? mainThreadVoices_ : pendingVoices_;
        list.push_back(std::move(voice));
    }
    wake_.notify_one();
}

// Audio path: try-lock only, appends into reserved room, never allocates or notifies.
bool DspReaper::TryRetireRealtime(std::unique_ptr<PresetInstance>& voice)
{
    if (!voice)
        return false;
    // The sanitizer is told once, for the try-locked section and its unlock.
    QM_RTSAN_ALLOW("retirement queue: try-locked; a held lock leaves the voice for the next block");
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    auto& list = voice->executor.AnyNodeRequiresMainThreadLoad() ? mainThreadVoices_ : pendingVoices_;
    if (list.size() >= list.capacity())
        return false;
    list.push_back(std::move(voice));
    return true;
}

void DspReaper::RetireExecutor(std::unique_ptr<SignalGraphExecutor> executor)
{
    if (!executor)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& list = executor->AnyNodeRequiresMainThreadLoad() ? mainThreadExecutors_ : pendingExecutors_;
        list.push_back(std::move(executor));
    }
    wake_.notify_one();
}

void DspReaper::CollectMainThread()
{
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

void DspReaper::Loop()
{
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_)
            return;
        const auto deadline = std::chrono::steady_clock::now() + kPassInterval;
        wake_.wait_until(lock, deadline,
                         [this] { return stop_ || !pendingVoices_.empty() || !pendingExecutors_.empty(); });
        if (stop_)
            return;
        auto voices = TakeEntries(pendingVoices_);
        auto executors = TakeEntries(pendingExecutors_);
        lock.unlock();
        executors.clear();
        voices.clear();
    }
}

std::size_t DspReaper::PendingVoiceCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pendingVoices_.size();
}

std::size_t DspReaper::PendingExecutorCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pendingExecutors_.size();
}

std::size_t DspReaper::MainThreadVoiceCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mainThreadVoices_.size();
}

std::size_t DspReaper::MainThreadExecutorCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mainThreadExecutors_.size();
}

} // namespace raredazo
