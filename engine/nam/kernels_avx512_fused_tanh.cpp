// The AVX-512 copy's fused layer (kernels_avx512.cpp) with the fast tanh,
// tanh, sigmoid and SiLU: the fused layer is the largest part of the copy,
// and all eight activations in one unit took it to a minute's build.

#include "engine/nam/kernel_bodies.h"

#if NAM_X86

namespace nam::kernels {

#pragma GCC visibility push(hidden)
NAM_DEFINE_FUSED_LAYER(avx512, NAM_AVX512, 2)
#pragma GCC visibility pop

template void avx512::FusedLayerWith<LayerActivation::kFastTanh>(const FusedLayerArgs&);
template void avx512::FusedLayerWith<LayerActivation::kTanh>(const FusedLayerArgs&);
template void avx512::FusedLayerWith<LayerActivation::kSigmoid>(const FusedLayerArgs&);
template void avx512::FusedLayerWith<LayerActivation::kSiLU>(const FusedLayerArgs&);

}  // namespace nam::kernels

#endif
