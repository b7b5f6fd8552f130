// The kernels' plain x86-64 copy, and the plain copy with the AVX-512 copy's
// wide vectors (kernel_copies.h).

#include "engine/nam/kernel_bodies.h"

namespace nam::kernels {

namespace {

NAM_DEFINE_COPY(plain, , MatMulTermsBody, FastTanhPlainBody, v8, v8i, 8, 0, 2, 2, ToPlanarBody, FromPlanarBody)
NAM_DEFINE_FUSED_LAYER(plain, , 0)

// The plain copy with the AVX-512 copy's bodies that are written in vector
// types, not instructions, compiled for plain x86-64 with the AVX-512 copy's
// vector width and tiles: the exact activations, the planar product and, for
// layers with the fast tanh, the planar layer and the fused layer's 16-row
// tiles (wherever the rows come in sixteens). Layers with any other
// activation keep the plain tiles (the sigmoid's fused tiles alone would add
// 40 s to this file's build). Tests run it on processors without AVX-512.
namespace plainwide {
[[gnu::noinline]] void TanhCopy(float* data, std::int64_t size) {
    ApplyV<v16, v16i, 16, 0>(data, size);
}
[[gnu::noinline]] void SigmoidCopy(float* data, std::int64_t size) {
    ApplyV<v16, v16i, 16, 1>(data, size);
}
[[gnu::noinline]] void SiluCopy(float* data, std::int64_t size) {
    ApplyV<v16, v16i, 16, 2>(data, size);
}
[[gnu::noinline]] void PlanarLayerCopy(const PlanarLayerArgs& p) {
    if (p.activation != LayerActivation::kFastTanh) {
        plain::PlanarLayerCopy(p);
        return;
    }
    PlanarLayerImpl<v16, v16i, 16, 0, LayerActivation::kFastTanh, 4, 4>(p);
}
[[gnu::noinline]] void PlanarProductCopy(int rows, int cols, const float* w, const float* b, const float* x,
                                         std::int64_t xs, float* y, std::int64_t ys, int n) {
    PlanarProductBody<v16, 16, 4, 4>(rows, cols, w, b, x, xs, y, ys, n);
}
[[gnu::noinline]] void FusedLayerCopy(const FusedLayerArgs& p) {
    if (p.activation != LayerActivation::kFastTanh || !FusedLayerSixteens<0, LayerActivation::kFastTanh>(p)) {
        plain::FusedLayerCopy(p);
    }
}
constexpr Table kTable = [] {
    Table table = plain::kTable;
    table.tanh = TanhCopy;
    table.sigmoid = SigmoidCopy;
    table.silu = SiluCopy;
    table.planarLayer = PlanarLayerCopy;
    table.planarProduct = PlanarProductCopy;
    table.fusedLayer = FusedLayerCopy;
    return table;
}();
}  // namespace plainwide
}  // namespace

constinit const Table kPlainTable = plain::kTable;
constinit const Table kPlainWideTable = plainwide::kTable;

}  // namespace nam::kernels
