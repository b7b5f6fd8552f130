#pragma once

// The arithmetic that the models spend their time in, compiled for plain
// x86-64, for AVX2 with FMA and for AVX-512; the best copy the processor runs
// is chosen when the program starts (kernels.cpp). All matrices are column-major floats: one
// column per frame, one row per channel.

#include <cstdint>

namespace nam::kernels {

// The instruction-set copies of every function below, in order of preference.
enum class Copy { kPlain = 0, kAvx2 = 1, kAvx512 = 2 };
// The best copy this processor runs (the one in use from start).
Copy BestCopy();
Copy ActiveCopy();
// Switches every function to the given copy, or to the best one the processor
// has when it lacks that one; returns the copy now in use. For tests and
// benchmarks: not while models run on other threads.
Copy UseCopy(Copy copy);

// y(:, t) = bias + init(:, t) + sum over terms k of w[k] * x[k](:, t), for t < n.
// w[k] is rows x cols with leading dimension rows; x[k] has cols rows and
// leading dimension ldx; y and init have leading dimension ldy. A null bias or
// init counts as zero; init may be y itself (accumulate into y).
void MatMulTerms(int rows, int cols, int terms, const float* const* w, const float* const* x, std::int64_t ldx,
                 const float* bias, const float* init, float* y, std::int64_t ldy, int n);

// Depthwise form: y(c, t) = bias(c) + init(c, t) + sum over k of w[k][c] * x[k](c, t).
void DepthwiseTerms(int channels, int terms, const float* const* w, const float* const* x, std::int64_t ldx,
                    const float* bias, const float* init, float* y, std::int64_t ldy, int n);

// One layer of the fixed-shape ("A2") WaveNet over n frames, K = 6 or 15 taps:
//   z = bias + cond[t] * mixin + sum_k W_k x_k(t);  a = leaky ReLU 0.01 of z
//   head_sum(t) += a;  residual(t) += b1 + W1 a
// taps[k] points at n consecutive history frames for tap k (tap K - 1 is the
// current frame); W_k at conv_w + k * N * N and W1 are column-major N x N.
// Eight channels: blocks frame-major (frame t at t * 8).
void A2Layer8(int kernel_size, const float* const* taps, const float* conv_w, const float* conv_b, const float* mixin,
              const float* cond, const float* w1, const float* b1, float* residual, float* head_sum, int n);
// Three channels: blocks planar, channel c of the taps at c * tap_stride and
// of residual and head_sum at c * block_stride.
void A2Layer3(int kernel_size, const float* const* taps, std::int64_t tap_stride, const float* conv_w,
              const float* conv_b, const float* mixin, const float* cond, const float* w1, const float* b1,
              float* residual, float* head_sum, std::int64_t block_stride, int n);

// The fixed-shape WaveNet's head: out[t] = (bias + sum over 16 taps k of
// w[k] . x_k(t)) * scale, w[k] at w + k * N; the taps laid out as above.
void A2Head8(const float* const* taps, const float* w, float bias, float scale, float* out, int n);
void A2Head3(const float* const* taps, std::int64_t tap_stride, const float* w, float bias, float scale, float* out,
             int n);

// Element-wise functions over contiguous floats, in place.
void FastTanh(float* data, std::int64_t size);
// tanh, the logistic sigmoid and x * sigmoid(x) to a few ulp of the library's
// functions, vectorised; NaN passes through, +-inf gives the limits.
void Tanh(float* data, std::int64_t size);
void Sigmoid(float* data, std::int64_t size);
void SiLU(float* data, std::int64_t size);
void Softsign(float* data, std::int64_t size);
void HardTanh(float* data, std::int64_t size);
void ReLU(float* data, std::int64_t size);
void LeakyReLU(float* data, std::int64_t size, float slope);

}  // namespace nam::kernels
