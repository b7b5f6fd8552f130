#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace raredazo::rtparallel {

// Sets flush-to-zero and denormals-are-zero for the calling thread; every pool
// worker calls it when it starts.
void FlushDenormalsOnThisThread();

// Moves the calling thread off processor cpu before it returns, when the
// thread may also run elsewhere, and leaves its allowed processors as they
// were (the scheduler may bring it back later). False when it stays: cpu is
// not among them, or is the only one. Two system calls; not for the audio path.
bool MoveOffProcessor(int cpu);

// Fork-join inside one audio block: the caller hands over n tasks, the workers
// and the caller run them, and Run returns when all are done. Running a batch
// takes no lock and allocates nothing. One caller at a time per pool.
//
// The audio entry sets a patience for each block (SetPatience): a caller waits
// that long past the end of its own tasks for the tasks workers have started.
// A worker still running one by then has lost its processor, and the caller
// goes on without it: Run counts the tasks left late, StillRunning names them.
// A late task is its worker's until it finishes: its owner leaves everything
// the task touches alone until then, and the pool runs its next batches on the
// caller alone. Every holder of the engine mutex but the audio thread waits
// for late tasks first (WaitForLateTasks), and so do Start and Stop.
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

    // Returns how many of the tasks were left late (0: all have run). A late
    // task calls task(context, index) after Run has returned: context, and
    // what it leads to, must outlive it.
    int Run(TaskFunction task, void* context, int n) { return RunBatch(task, context, n, true); }

    // f is usually the caller's own closure: these batches are always waited
    // for to the end, whatever the patience.
    template <typename F>
    void Run(int n, F& f) {
        RunBatch([](void* context, int index) { (*static_cast<F*>(context))(index); }, &f, n, false);
    }

    // Audio path: whether task index of the latest batch is still running late.
    // One atomic read.
    bool StillRunning(int index) const;
    // Audio path: whether any task of this pool is running late.
    bool HasLateTasks() const { return lateTasks.load(std::memory_order_acquire) > 0; }
    // Whether a task of any pool in the process is running late.
    static bool AnyLateTasks();
    // Not on the audio path: returns once no pool has a task running late, or
    // once this one has none.
    static void WaitForLateTasks();
    void WaitUntilNoneLate() const;
    // Threads now in WaitForLateTasks or WaitUntilNoneLate, waiting for a late
    // task (tests wait on it to know that a thread is held up by one).
    static int ThreadsWaitingForLateTasks();

    // How long past its own tasks the calling thread waits for started ones;
    // negative (the default) waits until they are done. Audio path: one store.
    static void SetPatience(std::chrono::nanoseconds patience);
    static std::chrono::nanoseconds Patience();

    int WorkerCount() const { return workerCount.load(std::memory_order_relaxed); }
    // Workers that have started and wait for work; Start returns once all have.
    int ReadyWorkers() const { return readyWorkers.load(std::memory_order_acquire); }
    // Semaphore posts no worker has taken yet; 0 whenever the pool is stopped.
    int PendingWakes() const { return pendingWakes.load(std::memory_order_relaxed); }

    // Called by workers before every claim attempt while set; tests use it to slow workers down.
    static void SetWorkerClaimHookForTesting(void (*hook)());
    // Called before every task of a batch while set, with whether a worker runs
    // it; tests use it to hold a task on a worker.
    static void SetTaskHookForTesting(void (*hook)(bool onWorker));

    static constexpr int kMaxBatch = 255;

    // The executor records here whether its pool may take levels (Prepare decides).
    std::atomic<bool> enabled{false};

private:
    void StopLocked();
    void WakeWorkers(int target);
    void RunClaims(bool isWorker);
    void WorkerLoop();

    int RunBatch(TaskFunction task, void* context, int n, bool mayLeaveLate);
    void LeaveLate(int count);
    int CountLate(int count) const;

    std::atomic<std::uint64_t> claim{0};
    // The batch's generation (low 32 bits) above the count of its finished tasks.
    std::atomic<std::uint64_t> completed{0};
    // Per task of the latest batch: pending, done, or left late by its caller.
    std::atomic<std::uint8_t> taskStates[kMaxBatch] = {};
    std::atomic<std::int32_t> lateTasks{0};
    std::atomic<TaskFunction> task{nullptr};
    std::atomic<void*> context{nullptr};
    std::uint64_t generation = 0;
    std::atomic<std::int32_t> workerCount{0};
    std::atomic<std::int32_t> pendingWakes{0};
    std::atomic<std::int32_t> readyWorkers{0};
    std::atomic<bool> stopping{false};
    // The kernel's id of the thread that ran the latest batch.
    std::atomic<std::int32_t> callerTid{0};
    Semaphore semaphore;
    std::vector<std::thread> workers;
    std::mutex mutex;
};

// One process-wide worker on which one effect at a time runs two halves of its
// block in parallel. The second lane is handed over before the caller starts
// the first, so the worker's wake-up overlaps the caller's own work. Between
// blocks the worker sleeps on a futex: a hand-over that finds it asleep wakes
// it (one system call, never a wait). After a lane it spins (at most 50 us)
// only where the next hand-over followed that soon the last time, as the next
// effect of a stereo chain, or the next of blocks processed one after the
// other, does. Waking costs both threads time, and a sleeping worker starts a
// lane only after its wake-up latency: lanes shorter than twice that latency
// or five times the processor time a wake-up costs the worker (it measures
// both; the executor keeps each owner's last first-lane time) are not worth
// waking it for from its sleep between blocks, and the caller keeps both
// (Run returns Both). When the caller has finished its lane and the worker
// has not yet started the other, the caller takes it back and runs it itself:
// nobody waits for a thread that is not running. A caller that finds the
// executor busy, or without a worker, gets Neither and runs both halves itself;
// so does one that shares the only processor the worker may run on (where the
// process is pinned to one core, say), beside which the worker would only take
// turns with it.
//
// A caller waits for a lane the worker has started until it is done; the
// audio entry sets a patience (a share of the block's period) past the time
// the caller's own lane took, and a worker that has not finished by then has
// lost its processor: the caller goes on without it (SecondLate). Offline
// renders, and callers that set none, always get both lanes. A late lane is
// the worker's until it finishes: its closure was copied into
// the executor, and it may read and write only state of its owner that the
// owner leaves alone while Holds(owner) says so. Owners call Release(owner)
// (off the audio thread) before anything else touches that state, and in
// their destructors.
class DualLaneExecutor {
public:
    enum class Lanes { Both, Neither, SecondLate };

    static DualLaneExecutor& Instance();
    static void EnsureStarted();

    ~DualLaneExecutor();
    DualLaneExecutor(const DualLaneExecutor&) = delete;
    DualLaneExecutor& operator=(const DualLaneExecutor&) = delete;

    // Both: both lanes have run. Neither: neither has. SecondLate: the first
    // has run and the second still runs on the worker, which holds owner's
    // lane until Holds(owner) turns false.
    template <typename A, typename B>
    Lanes Run(const void* owner, A&& laneA, const B& laneB) {
        static_assert(
            std::is_trivially_copyable_v<B> && sizeof(B) <= kLaneBytes && alignof(B) <= alignof(std::max_align_t),
            "the second lane is copied into the executor: capture a few pointers and values");
        const Handed handed = HandOver(
            owner, [](const void* lane) { (*static_cast<const B*>(lane))(); }, &laneB, sizeof(B));
        if (handed == Handed::Refused) return Lanes::Neither;
        const std::int64_t started = NowNs();
        laneA();
        const std::int64_t firstLaneNs = NowNs() - started;
        NoteFirstLane(owner, started, firstLaneNs);
        if (handed == Handed::Kept) {
            laneB();
            EndKept();
            return Lanes::Both;
        }
        return Collect(firstLaneNs);
    }

    // Audio path: true while the worker runs a lane of owner its caller did
    // not wait for. Two atomic reads.
    bool Holds(const void* owner) const;

    // Not on the audio path: returns once the worker holds no lane of owner.
    void Release(const void* owner) const;

    bool HasWorker() const { return hasWorker_.load(std::memory_order_acquire); }

    // How long past the time its own lane took the calling thread waits for a
    // started lane; a negative patience (the default) waits until the lane is
    // done. Audio path: one store.
    void SetPatience(std::chrono::nanoseconds patience);
    std::chrono::nanoseconds Patience() const;

    // How the second lanes ran since the process started: on the worker,
    // taken back by a caller that found the worker not yet started, left to
    // the worker by a caller that stopped waiting for it, or kept by a caller
    // that found the worker asleep and its lanes too short to wake it for.
    std::uint64_t LanesOnWorker() const { return onWorker_.load(std::memory_order_relaxed); }
    std::uint64_t LanesTakenBack() const { return takenBack_.load(std::memory_order_relaxed); }
    std::uint64_t LanesLate() const { return late_.load(std::memory_order_relaxed); }
    std::uint64_t LanesKept() const { return kept_.load(std::memory_order_relaxed); }
    // How long the worker has spent running lanes since the process started
    // (steady clock): what its own CPU time is beside.
    std::chrono::nanoseconds LaneTimeOnWorker() const {
        return std::chrono::nanoseconds(onWorkerNs_.load(std::memory_order_relaxed));
    }
    // What waking the worker between blocks has lately taken (running medians;
    // 0 until it has been woken once after such a sleep): the time from the
    // call that woke it to its running, and its own processor time.
    std::chrono::nanoseconds WakeLatency() const {
        return std::chrono::nanoseconds(wakeLatencyNs_.load(std::memory_order_relaxed));
    }
    std::chrono::nanoseconds WakeCost() const {
        return std::chrono::nanoseconds(wakeCpuNs_.load(std::memory_order_relaxed));
    }

    // Called by the worker before every lane while set; tests use it to stall
    // the worker. While it is set every hand-over wakes a sleeping worker,
    // however short the caller's lanes have been.
    static void SetWorkerLaneHookForTesting(void (*hook)());

private:
    using LaneFunction = void (*)(const void* lane);
    static constexpr std::size_t kLaneBytes = 64;
    static constexpr std::size_t kOwnerSlots = 32;

    // How a hand-over went: the worker has the lane (or will take it),
    // the executor is busy or has no worker, or the worker sleeps and the
    // caller keeps both lanes.
    enum class Handed { ToWorker, Refused, Kept };

    DualLaneExecutor() = default;

    static std::int64_t NowNs();
    Handed HandOver(const void* owner, LaneFunction function, const void* lane, std::size_t bytes);
    Lanes Collect(std::int64_t firstLaneNs);
    void EndKept() { busy_.store(false, std::memory_order_release); }
    // When an owner's first lane last started and how long it took.
    void NoteFirstLane(const void* owner, std::int64_t startedNs, std::int64_t ns);
    bool WorthWaking(const void* owner, std::int64_t now);
    // Whether the worker can run at the same time as the calling thread (the
    // calling thread's answer, asked for again once a second).
    bool WorkerRunsBeside(std::int64_t now) const;
    std::int64_t RunLaneOnWorker();
    bool LearnWakeUp(std::int64_t sleptAt, std::int64_t cpuBefore);
    std::int64_t GapAfter(const void* owner) const;
    std::int64_t SpinAfter(const void* owner, std::int64_t took) const;
    void NoteGapAfter(const void* owner, std::int64_t laneEnd);
    void WorkerLoop();
    void Stop();

    std::atomic<std::uint32_t> state_{0};
    std::atomic<LaneFunction> function_{nullptr};
    std::atomic<const void*> owner_{nullptr};
    alignas(std::max_align_t) unsigned char lane_[kLaneBytes] = {};
    std::atomic<bool> busy_{false};
    std::atomic<bool> hasWorker_{false};
    std::atomic<std::uint64_t> onWorker_{0};
    std::atomic<std::uint64_t> takenBack_{0};
    std::atomic<std::uint64_t> late_{0};
    std::atomic<std::uint64_t> kept_{0};
    std::atomic<std::int64_t> onWorkerNs_{0};
    // The kernel's id of the thread that handed over the last lane: the worker
    // takes on its real-time scheduling, so that it is not the one thread of
    // the audio path that any other task can preempt.
    std::atomic<std::int32_t> callerTid_{0};
    // The worker's kernel thread id, once it has started.
    std::atomic<std::int32_t> workerTid_{0};
    // The processor the caller ran on at its latest hand-over, and the one
    // the worker ran its latest lane on.
    std::atomic<std::int32_t> callerCpu_{-1};
    std::atomic<std::int32_t> workerCpu_{-2};
    // When the worker last went to sleep and when the latest wake-up was asked
    // for (steady-clock nanoseconds; 0 once the worker has read it), and the
    // medians of what its wake-ups take (see WakeLatency and WakeCost).
    std::atomic<std::int64_t> sleptAtNs_{0};
    std::atomic<std::int64_t> handOverNs_{0};
    std::atomic<std::int64_t> wakeAskedNs_{0};
    std::atomic<std::int64_t> wakeLatencyNs_{0};
    std::atomic<std::int64_t> wakeCpuNs_{0};
    // Hand-overs kept by their callers since the last wake-up; written only
    // by the caller that holds busy_.
    std::uint32_t keptInARow_ = 0;
    // Each owner's last first lane, when it started and how long it took, in
    // a small table by the owner's address; two owners that share a slot only
    // make each other's unknown, and an unknown owner wakes the worker.
    // The worker adds how long after the end of the owner's last lane on it
    // the next hand-over came (0: not known).
    struct FirstLane {
        std::atomic<const void*> owner{nullptr};
        std::atomic<std::int64_t> startedNs{0};
        std::atomic<std::int64_t> ns{0};
        std::atomic<std::int64_t> gapNs{0};
    };
    FirstLane firstLanes_[kOwnerSlots];
    std::thread worker_;
    std::once_flag startOnce_;
};

}  // namespace raredazo::rtparallel
