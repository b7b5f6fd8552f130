#include "engine/foundation/RealtimeParallel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "engine/foundation/Realtime.h"

namespace raredazo::rtparallel {

namespace {

constexpr std::uint64_t kIndexMask = 0xFFu;
constexpr int kMaxBatch = RealtimeTaskPool::kMaxBatch;
constexpr int kSpinReads = 10000;

constexpr std::uint8_t kTaskPending = 0;
constexpr std::uint8_t kTaskDone = 1;
constexpr std::uint8_t kTaskLate = 2;

// Tasks of every pool still running late, and the threads waiting for them.
std::atomic<std::int32_t> gLateTasks{0};
std::atomic<int> gLateTaskWaiters{0};
// The calling thread's patience with the pools and with the dual-lane worker:
// an offline render beside another engine's audio thread in the same process
// keeps waiting to the end.
thread_local std::int64_t tPatienceNs = -1;
thread_local std::int64_t tLanePatienceNs = -1;

std::atomic<void (*)()> claimHook{nullptr};
std::atomic<void (*)(bool)> taskHook{nullptr};
std::atomic<void (*)()> laneHook{nullptr};

#if defined(__linux__)
// The calling thread's kernel id, asked for once per thread.
std::int32_t CurrentTid() {
    thread_local const auto tid = static_cast<std::int32_t>(syscall(SYS_gettid));
    return tid;
}

// Gives the calling thread the real-time policy and priority of thread tid,
// when that thread has one and the system allows it.
void AdoptRealtimeScheduling(std::int32_t tid) {
    const int policy = sched_getscheduler(tid);
    if (policy != SCHED_FIFO && policy != SCHED_RR) return;
    sched_param param{};
    if (sched_getparam(tid, &param) != 0) return;
    pthread_setschedparam(pthread_self(), policy, &param);
}
// The processor the calling thread runs on (read from the vDSO, no system call).
int CurrentCpu() {
    return sched_getcpu();
}
#else
std::int32_t CurrentTid() {
    return 0;
}
void AdoptRealtimeScheduling(std::int32_t) {}
int CurrentCpu() {
    return -1;
}
#endif

int NextIndex(std::uint64_t word) {
    return static_cast<int>(word & kIndexMask);
}
// The low 32 bits of the batch's generation, as the count of its finished tasks carries them.
std::uint64_t BatchOf(std::uint64_t word) {
    return (word >> 16) & 0xFFFFFFFFu;
}
int Count(std::uint64_t word) {
    return static_cast<int>((word >> 8) & kIndexMask);
}

}  // namespace

void FlushDenormalsOnThisThread() {
    constexpr unsigned kFlushToZero = 1u << 15;
    constexpr unsigned kDenormalsAreZero = 1u << 6;
    _mm_setcsr(_mm_getcsr() | kFlushToZero | kDenormalsAreZero);
}

bool MoveOffProcessor(int cpu) {
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (cpu < 0 || cpu >= CPU_SETSIZE || sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
        !CPU_ISSET(cpu, &allowed) || CPU_COUNT(&allowed) < 2)
        return false;
    // Leaving the processor out of the allowed set moves the thread before
    // the call returns; the set is given back at once.
    cpu_set_t elsewhere = allowed;
    CPU_CLR(cpu, &elsewhere);
    if (sched_setaffinity(0, sizeof elsewhere, &elsewhere) != 0) return false;
    sched_setaffinity(0, sizeof allowed, &allowed);
    return true;
#else
    (void)cpu;
    return false;
#endif
}

struct RealtimeTaskPool::Semaphore::Handle {
    sem_t sem;
};

RealtimeTaskPool::Semaphore::~Semaphore() {
    if (handle != nullptr) {
        sem_destroy(&handle->sem);
        delete handle;
    }
}

bool RealtimeTaskPool::Semaphore::Create() {
    if (handle != nullptr) return true;
    auto* created = new (std::nothrow) Handle;
    if (created == nullptr) return false;
    if (sem_init(&created->sem, 0, 0) != 0) {
        delete created;
        return false;
    }
    handle = created;
    return true;
}

void RealtimeTaskPool::Semaphore::Post(int count) {
    for (int i = 0; i < count && handle != nullptr; ++i) sem_post(&handle->sem);
}

void RealtimeTaskPool::Semaphore::Wait() {
    while (sem_wait(&handle->sem) != 0 && errno == EINTR) {
    }
}

bool RealtimeTaskPool::Semaphore::TryWait() {
    if (handle == nullptr) return false;
    for (;;) {
        if (sem_trywait(&handle->sem) == 0) return true;
        if (errno != EINTR) return false;
    }
}

RealtimeTaskPool::~RealtimeTaskPool() {
    Stop();
}

void RealtimeTaskPool::SetWorkerClaimHookForTesting(void (*hook)()) {
    claimHook.store(hook);
}

void RealtimeTaskPool::SetTaskHookForTesting(void (*hook)(bool onWorker)) {
    taskHook.store(hook);
}

void RealtimeTaskPool::SetPatience(std::chrono::nanoseconds patience) {
    tPatienceNs = patience.count();
}

std::chrono::nanoseconds RealtimeTaskPool::Patience() {
    return std::chrono::nanoseconds(tPatienceNs);
}

bool RealtimeTaskPool::StillRunning(int index) const {
    return index >= 0 && index < kMaxBatch && taskStates[index].load(std::memory_order_acquire) == kTaskLate;
}

bool RealtimeTaskPool::AnyLateTasks() {
    return gLateTasks.load(std::memory_order_acquire) > 0;
}

namespace {

void SleepUntilNone(const std::atomic<std::int32_t>& lateCount) {
    if (lateCount.load(std::memory_order_acquire) <= 0) return;
    gLateTaskWaiters.fetch_add(1, std::memory_order_relaxed);
    while (lateCount.load(std::memory_order_acquire) > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    gLateTaskWaiters.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

void RealtimeTaskPool::WaitForLateTasks() {
    SleepUntilNone(gLateTasks);
}

void RealtimeTaskPool::WaitUntilNoneLate() const {
    SleepUntilNone(lateTasks);
}

int RealtimeTaskPool::ThreadsWaitingForLateTasks() {
    return gLateTaskWaiters.load(std::memory_order_relaxed);
}

void RealtimeTaskPool::Start(int count) {
    std::lock_guard<std::mutex> lock(mutex);
    StopLocked();
    if (count <= 0) return;
    if (!semaphore.Create()) return;
    stopping.store(false);
    for (int i = 0; i < count; ++i) workers.emplace_back([this] { WorkerLoop(); });
    workerCount.store(static_cast<std::int32_t>(workers.size()));
    // The pool counts as started once every worker waits for work: the first
    // audio blocks then never meet a thread still starting up.
    while (readyWorkers.load(std::memory_order_acquire) < count) std::this_thread::yield();
}

void RealtimeTaskPool::Stop() {
    std::lock_guard<std::mutex> lock(mutex);
    StopLocked();
}

void RealtimeTaskPool::StopLocked() {
    if (workers.empty()) return;
    workerCount.store(0);
    stopping.exchange(true);
    const int threads = static_cast<int>(workers.size());
    pendingWakes.fetch_add(threads);
    semaphore.Post(threads);
    for (auto& worker : workers)
        if (worker.joinable()) worker.join();
    workers.clear();
    readyWorkers.store(0, std::memory_order_release);
    while (semaphore.TryWait()) pendingWakes.fetch_sub(1);
}

void RealtimeTaskPool::WakeWorkers(int target) {
    int current = pendingWakes.load();
    for (;;) {
        if (current >= target) return;
        if (pendingWakes.compare_exchange_weak(current, target)) break;
    }
    semaphore.Post(target - current);
}

void RealtimeTaskPool::RunClaims(bool isWorker) {
    for (;;) {
        if (isWorker)
            if (auto hook = claimHook.load(std::memory_order_relaxed)) hook();
        std::uint64_t word = claim.load(std::memory_order_acquire);
        int index = 0;
        for (;;) {
            index = NextIndex(word);
            if (index >= Count(word)) return;
            if (claim.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire))
                break;
        }
        if (auto hook = taskHook.load(std::memory_order_relaxed)) hook(isWorker);
        task.load(std::memory_order_relaxed)(context.load(std::memory_order_relaxed), index);
        // Marked done, then counted, then (if it was late) let go of: the
        // caller's next batch, which resets the marks and the count, starts
        // only after all three. The count is of this batch only: a caller
        // that went on without it may already have started the next one.
        const std::uint8_t was = taskStates[index].exchange(kTaskDone, std::memory_order_acq_rel);
        const std::uint64_t batch = BatchOf(word);
        std::uint64_t count = completed.load(std::memory_order_relaxed);
        while ((count >> 32) == batch && !completed.compare_exchange_weak(count, count + 1, std::memory_order_release,
                                                                          std::memory_order_relaxed)) {
        }
        if (was == kTaskLate) {
            gLateTasks.fetch_sub(1, std::memory_order_release);
            lateTasks.fetch_sub(1, std::memory_order_release);
        }
    }
}

void RealtimeTaskPool::WorkerLoop() {
    FlushDenormalsOnThisThread();
    readyWorkers.fetch_add(1, std::memory_order_release);
    std::int32_t adoptedTid = 0;
    for (;;) {
        semaphore.Wait();
        pendingWakes.fetch_sub(1);
        if (stopping.load()) return;
        // A worker runs its caller's tasks at its caller's real-time priority:
        // the caller waits for the tasks a worker has started.
        if (const std::int32_t caller = callerTid.load(std::memory_order_relaxed); caller != adoptedTid) {
            adoptedTid = caller;
            AdoptRealtimeScheduling(caller);
        }
        RunClaims(true);
    }
}

// Audio path: no allocation, no lock; waits by spinning, then by yielding,
// until the tasks are done or the patience has run out.
int RealtimeTaskPool::RunBatch(TaskFunction fn, void* ctx, int n, bool mayLeaveLate) {
    if (n <= 0) return 0;
    const int w = workerCount.load(std::memory_order_relaxed);
    // While a task of the last batch runs late, the batch's slots are its
    // worker's: this one runs on the caller alone.
    if (n == 1 || w == 0 || lateTasks.load(std::memory_order_acquire) > 0) {
        for (int i = 0; i < n; ++i) fn(ctx, i);
        return 0;
    }
    const int c = std::min(n, kMaxBatch);
    for (int i = 0; i < c; ++i) taskStates[i].store(kTaskPending, std::memory_order_relaxed);
    task.store(fn, std::memory_order_relaxed);
    context.store(ctx, std::memory_order_relaxed);
    {
        QM_RTSAN_ALLOW("the caller's thread id: a system call that never blocks, made once per thread");
        callerTid.store(CurrentTid(), std::memory_order_relaxed);
    }
    ++generation;
    completed.store((generation & 0xFFFFFFFFu) << 32, std::memory_order_relaxed);
    claim.exchange((generation << 16) + (static_cast<std::uint64_t>(c) << 8), std::memory_order_acq_rel);

    WakeWorkers(n <= kMaxBatch ? std::min(w, c - 1) : std::min(w, kMaxBatch - 1));
    RunClaims(false);
    for (int i = kMaxBatch; i < n; ++i) fn(ctx, i);

    const std::int64_t patience = mayLeaveLate ? tPatienceNs : -1;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        patience >= 0 ? Clock::now() + std::chrono::nanoseconds(patience) : Clock::time_point::max();
    int reads = 0;
    while (static_cast<int>(completed.load(std::memory_order_acquire) & 0xFFFFFFFFu) < c) {
        if (++reads < kSpinReads) {
            _mm_pause();
        } else {
            QM_RTSAN_ALLOW("fork-join wait: the batch runs on the pool's workers; yield once spinning ran out");
            sched_yield();
        }
        if (patience >= 0 && (reads & 63) == 0 && Clock::now() >= deadline) {
            LeaveLate(c);
            return CountLate(c);
        }
    }
    return 0;
}

void RealtimeTaskPool::LeaveLate(int count) {
    // Counted before each task is marked, so that the counts never read low
    // while a worker finishes one of them.
    for (int i = 0; i < count; ++i) {
        if (taskStates[i].load(std::memory_order_acquire) == kTaskDone) continue;
        gLateTasks.fetch_add(1, std::memory_order_acq_rel);
        lateTasks.fetch_add(1, std::memory_order_acq_rel);
        std::uint8_t expected = kTaskPending;
        if (!taskStates[i].compare_exchange_strong(expected, kTaskLate, std::memory_order_acq_rel)) {
            lateTasks.fetch_sub(1, std::memory_order_acq_rel);
            gLateTasks.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
}

int RealtimeTaskPool::CountLate(int count) const {
    int late = 0;
    for (int i = 0; i < count; ++i) late += StillRunning(i) ? 1 : 0;
    return late;
}

namespace {

// The dual-lane executor's state word; the worker sleeps on it as a futex.
//
// Who moves it where (C: the caller that holds busy_, W: the worker, S: Stop,
// which takes busy_ first, so that no caller is ever inside a hand-over then):
//   W  Idle -> Sleeping, Done -> DoneAsleep       it falls asleep (futex wait on the new value)
//   C  Idle -> Posted, Sleeping -> Posted         a hand-over; from Sleeping it wakes the worker
//   W  Posted -> Running                          it takes the lane
//   C  Posted -> Idle                             the caller takes the lane back
//   C  Running -> Watched                         the caller sleeps on the word (bounded slices)
//   C  Running, Watched -> Late                   the caller goes on without the lane
//   W  Running, Watched -> Done                   the lane is done; from Watched it wakes the caller
//   W  Late -> Idle                               it ends the late lane's hand-over itself
//   C  Done -> Idle, DoneAsleep -> Sleeping       the caller collects the lane
//   S  Idle, Sleeping -> Stop                     and wakes the worker
// Each move is a compare-and-swap from the state its mover saw, so that none
// undoes a move the other thread made in between: a store of Idle over a
// DoneAsleep that the worker set after the caller looked would leave it
// asleep where the next hand-over, seeing Idle, does not wake it, for good.
// The worker sleeps only on Sleeping and DoneAsleep; every move out of those
// to a state that needs it (Posted, Stop) wakes it, and the one that does not
// wake it (DoneAsleep -> Sleeping) leaves a state on which it sleeps.
constexpr std::uint32_t kLaneIdle = 0;        // nothing handed over, and the worker is awake
constexpr std::uint32_t kLaneSleeping = 1;    // nothing handed over, and the worker sleeps (or is about to)
constexpr std::uint32_t kLanePosted = 2;      // a lane waits for the worker
constexpr std::uint32_t kLaneRunning = 3;     // the worker runs it
constexpr std::uint32_t kLaneDone = 4;        // the worker has finished it
constexpr std::uint32_t kLaneStop = 5;        // the worker must end
constexpr std::uint32_t kLaneWatched = 6;     // the worker runs it and the caller sleeps until it is done
constexpr std::uint32_t kLaneLate = 7;        // the worker runs it and its caller has gone on without it
constexpr std::uint32_t kLaneDoneAsleep = 8;  // finished, not yet collected, and the worker sleeps

// After a lane the worker spins before it sleeps, at most kLaneSpinTime, and
// only when the hand-over that followed its owner's previous lane came within
// that time: then for twice that gap and kLaneSpinMargin (nanoseconds), and a
// fifth of the lane's time while the gap is not known. A next effect of the
// same block, or the next of blocks processed one after the other, hands over
// a few microseconds after the last lane; the next paced block comes much later.
constexpr std::int64_t kLaneSpinDivisor = 5;
constexpr auto kLaneSpinTime = std::chrono::microseconds(50);
constexpr std::int64_t kLaneSpinMargin = 5'000;
// A worker that has slept between blocks is woken for a lane only when its
// owner's first lane took at least twice the worker's wake-up latency (it then
// starts the second lane while the first still has half its way to go) and
// five times the processor time a wake-up costs the worker (which then stays
// a fifth of the lanes it runs). Both are medians over wake-ups after sleeps
// of kLaneBlockGapNs or longer. Blocks processed one after the other (the
// owner's previous lanes began less than kLaneBlockGapNs ago) wake it
// whatever the lanes: it then keeps up again. One wake-up in
// kLaneKeptBeforeWake hand-overs that found the worker asleep is made anyway,
// so that the medians follow the machine.
constexpr std::int64_t kLaneWakeFactor = 2;
constexpr std::int64_t kLaneWorkPerWake = 5;
constexpr std::int64_t kLaneBlockGapNs = 250'000;
constexpr std::uint32_t kLaneKeptBeforeWake = 64;
// How long a caller spins for a lane the worker is running, offering its core
// every 64 pauses when both run on one, before it sleeps on the state word
// (in bounded slices, woken when the lane is done): a sleeping caller is slow
// to wake on a busy machine, and a started lane is most often done by then.
constexpr auto kCallerSpinTime = std::chrono::microseconds(250);
constexpr auto kCallerWaitSlice = std::chrono::microseconds(200);
// The worker moves off its caller's processor at most this often.
constexpr auto kLaneMoveInterval = std::chrono::milliseconds(1);

// Sleeps while the word holds value, at most for timeout when one is given.
void SleepWhile(std::atomic<std::uint32_t>& word, std::uint32_t value,
                std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0)) {
#if defined(__linux__)
    timespec limit{};
    const bool timed = timeout.count() > 0;
    if (timed) {
        limit.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
        limit.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
    }
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, timed ? &limit : nullptr,
            nullptr, 0);
#else
    (void)timeout;
    word.wait(value, std::memory_order_acquire);
#endif
}

void WakeOne(std::atomic<std::uint32_t>& word) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
    word.notify_one();
#endif
}

std::int64_t ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// One step of a running median: up or down by a sixteenth of the estimate.
std::int64_t TrackMedian(std::int64_t estimate, std::int64_t sample) {
    if (estimate <= 0) return std::max<std::int64_t>(sample, 1);
    const std::int64_t step = std::max<std::int64_t>(estimate / 16, 100);
    if (sample > estimate) return estimate + step;
    return sample < estimate ? std::max<std::int64_t>(estimate - step, 1) : estimate;
}

// How long a caller goes on with its answer to whether the worker can run
// beside it before it asks the system again (nanoseconds).
constexpr std::int64_t kLaneAffinityCheckNs = 1'000'000'000;

// The calling thread's answer, and when it asked.
struct BesideWorker {
    bool asked = false;
    bool beside = true;
    std::int64_t askedAt = 0;
};
thread_local BesideWorker tBesideWorker;

// Whether the calling thread and thread tid can run at the same time: false
// where both may run on one processor only, the same one (a process pinned
// to one core), or where the system does not say.
bool RunsBeside(std::int32_t tid) {
#if defined(__linux__)
    cpu_set_t caller;
    cpu_set_t other;
    CPU_ZERO(&caller);
    CPU_ZERO(&other);
    if (sched_getaffinity(0, sizeof caller, &caller) != 0 || sched_getaffinity(tid, sizeof other, &other) != 0)
        return true;
    cpu_set_t either;
    CPU_OR(&either, &caller, &other);
    return CPU_COUNT(&either) > 1;
#else
    (void)tid;
    return true;
#endif
}

std::size_t OwnerSlot(const void* owner, std::size_t slots) {
    // Fibonacci hashing of the address: owners are objects a few hundred
    // bytes or more apart, which the multiplication spreads over the slots.
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner));
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 59) % slots;
}

}  // namespace

DualLaneExecutor& DualLaneExecutor::Instance() {
    static DualLaneExecutor instance;
    return instance;
}

void DualLaneExecutor::EnsureStarted() {
    auto& self = Instance();
    std::call_once(self.startOnce_, [&self] {
        if (std::thread::hardware_concurrency() <= 1) return;
        self.state_.store(kLaneIdle, std::memory_order_relaxed);
        self.worker_ = std::thread([&self] { self.WorkerLoop(); });
        self.hasWorker_.store(true, std::memory_order_release);
    });
}

DualLaneExecutor::~DualLaneExecutor() {
    Stop();
}

void DualLaneExecutor::SetWorkerLaneHookForTesting(void (*hook)()) {
    laneHook.store(hook);
}

std::int64_t DualLaneExecutor::NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void DualLaneExecutor::SetPatience(std::chrono::nanoseconds patience) {
    tLanePatienceNs = patience.count();
}

std::chrono::nanoseconds DualLaneExecutor::Patience() const {
    return std::chrono::nanoseconds(tLanePatienceNs);
}

bool DualLaneExecutor::Holds(const void* owner) const {
    // Acquire on both: seeing the lane no longer held makes its writes visible.
    return state_.load(std::memory_order_acquire) == kLaneLate && owner_.load(std::memory_order_acquire) == owner;
}

void DualLaneExecutor::Release(const void* owner) const {
    while (Holds(owner)) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void DualLaneExecutor::Stop() {
    if (!worker_.joinable()) return;
    hasWorker_.store(false, std::memory_order_release);
    // Taken for good once the hand-over in progress, if any, has ended (a
    // late lane's when the worker has finished it): the word is then Idle
    // or Sleeping, and only the worker moves it meanwhile.
    bool expected = false;
    while (!busy_.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
        expected = false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    state_.exchange(kLaneStop, std::memory_order_acq_rel);
    WakeOne(state_);
    worker_.join();
}

void DualLaneExecutor::NoteFirstLane(const void* owner, std::int64_t startedNs, std::int64_t ns) {
    FirstLane& slot = firstLanes_[OwnerSlot(owner, kOwnerSlots)];
    if (slot.owner.exchange(owner, std::memory_order_relaxed) != owner) slot.gapNs.store(0, std::memory_order_relaxed);
    slot.startedNs.store(startedNs, std::memory_order_relaxed);
    slot.ns.store(ns, std::memory_order_relaxed);
}

// Whether a hand-over of owner's lanes should wake the sleeping worker.
// Called by the caller that holds busy_.
bool DualLaneExecutor::WorthWaking(const void* owner, std::int64_t now) {
    const FirstLane& slot = firstLanes_[OwnerSlot(owner, kOwnerSlots)];
    const std::int64_t needed = std::max(kLaneWakeFactor * wakeLatencyNs_.load(std::memory_order_relaxed),
                                         kLaneWorkPerWake * wakeCpuNs_.load(std::memory_order_relaxed));
    // An owner not known yet, blocks one after the other (after one wake-up
    // the worker keeps up), lanes long enough, the tests' hook, or the
    // hand-over that keeps the medians up to date.
    const bool wake = slot.owner.load(std::memory_order_relaxed) != owner ||
                      now - slot.startedNs.load(std::memory_order_relaxed) < kLaneBlockGapNs ||
                      slot.ns.load(std::memory_order_relaxed) >= needed ||
                      laneHook.load(std::memory_order_relaxed) != nullptr || keptInARow_ + 1 >= kLaneKeptBeforeWake;
    keptInARow_ = wake ? 0 : keptInARow_ + 1;
    return wake;
}

// Where the worker can only run on the caller's one processor, a hand-over
// makes the two take turns on it: the caller is better off with both lanes.
// The system is asked (two system calls that never block) on a thread's first
// hand-over and then once a second at most, which follows a thread or a
// process that is moved to other processors.
bool DualLaneExecutor::WorkerRunsBeside(std::int64_t now) const {
    BesideWorker& answer = tBesideWorker;
    if (answer.asked && now - answer.askedAt < kLaneAffinityCheckNs) return answer.beside;
    const std::int32_t worker = workerTid_.load(std::memory_order_acquire);
    if (worker == 0) return true;  // the worker has not yet started
    QM_RTSAN_ALLOW("dual-lane hand-over: the processors the caller and the worker may run on, once a second at most");
    answer.asked = true;
    answer.askedAt = now;
    answer.beside = RunsBeside(worker);
    return answer.beside;
}

// Audio path: one compare-and-swap, one exchange, and a futex wake only when
// the worker sleeps and the lanes are worth it.
DualLaneExecutor::Handed DualLaneExecutor::HandOver(const void* owner, LaneFunction function, const void* lane,
                                                    std::size_t bytes) {
    if (!hasWorker_.load(std::memory_order_acquire)) return Handed::Refused;
    const std::int64_t now = NowNs();
    if (!WorkerRunsBeside(now)) return Handed::Refused;
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return Handed::Refused;
    // A worker asleep stays asleep for lanes it would start too late for.
    // With busy_ taken the word is Idle or Sleeping.
    std::uint32_t seen = state_.load(std::memory_order_acquire);
    const bool asleep = seen == kLaneSleeping;
    if (asleep && !WorthWaking(owner, now)) {
        kept_.fetch_add(1, std::memory_order_relaxed);
        return Handed::Kept;  // the executor stays the caller's until both lanes have run
    }
    std::memcpy(lane_, lane, bytes);
    function_.store(function, std::memory_order_relaxed);
    owner_.store(owner, std::memory_order_release);
    {
        QM_RTSAN_ALLOW("the caller's thread id (a system call that never blocks, made once per thread) and processor");
        callerTid_.store(CurrentTid(), std::memory_order_relaxed);
        callerCpu_.store(CurrentCpu(), std::memory_order_relaxed);
    }
    // Stamped before the worker can see the lane, which reads them.
    handOverNs_.store(now, std::memory_order_relaxed);
    if (asleep) wakeAskedNs_.store(now, std::memory_order_relaxed);
    // Only the worker moves the word meanwhile, from Idle to Sleeping: the
    // lane then goes to a worker that has fallen asleep, which it wakes.
    while (!state_.compare_exchange_weak(seen, kLanePosted, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    if (seen == kLaneSleeping) {
        QM_RTSAN_ALLOW("dual-lane hand-over: wakes the sleeping worker, never waits");
        WakeOne(state_);
    }
    return Handed::ToWorker;
}

// Audio path: a lane the worker has not started is taken back and run here;
// a started one is waited for by spinning briefly, then by sleeping on the
// state word in bounded slices, until it is done or the caller's patience
// (its own lane's time and a margin) runs out.
DualLaneExecutor::Lanes DualLaneExecutor::Collect(std::int64_t firstLaneNs) {
    std::uint32_t state = state_.load(std::memory_order_acquire);
    if (state == kLanePosted &&
        state_.compare_exchange_strong(state, kLaneIdle, std::memory_order_acq_rel, std::memory_order_acquire)) {
        function_.load(std::memory_order_relaxed)(lane_);
        takenBack_.fetch_add(1, std::memory_order_relaxed);
        busy_.store(false, std::memory_order_release);
        return Lanes::Both;
    }
    const std::int64_t now = NowNs();
    const std::int64_t spinUntil = now + std::chrono::nanoseconds(kCallerSpinTime).count();
    // A lane that started no later than the caller's own was done by the time
    // the caller's lane took, unless its worker lost the processor.
    const std::int64_t patience = tLanePatienceNs;
    const std::int64_t giveUpAt =
        patience < 0 ? std::numeric_limits<std::int64_t>::max() : now + firstLaneNs + patience;
    int reads = 0;
    while ((state = state_.load(std::memory_order_acquire)) != kLaneDone && state != kLaneDoneAsleep) {
        _mm_pause();
        if ((++reads & 63) != 0) continue;
        const std::int64_t at = NowNs();
        if (at >= giveUpAt) {
            if ((state == kLaneRunning || state == kLaneWatched) &&
                state_.compare_exchange_strong(state, kLaneLate, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
                late_.fetch_add(1, std::memory_order_relaxed);
                return Lanes::SecondLate;  // the worker ends the hand-over when it finishes
            }
            continue;
        }
        if (at < spinUntil) {
            if (workerCpu_.load(std::memory_order_relaxed) == callerCpu_.load(std::memory_order_relaxed)) {
                QM_RTSAN_ALLOW("dual-lane wait: offers the core to the worker, which runs on the same one");
                sched_yield();
            }
            continue;
        }
        if (state == kLaneRunning &&
            state_.compare_exchange_strong(state, kLaneWatched, std::memory_order_acq_rel, std::memory_order_acquire))
            state = kLaneWatched;
        if (state == kLaneWatched) {
            QM_RTSAN_ALLOW("dual-lane wait: the worker is running the other lane; sleeps in bounded slices");
            SleepWhile(state_, kLaneWatched,
                       std::min<std::chrono::nanoseconds>(kCallerWaitSlice, std::chrono::nanoseconds(giveUpAt - at)));
        }
    }
    // A worker that went to sleep before the lane was collected is left
    // asleep; it may fall asleep (Done -> DoneAsleep) between the read above
    // and the move, which then starts again from what it did.
    while (!state_.compare_exchange_weak(state, state == kLaneDoneAsleep ? kLaneSleeping : kLaneIdle,
                                         std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    busy_.store(false, std::memory_order_release);
    return Lanes::Both;
}

// Returns the time the lane took.
std::int64_t DualLaneExecutor::RunLaneOnWorker() {
    if (auto hook = laneHook.load(std::memory_order_relaxed)) hook();
    const std::int64_t started = NowNs();
    function_.load(std::memory_order_relaxed)(lane_);
    const std::int64_t took = NowNs() - started;
    onWorkerNs_.fetch_add(took, std::memory_order_relaxed);
    onWorker_.fetch_add(1, std::memory_order_relaxed);
    // The caller may move Running to Watched or Late meanwhile; nobody else
    // moves the word while the lane runs.
    std::uint32_t seen = kLaneRunning;
    while (!state_.compare_exchange_weak(seen, seen == kLaneLate ? kLaneIdle : kLaneDone, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    }
    if (seen == kLaneWatched) {
        WakeOne(state_);
    } else if (seen == kLaneLate) {
        // Nobody collects a late lane: the worker has ended its hand-over
        // itself, and lets the executor go.
        owner_.store(nullptr, std::memory_order_release);
        busy_.store(false, std::memory_order_release);
    }
    return took;
}

// After a wake-up by a hand-over, from a sleep since sleptAt that began with
// the worker's processor time at cpuBefore: how long the wake-up took since
// the caller asked for it, and the processor time it cost. False when no
// hand-over woke it.
bool DualLaneExecutor::LearnWakeUp(std::int64_t sleptAt, std::int64_t cpuBefore) {
    const std::int64_t asked = wakeAskedNs_.exchange(0, std::memory_order_relaxed);
    if (asked <= 0) return false;
    if (asked - sleptAt < kLaneBlockGapNs) return true;
    const std::int64_t latency = NowNs() - asked;
    const std::int64_t cost = ThreadCpuNs() - cpuBefore;
    wakeLatencyNs_.store(TrackMedian(wakeLatencyNs_.load(std::memory_order_relaxed), latency),
                         std::memory_order_relaxed);
    wakeCpuNs_.store(TrackMedian(wakeCpuNs_.load(std::memory_order_relaxed), cost), std::memory_order_relaxed);
    return true;
}

// How long after the end of owner's last lane on the worker the next hand-over
// came (0: not known). Read and written by the worker alone.
std::int64_t DualLaneExecutor::GapAfter(const void* owner) const {
    const FirstLane& slot = firstLanes_[OwnerSlot(owner, kOwnerSlots)];
    return slot.owner.load(std::memory_order_relaxed) == owner ? slot.gapNs.load(std::memory_order_relaxed) : 0;
}

void DualLaneExecutor::NoteGapAfter(const void* owner, std::int64_t laneEnd) {
    FirstLane& slot = firstLanes_[OwnerSlot(owner, kOwnerSlots)];
    const std::int64_t handOver = handOverNs_.load(std::memory_order_relaxed);
    if (slot.owner.load(std::memory_order_relaxed) == owner && handOver > laneEnd)
        slot.gapNs.store(handOver - laneEnd, std::memory_order_relaxed);
}

// How long the worker spins after a lane of owner that took the given time:
// twice as long as the next hand-over came after the owner's previous lane
// (and a little), where that was within kLaneSpinTime; not at all where it
// came later; a fifth of the lane's time while that is not known.
std::int64_t DualLaneExecutor::SpinAfter(const void* owner, std::int64_t took) const {
    constexpr std::int64_t kLongest = std::chrono::nanoseconds(kLaneSpinTime).count();
    const std::int64_t gap = GapAfter(owner);
    if (gap <= 0) return std::min(took / kLaneSpinDivisor, kLongest);
    return gap <= kLongest ? std::min(2 * gap + kLaneSpinMargin, kLongest) : 0;
}

void DualLaneExecutor::WorkerLoop() {
    FlushDenormalsOnThisThread();
    workerTid_.store(CurrentTid(), std::memory_order_release);
    std::int32_t adoptedTid = 0;
    auto lastMove = std::chrono::steady_clock::time_point{};
    std::int64_t spinUntil = 0;
    std::int64_t sleptAt = 0;
    // The owner of the worker's last lane and when it ended, until the next
    // hand-over shows how long after that it came.
    const void* lastOwner = nullptr;
    std::int64_t lastEnd = 0;
    int pauses = 0;
    for (;;) {
        std::uint32_t state = state_.load(std::memory_order_acquire);
        if (state == kLaneStop) return;
        if (state == kLanePosted) {
            if (lastOwner != nullptr) {
                NoteGapAfter(lastOwner, lastEnd);
                lastOwner = nullptr;
            }
            if (!state_.compare_exchange_strong(state, kLaneRunning, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
                continue;
            workerCpu_.store(CurrentCpu(), std::memory_order_relaxed);
            const void* owner = owner_.load(std::memory_order_relaxed);
            const std::int64_t took = RunLaneOnWorker();
            if (const std::int32_t caller = callerTid_.load(std::memory_order_relaxed); caller != adoptedTid) {
                adoptedTid = caller;
                AdoptRealtimeScheduling(caller);
            }
            lastOwner = owner;
            lastEnd = NowNs();
            spinUntil = lastEnd + SpinAfter(owner, took);
            if (spinUntil == lastEnd) spinUntil = 0;
            // On the caller's processor the two only take turns, and the
            // next wake-up would find the worker there again. The scheduler
            // puts them together easily when both sleep between blocks, so
            // the worker moves away when it finds itself there. (Sleeping at
            // once instead where it may not move yet made a stereo neural
            // amp's blocks slower at ordinary priority, not faster.)
            if (const int cpu = CurrentCpu(); cpu >= 0 && cpu == callerCpu_.load(std::memory_order_relaxed)) {
                const auto now = std::chrono::steady_clock::now();
                if (now - lastMove >= kLaneMoveInterval && MoveOffProcessor(cpu)) lastMove = now;
            }
            continue;
        }
        // A short spin after a lane, for a next hand-over that follows at once.
        if ((state == kLaneIdle || state == kLaneDone) && spinUntil > 0) {
            _mm_pause();
            if ((++pauses & 63) != 0 || NowNs() < spinUntil) continue;
            spinUntil = 0;
        }
        // Asleep until a hand-over wakes it: while idle, and while a finished
        // lane waits for its caller, who then leaves the worker asleep.
        if (state == kLaneIdle || state == kLaneDone) {
            const std::uint32_t asleep = state == kLaneIdle ? kLaneSleeping : kLaneDoneAsleep;
            sleptAt = NowNs();
            sleptAtNs_.store(sleptAt, std::memory_order_relaxed);
            if (!state_.compare_exchange_strong(state, asleep, std::memory_order_acq_rel, std::memory_order_acquire))
                continue;
            state = asleep;
        }
        if (state == kLaneSleeping || state == kLaneDoneAsleep) {
            const std::int64_t cpuBefore = ThreadCpuNs();
            SleepWhile(state_, state);
            // Woken for a lane its caller may have taken back meanwhile.
            if (LearnWakeUp(sleptAt, cpuBefore) && lastOwner != nullptr) {
                NoteGapAfter(lastOwner, lastEnd);
                lastOwner = nullptr;
            }
            continue;
        }
        // Running, watched or late: a lane of its own it has not yet marked
        // done cannot be here; anything else passes in a moment.
        _mm_pause();
    }
}

}  // namespace raredazo::rtparallel
