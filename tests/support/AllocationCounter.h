#pragma once

#include <cstdint>

// Heap allocation counting for tests. The test binaries replace the global
// operator new and delete (AllocationCounter.cpp; under AddressSanitizer and
// ThreadSanitizer the sanitizer's allocation hooks count instead, and they see
// malloc too). Every allocation and deallocation is counted for the thread
// that made it and for the process.
//
// Typical use, around audio-path code:
//     raredazo::test::AllocationGuard guard;
//     effect.Process(in, out, 128);
//     EXPECT_EQ(guard.Allocations(), 0u);
//
// Only the calling thread's counts are compared, so allocations of other
// threads (and gtest's own bookkeeping outside the guarded lines) do not count.
namespace raredazo::test {

struct AllocationCounts {
    std::uint64_t allocations = 0;
    std::uint64_t deallocations = 0;
};

// Counts made on the calling thread since it started.
AllocationCounts ThreadAllocationCounts();
// Counts made on all threads since the process started.
AllocationCounts ProcessAllocationCounts();

// Remembers the counts at construction; the accessors give what happened since.
class AllocationGuard {
public:
    AllocationGuard();

    // Allocations and deallocations on the calling thread since construction.
    std::uint64_t Allocations() const;
    std::uint64_t Deallocations() const;
    // Both together: code on the audio path must neither allocate nor free.
    std::uint64_t HeapOperations() const { return Allocations() + Deallocations(); }
    // Allocations on any thread since construction (for code that runs on workers).
    std::uint64_t ProcessAllocations() const;

private:
    AllocationCounts threadStart_;
    AllocationCounts processStart_;
};

// Runs fn and returns the heap operations (allocations + deallocations) it made
// on the calling thread.
template <typename Fn>
std::uint64_t CountHeapOperations(Fn&& fn) {
    AllocationGuard guard;
    fn();
    return guard.HeapOperations();
}

}  // namespace raredazo::test
