// The kernels' x86-64-v4 (AVX-512) copy (kernel_copies.h), with the forms of
// the product, the fast tanh and the transposes written in intrinsics. Its
// fused layer is compiled in two units of its own, four activations each
// (kernels_avx512_fused_tanh.cpp, kernels_avx512_fused_rest.cpp), so the
// copy's namespace is a named one (hidden) rather than this unit's own.

#include "engine/nam/kernel_bodies.h"

#if NAM_X86

namespace nam::kernels {

#pragma GCC visibility push(hidden)
NAM_DEFINE_COPY(avx512, NAM_AVX512, MatMulTerms512, FastTanh512, v16, v16i, 16, 2, 4, 4, ToPlanar512, FromPlanar512)
#pragma GCC visibility pop

constinit const Table kAvx512Table = avx512::kTable;

}  // namespace nam::kernels

#endif
