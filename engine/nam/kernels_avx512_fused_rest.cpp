// The AVX-512 copy's fused layer (kernels_avx512.cpp) with ReLU, leaky ReLU,
// hard tanh and softsign (the other four: kernels_avx512_fused_tanh.cpp).

#include "engine/nam/kernel_bodies.h"

#if NAM_X86

namespace nam::kernels {

#pragma GCC visibility push(hidden)
NAM_DEFINE_FUSED_LAYER(avx512, NAM_AVX512, 2)
#pragma GCC visibility pop

template void avx512::FusedLayerWith<LayerActivation::kReLU>(const FusedLayerArgs&);
template void avx512::FusedLayerWith<LayerActivation::kLeakyReLU>(const FusedLayerArgs&);
template void avx512::FusedLayerWith<LayerActivation::kHardTanh>(const FusedLayerArgs&);
template void avx512::FusedLayerWith<LayerActivation::kSoftsign>(const FusedLayerArgs&);

}  // namespace nam::kernels

#endif
