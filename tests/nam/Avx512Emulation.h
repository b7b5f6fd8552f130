// The AVX-512 intrinsics that engine/nam/kernels_avx512.inc uses, emulated
// lane by lane in plain C++ with the semantics of Intel's intrinsics guide, so
// that the tests can run those kernels on processors without AVX-512. Its
// declarations live in nam_test::avx512, where they hide any of <immintrin.h>
// for the code included after them in that namespace.
//
// Where the guide leaves a result open, the emulation makes a wrong use show:
// the upper half after a 256-to-512-bit cast is NaN, and the reciprocal
// estimate keeps 12 bits of the exact reciprocal (the guide allows a relative
// error of 1.5 * 2^-12), so that a missing refinement step shows.
//
// Masked loads and gathers read only the lanes their mask selects, and masked
// stores write only those, as the hardware does: a lane wrongly selected
// reads or writes outside the test's buffers (which the sanitizer passes see)
// or over its guard values.

#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace nam_test::avx512 {

// The types take the names the kernels use.
struct __m512 {
    float f[16];
};
struct __m512i {
    std::int32_t i[16];
};
struct __m256 {
    float f[8];
};
using __mmask16 = std::uint16_t;

inline bool Lane(__mmask16 k, int i) {
    return ((k >> i) & 1u) != 0;
}

inline __m512 _mm512_setzero_ps() {
    return __m512{};
}

inline __m512 _mm512_set1_ps(float v) {
    __m512 r;
    for (float& f : r.f) f = v;
    return r;
}

inline __m512i _mm512_set1_epi32(int v) {
    __m512i r;
    for (std::int32_t& i : r.i) i = v;
    return r;
}

// Arguments from the highest lane down, as the guide orders them.
inline __m512i _mm512_set_epi32(int e15, int e14, int e13, int e12, int e11, int e10, int e9, int e8, int e7, int e6,
                                int e5, int e4, int e3, int e2, int e1, int e0) {
    return __m512i{{e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15}};
}

inline __m512 _mm512_loadu_ps(const void* p) {
    __m512 r;
    std::memcpy(r.f, p, sizeof r.f);
    return r;
}

inline void _mm512_storeu_ps(void* p, __m512 a) {
    std::memcpy(p, a.f, sizeof a.f);
}

inline __m512 _mm512_maskz_loadu_ps(__mmask16 k, const void* p) {
    const auto* src = static_cast<const float*>(p);
    __m512 r{};
    for (int i = 0; i < 16; ++i) {
        if (Lane(k, i)) r.f[i] = src[i];
    }
    return r;
}

inline void _mm512_mask_storeu_ps(void* p, __mmask16 k, __m512 a) {
    auto* dst = static_cast<float*>(p);
    for (int i = 0; i < 16; ++i) {
        if (Lane(k, i)) dst[i] = a.f[i];
    }
}

inline __m512 _mm512_add_ps(__m512 a, __m512 b) {
    for (int i = 0; i < 16; ++i) a.f[i] += b.f[i];
    return a;
}

inline __m512 _mm512_mul_ps(__m512 a, __m512 b) {
    for (int i = 0; i < 16; ++i) a.f[i] *= b.f[i];
    return a;
}

// a * b + c and -(a * b) + c, each rounded once.
inline __m512 _mm512_fmadd_ps(__m512 a, __m512 b, __m512 c) {
    for (int i = 0; i < 16; ++i) c.f[i] = std::fma(a.f[i], b.f[i], c.f[i]);
    return c;
}

inline __m512 _mm512_fnmadd_ps(__m512 a, __m512 b, __m512 c) {
    for (int i = 0; i < 16; ++i) c.f[i] = std::fma(-a.f[i], b.f[i], c.f[i]);
    return c;
}

inline __m512 _mm512_abs_ps(__m512 a) {
    for (float& f : a.f) f = std::fabs(f);
    return a;
}

inline __m512i _mm512_add_epi32(__m512i a, __m512i b) {
    for (int i = 0; i < 16; ++i) {
        a.i[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.i[i]) + static_cast<std::uint32_t>(b.i[i]));
    }
    return a;
}

// The low 32 bits of each product.
inline __m512i _mm512_mullo_epi32(__m512i a, __m512i b) {
    for (int i = 0; i < 16; ++i) {
        a.i[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.i[i]) * static_cast<std::uint32_t>(b.i[i]));
    }
    return a;
}

// Lane i takes a's lane named by the low four bits of idx's lane i.
inline __m512 _mm512_permutexvar_ps(__m512i idx, __m512 a) {
    __m512 r;
    for (int i = 0; i < 16; ++i) r.f[i] = a.f[idx.i[i] & 15];
    return r;
}

inline __m256 _mm256_loadu_ps(const float* p) {
    __m256 r;
    std::memcpy(r.f, p, sizeof r.f);
    return r;
}

inline __m512 _mm512_broadcast_f32x8(__m256 a) {
    __m512 r;
    for (int i = 0; i < 16; ++i) r.f[i] = a.f[i & 7];
    return r;
}

inline __m512 _mm512_castps256_ps512(__m256 a) {
    __m512 r;
    for (int i = 0; i < 16; ++i) r.f[i] = i < 8 ? a.f[i] : std::numeric_limits<float>::quiet_NaN();
    return r;
}

inline __m256 _mm512_castps512_ps256(__m512 a) {
    __m256 r;
    std::memcpy(r.f, a.f, sizeof r.f);
    return r;
}

inline __m512 _mm512_insertf32x8(__m512 a, __m256 b, int imm) {
    std::memcpy(a.f + 8 * (imm & 1), b.f, sizeof b.f);
    return a;
}

inline __m256 _mm512_extractf32x8_ps(__m512 a, int imm) {
    __m256 r;
    std::memcpy(r.f, a.f + 8 * (imm & 1), sizeof r.f);
    return r;
}

// The exact reciprocal with all but the top 12 bits of its fraction cleared.
inline __m256 _mm256_rcp_ps(__m256 a) {
    for (float& f : a.f) {
        const auto bits = std::bit_cast<std::uint32_t>(1.0f / f);
        f = std::bit_cast<float>(bits & ~((std::uint32_t{1} << 11) - 1u));
    }
    return a;
}

inline float GatherLane(const void* base, std::int32_t index, int scale) {
    float v;
    std::memcpy(&v, static_cast<const char*>(base) + static_cast<std::int64_t>(index) * scale, sizeof v);
    return v;
}

inline __m512 _mm512_i32gather_ps(__m512i idx, const void* base, int scale) {
    __m512 r;
    for (int i = 0; i < 16; ++i) r.f[i] = GatherLane(base, idx.i[i], scale);
    return r;
}

inline __m512 _mm512_mask_i32gather_ps(__m512 src, __mmask16 k, __m512i idx, const void* base, int scale) {
    for (int i = 0; i < 16; ++i) {
        if (Lane(k, i)) src.f[i] = GatherLane(base, idx.i[i], scale);
    }
    return src;
}
}  // namespace nam_test::avx512
