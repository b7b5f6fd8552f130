// The kernels' x86-64-v3 (AVX2, FMA) copy (kernel_copies.h).

#include "engine/nam/kernel_bodies.h"

#if NAM_X86

namespace nam::kernels {

namespace {

NAM_DEFINE_COPY(avx2, NAM_AVX2, MatMulTermsBody, FastTanhAvx2, v8, v8i, 8, 1, 4, 2, ToPlanarBody, FromPlanarBody)
NAM_DEFINE_FUSED_LAYER(avx2, NAM_AVX2, 1)

}  // namespace

constinit const Table kAvx2Table = avx2::kTable;

}  // namespace nam::kernels

#endif
