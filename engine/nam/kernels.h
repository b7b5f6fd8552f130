#pragma once

// The arithmetic that the models spend their time in, compiled for plain
// x86-64 and again for AVX2 with FMA; the processor picks the version when the
// program starts (kernels.cpp). All matrices are column-major floats: one
// column per frame, one row per channel.

#include <cstdint>

namespace nam::kernels {

// y(:, t) = bias + init(:, t) + sum over terms k of w[k] * x[k](:, t), for t < n.
// w[k] is rows x cols with leading dimension rows; x[k] has cols rows and
// leading dimension ldx; y and init have leading dimension ldy. A null bias or
// init counts as zero; init may be y itself (accumulate into y).
void MatMulTerms(int rows, int cols, int terms, const float* const* w, const float* const* x, std::int64_t ldx,
                 const float* bias, const float* init, float* y, std::int64_t ldy, int n);

// Depthwise form: y(c, t) = bias(c) + init(c, t) + sum over k of w[k][c] * x[k](c, t).
void DepthwiseTerms(int channels, int terms, const float* const* w, const float* const* x, std::int64_t ldx,
                    const float* bias, const float* init, float* y, std::int64_t ldy, int n);

// Element-wise functions over contiguous floats, in place.
void FastTanh(float* data, std::int64_t size);
void Softsign(float* data, std::int64_t size);
void HardTanh(float* data, std::int64_t size);
void ReLU(float* data, std::int64_t size);
void LeakyReLU(float* data, std::int64_t size, float slope);

}  // namespace nam::kernels
