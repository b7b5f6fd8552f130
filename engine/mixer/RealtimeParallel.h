#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace raredazo::rtparallel {

// Sets flush-to-zero and denormals-are-zero for the calling thread; every pool
// worker calls it when it starts.
void FlushDenormalsOnThisThread();

// Fork-join inside one audio block: the caller hands over n tasks, the workers
// and the caller run them, and Run returns when all are done. Running a batch
// takes no lock and allocates nothing. One caller at a time per pool.
class RealtimeTaskPool {
public:
    using TaskFunction = void (*)(void* context, int index);

    class Semaphore {
    public:
        Semaphore() = default;
        ~Semaphore();
        Semaphore(const Semaphore&) = delete;
        Semaphore& operator=(const Semaphore&) = delete;

        bool Create();
        void Post(int count);
        void Wait();
        bool TryWait();

    private:
        struct Handle;
        Handle* handle = nullptr;
    };

    RealtimeTaskPool() = default;
    ~RealtimeTaskPool();
    RealtimeTaskPool(const RealtimeTaskPool&) = delete;
    RealtimeTaskPool& operator=(const RealtimeTaskPool&) = delete;

    void Start(int workers);
    void Stop();

    void Run(TaskFunction task, void* context, int n);

    template <typename F>
    void Run(int n, F& f)
    {
        Run([](void* context, int index) { (*static_cast<F*>(context))(index); }, &f, n);
    }

    int WorkerCount() const { return workerCount.load(std::memory_order_relaxed); }
    // Workers that have started and wait for work; Start returns once all have.
    int ReadyWorkers() const { return readyWorkers.load(std::memory_order_acquire); }
    // Semaphore posts no worker has taken yet; 0 whenever the pool is stopped.
    int PendingWakes() const { return pendingWakes.load(std::memory_order_relaxed); }

    // Called by workers before every claim attempt while set; tests use it to slow workers down.
    static void SetWorkerClaimHookForTesting(void (*hook)());

    // The executor records here whether its pool may take levels (Prepare decides).
    std::atomic<bool> enabled{false};

private:
    void StopLocked();
    void WakeWorkers(int target);
    void RunClaims(bool isWorker);
    void WorkerLoop();

    std::atomic<std::uint64_t> claim{0};
    std::atomic<std::int32_t> completed{0};
    std::atomic<TaskFunction> task{nullptr};
    std::atomic<void*> context{nullptr};
    std::uint64_t generation = 0;
    std::atomic<std::int32_t> workerCount{0};
    std::atomic<std::int32_t> pendingWakes{0};
    std::atomic<std::int32_t> readyWorkers{0};
    std::atomic<bool> stopping{false};
    Semaphore semaphore;
    std::vector<std::thread> workers;
    std::mutex mutex;
};

// One process-wide pool with a single worker on which one effect at a time runs
// two halves of its block in parallel. A caller that finds it busy, or without
// a worker, gets false and runs both halves itself.
class DualLaneExecutor {
public:
    static DualLaneExecutor& Instance();
    static void EnsureStarted();

    template <typename A, typename B>
    bool Run(A&& laneA, B&& laneB)
    {
        if (pool.WorkerCount() == 0)
            return false;
        bool expected = false;
        if (!busy.compare_exchange_strong(expected, true, std::memory_order_acquire))
            return false;
        auto lanes = [&](int index) {
            if (index == 0)
                laneA();
            else
                laneB();
        };
        pool.Run(2, lanes);
        busy.store(false, std::memory_order_release);
        return true;
    }

private:
    DualLaneExecutor() = default;

    RealtimeTaskPool pool;
    std::atomic<bool> busy{false};
    std::once_flag startOnce;
};

} // namespace raredazo::rtparallel
