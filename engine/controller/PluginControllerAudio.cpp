#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <string>

#include <immintrin.h>
#include <pthread.h>
#include <time.h>

#include "engine/controller/PluginController.h"
#include "engine/foundation/Realtime.h"
#include "engine/foundation/RealtimeParallel.h"

namespace raredazo {

bool PluginController::ProcessAudio(float** in, float** out, int n) {
    if (offlineRendering.load(std::memory_order_relaxed)) {
        // Offline there is no deadline, and a skipped block would be a hole in
        // the rendered audio: the block waits for the engine mutex.
        {
            QM_RTSAN_ALLOW("offline rendering: waiting for the engine mutex has no deadline to miss");
            engineMutex.lock();
        }
        ProcessAudioLocked(in, out, n);
        {
            QM_RTSAN_ALLOW("offline rendering: releasing the engine mutex taken above");
            engineMutex.unlock();
        }
        return true;
    }
    auto& lanes = rtparallel::DualLaneExecutor::Instance();
    // Audio thread: allocation-free, exception-free; the engine mutex is
    // try-locked, then waited for with a deadline (a share of the block's period).
    std::unique_lock<std::mutex> lock(engineMutex, std::defer_lock);
    bool locked = false;
    {
        QM_RTSAN_ALLOW(
            "engine mutex: try-locked, then waited for until a deadline; the block is skipped when it stays held");
        locked = lock.try_lock() || WaitForEngineLock(lock, n);
    }
    if (!locked) return false;
    // For this block only: the effects' lanes and the pools' tasks are waited
    // for with a bound (offline renders, and everything outside the audio
    // entry, wait until done).
    lanes.SetPatience(BlockPatience(kLanePatienceShare, n));
    rtparallel::RealtimeTaskPool::SetPatience(BlockPatience(kLanePatienceShare, n));
    ProcessAudioLocked(in, out, n);
    rtparallel::RealtimeTaskPool::SetPatience(std::chrono::nanoseconds(-1));
    lanes.SetPatience(std::chrono::nanoseconds(-1));
    {
        QM_RTSAN_ALLOW("engine mutex: releasing the try-lock above");
        lock.unlock();
    }
    return true;
}

std::chrono::nanoseconds PluginController::BlockPatience(double share, int n) const {
    const double rate = engineLockRate.load(std::memory_order_relaxed);
    using Seconds = std::chrono::duration<double>;
    const double seconds = rate > 0.0 ? share * std::max(n, 0) / rate : 0.0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(std::clamp(
        seconds, Seconds(kShortestEngineLockPatience).count(), Seconds(kLongestEngineLockPatience).count())));
}

bool PluginController::WaitForEngineLock(std::unique_lock<std::mutex>& lock, int n) {
    // Audio thread. A commit on the message thread holds the mutex for a few
    // microseconds; giving up the block for that would be an audible dropout,
    // and so would a holder that the scheduler (or the machine under a
    // virtual one) stops for a while inside its commit. So the block waits
    // for a bounded share of its period; only a longer hold costs it.
    // It spins first, as a holder on another processor lets go within the
    // spin. Then it sleeps on the mutex until the deadline: this thread may
    // itself have taken the holder's processor when it woke (at real-time
    // priority it always does), and spinning there would leave the holder no
    // time to finish.
    using Clock = std::chrono::steady_clock;
    const auto patience = std::chrono::duration_cast<Clock::duration>(BlockPatience(kEngineLockPatienceShare, n));
    const auto spin = std::min<Clock::duration>(patience, kEngineLockSpin);
    const Clock::time_point start = Clock::now();
    bool locked = false;
    Clock::duration waited{};
    for (;;) {
        for (int i = 0; i < 32; ++i) _mm_pause();
        locked = lock.try_lock();
        waited = Clock::now() - start;
        if (locked || waited >= spin) break;
    }
    if (!locked && waited < patience) {
        locked = LockBefore(*lock.mutex(), patience - waited);
        if (locked) lock = std::unique_lock<std::mutex>(*lock.mutex(), std::adopt_lock);
        waited = Clock::now() - start;
    }
    if (!locked) {
        // The deadline may have passed while this thread was not running (a
        // virtual machine stops its processors now and then), and the holder
        // let go meanwhile: one last try takes a mutex left free.
        if (auto ranOut = engineLockWaitRanOut.load(std::memory_order_relaxed)) ranOut();
        locked = lock.try_lock();
    }
    const std::int64_t waitedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
    if (waitedNs > longestEngineLockWaitNs.load(std::memory_order_relaxed))
        longestEngineLockWaitNs.store(waitedNs, std::memory_order_relaxed);
    if (!locked) givenUpAudioBlocks.fetch_add(1, std::memory_order_relaxed);
    return locked;
}

// Clang 14's ThreadSanitizer does not know pthread_mutex_clocklock (it would
// miss the lock and report its unlock), so its builds wait on the wall clock.
bool PluginController::LockBefore(std::mutex& mutex, std::chrono::nanoseconds timeout) {
    // A wait on the mutex with a deadline on the monotonic clock.
#if defined(QM_UNDER_TSAN)
    constexpr clockid_t kClock = CLOCK_REALTIME;
#else
    constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif
    timespec deadline{};
    ::clock_gettime(kClock, &deadline);
    const std::int64_t ns = deadline.tv_nsec + timeout.count();
    deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if constexpr (kClock == CLOCK_REALTIME)
        return ::pthread_mutex_timedlock(mutex.native_handle(), &deadline) == 0;
    else
        return ::pthread_mutex_clocklock(mutex.native_handle(), kClock, &deadline) == 0;
}

void PluginController::ProcessAudioLocked(float** in, float** out, int n) {
    // Audio thread, engine mutex held: allocation-free and lock-free.
    DrainQueuedMidiLocked();

    if (const RiffCaptureRuntime* capture = riffCapture.get(); capture && (capture->capturing || capture->armed))
        ProcessRiffCaptureBlock(in, n);

    if (demoPreview) {
        demoPreview->MixIntoInput(in, n);
        if (metronome->guidanceTiedToPreview.load(std::memory_order_relaxed)) {
            if (demoPreview->IsPreviewActive()) {
                metronome->previewSeen.store(true, std::memory_order_relaxed);
            } else if (metronome->previewSeen.load(std::memory_order_relaxed)) {
                DeactivateRiffGuidance(true);
                metronome->previewSeen.store(false, std::memory_order_relaxed);
            }
        }
    }

    signalTest->InjectInput(in, n);
    mixer.SetTempo(GetEffectiveTempoBpm());
    mixer.Process(in, out, n);
    metronome->Render(out, n);
    if (practiceTool) practiceTool->RenderPostChain(out, n);
    signalTest->CollectOutput(out, n);
}

void PluginController::DrainQueuedMidiLocked() {
    // Audio thread: allocation-free and lock-free; the queue keeps its capacity.
    // While a pool worker runs a task late, what the events would change may
    // be in its hands: they wait in the queue until it is done.
    if (!controlSurfaceQueue->HasMidiToApply() || rtparallel::RealtimeTaskPool::AnyLateTasks()) return;
    controlSurfaceQueue->DrainMidiForApply([this](const MidiEvent& event) { automation.HandleMidi(event); });
}

void PluginController::EnqueueMidi(const MidiEvent& event) {
    // Audio thread: allocation-free and lock-free. A note or a controller may
    // make the chains sound, so they stop resting.
    mixer.WakeFromRest();
    controlSurfaceQueue->EnqueueMidi(event);
}

void PluginController::Prepare(double sampleRate, int maxBlockSize) {
    if (mixer.IsDualMonoRequested()) mixer.StageDualMono();

    bool channelsChanged = false;
    {
        std::lock_guard lock(engineMutex);
        auto [inputs, outputs] = host.GetAudioChannelCounts();
        mixer.SetAudioChannelCounts(inputs, outputs);
        // The mixer keeps each count at least 1; the counts it was last given are remembered here.
        const std::pair<int, int> counts{std::max(inputs, 1), std::max(outputs, 1)};
        channelsChanged = counts != mixerChannelCounts;
        mixerChannelCounts = counts;
        engineLockRate.store(sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 0.0,
                             std::memory_order_relaxed);
        // The host's prepare call must not fail: the mixer absorbs and logs what
        // its effects throw, and anything else that escapes is logged here.
        try {
            mixer.Prepare(sampleRate, maxBlockSize);
        } catch (const std::exception& e) {
            AppendSessionLog(std::string("Audio preparation failed: ") + e.what());
        }
        if (practiceTool) practiceTool->Prepare(sampleRate, maxBlockSize);
        controllerDisplay->RequestRefresh();
        if (host.IsStandalone()) {
            metronome->ResetTransport();
            metronome->ScheduleClickRefresh(sampleRate);
        }
    }
    UpdateHostLatency();
    if (channelsChanged) {
        ApplyDeferredNodeRebuilds();
        SendInputModeToUI();
    }
}

void PluginController::Reset() {
    std::lock_guard lock(engineMutex);
    mixer.Reset();
    metronome->RequestTransportRestart();
}

void PluginController::UpdateHostLatency() {
    if (host.IsMessageThread() && holdingHostCalls) {
        heldLatencyUpdate = true;
        return;
    }
    int total = 0;
    {
        std::lock_guard lock(engineMutex);
        total = mixer.GetTotalLatencySamples();
        if (total == reportedLatencySamples) return;
        reportedLatencySamples = total;
    }
    host.NotifyLatencyChanged(total);
}

}  // namespace raredazo
