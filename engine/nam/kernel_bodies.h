#pragma once

// The bodies of the kernels (kernels.h), written once as inlined templates
// and functions, and NAM_DEFINE_COPY, which compiles all of them for one
// instruction set into one table (kernel_copies.h). Included only by the
// copies' units (kernels_plain.cpp, kernels_avx2.cpp, kernels_avx512.cpp),
// each built with -O3 and contracted multiply-adds (engine CMakeLists). The
// matrix product, the tanh and the transposes have hand-written AVX-512 forms
// (kernels_avx512.inc), which only the AVX-512 copy uses; every copy's unit
// includes them all the same, so that the bodies compile as they did when
// the three copies were one unit.

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/nam/kernel_copies.h"

#if NAM_X86
#define NAM_AVX2 [[gnu::target("arch=x86-64-v3")]]
#define NAM_AVX512 [[gnu::target("arch=x86-64-v4")]]
#else
#define NAM_AVX2
#define NAM_AVX512
#endif

// The 8-float vectors never cross a call boundary (every helper is inlined),
// so the ABI note about passing them without AVX does not apply.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace nam::kernels {

namespace {

using v8 = float __attribute__((vector_size(32)));
using v8i = int __attribute__((vector_size(32)));

[[gnu::always_inline]] inline v8 Load8(const float* p) {
    v8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void Store8(float* p, v8 v) {
    std::memcpy(p, &v, sizeof v);
}

// One register tile: RV vectors of 8 rows by FT frames, starting at row r0 and
// frame t0. The accumulators stay in registers across every term and column.
template <int RV, int FT>
[[gnu::always_inline]] inline void Tile(int cols, int terms, const float* const* w, int ldw, const float* const* x,
                                        std::int64_t ldx, const float* bias, const float* init, float* y,
                                        std::int64_t ldy, int r0, int t0) {
    v8 acc[FT][RV];
    for (int f = 0; f < FT; ++f) {
        for (int r = 0; r < RV; ++r) {
            if (init != nullptr) {
                acc[f][r] = Load8(init + (t0 + f) * ldy + r0 + 8 * r);
                if (bias != nullptr) {
                    acc[f][r] += Load8(bias + r0 + 8 * r);
                }
            } else if (bias != nullptr) {
                acc[f][r] = Load8(bias + r0 + 8 * r);
            } else {
                acc[f][r] = v8{};
            }
        }
    }
    for (int k = 0; k < terms; ++k) {
        const float* wk = w[k] + r0;
        const float* xk = x[k] + t0 * ldx;
        for (int i = 0; i < cols; ++i) {
            v8 wv[RV];
            for (int r = 0; r < RV; ++r) {
                wv[r] = Load8(wk + static_cast<std::int64_t>(i) * ldw + 8 * r);
            }
            for (int f = 0; f < FT; ++f) {
                const float xs = xk[f * ldx + i];
                for (int r = 0; r < RV; ++r) {
                    acc[f][r] += wv[r] * xs;
                }
            }
        }
    }
    for (int f = 0; f < FT; ++f) {
        for (int r = 0; r < RV; ++r) {
            Store8(y + (t0 + f) * ldy + r0 + 8 * r, acc[f][r]);
        }
    }
}

// Rows of a tile that is not a multiple of eight, one frame at a time.
[[gnu::always_inline]] inline void ScalarRows(int r0, int r1, int cols, int terms, const float* const* w, int ldw,
                                              const float* const* x, std::int64_t ldx, const float* bias,
                                              const float* init, float* y, std::int64_t ldy, int n) {
    for (int t = 0; t < n; ++t) {
        float* yt = y + t * ldy;
        for (int r = r0; r < r1; ++r) {
            float acc = (init != nullptr ? init[t * ldy + r] : 0.0f) + (bias != nullptr ? bias[r] : 0.0f);
            for (int k = 0; k < terms; ++k) {
                const float* wk = w[k];
                const float* xt = x[k] + t * ldx;
                for (int i = 0; i < cols; ++i) {
                    acc += wk[static_cast<std::int64_t>(i) * ldw + r] * xt[i];
                }
            }
            yt[r] = acc;
        }
    }
}

// Weights copied per call for the padded tail stay on the stack up to this many floats.
constexpr int kPaddedTailFloats = 2048;

template <int RV, int FT>
[[gnu::always_inline]] inline void RowBlock(int r0, int cols, int terms, const float* const* w, int ldw,
                                            const float* const* x, std::int64_t ldx, const float* bias,
                                            const float* init, float* y, std::int64_t ldy, int n) {
    int t = 0;
    for (; t + FT <= n; t += FT) {
        Tile<RV, FT>(cols, terms, w, ldw, x, ldx, bias, init, y, ldy, r0, t);
    }
    for (; t < n; ++t) {
        Tile<RV, 1>(cols, terms, w, ldw, x, ldx, bias, init, y, ldy, r0, t);
    }
}

}  // namespace

[[gnu::always_inline]] inline void MatMulTermsBody(int rows, int cols, int terms, const float* const* w,
                                                   const float* const* x, std::int64_t ldx, const float* bias,
                                                   const float* init, float* y, std::int64_t ldy, int n) {
    if (n <= 0 || rows <= 0) {
        return;
    }
    const int ldw = rows;
    int r0 = 0;
    // Eight accumulators per tile keep both multiply-add units busy.
    for (; r0 + 32 <= rows; r0 += 32) {
        RowBlock<4, 2>(r0, cols, terms, w, ldw, x, ldx, bias, init, y, ldy, n);
    }
    for (; r0 + 16 <= rows; r0 += 16) {
        RowBlock<2, 4>(r0, cols, terms, w, ldw, x, ldx, bias, init, y, ldy, n);
    }
    for (; r0 + 8 <= rows; r0 += 8) {
        RowBlock<1, 8>(r0, cols, terms, w, ldw, x, ldx, bias, init, y, ldy, n);
    }
    if (r0 < rows) {
        const int rem = rows - r0;
        if (cols >= 1 && static_cast<std::int64_t>(terms) * cols * 8 <= kPaddedTailFloats) {
            // The last rows in vectors too: the tail of every weight column,
            // zero-padded to eight rows, is copied to the stack, and the
            // eight-row tile computes eight frames at a time into a scratch
            // tile from which the valid rows are copied out.
            alignas(32) float padded[kPaddedTailFloats];
            const float* paddedTerms[kPaddedTailFloats / 8];
            const float* frameTerms[kPaddedTailFloats / 8];
            for (int k = 0; k < terms; ++k) {
                paddedTerms[k] = padded + static_cast<std::int64_t>(k) * cols * 8;
                for (int i = 0; i < cols; ++i) {
                    float* dst = padded + (static_cast<std::int64_t>(k) * cols + i) * 8;
                    for (int r = 0; r < 8; ++r) {
                        dst[r] = r < rem ? w[k][static_cast<std::int64_t>(i) * ldw + r0 + r] : 0.0f;
                    }
                }
            }
            alignas(32) float paddedBias[8] = {};
            for (int r = 0; r < rem && bias != nullptr; ++r) {
                paddedBias[r] = bias[r0 + r];
            }
            alignas(32) float tile[64];
            // Eight frames at a time, then one: the same arithmetic for every
            // frame, however a block is cut.
            for (int t = 0; t < n;) {
                const int frames = t + 8 <= n ? 8 : 1;
                for (int k = 0; k < terms; ++k) {
                    frameTerms[k] = x[k] + t * ldx;
                }
                const float* tileInit = nullptr;
                if (init != nullptr) {
                    for (int f = 0; f < frames; ++f) {
                        for (int r = 0; r < 8; ++r) {
                            tile[f * 8 + r] = r < rem ? init[(t + f) * ldy + r0 + r] : 0.0f;
                        }
                    }
                    tileInit = tile;
                }
                if (frames == 8) {
                    Tile<1, 8>(cols, terms, paddedTerms, 8, frameTerms, ldx, paddedBias, tileInit, tile, 8, 0, 0);
                } else {
                    Tile<1, 1>(cols, terms, paddedTerms, 8, frameTerms, ldx, paddedBias, tileInit, tile, 8, 0, 0);
                }
                for (int f = 0; f < frames; ++f) {
                    for (int r = 0; r < rem; ++r) {
                        y[(t + f) * ldy + r0 + r] = tile[f * 8 + r];
                    }
                }
                t += frames;
            }
        } else {
            ScalarRows(r0, rows, cols, terms, w, ldw, x, ldx, bias, init, y, ldy, n);
        }
    }
}

[[gnu::always_inline]] inline void DepthwiseTermsBody(int channels, int terms, const float* const* w,
                                                      const float* const* x, std::int64_t ldx, const float* bias,
                                                      const float* init, float* y, std::int64_t ldy, int n) {
    for (int t = 0; t < n; ++t) {
        float* yt = y + t * ldy;
        for (int c = 0; c < channels; ++c) {
            yt[c] = (init != nullptr ? init[t * ldy + c] : 0.0f) + (bias != nullptr ? bias[c] : 0.0f);
        }
        for (int k = 0; k < terms; ++k) {
            const float* wk = w[k];
            const float* xt = x[k] + t * ldx;
            for (int c = 0; c < channels; ++c) {
                yt[c] += wk[c] * xt[c];
            }
        }
    }
}

// ---------------------------------------------------------------- fixed-shape WaveNet

namespace {

constexpr float kA2Slope = 0.01f;

// Leaky ReLU as a lane select: z where z > 0, else slope x z.
[[gnu::always_inline]] inline v8 Leaky8(v8 z) {
    const v8 leaky = z * kA2Slope;
    const v8i positive = z > 0.0f;
    v8i zBits;
    v8i leakyBits;
    std::memcpy(&zBits, &z, sizeof z);
    std::memcpy(&leakyBits, &leaky, sizeof leaky);
    const v8i aBits = (positive & zBits) | (~positive & leakyBits);
    v8 a;
    std::memcpy(&a, &aBits, sizeof a);
    return a;
}

// Three channels, planar: each channel's frames are contiguous, so V vectors
// of eight frames per channel are computed at once.
template <int K, int V>
[[gnu::always_inline]] inline void A2Layer3Tile(const float* const* taps, std::int64_t ts, const float* conv_w,
                                                const float* conv_b, const float* mixin, const float* cond,
                                                const float* w1, const float* b1, float* residual, float* head_sum,
                                                std::int64_t bs, int t0) {
    v8 z[3][V];
    for (int v = 0; v < V; ++v) {
        const v8 u = Load8(cond + t0 + 8 * v);
        for (int c = 0; c < 3; ++c) {
            z[c][v] = conv_b[c] + mixin[c] * u;
        }
    }
    for (int k = 0; k < K; ++k) {
        const float* wk = conv_w + k * 9;
        const float* x = taps[k] + t0;
        for (int i = 0; i < 3; ++i) {
            for (int v = 0; v < V; ++v) {
                const v8 xv = Load8(x + i * ts + 8 * v);
                for (int c = 0; c < 3; ++c) {
                    z[c][v] += wk[i * 3 + c] * xv;
                }
            }
        }
    }
    v8 a[3][V];
    for (int c = 0; c < 3; ++c) {
        for (int v = 0; v < V; ++v) {
            a[c][v] = Leaky8(z[c][v]);
            float* h = head_sum + c * bs + t0 + 8 * v;
            Store8(h, Load8(h) + a[c][v]);
        }
    }
    for (int c = 0; c < 3; ++c) {
        for (int v = 0; v < V; ++v) {
            float* r = residual + c * bs + t0 + 8 * v;
            v8 out = Load8(r) + b1[c];
            for (int i = 0; i < 3; ++i) {
                out += w1[i * 3 + c] * a[i][v];
            }
            Store8(r, out);
        }
    }
}

template <int K>
[[gnu::always_inline]] inline void A2Layer3Impl(const float* const* taps, std::int64_t ts, const float* conv_w,
                                                const float* conv_b, const float* mixin, const float* cond,
                                                const float* w1, const float* b1, float* residual, float* head_sum,
                                                std::int64_t bs, int n) {
    int t = 0;
    for (; t + 16 <= n; t += 16) {
        A2Layer3Tile<K, 2>(taps, ts, conv_w, conv_b, mixin, cond, w1, b1, residual, head_sum, bs, t);
    }
    for (; t + 8 <= n; t += 8) {
        A2Layer3Tile<K, 1>(taps, ts, conv_w, conv_b, mixin, cond, w1, b1, residual, head_sum, bs, t);
    }
    for (; t < n; ++t) {
        float z[3];
        for (int c = 0; c < 3; ++c) {
            z[c] = conv_b[c] + mixin[c] * cond[t];
        }
        for (int k = 0; k < K; ++k) {
            const float* wk = conv_w + k * 9;
            for (int i = 0; i < 3; ++i) {
                const float x = taps[k][i * ts + t];
                for (int c = 0; c < 3; ++c) {
                    z[c] += wk[i * 3 + c] * x;
                }
            }
        }
        float a[3];
        for (int c = 0; c < 3; ++c) {
            a[c] = z[c] > 0.0f ? z[c] : z[c] * kA2Slope;
            head_sum[c * bs + t] += a[c];
        }
        for (int c = 0; c < 3; ++c) {
            float out = b1[c];
            for (int i = 0; i < 3; ++i) {
                out += w1[i * 3 + c] * a[i];
            }
            residual[c * bs + t] += out;
        }
    }
}

}  // namespace

[[gnu::always_inline]] inline void A2Layer3Body(int kernel_size, const float* const* taps, std::int64_t tap_stride,
                                                const float* conv_w, const float* conv_b, const float* mixin,
                                                const float* cond, const float* w1, const float* b1, float* residual,
                                                float* head_sum, std::int64_t block_stride, int n) {
    if (kernel_size == 6) {
        A2Layer3Impl<6>(taps, tap_stride, conv_w, conv_b, mixin, cond, w1, b1, residual, head_sum, block_stride, n);
    } else if (kernel_size == 15) {
        A2Layer3Impl<15>(taps, tap_stride, conv_w, conv_b, mixin, cond, w1, b1, residual, head_sum, block_stride, n);
    }
}

[[gnu::always_inline]] inline void A2Head3Body(const float* const* taps, std::int64_t tap_stride, const float* w,
                                               float bias, float scale, float* out, int n) {
    int t = 0;
    for (; t + 8 <= n; t += 8) {
        v8 acc[3] = {};
        for (int k = 0; k < 16; ++k) {
            for (int c = 0; c < 3; ++c) {
                acc[c] += w[k * 3 + c] * Load8(taps[k] + c * tap_stride + t);
            }
        }
        Store8(out + t, (acc[0] + acc[1] + acc[2] + bias) * scale);
    }
    for (; t < n; ++t) {
        float sum = bias;
        for (int k = 0; k < 16; ++k) {
            for (int c = 0; c < 3; ++c) {
                sum += w[k * 3 + c] * taps[k][c * tap_stride + t];
            }
        }
        out[t] = sum * scale;
    }
}

namespace {

[[gnu::always_inline]] inline float FastTanhScalar(float x) {
    using namespace fast_tanh;
    const float ax = std::fabs(x);
    const float x2 = x * x;
    const float num = ((a * ax + b) * x2 + c * (ax + 1.0f)) * x;
    const float den = std::fabs(x + d * x * ax) * (x2 + e) + e;
    return num / den;
}

#if NAM_X86
// With AVX2 the division is a reciprocal estimate refined by one Newton-Raphson
// step (r' = 2r - r^2 den), well inside single precision for these
// denominators, which are never below e.
NAM_AVX2 [[gnu::always_inline]] inline void FastTanhAvx2(float* data, std::int64_t size) {
    const __m256 a = _mm256_set1_ps(fast_tanh::a);
    const __m256 b = _mm256_set1_ps(fast_tanh::b);
    const __m256 c = _mm256_set1_ps(fast_tanh::c);
    const __m256 d = _mm256_set1_ps(fast_tanh::d);
    const __m256 e = _mm256_set1_ps(fast_tanh::e);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    std::int64_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const __m256 x = _mm256_loadu_ps(data + i);
        const __m256 ax = _mm256_and_ps(x, absMask);
        const __m256 x2 = _mm256_mul_ps(x, x);
        const __m256 num =
            _mm256_mul_ps(_mm256_fmadd_ps(_mm256_fmadd_ps(a, ax, b), x2, _mm256_mul_ps(c, _mm256_add_ps(ax, one))), x);
        const __m256 inner = _mm256_and_ps(_mm256_fmadd_ps(_mm256_mul_ps(d, x), ax, x), absMask);
        const __m256 den = _mm256_fmadd_ps(inner, _mm256_add_ps(x2, e), e);
        __m256 r = _mm256_rcp_ps(den);
        r = _mm256_mul_ps(r, _mm256_fnmadd_ps(den, r, two));
        _mm256_storeu_ps(data + i, _mm256_mul_ps(num, r));
    }
    for (; i < size; ++i) {
        data[i] = FastTanhScalar(data[i]);
    }
}

#endif

}  // namespace

[[gnu::always_inline]] inline void SoftsignBody(float* data, std::int64_t size) {
    for (std::int64_t i = 0; i < size; ++i) {
        data[i] = data[i] / (1.0f + std::fabs(data[i]));
    }
}

[[gnu::always_inline]] inline void HardTanhBody(float* data, std::int64_t size) {
    for (std::int64_t i = 0; i < size; ++i) {
        const float v = data[i];
        data[i] = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
    }
}

[[gnu::always_inline]] inline void ReLUBody(float* data, std::int64_t size) {
    for (std::int64_t i = 0; i < size; ++i) {
        data[i] = data[i] > 0.0f ? data[i] : 0.0f;
    }
}

[[gnu::always_inline]] inline void LeakyReLUBody(float* data, std::int64_t size, float slope) {
    for (std::int64_t i = 0; i < size; ++i) {
        const float v = data[i];
        data[i] = v <= 0.0f ? v * slope : v;
    }
}

// ---------------------------------------------------------------- exact tanh and sigmoid

namespace {

using v16 = float __attribute__((vector_size(64)));
using v16i = int __attribute__((vector_size(64)));

template <class F, class I>
[[gnu::always_inline]] inline F FromBits(I bits) {
    F v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

template <class F, class I>
[[gnu::always_inline]] inline I ToBits(F v) {
    I bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

template <class F>
[[gnu::always_inline]] inline F Splat(float v) {
    return F{} + v;
}

// e^y for y in [-87, 88] (below, e^-87; above 88.72, where float overflows,
// infinity; between, e^88): y = n ln 2 + r with
// |r| <= ln 2 / 2 (ln 2 split in two parts so that r is exact), a degree-7
// polynomial for e^r, and 2^n put into the exponent bits. About one ulp.
template <class F, class I>
[[gnu::always_inline]] inline F ExpV(F y) {
    const F overflow = y > Splat<F>(88.72f) ? Splat<F>(std::numeric_limits<float>::infinity()) : F{};
    y = y < Splat<F>(88.0f) ? y : Splat<F>(88.0f);
    y = y > Splat<F>(-87.0f) ? y : Splat<F>(-87.0f);
    const F fx = y * 1.44269504088896341f + 0.5f;
    const I truncated = __builtin_convertvector(fx, I);
    F n = __builtin_convertvector(truncated, F);
    n = n > fx ? n - 1.0f : n;  // floor
    F r = y - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    const F r2 = r * r;
    F p = Splat<F>(1.9875691500e-4f);
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const F e = p * r2 + r + 1.0f;
    const I exponent = (__builtin_convertvector(n, I) + 127) << 23;
    const F result = e * FromBits<F>(exponent);
    return overflow > F{} ? overflow : result;
}

// tanh to two ulp: tanh |x| = E / (E + 2) with E = e^2|x| - 1, which
// keeps its digits for small |x| (no 1 - 2 / (e^2|x| + 1) losing them, no
// second form below some |x|). 2|x| = n ln 2 + r with |r| <= ln 2 / 2 (ln 2
// split in two parts so that r is exact), e^r - 1 by its series to r^7, and
// E = 2^n (e^r - 1) + (2^n - 1). 2|x| is taken at most at 20, where the
// quotient already rounds to one; the sign is put back (so -0 stays -0). A
// NaN passes through; +-inf gives +-1.
template <class F, class I>
[[gnu::always_inline]] inline F TanhV(F x) {
    const I bits = ToBits<F, I>(x);
    const I sign = bits & static_cast<int>(0x80000000u);
    F y = FromBits<F>(bits & 0x7fffffff);
    y = y + y;
    y = y < Splat<F>(20.0f) ? y : Splat<F>(20.0f);
    // y >= 0: truncation rounds y / ln 2 to the nearest n.
    const I ni = __builtin_convertvector(y * 1.44269504088896341f + 0.5f, I);
    const F n = __builtin_convertvector(ni, F);
    F r = y - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    F p = Splat<F>(1.0f / 5040.0f);
    p = p * r + 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    const F em1 = p * (r * r) + r;
    const F scale = FromBits<F>((ni + 127) << 23);
    const F e = em1 * scale + (scale - 1.0f);
    const F magnitude = e / (e + 2.0f);
    const F result = FromBits<F>(ToBits<F, I>(magnitude) | sign);
    return x != x ? x : result;
}

template <class F, class I>
[[gnu::always_inline]] inline F SigmoidV(F x) {
    const F result = 1.0f / (1.0f + ExpV<F, I>(-x));
    return x != x ? x : result;
}

// Fn: 0 tanh, 1 sigmoid, 2 SiLU. (No lambda: every helper must be inlined
// into the copy that calls it, so that it is compiled for that copy.)
template <class F, class I, int Fn>
[[gnu::always_inline]] inline F ApplyOne(F v) {
    if constexpr (Fn == 0) {
        return TanhV<F, I>(v);
    } else if constexpr (Fn == 1) {
        return SigmoidV<F, I>(v);
    } else {
        return v * SigmoidV<F, I>(v);
    }
}

template <class F, class I, int W, int Fn>
[[gnu::always_inline]] inline void ApplyV(float* data, std::int64_t size) {
    std::int64_t i = 0;
    for (; i + W <= size; i += W) {
        F v;
        std::memcpy(&v, data + i, sizeof v);
        v = ApplyOne<F, I, Fn>(v);
        std::memcpy(data + i, &v, sizeof v);
    }
    if (i < size) {
        // The tail through a zero-padded vector: the same arithmetic as the
        // full vectors, so a value's result does not depend on its position.
        float tail[W] = {};
        const auto rest = static_cast<std::size_t>(size - i);
        std::memcpy(tail, data + i, sizeof(float) * rest);
        F v;
        std::memcpy(&v, tail, sizeof v);
        v = ApplyOne<F, I, Fn>(v);
        std::memcpy(tail, &v, sizeof v);
        std::memcpy(data + i, tail, sizeof(float) * rest);
    }
}

}  // namespace

// ---------------------------------------------------------------- planar and fused WaveNet layers

namespace {

// Two forms of one layer. Planar blocks: channel c of a signal at c * stride,
// its frames contiguous, so one vector holds VW frames of one channel; a tile
// is R output rows by NF vectors of frames, and per input value it loads NF
// input vectors and R weights (broadcast into the multiply-adds). Fused
// blocks: column-major, whose rows come in whole vectors, so one vector holds
// VW rows of one frame; a tile is R vectors of rows by NF frames, and per
// input value it loads R weight vectors and broadcasts NF inputs. Either keeps
// the loads well below the multiply-adds.
template <class F>
[[gnu::always_inline]] inline F LoadV(const float* p) {
    F v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class F>
[[gnu::always_inline]] inline void StoreV(float* p, F v) {
    std::memcpy(p, &v, sizeof v);
}

// acc(r, f) += sum over i < cols of w(r0 + r VW .. r0 + (r + 1) VW - 1, i) *
// x(i, t0 + f), w column-major with leading dimension ldw.
template <class F, int VW, int R, int NF>
[[gnu::always_inline]] inline void FusedProductAcc(F (&acc)[R][NF], int cols, const float* w, std::int64_t ldw, int r0,
                                                   const float* x, std::int64_t ldx, int t0) {
    const float* xt = x + t0 * ldx;
    for (int i = 0; i < cols; ++i) {
        const float* wi = w + i * ldw + r0;
        F wv[R];
        _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) {
            wv[r] = LoadV<F>(wi + r * VW);
        }
        _Pragma("GCC unroll 16") for (int f = 0; f < NF; ++f) {
            const float xv = xt[f * ldx + i];
            _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) {
                acc[r][f] += wv[r] * xv;
            }
        }
    }
}

// acc(r, f) += sum over i < cols of w(r0 + r, i) * x(i, t0 + f * VW), w
// column-major with leading dimension ldw.
template <class F, int VW, int R, int NF>
[[gnu::always_inline]] inline void PlanarProductAcc(F (&acc)[R][NF], int cols, const float* w, int ldw, int r0,
                                                    const float* x, std::int64_t xs, int t0) {
    for (int i = 0; i < cols; ++i) {
        const float* xi = x + i * xs + t0;
        F xv[NF];
        for (int f = 0; f < NF; ++f) {
            xv[f] = LoadV<F>(xi + f * VW);
        }
        const float* wi = w + static_cast<std::int64_t>(i) * ldw + r0;
        for (int r = 0; r < R; ++r) {
            const float wr = wi[r];
            for (int f = 0; f < NF; ++f) {
                acc[r][f] += xv[f] * wr;
            }
        }
    }
}

template <class F, class I>
[[gnu::always_inline]] inline F AbsV(F v) {
    return FromBits<F>(ToBits<F, I>(v) & 0x7fffffff);
}

// 1 / d: plain division in the baseline copy; with AVX2 and AVX-512 a
// reciprocal estimate and one Newton-Raphson step (d is at least e here). The
// estimate is written as an instruction: this template is compiled without
// the copy's target and only ever inlined into it. clang checks an asm
// operand's vector size where the template is written, not where it is
// inlined, so its builds (the sanitizer passes) divide.
template <class F, int ISA>
[[gnu::always_inline]] inline F RecipV(F d) {
#if NAM_X86 && !defined(__clang__)
    if constexpr (ISA == 2) {
        F r;
        asm("vrcp14ps %1, %0" : "=v"(r) : "v"(d));
        return r * (2.0f - d * r);
    } else if constexpr (ISA == 1) {
        F r;
        asm("vrcpps %1, %0" : "=x"(r) : "x"(d));
        return r * (2.0f - d * r);
    }
#endif
    return 1.0f / d;
}

// A constant broadcast where it is used. With AVX-512 under g++ the broadcast
// is an asm the compiler may not move out of the tile, so the constant holds
// no register through the tile's products: hoisted, the fused tanh's
// constants left too few registers for the products' inputs, which g++ then
// kept on the stack, at two thirds of the layer's speed.
template <class F, class I, int ISA, std::uint32_t Bits>
[[gnu::always_inline]] inline F LocalConstant() {
#if NAM_X86 && !defined(__clang__)
    if constexpr (ISA == 2) {
        static constexpr std::uint32_t kBits = Bits;
        F c;
        asm volatile("vbroadcastss %1, %0" : "=v"(c) : "m"(kBits));
        return c;
    } else if constexpr (ISA == 1) {
        static constexpr std::uint32_t kBits = Bits;
        F c;
        asm volatile("vbroadcastss %1, %0" : "=x"(c) : "m"(kBits));
        return c;
    }
#endif
    return FromBits<F>(I{} + static_cast<int>(Bits));
}

template <class F, class I, int ISA, LayerActivation A>
[[gnu::always_inline]] inline F ActivateV(F x, float slope) {
    if constexpr (A == LayerActivation::kFastTanh) {
        // The same arithmetic as FastTanhAvx2 and FastTanhScalar.
        const I absMask = ToBits<F, I>(LocalConstant<F, I, ISA, 0x7fffffffu>());
        const F one = LocalConstant<F, I, ISA, std::bit_cast<std::uint32_t>(1.0f)>();
        const F e = LocalConstant<F, I, ISA, std::bit_cast<std::uint32_t>(fast_tanh::e)>();
        const F ax = FromBits<F>(ToBits<F, I>(x) & absMask);
        const F x2 = x * x;
        const F num = ((LocalConstant<F, I, ISA, std::bit_cast<std::uint32_t>(fast_tanh::a)>() * ax +
                        LocalConstant<F, I, ISA, std::bit_cast<std::uint32_t>(fast_tanh::b)>()) *
                           x2 +
                       LocalConstant<F, I, ISA, std::bit_cast<std::uint32_t>(fast_tanh::c)>() * (ax + one)) *
                      x;
        const F inner = x + LocalConstant<F, I, ISA, std::bit_cast<std::uint32_t>(fast_tanh::d)>() * x * ax;
        const F den = FromBits<F>(ToBits<F, I>(inner) & absMask) * (x2 + e) + e;
        return num * RecipV<F, ISA>(den);
    } else if constexpr (A == LayerActivation::kTanh) {
        return TanhV<F, I>(x);
    } else if constexpr (A == LayerActivation::kSigmoid) {
        return SigmoidV<F, I>(x);
    } else if constexpr (A == LayerActivation::kSiLU) {
        return x * SigmoidV<F, I>(x);
    } else if constexpr (A == LayerActivation::kReLU) {
        return x > F{} ? x : F{};
    } else if constexpr (A == LayerActivation::kLeakyReLU) {
        return x <= F{} ? x * slope : x;
    } else if constexpr (A == LayerActivation::kHardTanh) {
        const F lo = x < Splat<F>(-1.0f) ? Splat<F>(-1.0f) : x;
        return lo > Splat<F>(1.0f) ? Splat<F>(1.0f) : lo;
    } else {
        return x / (1.0f + AbsV<F, I>(x));
    }
}

// The activations built on the exponential need more registers than the tile
// leaves free: they run over the chunk after its products instead.
template <LayerActivation A>
constexpr bool kActivateAfter =
    A == LayerActivation::kTanh || A == LayerActivation::kSigmoid || A == LayerActivation::kSiLU;

// The first pass of a layer over one tile: z = bias + mixin cond + the taps,
// a = act(z) kept in z, head += a.
template <class F, class I, int VW, int ISA, LayerActivation A, int R, int NF>
[[gnu::always_inline]] inline void PlanarConvTile(const PlanarLayerArgs& p, int r0, int t0) {
    const int w = p.width;
    F acc[R][NF];
    for (int r = 0; r < R; ++r) {
        const float b = p.conv_b != nullptr ? p.conv_b[r0 + r] : 0.0f;
        for (int f = 0; f < NF; ++f) {
            acc[r][f] = Splat<F>(b);
        }
    }
    PlanarProductAcc<F, VW, R, NF>(acc, p.cond_channels, p.mixin, w, r0, p.cond, p.cond_stride, t0);
    const std::int64_t tapSize = static_cast<std::int64_t>(w) * p.channels;
    for (int k = 0; k < p.kernel_size; ++k) {
        const float* xk = p.x - static_cast<std::int64_t>(p.kernel_size - 1 - k) * p.dilation;
        PlanarProductAcc<F, VW, R, NF>(acc, p.channels, p.conv_w + k * tapSize, w, r0, xk, p.x_stride, t0);
    }
    for (int r = 0; r < R; ++r) {
        float* zr = p.z + (r0 + r) * p.z_stride + t0;
        float* hr = p.head + (r0 + r) * p.head_stride + t0;
        for (int f = 0; f < NF; ++f) {
            if constexpr (kActivateAfter<A>) {
                StoreV(zr + f * VW, acc[r][f]);
            } else {
                const F a = ActivateV<F, I, ISA, A>(acc[r][f], p.slope);
                StoreV(zr + f * VW, a);
                StoreV(hr + f * VW, LoadV<F>(hr + f * VW) + a);
            }
        }
    }
}

// z = act(z), head += z over rows [0, rows) of one chunk [t0, t1).
template <class F, class I, int VW, int ISA, LayerActivation A>
[[gnu::always_inline]] inline void PlanarActivatePass(const PlanarLayerArgs& p, int t0, int t1) {
    for (int r = 0; r < p.width; ++r) {
        float* zr = p.z + r * p.z_stride;
        float* hr = p.head + r * p.head_stride;
        for (int t = t0; t < t1; t += VW) {
            const F a = ActivateV<F, I, ISA, A>(LoadV<F>(zr + t), p.slope);
            StoreV(zr + t, a);
            StoreV(hr + t, LoadV<F>(hr + t) + a);
        }
    }
}

// The second pass: out = x + b1 + W1 a over one tile.
template <class F, int VW, int R, int NF>
[[gnu::always_inline]] inline void PlanarMixTile(const PlanarLayerArgs& p, int r0, int t0) {
    F acc[R][NF];
    for (int r = 0; r < R; ++r) {
        const float b = p.b1 != nullptr ? p.b1[r0 + r] : 0.0f;
        const float* xr = p.x + (r0 + r) * p.x_stride + t0;
        for (int f = 0; f < NF; ++f) {
            acc[r][f] = LoadV<F>(xr + f * VW) + b;
        }
    }
    PlanarProductAcc<F, VW, R, NF>(acc, p.width, p.w1, p.channels, r0, p.z, p.z_stride, t0);
    for (int r = 0; r < R; ++r) {
        float* out = p.out + (r0 + r) * p.out_stride + t0;
        for (int f = 0; f < NF; ++f) {
            StoreV(out + f * VW, acc[r][f]);
        }
    }
}

// Every tile of rows [0, rows) and frames [t0, t1): blocks of R rows then
// single rows, NF vectors of frames then single vectors. T::run<rows, vectors>
// computes one tile (a function object, not a lambda, so that it is inlined
// into the copy that calls it and compiled for that copy).
template <int R, int NF, int VW, class T>
[[gnu::always_inline]] inline void PlanarTiles(const T& tile, int rows, int t0, int t1) {
    int r = 0;
    for (; r + R <= rows; r += R) {
        int t = t0;
        for (; t + NF * VW <= t1; t += NF * VW) {
            tile.template run<R, NF>(r, t);
        }
        for (; t < t1; t += VW) {
            tile.template run<R, 1>(r, t);
        }
    }
    for (; r < rows; ++r) {
        int t = t0;
        for (; t + NF * VW <= t1; t += NF * VW) {
            tile.template run<1, NF>(r, t);
        }
        for (; t < t1; t += VW) {
            tile.template run<1, 1>(r, t);
        }
    }
}

template <class F, class I, int VW, int ISA, LayerActivation A>
struct ConvTiles {
    const PlanarLayerArgs& p;
    template <int R, int NF>
    [[gnu::always_inline]] void run(int r, int t) const {
        PlanarConvTile<F, I, VW, ISA, A, R, NF>(p, r, t);
    }
};

template <class F, int VW>
struct MixTiles {
    const PlanarLayerArgs& p;
    template <int R, int NF>
    [[gnu::always_inline]] void run(int r, int t) const {
        PlanarMixTile<F, VW, R, NF>(p, r, t);
    }
};

template <class F, class I, int VW, int ISA, LayerActivation A, int R, int NF>
[[gnu::always_inline]] inline void PlanarLayerImpl(const PlanarLayerArgs& p) {
    // Frames in chunks, so that a chunk's activated signal is still in L1
    // when the second pass reads it back.
    for (int c0 = 0; c0 < p.n; c0 += kPlanarChunk) {
        const int c1 = c0 + kPlanarChunk < p.n ? c0 + kPlanarChunk : p.n;
        PlanarLayerArgs q = p;
        q.z = p.z - c0;  // the scratch holds one chunk
        PlanarTiles<R, NF, VW>(ConvTiles<F, I, VW, ISA, A>{q}, p.width, c0, c1);
        if constexpr (kActivateAfter<A>) {
            PlanarActivatePass<F, I, VW, ISA, A>(q, c0, c1);
        }
        PlanarTiles<R, NF, VW>(MixTiles<F, VW>{q}, p.channels, c0, c1);
    }
}

template <class F, int VW>
struct ProductTiles {
    int rows;
    int cols;
    const float* w;
    const float* bias;
    const float* x;
    std::int64_t xs;
    float* y;
    std::int64_t ys;
    template <int R, int NF>
    [[gnu::always_inline]] void run(int r0, int t0) const {
        F acc[R][NF];
        for (int r = 0; r < R; ++r) {
            const float b = bias != nullptr ? bias[r0 + r] : 0.0f;
            for (int f = 0; f < NF; ++f) {
                acc[r][f] = Splat<F>(b);
            }
        }
        PlanarProductAcc<F, VW, R, NF>(acc, cols, w, rows, r0, x, xs, t0);
        for (int r = 0; r < R; ++r) {
            for (int f = 0; f < NF; ++f) {
                StoreV(y + (r0 + r) * ys + t0 + f * VW, acc[r][f]);
            }
        }
    }
};

// y = bias + W x over planar blocks (W rows x cols, column-major), n frames.
template <class F, int VW, int R, int NF>
[[gnu::always_inline]] inline void PlanarProductBody(int rows, int cols, const float* w, const float* bias,
                                                     const float* x, std::int64_t xs, float* y, std::int64_t ys,
                                                     int n) {
    PlanarTiles<R, NF, VW>(ProductTiles<F, VW>{rows, cols, w, bias, x, xs, y, ys}, rows, 0, n);
}

// A layer's channels (the rows of its history and its output) and width (the
// rows of its head sum and scratch).
struct FusedDims {
    int c;
    int w;
};

// The products of a layer over one tile of rows [r0, r0 + R VW) and frames
// [t0, t0 + NF): z = bias + mixin cond + the taps; a = act(z) into the
// scratch (frame f at z + f w) and added to the head sum, or z itself into
// the scratch when the activation runs after the products.
template <class F, class I, int VW, int ISA, LayerActivation A, int R, int NF>
[[gnu::always_inline]] inline void FusedConvTile(const FusedLayerArgs& p, FusedDims d, int r0, int t0) {
    F acc[R][NF];
    _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) {
        const F b = p.conv_b != nullptr ? LoadV<F>(p.conv_b + r0 + r * VW) : F{};
        _Pragma("GCC unroll 16") for (int f = 0; f < NF; ++f) {
            acc[r][f] = b;
        }
    }
    FusedProductAcc<F, VW, R, NF>(acc, p.cond_channels, p.mixin, d.w, r0, p.cond, p.cond_ld, t0);
    const std::int64_t tapSize = static_cast<std::int64_t>(d.w) * d.c;
    for (int k = 0; k < p.kernel_size; ++k) {
        const float* xk = p.x - static_cast<std::int64_t>(p.kernel_size - 1 - k) * p.dilation * d.c;
        FusedProductAcc<F, VW, R, NF>(acc, d.c, p.conv_w + k * tapSize, d.w, r0, xk, d.c, t0);
    }
    _Pragma("GCC unroll 16") for (int f = 0; f < NF; ++f) {
        float* zf = p.z + f * d.w + r0;
        float* hf = p.head + (t0 + f) * d.w + r0;
        _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) {
            if constexpr (kActivateAfter<A>) {
                StoreV(zf + r * VW, acc[r][f]);
            } else {
                const F a = ActivateV<F, I, ISA, A>(acc[r][f], p.slope);
                StoreV(zf + r * VW, a);
                StoreV(hf + r * VW, LoadV<F>(hf + r * VW) + a);
            }
        }
    }
}

// a = act(z) in the scratch and head += a, for frames [t0, t0 + frames).
template <class F, class I, int VW, int ISA, LayerActivation A>
[[gnu::always_inline]] inline void FusedActivatePass(const FusedLayerArgs& p, FusedDims d, int t0, int frames) {
    for (int f = 0; f < frames; ++f) {
        float* zf = p.z + f * d.w;
        float* hf = p.head + (t0 + f) * d.w;
        for (int r = 0; r < d.w; r += VW) {
            const F a = ActivateV<F, I, ISA, A>(LoadV<F>(zf + r), p.slope);
            StoreV(zf + r, a);
            StoreV(hf + r, LoadV<F>(hf + r) + a);
        }
    }
}

// out = x + b1 + W1 a over one tile of rows [r0, r0 + R VW) and frames [t0, t0 + NF).
template <class F, int VW, int R, int NF>
[[gnu::always_inline]] inline void FusedMixTile(const FusedLayerArgs& p, FusedDims d, int r0, int t0) {
    F acc[R][NF];
    _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) {
        const F b = p.b1 != nullptr ? LoadV<F>(p.b1 + r0 + r * VW) : F{};
        _Pragma("GCC unroll 16") for (int f = 0; f < NF; ++f) {
            acc[r][f] = LoadV<F>(p.x + (t0 + f) * d.c + r0 + r * VW) + b;
        }
    }
    // The scratch holds the tile's frames from its start: frame f at z + f w.
    FusedProductAcc<F, VW, R, NF>(acc, d.w, p.w1, d.c, r0, p.z - t0 * d.w, d.w, t0);
    _Pragma("GCC unroll 16") for (int f = 0; f < NF; ++f) {
        float* of = p.out + (t0 + f) * d.c + r0;
        _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) {
            StoreV(of + r * VW, acc[r][f]);
        }
    }
}

// One tile of NF frames through the whole layer: the products of every row,
// the activation, then the layer 1x1 of every output row.
template <class F, class I, int VW, int ISA, LayerActivation A, int R, int NF>
[[gnu::always_inline]] inline void FusedFrames(const FusedLayerArgs& p, FusedDims d, int t0) {
    int r = 0;
    for (; r + R * VW <= d.w; r += R * VW) {
        FusedConvTile<F, I, VW, ISA, A, R, NF>(p, d, r, t0);
    }
    for (; r < d.w; r += VW) {
        FusedConvTile<F, I, VW, ISA, A, 1, NF>(p, d, r, t0);
    }
    if constexpr (kActivateAfter<A>) {
        FusedActivatePass<F, I, VW, ISA, A>(p, d, t0, NF);
    }
    r = 0;
    for (; r + R * VW <= d.c; r += R * VW) {
        FusedMixTile<F, VW, R, NF>(p, d, r, t0);
    }
    for (; r < d.c; r += VW) {
        FusedMixTile<F, VW, 1, NF>(p, d, r, t0);
    }
}

// Frames in tiles of NF, the rest in tiles of four, two and one; rows in
// whole vectors of VW (a 16-wide copy runs only layers whose rows come in
// sixteens). KC and KW, when not zero, are the channels and width, known when
// compiled. The arguments are copied first: the stores (through memcpy) could
// otherwise change them, as far as the compiler knows, and it would read them
// again after each one.
template <class F, class I, int VW, int ISA, LayerActivation A, int R, int NF, int KC = 0, int KW = 0>
[[gnu::always_inline]] inline void FusedLayerImpl(const FusedLayerArgs& args) {
    const FusedLayerArgs p = args;
    const int c = KC != 0 ? KC : p.channels;
    const int w = KW != 0 ? KW : p.width;
    const FusedDims d{c, w};
    int t = 0;
    for (; t + NF <= p.n; t += NF) {
        FusedFrames<F, I, VW, ISA, A, R, NF>(p, d, t);
    }
    if constexpr (NF > 4) {
        for (; t + 4 <= p.n; t += 4) {
            FusedFrames<F, I, VW, ISA, A, R, 4>(p, d, t);
        }
    }
    if constexpr (NF > 2) {
        for (; t + 2 <= p.n; t += 2) {
            FusedFrames<F, I, VW, ISA, A, R, 2>(p, d, t);
        }
    }
    for (; t < p.n; ++t) {
        FusedFrames<F, I, VW, ISA, A, R, 1>(p, d, t);
    }
}

// The AVX-512 copy's tiles, one 16-row vector by twelve frames, for a layer
// whose rows come in sixteens; false, with nothing done, for any other.
template <int ISA, LayerActivation A>
[[gnu::always_inline]] inline bool FusedLayerSixteens(const FusedLayerArgs& p) {
    if (p.channels == 16 && p.width == 16) {
        FusedLayerImpl<v16, v16i, 16, ISA, A, 1, 12, 16, 16>(p);
        return true;
    }
    if (p.width % 16 == 0 && p.channels % 16 == 0) {
        FusedLayerImpl<v16, v16i, 16, ISA, A, 1, 12>(p);
        return true;
    }
    return false;
}

// The tile shapes of each copy: 8-row vectors in two rows of six frames, or,
// when the rows are one vector, one row of twelve (the accumulators and
// inputs in the sixteen registers of SSE2 and AVX2); with AVX-512, 16-row
// vectors in tiles of twelve frames where the rows come in sixteens. The
// common shapes (8 and 16 channels as wide as the layer) have their counts
// compiled in.
template <int ISA, LayerActivation A>
[[gnu::always_inline]] inline void FusedLayerBody(const FusedLayerArgs& p) {
    const bool square = p.channels == p.width;
    if constexpr (ISA == 0) {
        FusedLayerImpl<v8, v8i, 8, ISA, A, 1, 4>(p);
    } else {
        if constexpr (ISA == 2) {
            if (FusedLayerSixteens<ISA, A>(p)) {
                return;
            }
        }
        if (square && p.channels == 16) {
            FusedLayerImpl<v8, v8i, 8, ISA, A, 2, 6, 16, 16>(p);
        } else if (square && p.channels == 8) {
            FusedLayerImpl<v8, v8i, 8, ISA, A, 1, 12, 8, 8>(p);
        } else if (p.width <= kFusedRows && p.channels <= kFusedRows) {
            FusedLayerImpl<v8, v8i, 8, ISA, A, 1, 12>(p);
        } else {
            FusedLayerImpl<v8, v8i, 8, ISA, A, 2, 6>(p);
        }
    }
}

}  // namespace

namespace {

[[gnu::always_inline]] inline void ToPlanarBody(const float* src, std::int64_t ld, int rows, int n, int padded,
                                                float* dst, std::int64_t stride) {
    for (int r = 0; r < rows; ++r) {
        float* d = dst + r * stride;
        for (int t = 0; t < n; ++t) {
            d[t] = src[t * ld + r];
        }
        for (int t = n; t < padded; ++t) {
            d[t] = 0.0f;
        }
    }
}

[[gnu::always_inline]] inline void FromPlanarBody(const float* src, std::int64_t stride, int rows, int n, float* dst,
                                                  std::int64_t ld) {
    for (int t = 0; t < n; ++t) {
        float* d = dst + t * ld;
        for (int r = 0; r < rows; ++r) {
            d[r] = src[r * stride + t];
        }
    }
}

// ---------------------------------------------------------------- AVX-512 product, tanh and transposes

#if NAM_X86
#include "engine/nam/kernels_avx512.inc"
#endif

}  // namespace

// ---------------------------------------------------------------- shared by the copies

namespace {

[[gnu::always_inline]] inline void FastTanhPlainBody(float* data, std::int64_t size) {
    for (std::int64_t i = 0; i < size; ++i) {
        data[i] = FastTanhScalar(data[i]);
    }
}

// Calls f.run<A>() for the activation a names: one instantiation of a
// layer kernel per activation, chosen per call.
template <class F>
[[gnu::always_inline]] inline void WithActivation(LayerActivation a, const F& f) {
    switch (a) {
        case LayerActivation::kFastTanh:
            f.template run<LayerActivation::kFastTanh>();
            break;
        case LayerActivation::kTanh:
            f.template run<LayerActivation::kTanh>();
            break;
        case LayerActivation::kSigmoid:
            f.template run<LayerActivation::kSigmoid>();
            break;
        case LayerActivation::kSiLU:
            f.template run<LayerActivation::kSiLU>();
            break;
        case LayerActivation::kReLU:
            f.template run<LayerActivation::kReLU>();
            break;
        case LayerActivation::kLeakyReLU:
            f.template run<LayerActivation::kLeakyReLU>();
            break;
        case LayerActivation::kHardTanh:
            f.template run<LayerActivation::kHardTanh>();
            break;
        case LayerActivation::kSoftsign:
            f.template run<LayerActivation::kSoftsign>();
            break;
    }
}

}  // namespace

// The fused layer of one copy, one function per activation (FusedLayerWith<A>),
// compiled under ATTR. Apart from NAM_DEFINE_COPY, so that a copy whose fused
// layers take long to build can spread them over units of their own.
#define NAM_DEFINE_FUSED_LAYER(NAME, ATTR, ISA)                           \
    namespace NAME {                                                      \
    template <LayerActivation A>                                          \
    ATTR [[gnu::noinline]] void FusedLayerWith(const FusedLayerArgs& p) { \
        FusedLayerBody<ISA, A>(p);                                        \
    }                                                                     \
    }

// One copy: every body compiled under ATTR, with MATMUL and FASTTANH naming
// the matrix product and fast tanh it uses and F/I/W its vector type. The
// fused layer's functions come from NAM_DEFINE_FUSED_LAYER, in the same unit
// or in others.
#define NAM_DEFINE_COPY(NAME, ATTR, MATMUL, FASTTANH, F, I, W, ISA, R, NF, TOPLANAR, FROMPLANAR)                     \
    namespace NAME {                                                                                                 \
    ATTR void MatMul(int rows, int cols, int terms, const float* const* w, const float* const* x, std::int64_t ldx,  \
                     const float* bias, const float* init, float* y, std::int64_t ldy, int n) {                      \
        MATMUL(rows, cols, terms, w, x, ldx, bias, init, y, ldy, n);                                                 \
    }                                                                                                                \
    ATTR void Depthwise(int channels, int terms, const float* const* w, const float* const* x, std::int64_t ldx,     \
                        const float* bias, const float* init, float* y, std::int64_t ldy, int n) {                   \
        DepthwiseTermsBody(channels, terms, w, x, ldx, bias, init, y, ldy, n);                                       \
    }                                                                                                                \
    ATTR void Layer3(int k, const float* const* taps, std::int64_t ts, const float* cw, const float* cb,             \
                     const float* mixin, const float* cond, const float* w1, const float* b1, float* residual,       \
                     float* head_sum, std::int64_t bs, int n) {                                                      \
        A2Layer3Body(k, taps, ts, cw, cb, mixin, cond, w1, b1, residual, head_sum, bs, n);                           \
    }                                                                                                                \
    ATTR void Head3(const float* const* taps, std::int64_t ts, const float* w, float bias, float scale, float* out,  \
                    int n) {                                                                                         \
        A2Head3Body(taps, ts, w, bias, scale, out, n);                                                               \
    }                                                                                                                \
    ATTR void FastTanhCopy(float* data, std::int64_t size) {                                                         \
        FASTTANH(data, size);                                                                                        \
    }                                                                                                                \
    ATTR void TanhCopy(float* data, std::int64_t size) {                                                             \
        ApplyV<F, I, W, 0>(data, size);                                                                              \
    }                                                                                                                \
    ATTR void SigmoidCopy(float* data, std::int64_t size) {                                                          \
        ApplyV<F, I, W, 1>(data, size);                                                                              \
    }                                                                                                                \
    ATTR void SiluCopy(float* data, std::int64_t size) {                                                             \
        ApplyV<F, I, W, 2>(data, size);                                                                              \
    }                                                                                                                \
    ATTR void SoftsignCopy(float* data, std::int64_t size) {                                                         \
        SoftsignBody(data, size);                                                                                    \
    }                                                                                                                \
    ATTR void HardTanhCopy(float* data, std::int64_t size) {                                                         \
        HardTanhBody(data, size);                                                                                    \
    }                                                                                                                \
    ATTR void ReluCopy(float* data, std::int64_t size) {                                                             \
        ReLUBody(data, size);                                                                                        \
    }                                                                                                                \
    ATTR void LeakyReluCopy(float* data, std::int64_t size, float slope) {                                           \
        LeakyReLUBody(data, size, slope);                                                                            \
    }                                                                                                                \
    template <LayerActivation A>                                                                                     \
    ATTR [[gnu::noinline]] void PlanarLayerWith(const PlanarLayerArgs& p) {                                          \
        PlanarLayerImpl<F, I, W, ISA, A, R, NF>(p);                                                                  \
    }                                                                                                                \
    struct PlanarLayerRun {                                                                                          \
        const PlanarLayerArgs& p;                                                                                    \
        template <LayerActivation A>                                                                                 \
        [[gnu::always_inline]] void run() const {                                                                    \
            PlanarLayerWith<A>(p);                                                                                   \
        }                                                                                                            \
    };                                                                                                               \
    ATTR void PlanarLayerCopy(const PlanarLayerArgs& p) {                                                            \
        WithActivation(p.activation, PlanarLayerRun{p});                                                             \
    }                                                                                                                \
    ATTR void PlanarProductCopy(int rows, int cols, const float* w, const float* b, const float* x, std::int64_t xs, \
                                float* y, std::int64_t ys, int n) {                                                  \
        PlanarProductBody<F, W, R, NF>(rows, cols, w, b, x, xs, y, ys, n);                                           \
    }                                                                                                                \
    ATTR void ToPlanarCopy(const float* src, std::int64_t ld, int rows, int n, int padded, float* dst,               \
                           std::int64_t stride) {                                                                    \
        TOPLANAR(src, ld, rows, n, padded, dst, stride);                                                             \
    }                                                                                                                \
    ATTR void FromPlanarCopy(const float* src, std::int64_t stride, int rows, int n, float* dst, std::int64_t ld) {  \
        FROMPLANAR(src, stride, rows, n, dst, ld);                                                                   \
    }                                                                                                                \
    template <LayerActivation A>                                                                                     \
    ATTR [[gnu::noinline]] void FusedLayerWith(const FusedLayerArgs& p);                                             \
    struct FusedLayerRun {                                                                                           \
        const FusedLayerArgs& p;                                                                                     \
        template <LayerActivation A>                                                                                 \
        [[gnu::always_inline]] void run() const {                                                                    \
            FusedLayerWith<A>(p);                                                                                    \
        }                                                                                                            \
    };                                                                                                               \
    ATTR void FusedLayerCopy(const FusedLayerArgs& p) {                                                              \
        WithActivation(p.activation, FusedLayerRun{p});                                                              \
    }                                                                                                                \
    constexpr Table kTable{                                                                                          \
        MatMul,          Depthwise,         Layer3,       Head3,          FastTanhCopy,  TanhCopy,                   \
        SigmoidCopy,     SiluCopy,          SoftsignCopy, HardTanhCopy,   ReluCopy,      LeakyReluCopy,              \
        PlanarLayerCopy, PlanarProductCopy, ToPlanarCopy, FromPlanarCopy, FusedLayerCopy};                           \
    }

// The table's entries are the bodies' signatures.
static_assert(std::is_same_v<decltype(Table::matMul), decltype(&MatMulTermsBody)>);
static_assert(std::is_same_v<decltype(Table::depthwise), decltype(&DepthwiseTermsBody)>);
static_assert(std::is_same_v<decltype(Table::a2Layer3), decltype(&A2Layer3Body)>);
static_assert(std::is_same_v<decltype(Table::a2Head3), decltype(&A2Head3Body)>);
static_assert(std::is_same_v<decltype(Table::softsign), decltype(&SoftsignBody)>);
static_assert(std::is_same_v<decltype(Table::hardTanh), decltype(&HardTanhBody)>);
static_assert(std::is_same_v<decltype(Table::relu), decltype(&ReLUBody)>);
static_assert(std::is_same_v<decltype(Table::leakyRelu), decltype(&LeakyReLUBody)>);
static_assert(std::is_same_v<decltype(Table::toPlanar), decltype(&ToPlanarBody)>);
static_assert(std::is_same_v<decltype(Table::fromPlanar), decltype(&FromPlanarBody)>);

}  // namespace nam::kernels
