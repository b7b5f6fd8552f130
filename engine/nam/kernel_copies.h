#pragma once

// The copies of the kernels (kernels.h), one table of function pointers per
// instruction set, each compiled in a unit of its own from the bodies in
// kernel_bodies.h: kernels_plain.cpp (plain x86-64, and the plain copy with
// the AVX-512 copy's wide vectors), kernels_avx2.cpp (x86-64-v3: AVX2, FMA)
// and kernels_avx512.cpp (x86-64-v4: AVX-512, whose fused layer is spread
// over kernels_avx512_fused_tanh.cpp and kernels_avx512_fused_rest.cpp).
// Apart, no unit takes a minute to build, as the three in one did.
// kernels.cpp chooses the table in use.

#include <cstdint>

#include "engine/nam/kernels.h"

#if defined(__GNUC__) && defined(__x86_64__)
#define NAM_X86 1
#else
#define NAM_X86 0
#endif

namespace nam::kernels {

// One entry per function of kernels.h, with its signature.
struct Table {
    void (*matMul)(int, int, int, const float* const*, const float* const*, std::int64_t, const float*, const float*,
                   float*, std::int64_t, int);
    void (*depthwise)(int, int, const float* const*, const float* const*, std::int64_t, const float*, const float*,
                      float*, std::int64_t, int);
    void (*a2Layer3)(int, const float* const*, std::int64_t, const float*, const float*, const float*, const float*,
                     const float*, const float*, float*, float*, std::int64_t, int);
    void (*a2Head3)(const float* const*, std::int64_t, const float*, float, float, float*, int);
    void (*fastTanh)(float*, std::int64_t);
    void (*tanh)(float*, std::int64_t);
    void (*sigmoid)(float*, std::int64_t);
    void (*silu)(float*, std::int64_t);
    void (*softsign)(float*, std::int64_t);
    void (*hardTanh)(float*, std::int64_t);
    void (*relu)(float*, std::int64_t);
    void (*leakyRelu)(float*, std::int64_t, float);
    void (*planarLayer)(const PlanarLayerArgs&);
    void (*planarProduct)(int, int, const float*, const float*, const float*, std::int64_t, float*, std::int64_t, int);
    void (*toPlanar)(const float*, std::int64_t, int, int, int, float*, std::int64_t);
    void (*fromPlanar)(const float*, std::int64_t, int, int, float*, std::int64_t);
    void (*fusedLayer)(const FusedLayerArgs&);
};

// The tables, and the AVX-512 copy's functions that its units share, are
// hidden: reached only from inside the engine, position-independent code
// reaches them directly, as when all the copies were one unit.
#pragma GCC visibility push(hidden)
extern const Table kPlainTable;
// The plain copy with the AVX-512 copy's vector width where its bodies are
// written in vector types (UsePlainCopyWithWideVectors).
extern const Table kPlainWideTable;
#if NAM_X86
extern const Table kAvx2Table;
extern const Table kAvx512Table;
#endif
#pragma GCC visibility pop

}  // namespace nam::kernels
