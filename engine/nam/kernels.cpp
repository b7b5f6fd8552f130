#include "engine/nam/kernels.h"

#include <cmath>
#include <cstring>

// This file is compiled with -O3 and contracted multiply-adds (engine
// CMakeLists). With GCC every entry point below exists twice, for the x86-64
// baseline and for x86-64-v3 (AVX2, FMA); the dynamic loader picks one by the
// processor's features, so the program still starts on processors without AVX2.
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
                                        std::int64_t ldx, const float* bias, bool accumulate, float* y,
                                        std::int64_t ldy, int r0, int t0) {
    v8 acc[FT][RV];
    for (int f = 0; f < FT; ++f) {
        for (int r = 0; r < RV; ++r) {
            if (accumulate) {
                acc[f][r] = Load8(y + (t0 + f) * ldy + r0 + 8 * r);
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
                                              bool accumulate, float* y, std::int64_t ldy, int n) {
    for (int t = 0; t < n; ++t) {
        float* yt = y + t * ldy;
        for (int r = r0; r < r1; ++r) {
            float acc = (accumulate ? yt[r] : 0.0f) + (bias != nullptr ? bias[r] : 0.0f);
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
                                            bool accumulate, float* y, std::int64_t ldy, int n) {
    int t = 0;
    for (; t + FT <= n; t += FT) {
        Tile<RV, FT>(cols, terms, w, ldw, x, ldx, bias, accumulate, y, ldy, r0, t);
    }
    for (; t < n; ++t) {
        Tile<RV, 1>(cols, terms, w, ldw, x, ldx, bias, accumulate, y, ldy, r0, t);
    }
}

}  // namespace

NAM_HOT void MatMulTerms(int rows, int cols, int terms, const float* const* w, const float* const* x,
                         std::int64_t ldx, const float* bias, bool accumulate, float* y, std::int64_t ldy, int n) {
    if (n <= 0 || rows <= 0) {
        return;
    }
    const int ldw = rows;
    int r0 = 0;
    // Eight accumulators per tile keep both multiply-add units busy.
    for (; r0 + 32 <= rows; r0 += 32) {
        RowBlock<4, 2>(r0, cols, terms, w, ldw, x, ldx, bias, accumulate, y, ldy, n);
    }
    for (; r0 + 16 <= rows; r0 += 16) {
        RowBlock<2, 4>(r0, cols, terms, w, ldw, x, ldx, bias, accumulate, y, ldy, n);
    }
    for (; r0 + 8 <= rows; r0 += 8) {
        RowBlock<1, 8>(r0, cols, terms, w, ldw, x, ldx, bias, accumulate, y, ldy, n);
    }
    if (r0 < rows) {
        ScalarRows(r0, rows, cols, terms, w, ldw, x, ldx, bias, accumulate, y, ldy, n);
    }
}

NAM_HOT void DepthwiseTerms(int channels, int terms, const float* const* w, const float* const* x, std::int64_t ldx,
                            const float* bias, bool accumulate, float* y, std::int64_t ldy, int n) {
    for (int t = 0; t < n; ++t) {
        float* yt = y + t * ldy;
        for (int c = 0; c < channels; ++c) {
            yt[c] = (accumulate ? yt[c] : 0.0f) + (bias != nullptr ? bias[c] : 0.0f);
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

NAM_HOT void FastTanh(float* data, std::int64_t size) {
    constexpr float a = 0.82122666f;
    constexpr float b = 0.89322984f;
    constexpr float c = 2.4555075f;
    constexpr float d = 0.8146427f;
    constexpr float e = 2.4450665f;
    for (std::int64_t i = 0; i < size; ++i) {
        const float x = data[i];
        const float ax = std::fabs(x);
        const float x2 = x * x;
        const float num = ((a * ax + b) * x2 + c * (ax + 1.0f)) * x;
        const float den = std::fabs(x + d * x * ax) * (x2 + e) + e;
        data[i] = num / den;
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
