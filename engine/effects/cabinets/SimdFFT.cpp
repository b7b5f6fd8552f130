/*
 * Computes power-of-two FFTs by radix-2 decimation in time, with real and imaginary parts in
 * separate arrays. The input is gathered in bit-reversed order into two scratch arrays while
 * stages 1 and 2 are done; the later stages run in place there, in pairs while two remain, and the
 * result is copied out. PrecomputeTwiddles and FillBitReverse must both have run before a
 * transform, since the constructor fills neither table. Every transform overwrites the scratch
 * arrays, so one object cannot run two transforms at once. Inverses reuse the forward tables with
 * the imaginary twiddles negated and are not scaled.
 */
#include "engine/effects/cabinets/SimdFFT.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>

#include <emmintrin.h>
#include <immintrin.h>

namespace raredazo {

// The size must be a power of two, because every stage splits the data into equal blocks of
// doubling length. The loop counts halvings down to 1: 8 goes to 4, 2, 1 and gives log2Size 3. The
// scratch arrays get their full length here, so the transforms need not grow them.
SimdFFT::SimdFFT(std::uint64_t n) : size(n) {
    std::uint64_t m = n;
    while (m > 1) {
        m >>= 1;
        ++log2Size;
    }
    scratchRe.assign(n, 0.0f);
    scratchIm.assign(n, 0.0f);
}

// Stage s joins two blocks of 2^(s-1) values and has its own table of that many factors exp(-2 pi
// i j / 2^s), stored at index s - 1. Stage 3, for instance, holds four, at angles 0, -pi/4, -pi/2
// and -3pi/4. With one contiguous table per stage, neighbouring butterflies can load their
// twiddles straight into a vector.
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
            // Each angle is formed from j instead of by repeated addition, so rounding errors do
            // not build up along the table.
            const float angle = static_cast<float>(j) * step;
            re[j] = std::cos(angle);
            im[j] = std::sin(angle);
        }
    }
}

// Entry i is i with its low log2Size bits reversed: for size 8, 3 (011) maps to 6 (110) and 1 to
// 4. Reading the input through this table is what lets the stages combine adjacent blocks and
// still leave the result in natural order. For size 1 the inner loop does not run and the only
// entry is 0.
void SimdFFT::FillBitReverse() {
    bitReverse.assign(size, 0);
    for (std::uint64_t i = 0; i < size; ++i) {
        std::uint64_t r = 0;
        for (std::uint64_t b = 0; b < log2Size; ++b) r |= ((i >> b) & 1u) << (log2Size - 1 - b);
        bitReverse[i] = r;
    }
}

// Input and output may be the same buffers, because Transform reads the whole input into scratch
// before it writes anything.
void SimdFFT::Forward(const float* inRe, const float* inIm, float* outRe, float* outIm) {
    Transform(inRe, inIm, outRe, outIm, false);
}

// The result is size times the true inverse: at size 8, a spectrum of eight ones gives 8 at sample
// 0 and 0 elsewhere. Dividing by size is left to the caller, who can fold it into another gain.
void SimdFFT::Inverse(const float* inRe, const float* inIm, float* outRe, float* outIm) {
    Transform(inRe, inIm, outRe, outIm, true);
}

namespace {

// Four complex numbers, one per lane, in the same split layout as the arrays, so loading and
// storing need no shuffles.
struct Complex4 {
    __m128 re;
    __m128 im;
};

// Both pointers must be 16-byte aligned, as must those given to Store. The SSE stage loops keep to
// this by using only offsets that are multiples of four floats.
inline Complex4 Load(const float* re, const float* im) {
    return {_mm_load_ps(re), _mm_load_ps(im)};
}

inline void Store(float* re, float* im, Complex4 v) {
    _mm_store_ps(re, v.re);
    _mm_store_ps(im, v.im);
}

// w * b with the scalar formula (w.re b.re - w.im b.im, w.re b.im + w.im b.re).
inline Complex4 Multiply(Complex4 w, Complex4 b) {
    return {_mm_sub_ps(_mm_mul_ps(w.re, b.re), _mm_mul_ps(w.im, b.im)),
            _mm_add_ps(_mm_mul_ps(w.re, b.im), _mm_mul_ps(w.im, b.re))};
}

inline Complex4 Add(Complex4 a, Complex4 b) {
    return {_mm_add_ps(a.re, b.re), _mm_add_ps(a.im, b.im)};
}
inline Complex4 Sub(Complex4 a, Complex4 b) {
    return {_mm_sub_ps(a.re, b.re), _mm_sub_ps(a.im, b.im)};
}

}  // namespace

// Real-time safe: no allocation, no locks (all of the transforms below).
void SimdFFT::FirstPass(const float* inRe, const float* inIm, float sign) {
    const std::uint64_t n = size;
    float* re = scratchRe.data();
    float* im = scratchIm.data();
    const std::uint64_t* rev = bitReverse.data();
    // Sizes 1 and 2 have no stage 2, so its twiddle table does not exist and this branch must
    // return before the read below. Size 1 is a plain copy, size 2 one sum and one difference.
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
    // w1 lies at angle -pi/2, so it is about -i, and the sign turns it into about +i for the
    // inverse. Its cosine is rounded in float and need not be exactly zero, so the full complex
    // product is kept, as in an ordinary butterfly.
    const float w1Im = stageTwiddlesIm[1][1] * sign;
    std::uint64_t start = 0;
    // A power of two from 16 up is a multiple of 16, so the vector loop covers all of it and start
    // = n skips the scalar loop, which is left with sizes 4 and 8.
    if (n >= 16) {
        // Four groups of four at a time: lane q of each vector belongs to
        // group q; a transpose puts every group back in order for the stores.
        const __m128 wr = _mm_set1_ps(w1Re);
        const __m128 wi = _mm_set1_ps(w1Im);
        // Collects element k of four consecutive groups. With g = 0 and k = 1 it fetches the
        // inputs for positions 1, 5, 9 and 13, which bit reversal scatters, hence the four
        // separate reads.
        auto gather = [&](const float* src, std::uint64_t g, int k) {
            return _mm_setr_ps(src[rev[g + k]], src[rev[g + 4 + k]], src[rev[g + 8 + k]], src[rev[g + 12 + k]]);
        };
        for (std::uint64_t g = 0; g + 16 <= n; g += 16) {
            const __m128 x0r = gather(inRe, g, 0), x1r = gather(inRe, g, 1);
            const __m128 x2r = gather(inRe, g, 2), x3r = gather(inRe, g, 3);
            __m128 x0i = _mm_setzero_ps(), x1i = x0i, x2i = x0i, x3i = x0i;
            // A null inIm marks a real signal: the imaginary lanes stay zero and the same
            // arithmetic follows.
            if (inIm != nullptr) {
                x0i = gather(inIm, g, 0);
                x1i = gather(inIm, g, 1);
                x2i = gather(inIm, g, 2);
                x3i = gather(inIm, g, 3);
            }
            // Stage 1 pairs elements (0, 1) and (2, 3) of each group.
            const __m128 a0r = _mm_add_ps(x0r, x1r), a0i = _mm_add_ps(x0i, x1i);
            const __m128 a1r = _mm_sub_ps(x0r, x1r), a1i = _mm_sub_ps(x0i, x1i);
            const __m128 a2r = _mm_add_ps(x2r, x3r), a2i = _mm_add_ps(x2i, x3i);
            const __m128 a3r = _mm_sub_ps(x2r, x3r), a3i = _mm_sub_ps(x2i, x3i);
            // Stage 2 pairs elements (0, 2) with twiddle 1 and (1, 3) with w1, so a3 is the only
            // value that needs a product.
            const __m128 tr = _mm_sub_ps(_mm_mul_ps(wr, a3r), _mm_mul_ps(wi, a3i));
            const __m128 ti = _mm_add_ps(_mm_mul_ps(wr, a3i), _mm_mul_ps(wi, a3r));
            __m128 o0r = _mm_add_ps(a0r, a2r), o1r = _mm_add_ps(a1r, tr);
            __m128 o2r = _mm_sub_ps(a0r, a2r), o3r = _mm_sub_ps(a1r, tr);
            __m128 o0i = _mm_add_ps(a0i, a2i), o1i = _mm_add_ps(a1i, ti);
            __m128 o2i = _mm_sub_ps(a0i, a2i), o3i = _mm_sub_ps(a1i, ti);
            // Before the transpose o1r holds element 1 of all four groups; afterwards it holds
            // elements 0 to 3 of the second group, which belong at re + g + 4.
            _MM_TRANSPOSE4_PS(o0r, o1r, o2r, o3r);
            _MM_TRANSPOSE4_PS(o0i, o1i, o2i, o3i);
            _mm_store_ps(re + g, o0r);
            _mm_store_ps(re + g + 4, o1r);
            _mm_store_ps(re + g + 8, o2r);
            _mm_store_ps(re + g + 12, o3r);
            _mm_store_ps(im + g, o0i);
            _mm_store_ps(im + g + 4, o1i);
            _mm_store_ps(im + g + 8, o2i);
            _mm_store_ps(im + g + 12, o3i);
        }
        start = n;
    }
    for (std::uint64_t g = start; g < n; g += 4) {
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

namespace {
// Read once at start-up, so the audio path never meets a first-use guard.
const bool gCpuHasAvx = [] {
    // Static initialisers can run before the runtime has collected the processor's features, so
    // they are collected explicitly before the query.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}();
std::atomic<bool> gAvxDisabled{false};
}  // namespace

// Until gCpuHasAvx is initialised it reads as false, so a call from another static initialiser
// merely selects the SSE path.
bool CpuHasAvx() {
    return gCpuHasAvx && !gAvxDisabled.load(std::memory_order_relaxed);
}

// Relaxed ordering is enough because the flag guards no other data. RunStages checks it once per
// call, so a change never switches paths in the middle of a call.
void DisableAvxForTesting(bool disabled) {
    gAvxDisabled.store(disabled, std::memory_order_relaxed);
}

namespace {

// Real and imaginary parts of w * b.
#define QM_MUL_RE(wr, wi, br, bi) _mm256_sub_ps(_mm256_mul_ps(wr, br), _mm256_mul_ps(wi, bi))
// The arguments are expanded twice, so pass plain variables. The macros expand inside
// RunStagesAvx, whose target attribute is what permits the AVX intrinsics.
#define QM_MUL_IM(wr, wi, br, bi) _mm256_add_ps(_mm256_mul_ps(wr, bi), _mm256_mul_ps(wi, br))

// The butterflies of RunStages eight at a time, for stages whose half-size is
// at least 8. The same operations in the same order as the SSE path (no fused
// multiply-add), so the results are identical.
__attribute__((target("avx"))) void RunStagesAvx(float* re, float* im, std::uint64_t n, std::uint64_t first,
                                                 std::uint64_t last, float sign, const std::vector<AlignedFloats>& twRe,
                                                 const std::vector<AlignedFloats>& twIm) {
    // Multiplying the imaginary twiddles by this vector conjugates them when sign is -1, which
    // turns the forward tables into inverse ones.
    const __m256 signs = _mm256_set1_ps(sign);
    std::uint64_t s = first;
    for (; s + 1 <= last; s += 2) {
        const std::uint64_t h = std::uint64_t{1} << (s - 1);
        const float* w1r = twRe[s - 1].data();
        const float* w1i = twIm[s - 1].data();
        const float* w2r = twRe[s].data();
        const float* w2i = twIm[s].data();
        for (std::uint64_t g = 0; g < n; g += 4 * h) {
            for (std::uint64_t j = 0; j < h; j += 8) {
                // Four blocks of length h take part. Stage s joins i0 with i1 and i2 with i3;
                // stage s + 1 then joins i0 with i2 and i1 with i3. Unaligned loads are used, so
                // the arrays need no 32-byte alignment.
                const std::uint64_t i0 = g + j, i1 = i0 + h, i2 = i1 + h, i3 = i2 + h;
                const __m256 wr = _mm256_loadu_ps(w1r + j);
                const __m256 wi = _mm256_mul_ps(_mm256_loadu_ps(w1i + j), signs);
                const __m256 x0r = _mm256_loadu_ps(re + i0), x0i = _mm256_loadu_ps(im + i0);
                const __m256 x1r = _mm256_loadu_ps(re + i1), x1i = _mm256_loadu_ps(im + i1);
                const __m256 x2r = _mm256_loadu_ps(re + i2), x2i = _mm256_loadu_ps(im + i2);
                const __m256 x3r = _mm256_loadu_ps(re + i3), x3i = _mm256_loadu_ps(im + i3);
                __m256 tr = QM_MUL_RE(wr, wi, x1r, x1i), ti = QM_MUL_IM(wr, wi, x1r, x1i);
                const __m256 y0r = _mm256_add_ps(x0r, tr), y0i = _mm256_add_ps(x0i, ti);
                const __m256 y1r = _mm256_sub_ps(x0r, tr), y1i = _mm256_sub_ps(x0i, ti);
                tr = QM_MUL_RE(wr, wi, x3r, x3i);
                ti = QM_MUL_IM(wr, wi, x3r, x3i);
                const __m256 y2r = _mm256_add_ps(x2r, tr), y2i = _mm256_add_ps(x2i, ti);
                const __m256 y3r = _mm256_sub_ps(x2r, tr), y3i = _mm256_sub_ps(x2i, ti);
                const __m256 vr = _mm256_loadu_ps(w2r + j);
                const __m256 vi = _mm256_mul_ps(_mm256_loadu_ps(w2i + j), signs);
                tr = QM_MUL_RE(vr, vi, y2r, y2i);
                ti = QM_MUL_IM(vr, vi, y2r, y2i);
                _mm256_storeu_ps(re + i0, _mm256_add_ps(y0r, tr));
                _mm256_storeu_ps(im + i0, _mm256_add_ps(y0i, ti));
                _mm256_storeu_ps(re + i2, _mm256_sub_ps(y0r, tr));
                _mm256_storeu_ps(im + i2, _mm256_sub_ps(y0i, ti));
                // The stage s + 1 table is 2h long. The i1 and i3 pair sits h further into its
                // block than i0 and i2, so its twiddles start at h + j.
                const __m256 ur = _mm256_loadu_ps(w2r + h + j);
                const __m256 ui = _mm256_mul_ps(_mm256_loadu_ps(w2i + h + j), signs);
                tr = QM_MUL_RE(ur, ui, y3r, y3i);
                ti = QM_MUL_IM(ur, ui, y3r, y3i);
                _mm256_storeu_ps(re + i1, _mm256_add_ps(y1r, tr));
                _mm256_storeu_ps(im + i1, _mm256_add_ps(y1i, ti));
                _mm256_storeu_ps(re + i3, _mm256_sub_ps(y1r, tr));
                _mm256_storeu_ps(im + i3, _mm256_sub_ps(y1i, ti));
            }
        }
    }
    // Runs once when the number of stages is odd, and not at all otherwise.
    for (; s <= last; ++s) {
        const std::uint64_t h = std::uint64_t{1} << (s - 1);
        const float* w1r = twRe[s - 1].data();
        const float* w1i = twIm[s - 1].data();
        for (std::uint64_t g = 0; g < n; g += 2 * h) {
            for (std::uint64_t j = 0; j < h; j += 8) {
                const std::uint64_t i0 = g + j, i1 = i0 + h;
                const __m256 wr = _mm256_loadu_ps(w1r + j);
                const __m256 wi = _mm256_mul_ps(_mm256_loadu_ps(w1i + j), signs);
                const __m256 br = _mm256_loadu_ps(re + i1), bi = _mm256_loadu_ps(im + i1);
                const __m256 tr = QM_MUL_RE(wr, wi, br, bi), ti = QM_MUL_IM(wr, wi, br, bi);
                const __m256 ar = _mm256_loadu_ps(re + i0), ai = _mm256_loadu_ps(im + i0);
                _mm256_storeu_ps(re + i0, _mm256_add_ps(ar, tr));
                _mm256_storeu_ps(im + i0, _mm256_add_ps(ai, ti));
                _mm256_storeu_ps(re + i1, _mm256_sub_ps(ar, tr));
                _mm256_storeu_ps(im + i1, _mm256_sub_ps(ai, ti));
            }
        }
    }
}

#undef QM_MUL_RE
#undef QM_MUL_IM

}  // namespace

void SimdFFT::RunStages(std::uint64_t first, std::uint64_t last, float sign) {
    // Stage 3 (half-size 4) stays on SSE; from stage 4 on AVX takes over
    // where the processor has it. Stage 3 pairs with stage 4 on SSE when it
    // is the start of a pair, so AVX always begins at an even pair boundary.
    if (CpuHasAvx() && last >= 4) {
        // At size 512, stages 3 and 4 run on SSE, then AVX takes 5 with 6, 7 with 8, and 9 alone.
        // At size 16 nothing is left after the SSE pair, which the check on first below catches.
        if (first <= 3) {
            RunStagesSse(first, std::min<std::uint64_t>(last, 4), sign);
            first = 5;
        }
        if (first <= last)
            RunStagesAvx(scratchRe.data(), scratchIm.data(), size, first, last, sign, stageTwiddlesRe, stageTwiddlesIm);
        return;
    }
    RunStagesSse(first, last, sign);
}

// first must be at least 3, since each step handles four values and h has to be a multiple of 4.
// When last is below first, as for sizes up to 4, both loops are skipped and the data stays as
// FirstPass left it.
void SimdFFT::RunStagesSse(std::uint64_t first, std::uint64_t last, float sign) {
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
        // For stages 3 and 4, h is 4 and a group spans 16 values, with j, j + 4, j + 8 and j + 12
        // combined together. All four are loaded before any is stored, so working in place is
        // sound.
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

// For sizes up to 4 FirstPass already completes the transform and RunStages has nothing to do.
void SimdFFT::Transform(const float* inRe, const float* inIm, float* outRe, float* outIm, bool inverse) {
    const float sign = inverse ? -1.0f : 1.0f;
    FirstPass(inRe, inIm, sign);
    RunStages(3, log2Size, sign);
    std::memcpy(outRe, scratchRe.data(), size * sizeof(float));
    std::memcpy(outIm, scratchIm.data(), size * sizeof(float));
}

// Writes all size bins, including the mirrored upper half, though a real input makes that half
// redundant.
void SimdFFT::ForwardReal(const float* in, float* outRe, float* outIm) {
    FirstPass(in, nullptr, 1.0f);
    RunStages(3, log2Size, 1.0f);
    std::memcpy(outRe, scratchRe.data(), size * sizeof(float));
    std::memcpy(outIm, scratchIm.data(), size * sizeof(float));
}

// Writes the last size / 2 real samples of the unscaled inverse, the half that overlap-save keeps.
// The input must still supply all size bins, since FirstPass reads every one. The imaginary result
// is dropped, so the spectrum should be that of a real signal.
void SimdFFT::InverseRealUpperHalf(const float* inRe, const float* inIm, float* out) {
    const std::uint64_t half = size / 2;
    // Below size 8 the last stage is already part of FirstPass, so the upper half is only copied;
    // for size 1 that half is empty.
    if (log2Size < 3) {
        FirstPass(inRe, inIm, -1.0f);
        std::memcpy(out, scratchRe.data() + half, half * sizeof(float));
        return;
    }
    FirstPass(inRe, inIm, -1.0f);
    // Stops one stage short. At size 8 this range is empty, and the loop below performs stage 3
    // itself.
    RunStages(3, log2Size - 1, -1.0f);
    // Last stage: one group; only x[half + j] = a - w b is kept, real part only.
    const float* re = scratchRe.data();
    const float* im = scratchIm.data();
    const float* wRe = stageTwiddlesRe[log2Size - 1].data();
    const float* wIm = stageTwiddlesIm[log2Size - 1].data();
    const __m128 minus = _mm_set1_ps(-1.0f);
    // Here half is at least 4 and a power of two, so steps of four fit exactly. Each butterfly
    // skips its sum and its imaginary part, leaving one real subtraction after the product.
    for (std::uint64_t j = 0; j < half; j += 4) {
        const __m128 wr = _mm_load_ps(wRe + j);
        const __m128 wi = _mm_mul_ps(_mm_load_ps(wIm + j), minus);
        const __m128 tr =
            _mm_sub_ps(_mm_mul_ps(wr, _mm_load_ps(re + half + j)), _mm_mul_ps(wi, _mm_load_ps(im + half + j)));
        // The caller's buffer may have any float alignment, hence the unaligned store, while the
        // scratch reads stay aligned.
        _mm_storeu_ps(out + j, _mm_sub_ps(_mm_load_ps(re + j), tr));
    }
}

}  // namespace raredazo
