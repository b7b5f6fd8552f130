/*
 * Checks counters for heap allocations and frees, read through a guard that counts from the moment
 * it is created. Counts for the calling thread are kept apart from those for the whole process.
 * Each block of memory is passed to Escape, because a compiler may otherwise remove a matching new
 * and delete and leave nothing to count.
 */
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace raredazo::test {
namespace {

// Keeps the optimiser from eliding a new/delete pair it can see through.
void Escape(const void* p) {
    // The assembly is empty but takes the pointer and declares that memory may change, so the
    // compiler has to treat the storage as used.
    asm volatile("" : : "g"(p) : "memory");
}

TEST(AllocationCounter, CountsHeapOperationsOfTheCallingThread) {
    AllocationGuard guard;
    auto value = std::make_unique<int>(3);
    std::vector<float> block(256);
    Escape(value.get());
    Escape(block.data());
    // The counts go into locals before the first check, so heap use inside the test macros cannot
    // get into them. The vector is still alive at that point, which is why only the reset shows up
    // as a free.
    const std::uint64_t allocated = guard.Allocations();
    const std::uint64_t freedBefore = guard.Deallocations();
    value.reset();
    const std::uint64_t freedAfter = guard.Deallocations();
    EXPECT_EQ(allocated, 2u);
    EXPECT_EQ(freedBefore, 0u);
    EXPECT_EQ(freedAfter, 1u);
}

TEST(AllocationCounter, OtherThreadsCountOnlyForTheProcess) {
    AllocationGuard guard;
    std::thread worker;
    {
        AllocationGuard startGuard;
        worker = std::thread([] {
            std::vector<int> v(1000);
            Escape(v.data());
        });
        // Joining before the counts are read makes sure that the worker's allocation has already
        // happened.
        worker.join();
    }
    const std::uint64_t mine = guard.Allocations();
    const std::uint64_t all = guard.ProcessAllocations();
    EXPECT_GT(all, mine);  // the worker's vector counts for the process only
}

TEST(AllocationCounter, CountsAlignedAndArrayForms) {
    // An alignment of 64 is more than plain new guarantees on common platforms, so this type goes
    // through the aligned form of operator new.
    struct alignas(64) Wide {
        float lanes[16];
    };
    const std::uint64_t count = CountHeapOperations([] {
        auto wide = std::make_unique<Wide>();
        auto array = std::make_unique<float[]>(8);
        Escape(wide.get());
        Escape(array.get());
    });
    // Two allocations and two frees. The frees count because both pointers are destroyed when the
    // lambda returns, still inside the measured call.
    EXPECT_EQ(count, 4u);
}

}  // namespace
}  // namespace raredazo::test
