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
        ScalarRows(r0, rows, cols, terms, w, ldw, x, ldx, bias, init, y, ldy, n);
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
        // Leaky ReLU as a lane select: z where z > 0, else slope x z.
        const v8 leaky = z * kA2Slope;
        const v8i positive = z > 0.0f;
        v8i zBits;
        v8i leakyBits;
        std::memcpy(&zBits, &z, sizeof z);
        std::memcpy(&leakyBits, &leaky, sizeof leaky);
        const v8i aBits = (positive & zBits) | (~positive & leakyBits);
        v8 a;
        std::memcpy(&a, &aBits, sizeof a);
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
[[gnu::always_inline]] inline void A2Layer8(const float* const* taps, const float* conv_w, const float* conv_b,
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

// Three channels: straight-line code per frame.
template <int K>
[[gnu::always_inline]] inline void A2Layer3(const float* const* taps, const float* conv_w, const float* conv_b,
                                            const float* mixin, const float* cond, const float* w1, const float* b1,
                                            float* residual, float* head_sum, int n) {
    for (int t = 0; t < n; ++t) {
        float z[3];
        for (int r = 0; r < 3; ++r) {
            z[r] = conv_b[r] + mixin[r] * cond[t];
        }
        for (int k = 0; k < K; ++k) {
            const float* wk = conv_w + k * 9;
            const float* x = taps[k] + t * 3;
            for (int i = 0; i < 3; ++i) {
                for (int r = 0; r < 3; ++r) {
                    z[r] += wk[i * 3 + r] * x[i];
                }
            }
        }
        float a[3];
        for (int r = 0; r < 3; ++r) {
            a[r] = z[r] <= 0.0f ? z[r] * kA2Slope : z[r];
            head_sum[t * 3 + r] += a[r];
        }
        for (int r = 0; r < 3; ++r) {
            float out = b1[r];
            for (int i = 0; i < 3; ++i) {
                out += w1[i * 3 + r] * a[i];
            }
            residual[t * 3 + r] += out;
        }
    }
}

template <int N>
[[gnu::always_inline]] inline void A2HeadImpl(const float* const* taps, const float* w, float bias, float scale,
                                              float* out, int n) {
    for (int t = 0; t < n; ++t) {
        float acc[N] = {};
        for (int k = 0; k < 16; ++k) {
            const float* x = taps[k] + t * N;
            for (int c = 0; c < N; ++c) {
                acc[c] += w[k * N + c] * x[c];
            }
        }
        float sum = bias;
        for (int c = 0; c < N; ++c) {
            sum += acc[c];
        }
        out[t] = sum * scale;
    }
}

}  // namespace

NAM_HOT void A2Layer(int channels, int kernel_size, const float* const* taps, const float* conv_w,
                     const float* conv_b, const float* mixin, const float* cond, const float* w1, const float* b1,
                     float* residual, float* head_sum, int n) {
    if (channels == 8) {
        if (kernel_size == 6) {
            A2Layer8<6>(taps, conv_w, conv_b, mixin, cond, w1, b1, residual, head_sum, n);
        } else if (kernel_size == 15) {
            A2Layer8<15>(taps, conv_w, conv_b, mixin, cond, w1, b1, residual, head_sum, n);
        }
    } else if (channels == 3) {
        if (kernel_size == 6) {
            A2Layer3<6>(taps, conv_w, conv_b, mixin, cond, w1, b1, residual, head_sum, n);
        } else if (kernel_size == 15) {
            A2Layer3<15>(taps, conv_w, conv_b, mixin, cond, w1, b1, residual, head_sum, n);
        }
    }
}

NAM_HOT void A2Head(int channels, const float* const* taps, const float* w, float bias, float scale, float* out,
                    int n) {
    if (channels == 8) {
        A2HeadImpl<8>(taps, w, bias, scale, out, n);
    } else if (channels == 3) {
        A2HeadImpl<3>(taps, w, bias, scale, out, n);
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
