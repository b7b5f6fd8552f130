#include "engine/nam/kernels.h"

#include "engine/nam/kernel_copies.h"

// Every entry point exists in three copies: the x86-64 baseline, x86-64-v3
// (AVX2, FMA) and x86-64-v4 (AVX-512), each a table compiled in a unit of its
// own (kernel_copies.h). The copy in use is chosen once at start by the
// processor's features (UseCopy lets the tests run each one), so the program
// still starts on processors without AVX2.

namespace nam::kernels {

namespace {

Copy DetectBestCopy() {
#if NAM_X86
    __builtin_cpu_init();
    // The feature levels the copies are compiled for, by their main features
    // (clang's builtin takes no level names, nor every feature of a level;
    // processors with these have the rest of their level too).
    const bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") &&
                    __builtin_cpu_supports("bmi2");
    const bool v4 = v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                    __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
                    __builtin_cpu_supports("avx512vl");
    if (v4) {
        return Copy::kAvx512;
    }
    if (v3) {
        return Copy::kAvx2;
    }
#endif
    return Copy::kPlain;
}

const Table& TableOf(Copy copy) {
    switch (copy) {
#if NAM_X86
        case Copy::kAvx512:
            return kAvx512Table;
        case Copy::kAvx2:
            return kAvx2Table;
#endif
        default:
            return kPlainTable;
    }
}

const Copy kBestCopy = DetectBestCopy();
// Written only by UseCopy, before models run (start-up or tests).
const Table* gTable = &TableOf(kBestCopy);
Copy gCopy = kBestCopy;

}  // namespace

Copy BestCopy() {
    return kBestCopy;
}

Copy ActiveCopy() {
    return gCopy;
}

Copy UseCopy(Copy copy) {
    gCopy = static_cast<int>(copy) <= static_cast<int>(kBestCopy) ? copy : kBestCopy;
    gTable = &TableOf(gCopy);
    return gCopy;
}

void UsePlainCopyWithWideVectors() {
    gCopy = Copy::kPlain;
    gTable = &kPlainWideTable;
}

void MatMulTerms(int rows, int cols, int terms, const float* const* w, const float* const* x, std::int64_t ldx,
                 const float* bias, const float* init, float* y, std::int64_t ldy, int n) {
    gTable->matMul(rows, cols, terms, w, x, ldx, bias, init, y, ldy, n);
}

void DepthwiseTerms(int channels, int terms, const float* const* w, const float* const* x, std::int64_t ldx,
                    const float* bias, const float* init, float* y, std::int64_t ldy, int n) {
    gTable->depthwise(channels, terms, w, x, ldx, bias, init, y, ldy, n);
}

void A2Layer3(int kernel_size, const float* const* taps, std::int64_t tap_stride, const float* conv_w,
              const float* conv_b, const float* mixin, const float* cond, const float* w1, const float* b1,
              float* residual, float* head_sum, std::int64_t block_stride, int n) {
    gTable->a2Layer3(kernel_size, taps, tap_stride, conv_w, conv_b, mixin, cond, w1, b1, residual, head_sum,
                     block_stride, n);
}

void A2Head3(const float* const* taps, std::int64_t tap_stride, const float* w, float bias, float scale, float* out,
             int n) {
    gTable->a2Head3(taps, tap_stride, w, bias, scale, out, n);
}

void FastTanh(float* data, std::int64_t size) {
    gTable->fastTanh(data, size);
}
void Tanh(float* data, std::int64_t size) {
    gTable->tanh(data, size);
}
void Sigmoid(float* data, std::int64_t size) {
    gTable->sigmoid(data, size);
}
void SiLU(float* data, std::int64_t size) {
    gTable->silu(data, size);
}
void Softsign(float* data, std::int64_t size) {
    gTable->softsign(data, size);
}
void HardTanh(float* data, std::int64_t size) {
    gTable->hardTanh(data, size);
}
void ReLU(float* data, std::int64_t size) {
    gTable->relu(data, size);
}
void LeakyReLU(float* data, std::int64_t size, float slope) {
    gTable->leakyRelu(data, size, slope);
}

void PlanarLayer(const PlanarLayerArgs& args) {
    gTable->planarLayer(args);
}

void PlanarProduct(int rows, int cols, const float* w, const float* bias, const float* x, std::int64_t x_stride,
                   float* y, std::int64_t y_stride, int n) {
    gTable->planarProduct(rows, cols, w, bias, x, x_stride, y, y_stride, n);
}

void ToPlanar(const float* src, std::int64_t ld, int rows, int n, int padded, float* dst, std::int64_t stride) {
    gTable->toPlanar(src, ld, rows, n, padded, dst, stride);
}

void FromPlanar(const float* src, std::int64_t stride, int rows, int n, float* dst, std::int64_t ld) {
    gTable->fromPlanar(src, stride, rows, n, dst, ld);
}

void FusedLayer(const FusedLayerArgs& args) {
    gTable->fusedLayer(args);
}

}  // namespace nam::kernels
