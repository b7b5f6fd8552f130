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
// For tests on processors without AVX-512: the plain copy with the AVX-512
// copy's 16-float vectors and tiles (the same templates, compiled for plain
// x86-64) in the exact activations, the planar product and, for layers with
// the fast tanh, the planar layer and the fused layer wherever its rows come
// in sixteens. UseCopy leaves it.
void UsePlainCopyWithWideVectors();

// y(:, t) = bias + init(:, t) + sum over terms k of w[k] * x[k](:, t), for t < n.
// w[k] is rows x cols with leading dimension rows; x[k] has cols rows and
// leading dimension ldx; y and init have leading dimension ldy. A null bias or
// init counts as zero; init may be y itself (accumulate into y).
void MatMulTerms(int rows, int cols, int terms, const float* const* w, const float* const* x, std::int64_t ldx,
                 const float* bias, const float* init, float* y, std::int64_t ldy, int n);

// Depthwise form: y(c, t) = bias(c) + init(c, t) + sum over k of w[k][c] * x[k](c, t).
void DepthwiseTerms(int channels, int terms, const float* const* w, const float* const* x, std::int64_t ldx,
                    const float* bias, const float* init, float* y, std::int64_t ldy, int n);

// One layer of the fixed-shape ("A2") three-channel WaveNet over n frames,
// K = 6 or 15 taps:
//   z = bias + cond[t] * mixin + sum_k W_k x_k(t);  a = leaky ReLU 0.01 of z
//   head_sum(t) += a;  residual(t) += b1 + W1 a
// taps[k] points at n consecutive history frames for tap k (tap K - 1 is the
// current frame); W_k at conv_w + k * 9 and W1 are column-major 3 x 3. Blocks
// are planar: channel c of the taps at c * tap_stride and of residual and
// head_sum at c * block_stride.
void A2Layer3(int kernel_size, const float* const* taps, std::int64_t tap_stride, const float* conv_w,
              const float* conv_b, const float* mixin, const float* cond, const float* w1, const float* b1,
              float* residual, float* head_sum, std::int64_t block_stride, int n);

// The fixed-shape WaveNet's head: out[t] = (bias + sum over 16 taps k of
// w[k] . x_k(t)) * scale, w[k] at w + k * 3; the taps laid out as above.
void A2Head3(const float* const* taps, std::int64_t tap_stride, const float* w, float bias, float scale, float* out,
             int n);

// Element-wise functions over contiguous floats, in place.
void FastTanh(float* data, std::int64_t size);
// The fast tanh's rational form, shared by all its copies:
// ((a|x| + b) x^2 + c (|x| + 1)) x / (|x + d x |x|| (x^2 + e) + e).
namespace fast_tanh {
inline constexpr float a = 0.82122666f;
inline constexpr float b = 0.89322984f;
inline constexpr float c = 2.4555075f;
inline constexpr float d = 0.8146427f;
inline constexpr float e = 2.4450665f;
}  // namespace fast_tanh
// tanh, the logistic sigmoid and x * sigmoid(x) to a few ulp of the library's
// functions, vectorised; NaN passes through, +-inf gives the limits.
void Tanh(float* data, std::int64_t size);
void Sigmoid(float* data, std::int64_t size);
void SiLU(float* data, std::int64_t size);
void Softsign(float* data, std::int64_t size);
void HardTanh(float* data, std::int64_t size);
void ReLU(float* data, std::int64_t size);
void LeakyReLU(float* data, std::int64_t size, float slope);

// ---------------------------------------------------------------- planar blocks
// Planar: channel c of a signal at c * stride, its frames contiguous. Frame
// counts are multiples of kPlanarQuantum (callers round a block up and pad).
constexpr int kPlanarQuantum = 16;
// Frames the layer's scratch z holds (see PlanarLayerArgs).
constexpr int kPlanarChunk = 128;

// The activations a planar or fused layer applies in registers.
enum class LayerActivation { kFastTanh, kTanh, kSigmoid, kSiLU, kReLU, kLeakyReLU, kHardTanh, kSoftsign };

// What the planar and fused layers take of a layer: its counts, its weights
// (as each kernel's comment lays them out) and its activation.
struct LayerShape {
    int channels = 0;
    int width = 0;
    int kernel_size = 0;
    int dilation = 1;
    int cond_channels = 0;
    const float* conv_w = nullptr;
    const float* conv_b = nullptr;  // null: no bias
    const float* mixin = nullptr;
    const float* w1 = nullptr;
    const float* b1 = nullptr;  // null: no bias
    LayerActivation activation = LayerActivation::kFastTanh;
    float slope = 0.0f;  // LeakyReLU
};

// One ungated WaveNet layer (no FiLM, no head 1x1) over n frames:
//   z(:, t) = conv_b + mixin cond(:, t) + sum over taps k of W_k x(:, t - (K - 1 - k) d)
//   a = activation(z);  head(:, t) += a;  out(:, t) = x(:, t) + b1 + W1 a
// with C = channels, W = width: W_k (W x C) at conv_w + k W C, mixin W x
// cond_channels, W1 C x W, all column-major. x points at the block's first
// frame inside a history that holds (K - 1) d frames before it; cond, head and
// out are planar blocks of n frames; z is scratch of width rows by
// kPlanarChunk frames (stride z_stride >= kPlanarChunk). out must not overlap x.
struct PlanarLayerArgs : LayerShape {
    const float* x = nullptr;
    std::int64_t x_stride = 0;
    const float* cond = nullptr;
    std::int64_t cond_stride = 0;
    float* z = nullptr;
    std::int64_t z_stride = 0;
    float* head = nullptr;
    std::int64_t head_stride = 0;
    float* out = nullptr;
    std::int64_t out_stride = 0;
    int n = 0;
};
void PlanarLayer(const PlanarLayerArgs& args);

// y = bias + W x over planar blocks of n frames, W rows x cols column-major;
// a null bias counts as zero.
void PlanarProduct(int rows, int cols, const float* w, const float* bias, const float* x, std::int64_t x_stride,
                   float* y, std::int64_t y_stride, int n);

// Column-major rows x n (leading dimension ld) into planar rows x stride, with
// frames [n, padded) set to zero; and planar back into column-major.
void ToPlanar(const float* src, std::int64_t ld, int rows, int n, int padded, float* dst, std::int64_t stride);
void FromPlanar(const float* src, std::int64_t stride, int rows, int n, float* dst, std::int64_t ld);

// ---------------------------------------------------------------- fused layers
// Column-major, as the matrices above: the same ungated layer as PlanarLayer,
// vectorised over rows instead of frames, for layers whose channels and width
// are multiples of kFusedRows. A block's reads of a layer's history are then
// one run of memory per tap, which the processor fetches ahead even when the
// history has left the caches between two blocks.
constexpr int kFusedRows = 8;
// Frames the layer's scratch z holds (see FusedLayerArgs).
constexpr int kFusedScratchFrames = 16;

// One ungated WaveNet layer (no FiLM, no head 1x1) over n frames:
//   z(:, t) = conv_b + mixin cond(:, t) + sum over taps k of W_k x(:, t - (K - 1 - k) d)
//   a = activation(z);  head(:, t) += a;  out(:, t) = x(:, t) + b1 + W1 a
// with C = channels and W = width, both multiples of kFusedRows: W_k (W x C)
// at conv_w + k W C, mixin W x cond_channels, W1 C x W, all column-major;
// a null bias (conv_b, W, or b1, C) counts as zero. x points at the block's first
// frame inside a history of C rows a frame that holds (K - 1) d frames before
// it; head has W rows a frame and out C; cond has leading dimension cond_ld;
// z is scratch of W x kFusedScratchFrames floats. out must not overlap x.
struct FusedLayerArgs : LayerShape {
    const float* x = nullptr;
    const float* cond = nullptr;
    std::int64_t cond_ld = 0;
    float* z = nullptr;
    float* head = nullptr;
    float* out = nullptr;
    int n = 0;
};
void FusedLayer(const FusedLayerArgs& args);

}  // namespace nam::kernels
