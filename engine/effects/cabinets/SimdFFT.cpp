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

// Real-time safe: no allocation, no locks.
void SimdFFT::Transform(const float* inRe, const float* inIm, float* outRe, float* outIm, bool inverse) {
    const std::uint64_t n = size;
    float* re = scratchRe.data();
    float* im = scratchIm.data();
    const std::uint64_t* rev = bitReverse.data();
    const float sign = inverse ? -1.0f : 1.0f;

    std::uint64_t firstStage = 1;
    if (log2Size >= 2) {
        // The bit-reversal gather and the first two stages in one pass. Stage 1
        // has the twiddle 1 and stage 2 the twiddles 1 and w1; the products by 1
        // are left out (they are exact for finite values).
        const float w1Re = stageTwiddlesRe[1][1];
        const float w1Im = stageTwiddlesIm[1][1] * sign;
        for (std::uint64_t g = 0; g < n; g += 4) {
            const float x0r = inRe[rev[g]], x0i = inIm[rev[g]];
            const float x1r = inRe[rev[g + 1]], x1i = inIm[rev[g + 1]];
            const float x2r = inRe[rev[g + 2]], x2i = inIm[rev[g + 2]];
            const float x3r = inRe[rev[g + 3]], x3i = inIm[rev[g + 3]];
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
        firstStage = 3;
    } else {
        for (std::uint64_t i = 0; i < n; ++i) {
            re[i] = inRe[rev[i]];
            im[i] = inIm[rev[i]];
        }
    }

    for (std::uint64_t s = firstStage; s <= log2Size; ++s) {
        const std::uint64_t h = std::uint64_t{1} << (s - 1);
        const std::uint64_t m = 2 * h;
        const float* wRe = stageTwiddlesRe[s - 1].data();
        const float* wIm = stageTwiddlesIm[s - 1].data();
        if (h >= 4) {
            const __m128 signs = _mm_set1_ps(sign);
            for (std::uint64_t g = 0; g < n; g += m) {
                float* aRe = re + g;
                float* aIm = im + g;
                float* bRe = re + g + h;
                float* bIm = im + g + h;
                for (std::uint64_t j = 0; j < h; j += 4) {
                    const __m128 wr = _mm_load_ps(wRe + j);
                    const __m128 wi = _mm_mul_ps(_mm_load_ps(wIm + j), signs);
                    const __m128 br = _mm_load_ps(bRe + j);
                    const __m128 bi = _mm_load_ps(bIm + j);
                    const __m128 tr = _mm_sub_ps(_mm_mul_ps(wr, br), _mm_mul_ps(wi, bi));
                    const __m128 ti = _mm_add_ps(_mm_mul_ps(wr, bi), _mm_mul_ps(wi, br));
                    const __m128 ar = _mm_load_ps(aRe + j);
                    const __m128 ai = _mm_load_ps(aIm + j);
                    _mm_store_ps(aRe + j, _mm_add_ps(ar, tr));
                    _mm_store_ps(aIm + j, _mm_add_ps(ai, ti));
                    _mm_store_ps(bRe + j, _mm_sub_ps(ar, tr));
                    _mm_store_ps(bIm + j, _mm_sub_ps(ai, ti));
                }
            }
        } else {
            for (std::uint64_t g = 0; g < n; g += m) {
                for (std::uint64_t j = 0; j < h; ++j) {
                    const float wr = wRe[j];
                    const float wi = wIm[j] * sign;
                    const float br = re[g + h + j];
                    const float bi = im[g + h + j];
                    const float tr = wr * br - wi * bi;
                    const float ti = wr * bi + wi * br;
                    const float ar = re[g + j];
                    const float ai = im[g + j];
                    re[g + j] = ar + tr;
                    im[g + j] = ai + ti;
                    re[g + h + j] = ar - tr;
                    im[g + h + j] = ai - ti;
                }
            }
        }
    }
    std::memcpy(outRe, re, n * sizeof(float));
    std::memcpy(outIm, im, n * sizeof(float));
}

}  // namespace raredazo
