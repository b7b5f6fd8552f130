/*
 * Counts heap allocations and frees per thread and for the whole process, by one of two routes
 * picked at compile time: replaced global operator new and delete on top of malloc, or hooks
 * installed in the sanitizer runtime. Both routes end in CountAllocation and CountDeallocation,
 * which raise the same counters. AllocationGuard copies the counters at construction and later
 * subtracts that copy from the current values.
 */
#include "tests/support/AllocationCounter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// AddressSanitizer and ThreadSanitizer bring their own operator new and
// delete, so under them the counts come from the sanitizer's allocation hooks
// instead (which see malloc as well as new).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test sits in a nested #if because a preprocessor without __has_feature could not
// parse it on the line that checks whether it exists.
#define QM_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {

// Trivially initialised thread-locals: reading them never allocates.
constinit thread_local std::uint64_t tThreadAllocations = 0;
constinit thread_local std::uint64_t tThreadDeallocations = 0;
// Any thread may add to these, hence the atomics. Constant initialisation sets them to zero before
// any static constructor runs, so allocations made by such constructors are kept in the count.
constinit std::atomic<std::uint64_t> gProcessAllocations{0};
constinit std::atomic<std::uint64_t> gProcessDeallocations{0};

// Runs inside operator new or a malloc hook, so it must not allocate, or it would call itself.
// Relaxed order is enough because the counters guard no other data.
void CountAllocation() noexcept {
    ++tThreadAllocations;
    gProcessAllocations.fetch_add(1, std::memory_order_relaxed);
}

void CountDeallocation() noexcept {
    ++tThreadDeallocations;
    gProcessDeallocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#ifdef QM_SANITIZER_ALLOCATOR

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                         void (*freeHook)(const volatile void*));

namespace {

void OnMalloc(const volatile void*, std::size_t) {
    CountAllocation();
}
void OnFree(const volatile void* p) {
    // Freeing null releases nothing, so it is not counted; CountedFree keeps the same rule.
    if (p != nullptr) CountDeallocation();
}

// The initialiser exists for its side effect: it installs the hooks during static initialisation,
// and allocations made before that point are not counted.
[[maybe_unused]] const int gHooksInstalled = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);

}  // namespace

#else

namespace {

void* CountedAllocate(std::size_t size, std::size_t alignment) noexcept {
    // Counted before the attempt, so a request that fails is counted too.
    CountAllocation();
    // malloc(0) may return null, which the callers would take for lack of memory, while new must
    // give a non-null pointer even for size 0.
    if (size == 0) size = 1;
    // The forms without an alignment pass 0 and so take the malloc path, as do alignments that
    // malloc already meets.
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    void* p = nullptr;
    return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

// free accepts memory from both malloc and posix_memalign, which is why the delete forms below can
// ignore the size and alignment they are given.
void CountedFree(void* p) noexcept {
    if (p == nullptr) return;
    CountDeallocation();
    std::free(p);
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
    if (void* p = CountedAllocate(size, alignment)) return p;
    throw std::bad_alloc();
}

}  // namespace

// The array, aligned and nothrow forms are replaced along with this one, so that each is counted
// and its memory comes from the allocator that CountedFree returns it to.
void* operator new(std::size_t size) {
    return AllocateOrThrow(size, 0);
}
void* operator new[](std::size_t size) {
    return AllocateOrThrow(size, 0);
}
void* operator new(std::size_t size, std::align_val_t al) {
    return AllocateOrThrow(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al) {
    return AllocateOrThrow(size, static_cast<std::size_t>(al));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return CountedAllocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return CountedAllocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    return CountedAllocate(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    return CountedAllocate(size, static_cast<std::size_t>(al));
}

void operator delete(void* p) noexcept {
    CountedFree(p);
}
void operator delete[](void* p) noexcept {
    CountedFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
    CountedFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    CountedFree(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    CountedFree(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    CountedFree(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    CountedFree(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    CountedFree(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    CountedFree(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    CountedFree(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    CountedFree(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    CountedFree(p);
}

#endif  // QM_SANITIZER_ALLOCATOR

namespace raredazo::test {

AllocationCounts ThreadAllocationCounts() {
    return {tThreadAllocations, tThreadDeallocations};
}

AllocationCounts ProcessAllocationCounts() {
    // The two loads are separate, so while other threads allocate the pair need not belong to a
    // single moment.
    return {gProcessAllocations.load(std::memory_order_relaxed), gProcessDeallocations.load(std::memory_order_relaxed)};
}

AllocationGuard::AllocationGuard() : threadStart_(ThreadAllocationCounts()), processStart_(ProcessAllocationCounts()) {}

std::uint64_t AllocationGuard::Allocations() const {
    // Must be called on the thread that built the guard. On another thread the counters are
    // unrelated: a start of 100 against a current count of 3 would wrap to a huge unsigned number.
    return ThreadAllocationCounts().allocations - threadStart_.allocations;
}

std::uint64_t AllocationGuard::Deallocations() const {
    return ThreadAllocationCounts().deallocations - threadStart_.deallocations;
}

std::uint64_t AllocationGuard::ProcessAllocations() const {
    return ProcessAllocationCounts().allocations - processStart_.allocations;
}

}  // namespace raredazo::test
