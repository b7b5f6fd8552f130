#pragma once

// Lanes<T, N>: N values of T side by side in one vector register (GCC vector
// extensions, which g++ and clang both read), with the arithmetic operators
// and comparisons of the language (a comparison gives a lane mask, all bits
// set where true; m ? a : b selects lane by lane) and the few operations the
// language lacks. Float4 and Double2 are one SSE2 register; Float8 and
// Double4 one AVX register in code built for AVX, two SSE2 registers
// elsewhere.
//
// Every function here is forced inline, so that it takes the instruction set
// of the function it is written into: a render compiled a second time for
// AVX2 and FMA (gnu::target) gets its own copy of each, and no out-of-line
// copy of any exists in an AVX form. A Wide parameter (Sqrt, LaneBits,
// AllLanes) may be true only inside such AVX code: it names the 256-bit
// instruction, where the plain form takes two 128-bit halves.

#include <emmintrin.h>
#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#define QM_LANES_INLINE [[gnu::always_inline]] inline

// g++ notes that a 32-byte vector would be passed differently with AVX on;
// these functions are always inlined, so none is ever passed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace raredazo::simd {

template <typename T, int N>
struct LaneType {
    typedef T Type __attribute__((vector_size(N * sizeof(T))));
};
template <typename T, int N>
using Lanes = typename LaneType<T, N>::Type;

using Float4 = Lanes<float, 4>;
using Float8 = Lanes<float, 8>;
using Double2 = Lanes<double, 2>;
using Double4 = Lanes<double, 4>;
using Int4 = Lanes<std::int32_t, 4>;
using UInt4 = Lanes<std::uint32_t, 4>;

template <typename V>
using MaskOf = decltype(V{} < V{});
template <typename V>
using ElementOf = std::remove_cvref_t<decltype(V{}[0])>;
template <typename V>
inline constexpr int kLaneCount = sizeof(V) / sizeof(ElementOf<V>);
// T itself for a scalar, the element type for lanes: the precision of one
// lane, for blocks written over either.
template <typename T, bool = std::is_arithmetic_v<T>>
struct ScalarOfType {
    using Type = T;
};
template <typename T>
struct ScalarOfType<T, false> {
    using Type = ElementOf<T>;
};
template <typename T>
using ScalarOf = typename ScalarOfType<T>::Type;
// The lanes' bits as unsigned integers of the same width.
template <typename V>
using BitsOf = Lanes<std::conditional_t<sizeof(ElementOf<V>) == 8, std::uint64_t, std::uint32_t>, kLaneCount<V>>;

using Mask2 = MaskOf<Double2>;
using Mask4 = MaskOf<Double4>;

// x on every lane; Splat(x) alone gives a Double2. (V{} + x would cost an
// addition: 0 + x is not x for x = -0.)
template <typename V = Double2>
QM_LANES_INLINE constexpr V Splat(ElementOf<V> x) {
    if constexpr (kLaneCount<V> == 2) {
        return V{x, x};
    } else if constexpr (kLaneCount<V> == 4) {
        return V{x, x, x, x};
    } else {
        return V{x, x, x, x, x, x, x, x};
    }
}

template <typename V>
QM_LANES_INLINE V Load(const ElementOf<V>* p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
template <typename V>
QM_LANES_INLINE void Store(ElementOf<V>* p, V v) {
    __builtin_memcpy(p, &v, sizeof v);
}

template <typename V>
QM_LANES_INLINE V Select(MaskOf<V> m, V a, V b) {
    return m ? a : b;
}

// As the SSE2 instructions: the second operand where the comparison fails
// (so a NaN in either gives b).
template <typename V>
QM_LANES_INLINE V Min(V a, V b) {
    return a < b ? a : b;
}
template <typename V>
QM_LANES_INLINE V Max(V a, V b) {
    return a > b ? a : b;
}

// The sign bits cleared.
template <typename V>
QM_LANES_INLINE V Abs(V x) {
    using Bits = BitsOf<V>;
    return reinterpret_cast<V>(reinterpret_cast<Bits>(x) & (~ElementOf<Bits>{} >> 1));
}

// Lanes 0 .. N/2 - 1 and N/2 .. N - 1 of x, and two halves side by side.
QM_LANES_INLINE Double2 Low(Double4 x) {
    return __builtin_shufflevector(x, x, 0, 1);
}
QM_LANES_INLINE Double2 High(Double4 x) {
    return __builtin_shufflevector(x, x, 2, 3);
}
QM_LANES_INLINE Float4 Low(Float8 x) {
    return __builtin_shufflevector(x, x, 0, 1, 2, 3);
}
QM_LANES_INLINE Float4 High(Float8 x) {
    return __builtin_shufflevector(x, x, 4, 5, 6, 7);
}
QM_LANES_INLINE Double4 Join(Double2 a, Double2 b) {
    return __builtin_shufflevector(a, b, 0, 1, 2, 3);
}
QM_LANES_INLINE Float8 Join(Float4 a, Float4 b) {
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
}

// Lanes 0 and 1 of x as doubles, and two doubles rounded to floats in lanes
// 0 and 1 (2 and 3 zero).
QM_LANES_INLINE Double2 ToDouble(Float4 x) {
    return reinterpret_cast<Double2>(_mm_cvtps_pd(reinterpret_cast<__m128>(x)));
}
QM_LANES_INLINE Float4 ToFloat(Double2 x) {
    return reinterpret_cast<Float4>(_mm_cvtpd_ps(reinterpret_cast<__m128d>(x)));
}

// g++ checks a 256-bit builtin's target where it is inlined, clang where it
// is written: under clang (the sanitizer builds) the Wide forms take the
// halves, which give the same results.
template <bool Wide = false, typename V>
QM_LANES_INLINE V Sqrt(V x) {
    if constexpr (sizeof(V) == 16 && sizeof(ElementOf<V>) == 8) {
        return reinterpret_cast<V>(_mm_sqrt_pd(reinterpret_cast<__m128d>(x)));
    } else if constexpr (sizeof(V) == 16) {
        return reinterpret_cast<V>(_mm_sqrt_ps(reinterpret_cast<__m128>(x)));
    } else {
#if !defined(__clang__)
        if constexpr (Wide && sizeof(ElementOf<V>) == 8) return __builtin_ia32_sqrtpd256(x);
#endif
        return Join(Sqrt(Low(x)), Sqrt(High(x)));
    }
}

// The lanes of m that are set, as bits (lane 0 the lowest).
template <bool Wide = false, typename M>
QM_LANES_INLINE int LaneBits(M m) {
    if constexpr (sizeof(M) == 16 && sizeof(m[0]) == 8) {
        return _mm_movemask_pd(reinterpret_cast<__m128d>(m));
    } else if constexpr (sizeof(M) == 16) {
        return _mm_movemask_ps(reinterpret_cast<__m128>(m));
    } else if constexpr (sizeof(m[0]) == 8) {
#if !defined(__clang__)
        if constexpr (Wide) return __builtin_ia32_movmskpd256(reinterpret_cast<Double4>(m));
#endif
        const Double4 bits = reinterpret_cast<Double4>(m);
        return LaneBits(Low(bits)) | (LaneBits(High(bits)) << 2);
    } else {
        const Float8 bits = reinterpret_cast<Float8>(m);
        return LaneBits(Low(bits)) | (LaneBits(High(bits)) << 4);
    }
}

template <bool Wide = false, typename M>
QM_LANES_INLINE bool AnyLane(M m) {
    return LaneBits<Wide>(m) != 0;
}
template <bool Wide = false, typename M>
QM_LANES_INLINE bool AllLanes(M m) {
    return LaneBits<Wide>(m) == (1 << (sizeof(M) / sizeof(m[0]))) - 1;
}

}  // namespace raredazo::simd

#pragma GCC diagnostic pop
