#include "engine/effects/cabinets/SimdFFT.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include <emmintrin.h>

namespace raredazo {

SimdFFT::SimdFFT(std::uint64_t n) : size(n) {
    std::uint64_t m = n;
    while (m > 1) {
        m >>= 1;
        ++log2Size;
    }
    scratchRe.assign(n, 0.0f);
    scratchIm.assign(n, 0.0f);
}

void SimdFFT::PrecomputeTwiddles() {
    stageTwiddlesRe.resize(log2Size);
    stageTwiddlesIm.resize(log2Size);
    for (std::uint64_t s = 1; s <= log2Size; ++s) {
        const std::uint64_t m = std::uint64_t{1} << s;
        const std::uint64_t h = m / 2;
        const float step = static_cast<float>(-2.0 * std::numbers::pi / static_cast<double>(m));
        AlignedFloats& re = stageTwiddlesRe[s - 1];
        AlignedFloats& im = stageTwiddlesIm[s - 1];
        re.assign(h, 0.0f);
        im.assign(h, 0.0f);
        re[0] = 1.0f;
        im[0] = 0.0f;
        for (std::uint64_t j = 1; j < h; ++j) {
            const float angle = static_cast<float>(j) * step;
            re[j] = std::cos(angle);
            im[j] = std::sin(angle);
        }
    }
}

void SimdFFT::FillBitReverse() {
    bitReverse.assign(size, 0);
    for (std::uint64_t i = 0; i < size; ++i) {
        std::uint64_t r = 0;
        for (std::uint64_t b = 0; b < log2Size; ++b)
            r |= ((i >> b) & 1u) << (log2Size - 1 - b);
        bitReverse[i] = r;
    }
}

void SimdFFT::Forward(const float* inRe, const float* inIm, float* outRe, float* outIm) {
    Transform(inRe, inIm, outRe, outIm, false);
}

void SimdFFT::Inverse(const float* inRe, const float* inIm, float* outRe, float* outIm) {
    Transform(inRe, inIm, outRe, outIm, true);
}

namespace {

struct Complex4 {
    __m128 re;
    __m128 im;
};

inline Complex4 Load(const float* re, const float* im) { return {_mm_load_ps(re), _mm_load_ps(im)}; }

inline void Store(float* re, float* im, Complex4 v) {
    _mm_store_ps(re, v.re);
    _mm_store_ps(im, v.im);
}

// w * b with the scalar formula (w.re b.re - w.im b.im, w.re b.im + w.im b.re).
inline Complex4 Multiply(Complex4 w, Complex4 b) {
    return {_mm_sub_ps(_mm_mul_ps(w.re, b.re), _mm_mul_ps(w.im, b.im)),
            _mm_add_ps(_mm_mul_ps(w.re, b.im), _mm_mul_ps(w.im, b.re))};
}

inline Complex4 Add(Complex4 a, Complex4 b) { return {_mm_add_ps(a.re, b.re), _mm_add_ps(a.im, b.im)}; }
inline Complex4 Sub(Complex4 a, Complex4 b) { return {_mm_sub_ps(a.re, b.re), _mm_sub_ps(a.im, b.im)}; }

}  // namespace

// Real-time safe: no allocation, no locks (all of the transforms below).
void SimdFFT::FirstPass(const float* inRe, const float* inIm, float sign) {
    const std::uint64_t n = size;
    float* re = scratchRe.data();
    float* im = scratchIm.data();
    const std::uint64_t* rev = bitReverse.data();
    if (log2Size < 2) {
        for (std::uint64_t i = 0; i < n; ++i) {
            re[i] = inRe[rev[i]];
            im[i] = inIm != nullptr ? inIm[rev[i]] : 0.0f;
        }
        if (log2Size == 1) {
            const float ar = re[0], ai = im[0], br = re[1], bi = im[1];
            re[0] = ar + br;
            im[0] = ai + bi;
            re[1] = ar - br;
            im[1] = ai - bi;
        }
        return;
    }
    // Stage 1 has the twiddle 1 and stage 2 the twiddles 1 and w1; the
    // products by 1 are left out (they are exact for finite values).
    const float w1Re = stageTwiddlesRe[1][1];
    const float w1Im = stageTwiddlesIm[1][1] * sign;
    for (std::uint64_t g = 0; g < n; g += 4) {
        const float x0r = inRe[rev[g]], x1r = inRe[rev[g + 1]];
        const float x2r = inRe[rev[g + 2]], x3r = inRe[rev[g + 3]];
        float x0i = 0.0f, x1i = 0.0f, x2i = 0.0f, x3i = 0.0f;
        if (inIm != nullptr) {
            x0i = inIm[rev[g]];
            x1i = inIm[rev[g + 1]];
            x2i = inIm[rev[g + 2]];
            x3i = inIm[rev[g + 3]];
        }
        const float a0r = x0r + x1r, a0i = x0i + x1i;
        const float a1r = x0r - x1r, a1i = x0i - x1i;
        const float a2r = x2r + x3r, a2i = x2i + x3i;
        const float a3r = x2r - x3r, a3i = x2i - x3i;
        const float tr = w1Re * a3r - w1Im * a3i;
        const float ti = w1Re * a3i + w1Im * a3r;
        re[g] = a0r + a2r;
        im[g] = a0i + a2i;
        re[g + 2] = a0r - a2r;
        im[g + 2] = a0i - a2i;
        re[g + 1] = a1r + tr;
        im[g + 1] = a1i + ti;
        re[g + 3] = a1r - tr;
        im[g + 3] = a1i - ti;
    }
}

void SimdFFT::RunStages(std::uint64_t first, std::uint64_t last, float sign) {
    const std::uint64_t n = size;
    float* re = scratchRe.data();
    float* im = scratchIm.data();
    const __m128 signs = _mm_set1_ps(sign);
    auto twiddles = [&](std::uint64_t s, std::uint64_t j) {
        return Complex4{_mm_load_ps(stageTwiddlesRe[s - 1].data() + j),
                        _mm_mul_ps(_mm_load_ps(stageTwiddlesIm[s - 1].data() + j), signs)};
    };
    std::uint64_t s = first;
    // Two radix-2 stages per pass over the data, with the same butterflies.
    for (; s + 1 <= last; s += 2) {
        const std::uint64_t h = std::uint64_t{1} << (s - 1);
        for (std::uint64_t g = 0; g < n; g += 4 * h) {
            for (std::uint64_t j = 0; j < h; j += 4) {
                const std::uint64_t i0 = g + j, i1 = i0 + h, i2 = i1 + h, i3 = i2 + h;
                const Complex4 w = twiddles(s, j);
                const Complex4 x0 = Load(re + i0, im + i0), x1 = Load(re + i1, im + i1);
                const Complex4 x2 = Load(re + i2, im + i2), x3 = Load(re + i3, im + i3);
                Complex4 t = Multiply(w, x1);
                const Complex4 y0 = Add(x0, t), y1 = Sub(x0, t);
                t = Multiply(w, x3);
                const Complex4 y2 = Add(x2, t), y3 = Sub(x2, t);
                t = Multiply(twiddles(s + 1, j), y2);
                Store(re + i0, im + i0, Add(y0, t));
                Store(re + i2, im + i2, Sub(y0, t));
                t = Multiply(twiddles(s + 1, h + j), y3);
                Store(re + i1, im + i1, Add(y1, t));
                Store(re + i3, im + i3, Sub(y1, t));
            }
        }
    }
    for (; s <= last; ++s) {
        const std::uint64_t h = std::uint64_t{1} << (s - 1);
        for (std::uint64_t g = 0; g < n; g += 2 * h) {
            for (std::uint64_t j = 0; j < h; j += 4) {
                const std::uint64_t i0 = g + j, i1 = i0 + h;
                const Complex4 x0 = Load(re + i0, im + i0);
                const Complex4 t = Multiply(twiddles(s, j), Load(re + i1, im + i1));
                Store(re + i0, im + i0, Add(x0, t));
                Store(re + i1, im + i1, Sub(x0, t));
            }
        }
    }
}

void SimdFFT::Transform(const float* inRe, const float* inIm, float* outRe, float* outIm, bool inverse) {
    const float sign = inverse ? -1.0f : 1.0f;
    FirstPass(inRe, inIm, sign);
    RunStages(3, log2Size, sign);
    std::memcpy(outRe, scratchRe.data(), size * sizeof(float));
    std::memcpy(outIm, scratchIm.data(), size * sizeof(float));
}

void SimdFFT::ForwardReal(const float* in, float* outRe, float* outIm) {
    FirstPass(in, nullptr, 1.0f);
    RunStages(3, log2Size, 1.0f);
    std::memcpy(outRe, scratchRe.data(), size * sizeof(float));
    std::memcpy(outIm, scratchIm.data(), size * sizeof(float));
}

void SimdFFT::InverseRealUpperHalf(const float* inRe, const float* inIm, float* out) {
    const std::uint64_t half = size / 2;
    if (log2Size < 3) {
        FirstPass(inRe, inIm, -1.0f);
        std::memcpy(out, scratchRe.data() + half, half * sizeof(float));
        return;
    }
    FirstPass(inRe, inIm, -1.0f);
    RunStages(3, log2Size - 1, -1.0f);
    // Last stage: one group; only x[half + j] = a - w b is kept, real part only.
    const float* re = scratchRe.data();
    const float* im = scratchIm.data();
    const float* wRe = stageTwiddlesRe[log2Size - 1].data();
    const float* wIm = stageTwiddlesIm[log2Size - 1].data();
    const __m128 minus = _mm_set1_ps(-1.0f);
    for (std::uint64_t j = 0; j < half; j += 4) {
        const __m128 wr = _mm_load_ps(wRe + j);
        const __m128 wi = _mm_mul_ps(_mm_load_ps(wIm + j), minus);
        const __m128 tr = _mm_sub_ps(_mm_mul_ps(wr, _mm_load_ps(re + half + j)),
                                     _mm_mul_ps(wi, _mm_load_ps(im + half + j)));
        _mm_storeu_ps(out + j, _mm_sub_ps(_mm_load_ps(re + j), tr));
    }
}

}  // namespace raredazo
