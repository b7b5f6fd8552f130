#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <emmintrin.h>
#include <xmmintrin.h>

namespace raredazo::delay_line {

// A power-of-two ring of past samples read with four-point Hermite
// interpolation. Per sample the owner reads its taps first, then writes.
class FractionalDelayLine {
public:
    // Sizes the ring to the smallest power of two >= max(minLength, 2), zeroed.
    // May allocate: call from Prepare.
    void Prepare(std::size_t minLength);
    // Zeroes the ring and rewinds the write index; no allocation.
    void Clear();

    void Write(float sample) {
        buffer[writeIndex] = sample;
        writeIndex = (writeIndex + 1) & mask;
    }

    // The signal delayed by delaySamples (kept within 2 .. length - 4). Inline:
    // the modulated delays call it several times per sample.
    float ReadHermite(double delaySamples) const;

    std::size_t Length() const { return buffer.size(); }

    std::vector<float> buffer;
    // The longest delay a read takes, length - 4, set by Prepare.
    double longest = -4.0;
    std::uint64_t mask = 0;
    std::uint64_t writeIndex = 0;
};

inline float FractionalDelayLine::ReadHermite(double delaySamples) const {
    // Audio path: no allocation, no lock, no throw.
    if (buffer.empty()) return 0.0f;
    // A ring shorter than 6 samples would push the upper bound below 0.
    const double d = std::max(std::min(std::max(delaySamples, 2.0), longest), 0.0);
    // d is within 0 .. length: the signed conversions (one instruction each) are exact.
    const auto whole = static_cast<std::int64_t>(d);
    const auto i = static_cast<std::uint64_t>(whole);
    const float t = static_cast<float>(d - static_cast<double>(whole));

    const std::uint64_t b = (writeIndex - i) & mask;
    const float y0 = buffer[b];
    const float ym1 = buffer[(b + 1) & mask];
    const float y1 = buffer[(b - 1) & mask];
    const float y2 = buffer[(b - 2) & mask];

    const float c1 = 0.5f * (y1 - ym1);
    const float c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
    const float c3 = 0.5f * (y2 - ym1) + 1.5f * (y0 - y1);
    return ((c3 * t + c2) * t + c1) * t + y0;
}

// Four Hermite reads side by side: lane i reads line i at a delay and gives
// exactly the value that line's ReadHermite gives (the same steps in the same
// order, one per lane), with a NaN delay read at 2. The four taps of a read sit
// next to each other in the ring, so each read is one unaligned load (four
// scalar loads where it wraps); the polynomial then runs on all four reads at
// once. The lanes take a snapshot of the lines' places: a loop that writes
// after its reads passes each frame's distance from the snapshot as
// framesAhead. Every line must be prepared (not empty) and shorter than 2^31,
// and must not be prepared again while the snapshot is in use.
class HermiteLanes {
public:
    explicit HermiteLanes(const FractionalDelayLine* const (&lines)[4]) {
        for (int i = 0; i < 4; ++i) data_[i] = lines[i]->buffer.data();
        writeIndex_ = _mm_setr_epi32(
            static_cast<std::int32_t>(lines[0]->writeIndex), static_cast<std::int32_t>(lines[1]->writeIndex),
            static_cast<std::int32_t>(lines[2]->writeIndex), static_cast<std::int32_t>(lines[3]->writeIndex));
        mask_ = _mm_setr_epi32(static_cast<std::int32_t>(lines[0]->mask), static_cast<std::int32_t>(lines[1]->mask),
                               static_cast<std::int32_t>(lines[2]->mask), static_cast<std::int32_t>(lines[3]->mask));
        longestLo_ = _mm_set_pd(lines[1]->longest, lines[0]->longest);
        longestHi_ = _mm_set_pd(lines[3]->longest, lines[2]->longest);
    }

    // The delays come as two pairs: lanes 0 and 1 in lo, lanes 2 and 3 in hi.
    __m128 Read(__m128d lo, __m128d hi, int framesAhead = 0) const { return Read(lo, hi, _mm_set1_epi32(framesAhead)); }

    // As above, with a distance from the snapshot per lane (reads of two
    // frames in one call).
    __m128 Read(__m128d lo, __m128d hi, __m128i framesAhead) const {
        const __m128d two = _mm_set1_pd(2.0);
        const __m128d zero = _mm_setzero_pd();
        // max(d, 2) takes 2 for a NaN d (the second operand wins an unordered compare).
        lo = _mm_max_pd(_mm_min_pd(_mm_max_pd(lo, two), longestLo_), zero);
        hi = _mm_max_pd(_mm_min_pd(_mm_max_pd(hi, two), longestHi_), zero);
        return ReadWithin(lo, hi, framesAhead);
    }

    // Read for delays the caller knows to lie within 2 .. length - 4 (where
    // the clamp changes nothing).
    __m128 ReadWithin(__m128d lo, __m128d hi, __m128i framesAhead) const {
        const __m128i wholeLo = _mm_cvttpd_epi32(lo);
        const __m128i wholeHi = _mm_cvttpd_epi32(hi);
        const __m128 t = _mm_movelh_ps(_mm_cvtpd_ps(_mm_sub_pd(lo, _mm_cvtepi32_pd(wholeLo))),
                                       _mm_cvtpd_ps(_mm_sub_pd(hi, _mm_cvtepi32_pd(wholeHi))));
        const __m128i whole = _mm_unpacklo_epi64(wholeLo, wholeHi);
        // Ring position of x(n) per lane, and whether x(n + 2) .. x(n - 1) lie
        // side by side (no wrap): 2 <= b < mask.
        const __m128i write = _mm_add_epi32(writeIndex_, framesAhead);
        const __m128i b = _mm_and_si128(_mm_sub_epi32(write, whole), mask_);
        const __m128i inside = _mm_and_si128(_mm_cmpgt_epi32(b, _mm_set1_epi32(1)), _mm_cmplt_epi32(b, mask_));
        alignas(16) std::int32_t at[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(at), b);

        // Row i holds read i's taps oldest first: x(n + 2), x(n + 1), x(n), x(n - 1).
        __m128 rows[4];
        if (_mm_movemask_epi8(inside) == 0xffff) {
            for (int i = 0; i < 4; ++i) rows[i] = _mm_loadu_ps(data_[i] + (at[i] - 2));
        } else {
            alignas(16) std::int32_t masks[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(masks), mask_);
            for (int i = 0; i < 4; ++i) {
                const std::int32_t m = masks[i];
                const float* d = data_[i];
                rows[i] = _mm_setr_ps(d[(at[i] - 2) & m], d[(at[i] - 1) & m], d[at[i]], d[(at[i] + 1) & m]);
            }
        }
        _MM_TRANSPOSE4_PS(rows[0], rows[1], rows[2], rows[3]);
        const __m128 y2 = rows[0], y1 = rows[1], y0 = rows[2], ym1 = rows[3];

        const __m128 half = _mm_set1_ps(0.5f);
        const __m128 c1 = _mm_mul_ps(half, _mm_sub_ps(y1, ym1));
        const __m128 c2 = _mm_sub_ps(
            _mm_add_ps(_mm_sub_ps(ym1, _mm_mul_ps(_mm_set1_ps(2.5f), y0)), _mm_mul_ps(_mm_set1_ps(2.0f), y1)),
            _mm_mul_ps(half, y2));
        const __m128 c3 =
            _mm_add_ps(_mm_mul_ps(half, _mm_sub_ps(y2, ym1)), _mm_mul_ps(_mm_set1_ps(1.5f), _mm_sub_ps(y0, y1)));
        return _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(c3, t), c2), t), c1), t), y0);
    }

private:
    const float* data_[4];
    __m128i writeIndex_;
    __m128i mask_;
    __m128d longestLo_, longestHi_;
};

// One four-lane read from the lines as they stand.
inline __m128 ReadHermite4(const FractionalDelayLine* const (&lines)[4], const double (&delays)[4]) {
    return HermiteLanes(lines).Read(_mm_loadu_pd(&delays[0]), _mm_loadu_pd(&delays[2]));
}

// Asks the cache for the ring positions that reads at about this delay touch
// over the next frames (a read moves one position on per frame): a line
// larger than the core's caches is otherwise fetched a line at a time, as
// each read first reaches it.
inline void PrefetchReads(const FractionalDelayLine& line, double delay, int frames) {
    const auto back = static_cast<std::uint64_t>(std::clamp(delay, 2.0, std::max(line.longest, 2.0))) + 2;
    const float* data = line.buffer.data();
    for (int ahead = 0; ahead < frames + 4; ahead += 16) {
        __builtin_prefetch(data + ((line.writeIndex - back + static_cast<std::uint64_t>(ahead)) & line.mask));
    }
}

}  // namespace raredazo::delay_line
