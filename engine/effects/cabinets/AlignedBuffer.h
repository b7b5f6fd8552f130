/*
 * Gives vectors of float a heap block starting on a 32-byte boundary, by routing their storage
 * through aligned operator new and delete.
 */
#pragma once

// Float storage aligned for SIMD loads, used by the FFT and the convolver.

#include <cstddef>
#include <new>
#include <vector>

namespace raredazo {

template <typename T, std::size_t Alignment>
struct AlignedAllocator {
    using value_type = T;

    AlignedAllocator() noexcept = default;
    template <typename U>
    AlignedAllocator(const AlignedAllocator<U, Alignment>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{Alignment})); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete (p, std::align_val_t{Alignment}); }

    // Spelled out because the standard's automatic rebinding handles type parameters only, and
    // Alignment is a value.
    template <typename U>
    struct rebind {
        using other = AlignedAllocator<U, Alignment>;
    };

    bool operator==(const AlignedAllocator&) const noexcept { return true; }
};

using AlignedFloats = std::vector<float, AlignedAllocator<float, 32>>;

}  // namespace raredazo
