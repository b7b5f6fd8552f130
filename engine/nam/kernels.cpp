#include "engine/nam/kernels.h"

#include <cmath>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

// This file is compiled with -O3 and contracted multiply-adds (engine
// CMakeLists). With GCC the hot entry points exist twice, for the x86-64
// baseline and for x86-64-v3 (AVX2, FMA); the dynamic loader picks one by the
// processor's features, so the program still starts on processors without AVX2.
// The fast tanh has a hand-written AVX2 path chosen the same way at run time.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define NAM_HOT __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define NAM_HOT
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

[[gnu::always_inline]] inline void Store8(float* p, v8 v) { std::memcpy(p, &v, sizeof v); }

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

NAM_HOT void MatMulTerms(int rows, int cols, int terms, const float* const* w, const float* const* x,
                         std::int64_t ldx, const float* bias, const float* init, float* y, std::int64_t ldy, int n) {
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

NAM_HOT void DepthwiseTerms(int channels, int terms, const float* const* w, const float* const* x, std::int64_t ldx,
                            const float* bias, const float* init, float* y, std::int64_t ldy, int n) {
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

// Eight channels: one vector per frame, FT frames per tile so that each weight
// column is loaded once for FT multiply-adds.
template <int K, int FT>
[[gnu::always_inline]] inline void A2Layer8Tile(const float* const* taps, const float* conv_w, v8 bias, v8 mixin,
                                                const float* cond, const float* w1, v8 b1, float* residual,
                                                float* head_sum, int t0) {
    v8 acc[FT];
    for (int f = 0; f < FT; ++f) {
        acc[f] = bias + mixin * cond[t0 + f];
    }
    for (int k = 0; k < K; ++k) {
        const float* wk = conv_w + k * 64;
        const float* xk = taps[k] + t0 * 8;
        for (int i = 0; i < 8; ++i) {
            const v8 wv = Load8(wk + i * 8);
            for (int f = 0; f < FT; ++f) {
                acc[f] += wv * xk[f * 8 + i];
            }
        }
    }
    for (int f = 0; f < FT; ++f) {
        const v8 z = acc[f];
        const v8 a = Leaky8(z);
        float* h = head_sum + (t0 + f) * 8;
        Store8(h, Load8(h) + a);
        float* r = residual + (t0 + f) * 8;
        v8 out = Load8(r) + b1;
        for (int i = 0; i < 8; ++i) {
            out += Load8(w1 + i * 8) * a[i];
        }
        Store8(r, out);
    }
}

template <int K>
[[gnu::always_inline]] inline void A2Layer8Impl(const float* const* taps, const float* conv_w, const float* conv_b,
                                            const float* mixin, const float* cond, const float* w1, const float* b1,
                                            float* residual, float* head_sum, int n) {
    const v8 bias = Load8(conv_b);
    const v8 mix = Load8(mixin);
    const v8 bias1 = Load8(b1);
    int t = 0;
    // Eight frames keep eight independent multiply-add chains in flight.
    for (; t + 8 <= n; t += 8) {
        A2Layer8Tile<K, 8>(taps, conv_w, bias, mix, cond, w1, bias1, residual, head_sum, t);
    }
    for (; t + 4 <= n; t += 4) {
        A2Layer8Tile<K, 4>(taps, conv_w, bias, mix, cond, w1, bias1, residual, head_sum, t);
    }
    for (; t < n; ++t) {
        A2Layer8Tile<K, 1>(taps, conv_w, bias, mix, cond, w1, bias1, residual, head_sum, t);
    }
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

NAM_HOT void A2Layer8(int kernel_size, const float* const* taps, const float* conv_w, const float* conv_b,
                      const float* mixin, const float* cond, const float* w1, const float* b1, float* residual,
                      float* head_sum, int n) {
    if (kernel_size == 6) {
        A2Layer8Impl<6>(taps, conv_w, conv_b, mixin, cond, w1, b1, residual, head_sum, n);
    } else if (kernel_size == 15) {
        A2Layer8Impl<15>(taps, conv_w, conv_b, mixin, cond, w1, b1, residual, head_sum, n);
    }
}

NAM_HOT void A2Layer3(int kernel_size, const float* const* taps, std::int64_t tap_stride, const float* conv_w,
                      const float* conv_b, const float* mixin, const float* cond, const float* w1, const float* b1,
                      float* residual, float* head_sum, std::int64_t block_stride, int n) {
    if (kernel_size == 6) {
        A2Layer3Impl<6>(taps, tap_stride, conv_w, conv_b, mixin, cond, w1, b1, residual, head_sum, block_stride, n);
    } else if (kernel_size == 15) {
        A2Layer3Impl<15>(taps, tap_stride, conv_w, conv_b, mixin, cond, w1, b1, residual, head_sum, block_stride, n);
    }
}

NAM_HOT void A2Head8(const float* const* taps, const float* w, float bias, float scale, float* out, int n) {
    for (int t = 0; t < n; ++t) {
        v8 acc{};
        for (int k = 0; k < 16; ++k) {
            acc += Load8(w + k * 8) * Load8(taps[k] + t * 8);
        }
        float sum = bias;
        for (int c = 0; c < 8; ++c) {
            sum += acc[c];
        }
        out[t] = sum * scale;
    }
}

NAM_HOT void A2Head3(const float* const* taps, std::int64_t tap_stride, const float* w, float bias, float scale,
                     float* out, int n) {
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
    constexpr float a = 0.82122666f;
    constexpr float b = 0.89322984f;
    constexpr float c = 2.4555075f;
    constexpr float d = 0.8146427f;
    constexpr float e = 2.4450665f;
    const float ax = std::fabs(x);
    const float x2 = x * x;
    const float num = ((a * ax + b) * x2 + c * (ax + 1.0f)) * x;
    const float den = std::fabs(x + d * x * ax) * (x2 + e) + e;
    return num / den;
}

#if defined(__GNUC__) && defined(__x86_64__)
// With AVX2 the division is a reciprocal estimate refined by one Newton-Raphson
// step (r' = 2r - r^2 den), well inside single precision for these
// denominators, which are never below e.
__attribute__((target("avx2,fma"))) void FastTanhAvx2(float* data, std::int64_t size) {
    const __m256 a = _mm256_set1_ps(0.82122666f);
    const __m256 b = _mm256_set1_ps(0.89322984f);
    const __m256 c = _mm256_set1_ps(2.4555075f);
    const __m256 d = _mm256_set1_ps(0.8146427f);
    const __m256 e = _mm256_set1_ps(2.4450665f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    std::int64_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const __m256 x = _mm256_loadu_ps(data + i);
        const __m256 ax = _mm256_and_ps(x, absMask);
        const __m256 x2 = _mm256_mul_ps(x, x);
        const __m256 num = _mm256_mul_ps(
            _mm256_fmadd_ps(_mm256_fmadd_ps(a, ax, b), x2, _mm256_mul_ps(c, _mm256_add_ps(ax, one))), x);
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

bool HasAvx2Fma() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return has;
}
#endif

}  // namespace

void FastTanh(float* data, std::int64_t size) {
#if defined(__GNUC__) && defined(__x86_64__)
    if (size >= 8 && HasAvx2Fma()) {
        FastTanhAvx2(data, size);
        return;
    }
#endif
    for (std::int64_t i = 0; i < size; ++i) {
        data[i] = FastTanhScalar(data[i]);
    }
}

NAM_HOT void Softsign(float* data, std::int64_t size) {
    for (std::int64_t i = 0; i < size; ++i) {
        data[i] = data[i] / (1.0f + std::fabs(data[i]));
    }
}

NAM_HOT void HardTanh(float* data, std::int64_t size) {
    for (std::int64_t i = 0; i < size; ++i) {
        const float v = data[i];
        data[i] = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
    }
}

NAM_HOT void ReLU(float* data, std::int64_t size) {
    for (std::int64_t i = 0; i < size; ++i) {
        data[i] = data[i] > 0.0f ? data[i] : 0.0f;
    }
}

NAM_HOT void LeakyReLU(float* data, std::int64_t size, float slope) {
    for (std::int64_t i = 0; i < size; ++i) {
        const float v = data[i];
        data[i] = v <= 0.0f ? v * slope : v;
    }
}

}  // namespace nam::kernels
