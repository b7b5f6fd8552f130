#include "engine/foundation/RealtimeParallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xmmintrin.h>

#include "engine/controller/EngineMutex.h"
#include "engine/foundation/Realtime.h"
#include "tests/support/Interruptions.h"
#include "tests/support/PoolTaskStall.h"

namespace raredazo::rtparallel {
namespace {

struct Recorder {
    std::vector<std::atomic<int>> runs;
    std::vector<std::thread::id> threads;
    std::vector<int> order;
    explicit Recorder(int n) : runs(static_cast<std::size_t>(n)), threads(static_cast<std::size_t>(n)) {}
};

// A caller's own lane that lasts until the other lane has started (at most
// 50 ms), offering its core meanwhile: a worker slow to wake on a loaded
// machine, or one on the caller's own processor, still gets to the other
// lane before the caller takes it back.
void UntilStarted(const std::atomic<bool>& started) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (!started.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

// Busy for the given time: a lane's work, or a caller's between two blocks.
void SpinFor(std::chrono::microseconds length) {
    if (length.count() <= 0) return;
    const auto until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) {
    }
}

TEST(RealtimeTaskPool, SingleTaskAndWorkerlessPoolRunInOrderOnTheCaller) {
    RealtimeTaskPool pool;
    for (int workers : {0, 2}) {
        pool.Start(workers);
        const int n = workers == 0 ? 5 : 1;
        Recorder recorder(n);
        auto task = [&](int index) {
            recorder.order.push_back(index);
            recorder.threads[static_cast<std::size_t>(index)] = std::this_thread::get_id();
        };
        pool.Run(n, task);
        ASSERT_EQ(recorder.order.size(), static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(recorder.order[static_cast<std::size_t>(i)], i);
            EXPECT_EQ(recorder.threads[static_cast<std::size_t>(i)], std::this_thread::get_id());
        }
    }
}

TEST(RealtimeTaskPool, StartReplacesWorkersAndStopLeavesNone) {
    RealtimeTaskPool pool;
    pool.Start(3);
    EXPECT_EQ(pool.WorkerCount(), 3);
    pool.Start(2);
    EXPECT_EQ(pool.WorkerCount(), 2);
    pool.Start(0);
    EXPECT_EQ(pool.WorkerCount(), 0);
    pool.Start(1);
    pool.Stop();
    EXPECT_EQ(pool.WorkerCount(), 0);
    EXPECT_EQ(pool.PendingWakes(), 0);
}

// Start returns with every worker waiting for work, so thread start-up (and
// what a sanitizer allocates for a new thread) never falls into the first blocks.
TEST(RealtimeTaskPoolConcurrency, StartReturnsWithEveryWorkerWaiting) {
    RealtimeTaskPool pool;
    for (int round = 0; round < 20; ++round) {
        const int workers = 1 + round % 4;
        pool.Start(workers);
        EXPECT_EQ(pool.ReadyWorkers(), workers) << round;
    }
    pool.Stop();
    EXPECT_EQ(pool.ReadyWorkers(), 0);
}

TEST(RealtimeTaskPoolConcurrency, StopTakesBackEveryPost) {
    RealtimeTaskPool pool;
    for (int round = 0; round < 20; ++round) {
        pool.Start(3);
        std::atomic<int> total{0};
        auto task = [&](int) { total.fetch_add(1); };
        pool.Run(4, task);
        pool.Run(2, task);
        EXPECT_EQ(total.load(), 6);
        pool.Stop();
        EXPECT_EQ(pool.PendingWakes(), 0);
        int inlineRuns = 0;
        auto counted = [&](int) { ++inlineRuns; };
        pool.Run(5, counted);
        EXPECT_EQ(inlineRuns, 5);
    }
}

TEST(RealtimeTaskPool, FlushDenormalsChangesOnlyBits15And6) {
    const unsigned before = _mm_getcsr();
    std::thread([before] {
        _mm_setcsr(before & ~((1u << 15) | (1u << 6)));
        const unsigned start = _mm_getcsr();
        FlushDenormalsOnThisThread();
        EXPECT_EQ(_mm_getcsr(), start | (1u << 15) | (1u << 6));
    }).join();
}

void SlowClaim() {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

TEST(RealtimeTaskPoolConcurrency, LargeBatchRunsEveryIndexOnceAndTheTailOnTheCaller) {
    RealtimeTaskPool pool;
    pool.Start(3);
    const auto caller = std::this_thread::get_id();
    for (int round = 0; round < 20; ++round) {
        Recorder recorder(300);
        auto task = [&](int index) {
            recorder.runs[static_cast<std::size_t>(index)].fetch_add(1);
            recorder.threads[static_cast<std::size_t>(index)] = std::this_thread::get_id();
        };
        pool.Run(300, task);
        for (int i = 0; i < 300; ++i) ASSERT_EQ(recorder.runs[static_cast<std::size_t>(i)].load(), 1) << i;
        for (int i = 255; i < 300; ++i) EXPECT_EQ(recorder.threads[static_cast<std::size_t>(i)], caller);
    }
}

TEST(RealtimeTaskPoolConcurrency, SlowWorkersStillCompleteEveryBatch) {
    RealtimeTaskPool pool;
    pool.Start(2);
    RealtimeTaskPool::SetWorkerClaimHookForTesting(&SlowClaim);
    std::atomic<int> total{0};
    for (int round = 0; round < 50; ++round) {
        auto task = [&](int) { total.fetch_add(1); };
        pool.Run(8, task);
    }
    RealtimeTaskPool::SetWorkerClaimHookForTesting(nullptr);
    EXPECT_EQ(total.load(), 400);
}

// A task stalled on a worker past the caller's patience is left to it: the
// caller returns, the task runs once and to its end on the worker, the pool's
// next batch runs on the caller alone meanwhile, and the engine mutex is only
// taken once it is done. With no patience the caller waits for it to the end.
TEST(RealtimeTaskPoolConcurrency, ATaskPastThePatienceIsLeftToItsWorker) {
    RealtimeTaskPool pool;
    pool.Start(1);
    const std::thread::id self = std::this_thread::get_id();
    struct Tasks {
        std::array<std::atomic<int>, 2> runs{};
        std::array<std::thread::id, 2> ranOn{};
        static void Run(void* context, int index) {
            auto& tasks = *static_cast<Tasks*>(context);
            tasks.ranOn[static_cast<std::size_t>(index)] = std::this_thread::get_id();
            tasks.runs[static_cast<std::size_t>(index)].fetch_add(1);
        }
    } tasks;
    auto& runs = tasks.runs;
    auto& ranOn = tasks.ranOn;
    {
        test::PoolTaskStall stall;
        ASSERT_EQ(pool.Run(&Tasks::Run, &tasks, 2), 1);
        const int late = pool.StillRunning(0) ? 0 : 1;
        EXPECT_TRUE(pool.StillRunning(late));
        EXPECT_FALSE(pool.StillRunning(1 - late));
        EXPECT_EQ(runs[static_cast<std::size_t>(1 - late)].load(), 1);
        EXPECT_EQ(runs[static_cast<std::size_t>(late)].load(), 0);
        EXPECT_TRUE(pool.HasLateTasks());
        EXPECT_TRUE(RealtimeTaskPool::AnyLateTasks());

        std::array<std::thread::id, 4> nextOn{};
        auto next = [&](int index) { nextOn[static_cast<std::size_t>(index)] = std::this_thread::get_id(); };
        pool.Run(4, next);
        for (const auto& id : nextOn) EXPECT_EQ(id, self);

        // Taking the engine mutex (off the audio thread) waits for the task:
        // the holder comes to wait for it, and has not locked meanwhile.
        EngineMutex engine;
        std::atomic<bool> waited{false};
        std::thread holder([&] {
            std::lock_guard lock(engine);
            waited = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (RealtimeTaskPool::ThreadsWaitingForLateTasks() == 0 && !waited.load() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_FALSE(waited.load()) << "locked while the task still ran";
        EXPECT_EQ(RealtimeTaskPool::ThreadsWaitingForLateTasks(), 1);
        stall.Release();
        holder.join();
        EXPECT_FALSE(pool.StillRunning(late));
        EXPECT_FALSE(pool.HasLateTasks());
        EXPECT_EQ(runs[static_cast<std::size_t>(late)].load(), 1);
        EXPECT_NE(ranOn[static_cast<std::size_t>(late)], self);
    }
    // Waited for to the end: a batch with no patience, a batch of a closure,
    // and a batch on a thread other than the one whose patience was set.
    enum class Batch { NoPatience, Closure, OtherThread };
    for (const Batch batch : {Batch::NoPatience, Batch::Closure, Batch::OtherThread}) {
        const bool closure = batch == Batch::Closure;
        test::PoolTaskStall stall;
        if (batch == Batch::NoPatience) RealtimeTaskPool::SetPatience(std::chrono::nanoseconds(-1));
        std::thread releaser([&] {
            while (!test::PoolTaskStall::Stalled()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            stall.Release();
        });
        const int before = runs[0].load() + runs[1].load();
        if (closure) {
            auto task = [&](int index) { Tasks::Run(&tasks, index); };
            pool.Run(2, task);
        } else if (batch == Batch::OtherThread) {
            int late = -1;
            std::thread other([&] { late = pool.Run(&Tasks::Run, &tasks, 2); });
            other.join();
            EXPECT_EQ(late, 0);
        } else {
            EXPECT_EQ(pool.Run(&Tasks::Run, &tasks, 2), 0);
        }
        EXPECT_EQ(runs[0].load() + runs[1].load(), before + 2) << static_cast<int>(batch);
        EXPECT_FALSE(pool.HasLateTasks()) << static_cast<int>(batch);
        releaser.join();
    }
}

TEST(RealtimeTaskPoolConcurrency, BusyDualLaneExecutorRefusesASecondCaller) {
    DualLaneExecutor::EnsureStarted();
    auto& lanes = DualLaneExecutor::Instance();
    const int firstOwner = 0, secondOwner = 0;
    if (std::thread::hardware_concurrency() <= 1) {
        EXPECT_EQ(lanes.Run(
                      &firstOwner, [] {}, [] {}),
                  DualLaneExecutor::Lanes::Neither);
        return;
    }
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    auto secondResult = DualLaneExecutor::Lanes::Both;
    std::thread first([&] {
        const auto ran = lanes.Run(
            &firstOwner,
            [&] {
                inside = true;
                while (!release) std::this_thread::yield();
            },
            [] {});
        EXPECT_EQ(ran, DualLaneExecutor::Lanes::Both);
    });
    while (!inside) std::this_thread::yield();
    secondResult = lanes.Run(
        &secondOwner, [] {}, [] {});
    release = true;
    first.join();
    EXPECT_EQ(secondResult, DualLaneExecutor::Lanes::Neither);
}

// Many short hand-overs race the worker's wake-up against the caller taking
// the lane back: every lane runs exactly once, and the second lane's writes
// are visible when Run returns Both (or, for a late lane, once Release returns).
TEST(DualLaneExecutorConcurrency, EveryLaneRunsOnceWhetherTheWorkerOrTheCallerTakesIt) {
    DualLaneExecutor::EnsureStarted();
    auto& lanes = DualLaneExecutor::Instance();
    if (!lanes.HasWorker()) GTEST_SKIP() << "one core: no worker";
    constexpr int kRuns = 20000;
    std::vector<int> first(kRuns, 0), second(kRuns, 0);
    int refused = 0;
    const int owner = 0;
    for (int i = 0; i < kRuns; ++i) {
        // Every few runs the caller's own lane is long enough for the worker to wake.
        const int spin = (i % 7 == 0) ? 2000 : 0;
        std::vector<int>* seconds = &second;
        const auto ran = lanes.Run(
            &owner,
            [&, i] {
                for (int k = 0; k < spin; ++k) _mm_pause();
                ++first[static_cast<std::size_t>(i)];
            },
            [seconds, i] { (*seconds)[static_cast<std::size_t>(i)] += 1; });
        if (ran == DualLaneExecutor::Lanes::Neither) {
            ++refused;
            continue;
        }
        if (ran == DualLaneExecutor::Lanes::SecondLate) lanes.Release(&owner);
        ASSERT_EQ(first[static_cast<std::size_t>(i)], 1) << i;
        ASSERT_EQ(second[static_cast<std::size_t>(i)], 1) << i;
    }
    EXPECT_EQ(refused, 0);
}

// A pool's workers run a real-time caller's tasks at its policy: the caller
// waits for the tasks they have started.
TEST(RealtimeTaskPoolConcurrency, WorkersTakeOnTheCallersRealtimeScheduling) {
    RealtimeTaskPool pool;
    pool.Start(1);
    std::thread caller([&] {
        sched_param param{};
        param.sched_priority = 1;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
            GTEST_SKIP() << "real-time scheduling not permitted here";
        }
        const auto self = std::this_thread::get_id();
        bool checked = false;
        for (int attempt = 0; attempt < 50 && !checked; ++attempt) {
            // Each task waits (at most 50 ms) until both run, so that one runs on the worker.
            std::atomic<int> running{0};
            std::thread::id ranOn[2];
            int policy[2] = {-1, -1};
            auto task = [&](int index) {
                running.fetch_add(1);
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
                while (running.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
                ranOn[index] = std::this_thread::get_id();
                policy[index] = sched_getscheduler(0);
            };
            pool.Run(2, task);
            for (int i = 0; i < 2; ++i)
                if (ranOn[i] != self) {
                    EXPECT_EQ(policy[i], SCHED_FIFO);
                    checked = true;
                }
        }
        EXPECT_TRUE(checked) << "no worker ran a task";
    });
    caller.join();
}

// An audio thread with real-time scheduling hands its lanes to a worker that
// no ordinary task can preempt in the middle of one: the worker takes on the
// caller's policy.
TEST(DualLaneExecutorConcurrency, WorkerTakesOnTheCallersRealtimeScheduling) {
    DualLaneExecutor::EnsureStarted();
    auto& lanes = DualLaneExecutor::Instance();
    if (!lanes.HasWorker()) GTEST_SKIP() << "one core: no worker";
    std::thread caller([&] {
        sched_param param{};
        param.sched_priority = 1;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
            GTEST_SKIP() << "real-time scheduling not permitted here";
        }
        const auto self = std::this_thread::get_id();
        bool checked = false;
        bool workerRanOne = false;
        for (int attempt = 0; attempt < 50 && !checked; ++attempt) {
            std::thread::id ranOn;
            int policy = -1;
            std::atomic<bool> otherStarted{false};
            lanes.Run(
                &ranOn, [&] { UntilStarted(otherStarted); },
                [&] {
                    otherStarted.store(true, std::memory_order_release);
                    ranOn = std::this_thread::get_id();
                    policy = sched_getscheduler(0);
                });
            lanes.Release(&ranOn);
            // The worker adopts after the first lane it ran for this caller.
            if (ranOn != self && workerRanOne) {
                EXPECT_EQ(policy, SCHED_FIFO);
                checked = true;
            }
            workerRanOne = workerRanOne || ranOn != self;
        }
        EXPECT_TRUE(checked) << "the worker never ran a lane";
    });
    caller.join();
}

// A worker that loses its processor in the middle of a lane holds up a
// patient caller no longer than the caller's own lane took and its patience:
// the caller goes on, the lane stays the worker's (and its owner's state with
// it) until it finishes, and meanwhile every other hand-over is refused. A
// caller without patience (an offline render, or any other thread) waits for
// the lane.
TEST(DualLaneExecutorConcurrency, ACallerGoesOnWithoutAStalledLaneThatStaysItsOwners) {
    DualLaneExecutor::EnsureStarted();
    auto& lanes = DualLaneExecutor::Instance();
    if (!lanes.HasWorker()) GTEST_SKIP() << "one core: no worker";
    struct Patience {
        explicit Patience(DualLaneExecutor& lanes) : lanes(lanes) {}
        ~Patience() { lanes.SetPatience(std::chrono::nanoseconds(-1)); }
        DualLaneExecutor& lanes;
    } restore(lanes);
    const int owner = 0, other = 0;
    std::atomic<bool> started{false}, release{false}, finished{false};
    struct Stall {
        std::atomic<bool>* started;
        std::atomic<bool>* release;
        std::atomic<bool>* finished;
        std::thread::id caller;
        void operator()() const {
            started->store(true);
            // Stalls only on the worker; a caller that took the lane back runs it through.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::this_thread::get_id() != caller && !release->load() && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            finished->store(true);
        }
    };
    const Stall stall{&started, &release, &finished, std::this_thread::get_id()};
    auto run = [&](const void* who) {
        started = false;
        finished = false;
        // The caller's lane lasts until the other one has started (at most 50 ms).
        return lanes.Run(
            who,
            [&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
                while (!started.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            },
            stall);
    };
    {
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            release = true;
        });
        EXPECT_EQ(run(&owner), DualLaneExecutor::Lanes::Both);
        EXPECT_TRUE(finished.load());
        releaser.join();
        release = false;
    }

    lanes.SetPatience(std::chrono::microseconds(100));
    DualLaneExecutor::Lanes ran = DualLaneExecutor::Lanes::Neither;
    for (int attempt = 0; attempt < 50 && ran != DualLaneExecutor::Lanes::SecondLate; ++attempt) {
        ran = run(&owner);
    }
    ASSERT_EQ(ran, DualLaneExecutor::Lanes::SecondLate) << "the worker never started a lane";
    EXPECT_FALSE(finished.load());
    EXPECT_TRUE(lanes.Holds(&owner));
    EXPECT_FALSE(lanes.Holds(&other));
    EXPECT_EQ(lanes.Run(
                  &other, [] {}, [] {}),
              DualLaneExecutor::Lanes::Neither);

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
    });
    lanes.Release(&owner);
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(lanes.Holds(&owner));
    releaser.join();
    int runs = 0;
    int* counter = &runs;
    EXPECT_EQ(lanes.Run(
                  &other, [] {}, [counter] { ++*counter; }),
              DualLaneExecutor::Lanes::Both);
    EXPECT_EQ(runs, 1);

    // The patience is its thread's: a caller on another thread (an offline
    // render beside another engine's audio thread) waits for the lane.
    release = false;
    std::thread offline([&] { ran = run(&owner); });
    std::thread releaseOffline([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
    });
    offline.join();
    releaseOffline.join();
    EXPECT_EQ(ran, DualLaneExecutor::Lanes::Both);
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(lanes.Holds(&owner));
}

// The first two processors the calling thread may run on; false when it may run on one only.
bool TwoAllowedProcessors(cpu_set_t& allowed, int& a, int& b) {
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    a = b = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && b < 0; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) (a < 0 ? a : b) = cpu;
    return b >= 0;
}

cpu_set_t Processors(std::initializer_list<int> cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);
    return set;
}

// The processor a thread of this process last ran on, as the kernel reports it.
int LastProcessorOf(int tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int index = 3; fields >> field; ++index)
        if (index == 39) return std::stoi(field);
    return -1;
}

TEST(RealtimeParallel, MoveOffProcessorLeavesItAndKeepsTheAllowedSet) {
    std::thread probe([] {
        cpu_set_t allowed;
        int a = -1;
        int b = -1;
        if (!TwoAllowedProcessors(allowed, a, b)) GTEST_SKIP() << "one processor";
        const cpu_set_t pair = Processors({a, b});
        const cpu_set_t onlyA = Processors({a});
        ASSERT_EQ(sched_setaffinity(0, sizeof onlyA, &onlyA), 0);
        ASSERT_EQ(sched_getcpu(), a);
        EXPECT_FALSE(MoveOffProcessor(a)) << "its only processor";
        EXPECT_FALSE(MoveOffProcessor(b)) << "not one it may run on";
        EXPECT_EQ(sched_getcpu(), a);

        ASSERT_EQ(sched_setaffinity(0, sizeof pair, &pair), 0);
        EXPECT_TRUE(MoveOffProcessor(a));
        EXPECT_EQ(sched_getcpu(), b);
        cpu_set_t after;
        ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
        EXPECT_TRUE(CPU_EQUAL(&after, &pair));
    });
    probe.join();
}

// The kernel readily wakes a sleeping worker on its caller's processor, where
// the two only take turns; the worker moves off it. Here a lane puts the
// worker beside its caller (both may run on a second processor too).
TEST(DualLaneExecutorConcurrency, AWorkerBesideItsCallerMovesOffItsProcessor) {
    DualLaneExecutor::EnsureStarted();
    auto& lanes = DualLaneExecutor::Instance();
    if (!lanes.HasWorker()) GTEST_SKIP() << "one core: no worker";
    std::thread caller([&] {
        cpu_set_t allowed;
        int a = -1;
        int b = -1;
        if (!TwoAllowedProcessors(allowed, a, b)) GTEST_SKIP() << "one processor";
        const cpu_set_t onlyA = Processors({a});
        ASSERT_EQ(sched_setaffinity(0, sizeof onlyA, &onlyA), 0);
        const auto self = static_cast<int>(syscall(SYS_gettid));
        // Runs on the worker the given processors, then the full set; a lane
        // the caller takes back leaves it alone. The worker's id, once it has.
        const auto onWorker = [&](const cpu_set_t& set) {
            std::atomic<int> worker{0};
            for (int attempt = 0; attempt < 100 && worker.load() == 0; ++attempt) {
                std::atomic<bool> started{false};
                const cpu_set_t* target = &set;
                lanes.Run(
                    &worker, [&] { UntilStarted(started); },
                    [&started, &worker, target, self] {
                        const auto tid = static_cast<int>(syscall(SYS_gettid));
                        started.store(true, std::memory_order_release);
                        if (tid == self) return;
                        sched_setaffinity(0, sizeof *target, target);
                        worker.store(tid);
                    });
                lanes.Release(&worker);
            }
            return worker.load();
        };
        // Past the worker's longest pause between moves.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const cpu_set_t pair = Processors({a, b});
        int worker = onWorker(onlyA);
        ASSERT_NE(worker, 0) << "the worker never ran a lane";
        // On the caller's processor now, where it cannot move; past its pause
        // between tries, free to run on the second one again.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        worker = onWorker(pair);
        ASSERT_NE(worker, 0);
        // The caller sleeps: nothing but the worker's own move takes it off a.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(LastProcessorOf(worker), b);
        EXPECT_NE(onWorker(allowed), 0) << "the worker's processors given back";
    });
    caller.join();
}

// The processor time a thread of this process has had so far, as the kernel counts it.
std::chrono::nanoseconds ProcessorTimeOf(int tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    long long ns = 0;
    file >> ns;
    return std::chrono::nanoseconds(ns);
}

// The dual-lane worker's kernel thread id, from a lane it runs; 0 when it never takes one.
int DualLaneWorkerTid(DualLaneExecutor& lanes) {
    const auto self = static_cast<int>(syscall(SYS_gettid));
    std::atomic<int> worker{0};
    for (int attempt = 0; attempt < 100 && worker.load() == 0; ++attempt) {
        std::atomic<bool> started{false};
        lanes.Run(
            &worker, [&] { UntilStarted(started); },
            [&started, &worker, self] {
                started.store(true, std::memory_order_release);
                if (const auto tid = static_cast<int>(syscall(SYS_gettid)); tid != self) worker.store(tid);
            });
        lanes.Release(&worker);
    }
    return worker.load();
}

// Gives the dual-lane worker the processors `set` and returns once a lane it
// ran saw them. The worker moves itself off its caller's processor after a
// lane by narrowing its own set and giving it back; one such move still under
// way when the set is given would give the old set back, so the set is given
// again until the worker, between two lanes and so past any move, holds it.
bool GiveWorkerProcessors(DualLaneExecutor& lanes, int worker, const cpu_set_t& set) {
    const auto self = static_cast<int>(syscall(SYS_gettid));
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (sched_setaffinity(worker, sizeof set, &set) != 0) return false;
        std::atomic<bool> started{false};
        std::atomic<bool> holds{false};
        std::atomic<bool> ranOnWorker{false};
        lanes.Run(
            &holds, [&] { UntilStarted(started); },
            [&started, &holds, &ranOnWorker, &set, self] {
                started.store(true, std::memory_order_release);
                cpu_set_t now;
                CPU_ZERO(&now);
                ranOnWorker.store(static_cast<int>(syscall(SYS_gettid)) != self);
                holds.store(sched_getaffinity(0, sizeof now, &now) == 0 && CPU_EQUAL(&now, &set));
            });
        lanes.Release(&holds);
        if (ranOnWorker.load() && holds.load()) return true;
    }
    return false;
}

// Where the worker may run only on the one processor its caller may run on
// (a process pinned to one core), a hand-over would only have the two take
// turns there: the caller gets its lanes back to run both itself, and the
// worker runs none. Where either of them may also run on a second processor,
// the worker takes lanes again. Each case's caller is a thread of its own,
// which asks about the processors at its first hand-over.
TEST(DualLaneExecutorConcurrency, ACallerOnTheWorkersOnlyProcessorRunsBothLanes) {
    DualLaneExecutor::EnsureStarted();
    auto& lanes = DualLaneExecutor::Instance();
    if (!lanes.HasWorker()) GTEST_SKIP() << "one core: no worker";
    cpu_set_t allowed;
    int a = -1;
    int b = -1;
    if (!TwoAllowedProcessors(allowed, a, b)) GTEST_SKIP() << "one processor";
    const int worker = DualLaneWorkerTid(lanes);
    ASSERT_NE(worker, 0) << "the worker never ran a lane";
    cpu_set_t workerAllowed;
    ASSERT_EQ(sched_getaffinity(worker, sizeof workerAllowed, &workerAllowed), 0);
    struct Case {
        const char* name;
        cpu_set_t caller;
        cpu_set_t worker;
        bool handedOver;
    };
    const Case cases[] = {
        {"both on one processor", Processors({a}), Processors({a}), false},
        {"the worker on a second one too", Processors({a}), Processors({a, b}), true},
        {"the caller on a second one too", Processors({a, b}), Processors({a}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(GiveWorkerProcessors(lanes, worker, c.worker));
        std::thread caller([&] {
            ASSERT_EQ(sched_setaffinity(0, sizeof c.caller, &c.caller), 0);
            const auto self = static_cast<int>(syscall(SYS_gettid));
            const auto onWorkerBefore = lanes.LanesOnWorker();
            if (!c.handedOver) {
                // Lanes long enough to wake the worker for, which it would
                // start while the caller's own lane still runs.
                int handedOver = 0;
                for (int i = 0; i < 20; ++i) {
                    std::atomic<int> ranOn{0};
                    std::atomic<int>* second = &ranOn;
                    const auto ran = lanes.Run(
                        &ranOn, [] { SpinFor(std::chrono::microseconds(300)); },
                        [second] { second->store(static_cast<int>(syscall(SYS_gettid))); });
                    if (ran == DualLaneExecutor::Lanes::SecondLate) lanes.Release(&ranOn);
                    // Given back, the lanes have not run: the caller runs them.
                    handedOver += ran != DualLaneExecutor::Lanes::Neither || ranOn.load() != 0 ? 1 : 0;
                }
                EXPECT_EQ(handedOver, 0) << "of 20 pairs of lanes";
                EXPECT_EQ(lanes.LanesOnWorker(), onWorkerBefore);
                return;
            }
            std::atomic<int> ranOn{0};
            for (int attempt = 0; attempt < 100 && ranOn.load() == 0; ++attempt) {
                std::atomic<bool> started{false};
                lanes.Run(
                    &ranOn, [&] { UntilStarted(started); },
                    [&started, &ranOn, self] {
                        started.store(true, std::memory_order_release);
                        if (const auto tid = static_cast<int>(syscall(SYS_gettid)); tid != self) ranOn.store(tid);
                    });
                lanes.Release(&ranOn);
            }
            EXPECT_EQ(ranOn.load(), worker) << "the worker never ran a lane";
        });
        caller.join();
    }
    sched_setaffinity(worker, sizeof workerAllowed, &workerAllowed);
}

// Paced as an audio callback paces them, one pair of lanes every 2.667 ms:
// the worker sleeps between blocks. Lanes too short to be worth waking it
// for leave it asleep (the caller runs them); long ones still run on it, and
// what it spends beyond them (its wake-ups) is a small part of their time.
// The last minute's load average, 0 where it cannot be read.
double LoadAverage() {
    double load[1] = {0.0};
    return getloadavg(load, 1) == 1 ? load[0] : 0.0;
}

// More runnable threads than half the processors: a woken thread may wait for one.
bool MachineIsBusy() {
    return LoadAverage() > 0.5 * std::max(1u, std::thread::hardware_concurrency());
}

TEST(DualLaneExecutorConcurrency, BetweenPacedBlocksTheWorkerSleeps) {
    DualLaneExecutor::EnsureStarted();
    auto& lanes = DualLaneExecutor::Instance();
    if (!lanes.HasWorker()) GTEST_SKIP() << "one core: no worker";
    const int worker = DualLaneWorkerTid(lanes);
    ASSERT_NE(worker, 0) << "the worker never ran a lane";
    constexpr int kWarmUp = 20;
    constexpr int kBlocks = 200;
    const auto period = std::chrono::microseconds(2667);
    const int owners[2] = {0, 0};
    for (const bool longLanes : {false, true}) {
        const void* owner = &owners[longLanes ? 1 : 0];
        const auto length = std::chrono::microseconds(longLanes ? 300 : 5);
        const auto busy = [length] {
            const auto until = std::chrono::steady_clock::now() + length;
            while (std::chrono::steady_clock::now() < until) {
            }
        };
        auto next = std::chrono::steady_clock::now();
        const auto block = [&] {
            next += period;
            std::this_thread::sleep_until(next);
            if (lanes.Run(owner, busy, busy) == DualLaneExecutor::Lanes::SecondLate) lanes.Release(owner);
        };
        for (int i = 0; i < kWarmUp; ++i) block();
        const auto cpuBefore = ProcessorTimeOf(worker);
        const auto laneTimeBefore = lanes.LaneTimeOnWorker();
        const auto onWorkerBefore = lanes.LanesOnWorker();
        const auto takenBackBefore = lanes.LanesTakenBack();
        for (int i = 0; i < kBlocks; ++i) block();
        const auto laneTime = lanes.LaneTimeOnWorker() - laneTimeBefore;
        const auto beyondLanes = ProcessorTimeOf(worker) - cpuBefore - laneTime;
        const auto onWorker = lanes.LanesOnWorker() - onWorkerBefore;
        const auto takenBack = lanes.LanesTakenBack() - takenBackBefore;
        if (longLanes && MachineIsBusy() && (takenBack > onWorker || 2 * lanes.WakeLatency() >= length)) {
            // A machine so loaded that the woken worker gets no processor within
            // the caller's own lane: the caller rightly runs both, and what the
            // worker costs then says nothing about how it waits. On a machine
            // with processors to spare the same counts are a fault.
            std::printf("[ loaded   ] %llu of %d long lanes taken back, wake-up %lld us, load %.1f: not judged\n",
                        static_cast<unsigned long long>(takenBack), kBlocks,
                        static_cast<long long>(lanes.WakeLatency().count() / 1000), LoadAverage());
            continue;
        }
        if (longLanes) {
            EXPECT_GE(onWorker, kBlocks / 4u) << "long lanes left to the caller";
            EXPECT_LT(beyondLanes, laneTime / 3) << "lanes on the worker: " << laneTime.count() << " ns";
        } else {
            EXPECT_LT(beyondLanes, kBlocks * period / 100) << "lanes on the worker: " << laneTime.count() << " ns";
        }
    }
}

// Hands over a lane whose caller's own lane lasts until the worker has
// started the other one, for at most 10 s: whether the worker started it. An
// owner not seen before wakes a sleeping worker, however short its lanes; a
// hand-over refused while another caller holds the executor is tried again.
bool WorkerStartsALane(DualLaneExecutor& lanes, const void* newOwner) {
    for (;;) {
        std::atomic<bool> started{false};
        bool sawStart = false;
        std::atomic<bool>* flag = &started;
        const auto ran = lanes.Run(
            newOwner,
            [&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!started.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                sawStart = started.load(std::memory_order_acquire);
            },
            [flag] { flag->store(true, std::memory_order_release); });
        if (ran != DualLaneExecutor::Lanes::Neither) return sawStart;
        std::this_thread::yield();
    }
}

// Many thousands of hand-overs from two threads at once: back to back (the
// worker spins between lanes), just past the worker's longest spin (it falls
// asleep after every lane and the next hand-over wakes it), paced (it is
// woken only for lanes worth it, and for one hand-over in 64 anyway), with a
// caller that sleeps on the state word through a long lane, and with one that
// goes on without a lane its patience ran out for. Both callers are
// interrupted at random moments, so that the two sides' steps fall in every
// order. The worker keeps taking lanes: every quarter second each caller
// hands over a lane that a new owner's hand-over must wake the worker for,
// and waits (up to 10 s) for the worker to start it; a worker left asleep
// with no hand-over to wake it never does. The state machine decides only
// who runs a lane: every lane runs exactly once, whoever runs it.
TEST(DualLaneExecutorConcurrency, ThroughManyHandOversTheWorkerKeepsTakingLanes) {
    DualLaneExecutor::EnsureStarted();
    auto& lanes = DualLaneExecutor::Instance();
    if (!lanes.HasWorker()) GTEST_SKIP() << "one core: no worker";
#if defined(QM_UNDER_TSAN)
    constexpr int kWindows = 4;
#else
    constexpr int kWindows = 12;
#endif
    constexpr auto kWindow = std::chrono::milliseconds(250);
    constexpr int kInARow = 16;
    struct Pattern {
        int firstUs;
        int secondUs;
        int gapUs;
        int patienceUs;  // negative: waits for the worker's lane to the end
    };
    static constexpr Pattern kPatterns[] = {
        {0, 0, 0, -1},   {3, 3, 0, -1},     {20, 20, 0, -1}, {2, 2, 60, -1},   {15, 15, 60, -1},
        {0, 30, 60, -1}, {40, 40, 300, -1}, {3, 3, 300, -1}, {0, 400, 60, -1}, {0, 150, 60, 20},
    };
    constexpr std::size_t kPatternCount = sizeof kPatterns / sizeof kPatterns[0];

    struct Tally {
        std::uint64_t ran[3] = {};  // by DualLaneExecutor::Lanes
        std::uint64_t miscounted = 0;
        int lostInWindow = -1;
    };
    const auto onWorkerBefore = lanes.LanesOnWorker();
    const auto takenBackBefore = lanes.LanesTakenBack();
    const auto lateBefore = lanes.LanesLate();
    const auto keptBefore = lanes.LanesKept();
    // The callers only: a signal ends the worker's sleep as a wake-up would,
    // and would rouse a worker that no hand-over wakes.
    test::Interruptions interruptions;
    std::atomic<bool> lost{false};
    const auto caller = [&](Tally& tally) {
        interruptions.AddThisThread();
        int owners[kPatternCount] = {};
        int probeOwners[kWindows] = {};
        std::atomic<int> secondLanes{0};
        for (int window = 0; window < kWindows && !lost.load(); ++window) {
            const auto end = std::chrono::steady_clock::now() + kWindow;
            for (std::size_t p = 0; std::chrono::steady_clock::now() < end && !lost.load();
                 p = (p + 1) % kPatternCount) {
                const Pattern pattern = kPatterns[p];
                lanes.SetPatience(pattern.patienceUs < 0 ? std::chrono::nanoseconds(-1)
                                                         : std::chrono::microseconds(pattern.patienceUs));
                for (int i = 0; i < kInARow; ++i) {
                    const int before = secondLanes.load();
                    std::atomic<int>* counter = &secondLanes;
                    const int secondUs = pattern.secondUs;
                    const auto ran = lanes.Run(
                        &owners[p], [&] { SpinFor(std::chrono::microseconds(pattern.firstUs)); },
                        [counter, secondUs] {
                            SpinFor(std::chrono::microseconds(secondUs));
                            counter->fetch_add(1);
                        });
                    if (ran == DualLaneExecutor::Lanes::SecondLate) lanes.Release(&owners[p]);
                    ++tally.ran[static_cast<int>(ran)];
                    const int expected = ran == DualLaneExecutor::Lanes::Neither ? 0 : 1;
                    tally.miscounted += secondLanes.load() - before != expected ? 1 : 0;
                    if (pattern.gapUs > 100)
                        std::this_thread::sleep_for(std::chrono::microseconds(pattern.gapUs));
                    else
                        SpinFor(std::chrono::microseconds(pattern.gapUs));
                }
            }
            lanes.SetPatience(std::chrono::nanoseconds(-1));
            if (!WorkerStartsALane(lanes, &probeOwners[window])) {
                tally.lostInWindow = window;
                lost = true;
            }
        }
    };
    Tally tallies[2];
    std::thread first(caller, std::ref(tallies[0]));
    std::thread second(caller, std::ref(tallies[1]));
    first.join();
    second.join();

    std::uint64_t ran[3] = {};
    for (const Tally& tally : tallies) {
        for (int i = 0; i < 3; ++i) ran[i] += tally.ran[i];
        EXPECT_EQ(tally.miscounted, 0u) << "second lanes that did not run exactly once";
        EXPECT_EQ(tally.lostInWindow, -1)
            << "the worker started no lane in 10 s after quarter second " << tally.lostInWindow << " of " << kWindows;
    }
    std::printf(
        "[ lanes    ] %llu hand-overs (%llu refused), %llu on the worker, %llu taken back, %llu late, "
        "%llu kept, %llu interruptions, load %.1f\n",
        static_cast<unsigned long long>(ran[0] + ran[1] + ran[2]), static_cast<unsigned long long>(ran[1]),
        static_cast<unsigned long long>(lanes.LanesOnWorker() - onWorkerBefore),
        static_cast<unsigned long long>(lanes.LanesTakenBack() - takenBackBefore),
        static_cast<unsigned long long>(lanes.LanesLate() - lateBefore),
        static_cast<unsigned long long>(lanes.LanesKept() - keptBefore),
        static_cast<unsigned long long>(interruptions.Sent()), LoadAverage());
}

// One batch of a pool stress test: how often each task ran, and how long each takes.
struct CountedBatch {
    std::atomic<int> runs[RealtimeTaskPool::kMaxBatch] = {};
    int taskUs = 0;
    test::Interruptions* interruptions = nullptr;
    static void Task(void* context, int index) {
        auto& batch = *static_cast<CountedBatch*>(context);
        // Each worker joins the threads that are interrupted at its first task.
        thread_local test::Interruptions* joined = nullptr;
        if (joined != batch.interruptions) {
            joined = batch.interruptions;
            joined->AddThisThread();
        }
        SpinFor(std::chrono::microseconds(batch.taskUs));
        batch.runs[index].fetch_add(1);
    }
};

// Runs a batch of one task for each of the pool's workers and the caller, in
// which every task waits (at most 10 s, then all give up) until all have
// started: whether they did, which takes every worker awake at once.
bool EveryWorkerWakes(RealtimeTaskPool& pool) {
    const int threads = pool.WorkerCount() + 1;
    std::atomic<int> started{0};
    std::atomic<bool> gaveUp{false};
    auto task = [&](int) {
        started.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (started.load() < threads && !gaveUp.load()) {
            if (std::chrono::steady_clock::now() >= until) gaveUp = true;
            std::this_thread::yield();
        }
    };
    pool.Run(threads, task);
    return !gaveUp.load();
}

// Many thousands of batches from two threads at once, each on a pool of its
// own (the mixer's and an executor's): of 2 to 9 tasks on three workers, back
// to back and paced, short and long, some with a patience their tasks
// outlast, so that tasks are left late and the next batches run on the caller
// alone until they are done. Callers and workers are interrupted at random
// moments, so that waking and sleeping fall in every order. Every task of
// every batch runs exactly once, and the workers keep waking: every quarter
// second each caller runs a batch that only all its workers and itself,
// running at once, can finish.
TEST(RealtimeTaskPoolConcurrency, ThroughManyBatchesEveryWorkerKeepsWaking) {
#if defined(QM_UNDER_TSAN)
    constexpr int kWindows = 4;
#else
    constexpr int kWindows = 12;
#endif
    constexpr auto kWindow = std::chrono::milliseconds(250);
    constexpr int kInARow = 16;
    struct Pattern {
        int tasks;
        int taskUs;
        int gapUs;
        int patienceUs;  // negative: waits for every task to the end
    };
    static constexpr Pattern kPatterns[] = {
        {2, 0, 0, -1},    {4, 2, 0, -1},    {9, 5, 0, -1},   {3, 10, 60, -1},
        {4, 20, 300, -1}, {2, 100, 60, 20}, {4, 50, 60, 10}, {9, 0, 300, -1},
    };
    struct Tally {
        std::uint64_t batches = 0;
        std::uint64_t leftLate = 0;
        std::uint64_t miscounted = 0;
        int stuckInWindow = -1;
    };
    test::Interruptions interruptions;
    std::atomic<bool> stuck{false};
    const auto caller = [&](Tally& tally) {
        interruptions.AddThisThread();
        RealtimeTaskPool pool;
        pool.Start(3);
        CountedBatch batch;
        batch.interruptions = &interruptions;
        for (int window = 0; window < kWindows && !stuck.load(); ++window) {
            const auto end = std::chrono::steady_clock::now() + kWindow;
            for (std::size_t p = 0; std::chrono::steady_clock::now() < end && !stuck.load();
                 p = (p + 1) % (sizeof kPatterns / sizeof kPatterns[0])) {
                const Pattern pattern = kPatterns[p];
                RealtimeTaskPool::SetPatience(pattern.patienceUs < 0 ? std::chrono::nanoseconds(-1)
                                                                     : std::chrono::microseconds(pattern.patienceUs));
                for (int i = 0; i < kInARow; ++i) {
                    for (int task = 0; task < pattern.tasks; ++task) batch.runs[task].store(0);
                    batch.taskUs = pattern.taskUs;
                    const int late = pool.Run(&CountedBatch::Task, &batch, pattern.tasks);
                    if (late > 0) {
                        // As the next holder of the engine mutex does.
                        pool.WaitUntilNoneLate();
                        ++tally.leftLate;
                    }
                    for (int task = 0; task < pattern.tasks; ++task)
                        tally.miscounted += batch.runs[task].load() != 1 ? 1 : 0;
                    ++tally.batches;
                    if (pattern.gapUs > 100)
                        std::this_thread::sleep_for(std::chrono::microseconds(pattern.gapUs));
                    else
                        SpinFor(std::chrono::microseconds(pattern.gapUs));
                }
            }
            RealtimeTaskPool::SetPatience(std::chrono::nanoseconds(-1));
            if (!EveryWorkerWakes(pool)) {
                tally.stuckInWindow = window;
                stuck = true;
            }
        }
        pool.Stop();
    };
    Tally tallies[2];
    std::thread first(caller, std::ref(tallies[0]));
    std::thread second(caller, std::ref(tallies[1]));
    first.join();
    second.join();
    for (const Tally& tally : tallies) {
        EXPECT_EQ(tally.miscounted, 0u) << "tasks that did not run exactly once";
        EXPECT_EQ(tally.stuckInWindow, -1)
            << "not every worker woke within 10 s after quarter second " << tally.stuckInWindow << " of " << kWindows;
        std::printf("[ batches  ] %llu batches, %llu left late, %llu interruptions, load %.1f\n",
                    static_cast<unsigned long long>(tally.batches), static_cast<unsigned long long>(tally.leftLate),
                    static_cast<unsigned long long>(interruptions.Sent()), LoadAverage());
    }
}

}  // namespace
}  // namespace raredazo::rtparallel
