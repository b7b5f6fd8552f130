/*
 * Convolves a stream with an impulse in real time, choosing one of three methods when the impulse
 * is set. Up to 64 taps run as a direct sum without delay; longer impulses use overlap-save FFT
 * blocks of one size, or a chain of child convolvers whose blocks grow along the impulse. The
 * building functions do the allocating, and Process works only in the buffers they left, staying
 * silent until ready is set. ConvolverPairLanes runs two convolvers side by side on an executor
 * and copes with a second lane that has not finished in time.
 */
#include "engine/effects/cabinets/RealtimeConvolver.h"

#include "engine/foundation/RealtimeParallel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <emmintrin.h>
#include <immintrin.h>

namespace raredazo {

namespace {

constexpr std::uint64_t kDirectMaxTaps = 64;
constexpr std::uint64_t kMinPartition = 256;
constexpr std::uint64_t kMaxPartition = 2048;
constexpr std::uint64_t kMinHead = 64;
constexpr std::uint64_t kMaxHead = 256;
constexpr std::uint64_t kMaxTail = 4096;
constexpr float kOutputLimit = 100.0f;

// Rounds the host block up to a power of two between 64 and 256: 100 gives 128 and 1000 gives 256.
// Callers refuse a block below 1 first, since a negative value would become huge in the cast.
std::uint64_t HeadSize(int hostBlock) {
    return std::min(std::bit_ceil(std::max<std::uint64_t>(static_cast<std::uint64_t>(hostBlock), kMinHead)), kMaxHead);
}

// Tail partition size before its upper limit: 256 for short impulses, else the
// power of two that keeps the tail at about 64 partitions.
std::uint64_t TailSize(std::uint64_t n) {
    // For 48000 taps, 48000 / 64 = 750 rounds up to 1024, which makes 47 partitions. For 480000
    // taps the result is 8192, above kMaxTail, and BuildNonUniform lowers it to 4096.
    if (n < 128) return 256;
    return std::max(std::bit_ceil(std::max<std::uint64_t>(n / 64, 2)), std::uint64_t{256});
}

// acc += x * h over `count` bins (a multiple of 8), eight at a time; the same
// operations as the SSE loop, so the results are identical.
__attribute__((target("avx"))) void MultiplyAccumulateAvx(const float* xr, const float* xi, const float* hr,
                                                          const float* hi, float* ar, float* ai, std::uint64_t count) {
    // Needs a CPU with AVX, so the caller must test for it first. The loads are unaligned, so
    // 16-byte alignment of the slots is enough here.
    for (std::uint64_t k = 0; k < count; k += 8) {
        const __m256 a = _mm256_loadu_ps(xr + k);
        const __m256 b = _mm256_loadu_ps(xi + k);
        const __m256 c = _mm256_loadu_ps(hr + k);
        const __m256 d = _mm256_loadu_ps(hi + k);
        _mm256_storeu_ps(
            ar + k, _mm256_add_ps(_mm256_loadu_ps(ar + k), _mm256_sub_ps(_mm256_mul_ps(a, c), _mm256_mul_ps(b, d))));
        _mm256_storeu_ps(
            ai + k, _mm256_add_ps(_mm256_loadu_ps(ai + k), _mm256_add_ps(_mm256_mul_ps(a, d), _mm256_mul_ps(b, c))));
    }
}

}  // namespace

RealtimeConvolver::RealtimeConvolver(RealtimeConvolver&& other) noexcept {
    *this = std::move(other);
}

// Takes over buffers and running state, so audio continues from the same position in the new
// object. The source ends with ready false and its counters at zero, so its Process gives silence
// instead of touching buffers it no longer owns.
RealtimeConvolver& RealtimeConvolver::operator=(RealtimeConvolver&& other) noexcept {
    if (this == &other) return *this;
    ready = std::exchange(other.ready, false);
    direct = std::exchange(other.direct, false);
    // Copied without a reset: this is a setting that SetImpulse reads, not part of the loaded
    // impulse.
    allowNonUniform = other.allowNonUniform;
    nonUniform = std::exchange(other.nonUniform, false);
    blockSize = std::exchange(other.blockSize, 0);
    fftSize = std::exchange(other.fftSize, 0);
    numPartitions = std::exchange(other.numPartitions, 0);
    segments = std::move(other.segments);
    other.segments.clear();
    chunkSize = std::exchange(other.chunkSize, 0);
    directTaps = std::move(other.directTaps);
    directHistory = std::move(other.directHistory);
    directWritePos = std::exchange(other.directWritePos, 0);
    macBins = std::exchange(other.macBins, 0);
    spectrumStride = std::exchange(other.spectrumStride, 0);
    partitionSpectra = std::move(other.partitionSpectra);
    inputSpectra = std::move(other.inputSpectra);
    ringWriteIndex = std::exchange(other.ringWriteIndex, 0);
    inputBlock = std::move(other.inputBlock);
    outputBlock = std::move(other.outputBlock);
    previousInput = std::move(other.previousInput);
    blockPos = std::exchange(other.blockPos, 0);
    timeFrameRe = std::move(other.timeFrameRe);
    timeFrameIm = std::move(other.timeFrameIm);
    spectrumRe = std::move(other.spectrumRe);
    spectrumIm = std::move(other.spectrumIm);
    accumulatorRe = std::move(other.accumulatorRe);
    accumulatorIm = std::move(other.accumulatorIm);
    newestSlot = std::exchange(other.newestSlot, 0);
    nextPartition = std::exchange(other.nextPartition, 0);
    fft = std::move(other.fft);
    tailDelayLength = std::exchange(other.tailDelayLength, 0);
    headOutput = std::move(other.headOutput);
    tailSum = std::move(other.tailSum);
    segmentScratch = std::move(other.segmentScratch);
    tailDelay = std::move(other.tailDelay);
    tailDelayPos = std::exchange(other.tailDelayPos, 0);
    return *this;
}

// Assigning empty vectors gives up their storage, which clear() would keep. Process relies on
// these buffers, so ready must already be false, as it is at each call here.
void RealtimeConvolver::ReleaseImpulseData() {
    partitionSpectra = AlignedFloats{};
    inputSpectra = AlignedFloats{};
    fft.reset();
    directTaps = std::vector<float>{};
    directHistory = std::vector<float>{};
}

bool RealtimeConvolver::SetImpulse(std::span<const float> impulse, int hostBlock) {
    // From here until a build succeeds the convolver is not ready, so a refused or failed impulse
    // leaves silence rather than the previous sound.
    ready = direct = nonUniform = false;
    segments.clear();
    if (impulse.empty() || hostBlock < 1) {
        ReleaseImpulseData();
        return false;
    }
    const std::uint64_t n = impulse.size();
    try {
        if (n <= kDirectMaxTaps) {
            directTaps.assign(impulse.begin(), impulse.end());
            directHistory.assign(n, 0.0f);
            directWritePos = 0;
            ready = direct = true;
            return true;
        }
        const std::uint64_t block = static_cast<std::uint64_t>(hostBlock);
        // The uniform block is a power of two from 256 to 2048: a host block of 480 gives 512, and
        // 3000 gives 2048.
        const std::uint64_t partition = std::min(std::bit_ceil(std::max(block, kMinPartition)), kMaxPartition);
        if (allowNonUniform) {
            const std::uint64_t head = HeadSize(hostBlock);
            const std::uint64_t tail = TailSize(n);
            // The head is at most 256 and the tail at least 256, so the uniform build is reached
            // only when both are 256, that is, for host blocks above 128 and impulses up to 16447
            // taps.
            if (tail > kMaxTail || head < tail) return BuildNonUniform(impulse, hostBlock);
        }
        return BuildUniform(impulse, partition);
    } catch (const std::bad_alloc&) {
        ready = direct = nonUniform = false;
        segments.clear();
        ReleaseImpulseData();
        return false;
    }
}

// Turns an allocation failure into false with ready cleared, so BuildNonUniform can test the
// result of each child.
bool RealtimeConvolver::BuildUniform(std::span<const float> impulse, std::uint64_t partitionSize) {
    try {
        return BuildUniformInternal(impulse, partitionSize);
    } catch (const std::bad_alloc&) {
        ready = direct = nonUniform = false;
        ReleaseImpulseData();
        return false;
    }
}

bool RealtimeConvolver::BuildUniformInternal(std::span<const float> impulse, std::uint64_t p) {
    nonUniform = ready = direct = false;
    // The block must be a power of two, because the FFT length is twice the block and the ring and
    // bin arithmetic below build on it.
    if (p == 0 || impulse.empty() || (p & (p - 1)) != 0) return false;
    const std::uint64_t n = impulse.size();
    const std::uint64_t fftN = 2 * p;

    auto newFft = std::make_unique<SimdFFT>(fftN);
    newFft->PrecomputeTwiddles();
    newFft->FillBitReverse();
    fft = std::move(newFft);

    blockSize = p;
    fftSize = fftN;
    // Rounded up, so a last partition that is only partly filled still counts; its missing taps
    // stay zero.
    numPartitions = (n + p - 1) / p;
    // A real signal needs only bins 0..p. Their number is rounded up to a multiple of four for the
    // SSE loop: p = 256 has 257 bins and stores 260.
    macBins = std::min(fftN, (fftN / 2 + 1 + 3) & ~std::uint64_t{3});
    // One slot holds the real parts, then the imaginary parts. Each half is padded to a multiple
    // of eight floats, so every half starts a multiple of 32 bytes from the buffer's start: 260
    // bins give halves of 264 and a stride of 528.
    spectrumStride = 2 * ((macBins + 7) & ~std::uint64_t{7});

    timeFrameRe.assign(fftN, 0.0f);
    timeFrameIm.assign(fftN, 0.0f);
    spectrumRe.assign(fftN, 0.0f);
    spectrumIm.assign(fftN, 0.0f);
    accumulatorRe.assign(fftN, 0.0f);
    accumulatorIm.assign(fftN, 0.0f);

    partitionSpectra.assign(numPartitions * spectrumStride, 0.0f);
    const std::uint64_t half = spectrumStride / 2;
    for (std::uint64_t i = 0; i < numPartitions; ++i) {
        // Each partition fills the first half of its frame and leaves the second half zero. That
        // padding is what makes the second half of every product frame free of circular
        // wrap-around.
        std::fill(timeFrameRe.begin(), timeFrameRe.end(), 0.0f);
        std::fill(timeFrameIm.begin(), timeFrameIm.end(), 0.0f);
        const std::uint64_t begin = i * p;
        const std::uint64_t end = std::min(begin + p, n);
        std::copy(impulse.begin() + static_cast<std::ptrdiff_t>(begin),
                  impulse.begin() + static_cast<std::ptrdiff_t>(end), timeFrameRe.begin());
        fft->ForwardReal(timeFrameRe.data(), spectrumRe.data(), spectrumIm.data());
        float* slot = SpectrumSlot(partitionSpectra, i);
        std::copy_n(spectrumRe.begin(), macBins, slot);
        std::copy_n(spectrumIm.begin(), macBins, slot + half);
    }
    inputSpectra.assign(numPartitions * spectrumStride, 0.0f);

    ringWriteIndex = 0;
    inputBlock.assign(p, 0.0f);
    outputBlock.assign(p, 0.0f);
    previousInput.assign(p, 0.0f);
    // A full position makes the first Process call start with ProcessBlock on silent input. The
    // output therefore lags the input by p samples.
    blockPos = p;
    std::fill(timeFrameRe.begin(), timeFrameRe.end(), 0.0f);
    std::fill(timeFrameIm.begin(), timeFrameIm.end(), 0.0f);
    newestSlot = 0;
    // Marks the background products as done, since no input block has been transformed yet.
    nextPartition = numPartitions;
    ready = true;
    return true;
}

bool RealtimeConvolver::BuildNonUniform(std::span<const float> impulse, int hostBlock) {
    nonUniform = ready = direct = false;
    segments.clear();
    if (impulse.empty() || hostBlock < 1) return false;
    try {
        const std::uint64_t n = impulse.size();
        const std::uint64_t head = HeadSize(hostBlock);
        // TailSize is at least 256 and the head at most 256, both powers of two, so doubling the
        // offset from the head lands exactly on the tail size.
        const std::uint64_t tail = std::min(TailSize(n), kMaxTail);

        // Each child is built as a uniform convolver directly, so children do not split further.
        auto addSegment = [&](std::uint64_t begin, std::uint64_t end, std::uint64_t partition) {
            auto child = std::make_unique<RealtimeConvolver>();
            if (!child->BuildUniform(impulse.subspan(begin, end - begin), partition)) return false;
            segments.push_back(std::move(child));
            return true;
        };

        if (!addSegment(0, std::min(n, head), head)) return false;
        std::uint64_t offset = head;
        // A segment that starts at offset uses blocks of that same size, so its built-in delay
        // equals its place in the impulse. With a head of 128 and 48000 taps, the segments start
        // at 0, 128, 256, 512 and 1024 with blocks of 128, 128, 256, 512 and 1024, and the last
        // one runs to the end.
        while (offset < n) {
            if (offset < tail) {
                if (!addSegment(offset, std::min(n, 2 * offset), offset)) return false;
                offset *= 2;
            } else {
                if (!addSegment(offset, n, tail)) return false;
                break;
            }
        }

        // The first segment comes out head samples late, while the later ones are late only by
        // their own offset. Delaying their sum by head restores the alignment, and the whole
        // convolver lags by head samples.
        tailDelayLength = head;
        blockSize = head;
        // The scratch buffers cover the larger of tail block and host block; a longer call is cut
        // into chunks of this size.
        chunkSize = std::max(tail, static_cast<std::uint64_t>(hostBlock));
        headOutput.assign(chunkSize, 0.0f);
        tailSum.assign(chunkSize, 0.0f);
        segmentScratch.assign(chunkSize, 0.0f);
        tailDelay.assign(head, 0.0f);
        tailDelayPos = 0;
        nonUniform = ready = true;
        return true;
    } catch (const std::bad_alloc&) {
        segments.clear();
        nonUniform = ready = false;
        return false;
    }
}

// Real-time safe: no allocation, no locks.
void RealtimeConvolver::Process(const float* input, float* output, int count) noexcept {
    // Without an impulse or an input the output is filled with silence, so the caller does not
    // hear stale buffer contents.
    if (!ready || input == nullptr) {
        if (output != nullptr && count > 0) std::fill_n(output, count, 0.0f);
        return;
    }
    if (output == nullptr || count <= 0) return;
    if (direct) {
        ProcessDirect(input, output, count);
    } else if (nonUniform) {
        ProcessNonUniform(input, output, count);
    } else {
        ProcessUniform(input, output, count);
    }
}

// Plain FIR sum over a ring of the last n inputs, with no added delay. Each input sample is read
// before the output at the same index is written, so in-place calls work.
void RealtimeConvolver::ProcessDirect(const float* input, float* output, int count) noexcept {
    const std::uint64_t n = directTaps.size();
    const float* taps = directTaps.data();
    float* history = directHistory.data();
    for (int i = 0; i < count; ++i) {
        history[directWritePos] = input[i];
        float y = 0.0f;
        // history[(n + pos - k) mod n] for k = 0..n-1, in increasing k.
        const std::uint64_t pos = directWritePos;
        // Splitting the sum at the ring's wrap avoids a modulo per tap. With n = 4 and pos = 1,
        // taps 0 and 1 read history 1 and 0, then taps 2 and 3 read history 3 and 2.
        for (std::uint64_t k = 0; k <= pos; ++k) y += history[pos - k] * taps[k];
        for (std::uint64_t k = pos + 1; k < n; ++k) y += history[n + pos - k] * taps[k];
        output[i] = y;
        directWritePos = (directWritePos + 1 == n) ? 0 : directWritePos + 1;
    }
}

// Exchanges input for output at the same block position: new samples fill inputBlock while results
// of the previous block leave outputBlock. Any call length works, because each run stops at the
// block's end.
void RealtimeConvolver::ProcessUniform(const float* input, float* output, int count) noexcept {
    const std::uint64_t p = blockSize;
    std::uint64_t done = 0;
    const std::uint64_t total = static_cast<std::uint64_t>(count);
    while (done < total) {
        if (blockPos >= p) ProcessBlock();
        const std::uint64_t run = std::min(p - blockPos, total - done);
        // Input first, so that in-place calls read the input before it is overwritten.
        std::memcpy(inputBlock.data() + blockPos, input + done, run * sizeof(float));
        std::memcpy(output + done, outputBlock.data() + blockPos, run * sizeof(float));
        blockPos += run;
        done += run;
        // Spreads the products of the older partitions over the block instead of doing them all at
        // its boundary. With five partitions and p = 256, position 128 gives a limit of 3, so
        // partitions 1 and 2 are done; position 256 gives 5 and completes them.
        if (numPartitions > 1) AccumulatePartitionsUpTo(blockPos * (numPartitions - 1) / p + 1);
    }
}

// Adds the complex product of one input spectrum and one partition spectrum to the accumulator.
// AVX takes groups of eight bins, SSE the next four and the scalar loop the rest: 260 bins split
// into 256 and 4.
void RealtimeConvolver::MultiplyAccumulate(const float* slot, const float* partition) noexcept {
    const std::uint64_t half = spectrumStride / 2;
    const float* xr = slot;
    const float* xi = slot + half;
    const float* hr = partition;
    const float* hi = partition + half;
    float* ar = accumulatorRe.data();
    float* ai = accumulatorIm.data();
    std::uint64_t k = 0;
    if (CpuHasAvx()) {
        k = macBins & ~std::uint64_t{7};
        MultiplyAccumulateAvx(xr, xi, hr, hi, ar, ai, k);
    }
    const std::uint64_t vectorBins = macBins & ~std::uint64_t{3};
    for (; k < vectorBins; k += 4) {
        // These loads fault on addresses that are not 16-byte aligned, so the slots and
        // accumulators must keep that alignment.
        const __m128 a = _mm_load_ps(xr + k);
        const __m128 b = _mm_load_ps(xi + k);
        const __m128 c = _mm_load_ps(hr + k);
        const __m128 d = _mm_load_ps(hi + k);
        _mm_store_ps(ar + k, _mm_add_ps(_mm_load_ps(ar + k), _mm_sub_ps(_mm_mul_ps(a, c), _mm_mul_ps(b, d))));
        _mm_store_ps(ai + k, _mm_add_ps(_mm_load_ps(ai + k), _mm_add_ps(_mm_mul_ps(a, d), _mm_mul_ps(b, c))));
    }
    for (; k < macBins; ++k) {
        ar[k] += xr[k] * hr[k] - xi[k] * hi[k];
        ai[k] += xr[k] * hi[k] + xi[k] * hr[k];
    }
}

// Adds the products of partitions up to, but not including, the limit, and remembers where it
// stopped, so repeated calls add each partition once per block.
void RealtimeConvolver::AccumulatePartitionsUpTo(std::uint64_t limit) noexcept {
    limit = std::min(limit, numPartitions);
    while (nextPartition < limit) {
        const std::uint64_t c = nextPartition;
        // The sum is for the next block, which will go to newestSlot + 1, so partition c needs the
        // block c places before that. With four partitions and newestSlot 1, partitions 1, 2 and 3
        // read slots 1, 0 and 3. Adding numPartitions first keeps the unsigned subtraction from
        // wrapping.
        const std::uint64_t slot = (numPartitions + newestSlot + 1 - c) % numPartitions;
        MultiplyAccumulate(SpectrumSlot(inputSpectra, slot), SpectrumSlot(partitionSpectra, c));
        nextPartition = c + 1;
    }
}

// Finishes one block: completes the spectrum sum, transforms it back and resets the progress
// counters for the next block. It must run only when inputBlock is full, or right after a build or
// Reset, when it is all zero.
void RealtimeConvolver::ProcessBlock() noexcept {
    const std::uint64_t p = blockSize;
    const std::uint64_t n = fftSize;
    // The older partitions must all be in the sum before the inverse transform, and before the
    // ring slot written below changes what the indices mean.
    AccumulatePartitionsUpTo(numPartitions);

    // The frame is the previous block followed by the new one. It is refilled in full each time
    // because the inverse transform below writes its result into the same buffer.
    std::memcpy(timeFrameRe.data(), previousInput.data(), p * sizeof(float));
    std::memcpy(timeFrameRe.data() + p, inputBlock.data(), p * sizeof(float));
    std::memcpy(previousInput.data(), inputBlock.data(), p * sizeof(float));

    fft->ForwardReal(timeFrameRe.data(), spectrumRe.data(), spectrumIm.data());
    float* slot = SpectrumSlot(inputSpectra, ringWriteIndex);
    const std::uint64_t half = spectrumStride / 2;
    std::memcpy(slot, spectrumRe.data(), macBins * sizeof(float));
    std::memcpy(slot + half, spectrumIm.data(), macBins * sizeof(float));
    // Partition 0 pairs with the block that has just arrived, so its product could not be computed
    // ahead like the others.
    MultiplyAccumulate(slot, SpectrumSlot(partitionSpectra, 0));

    // Frames and impulse are real, so the sum is conjugate-symmetric: the upper
    // bins are the mirror of the lower ones.
    float* ar = accumulatorRe.data();
    float* ai = accumulatorIm.data();
    std::uint64_t k = 1;
    if (n >= 16) {
        // Four bins at a time: bins k..k+3 go, reversed, to n-k-3..n-k.
        const __m128 negate = _mm_set1_ps(-0.0f);
        // With n = 512, bins 1..4 go to 508..511. The loop stops before n / 2, so source and
        // target do not overlap, and the scalar loop mirrors the few bins left over.
        for (; k + 3 < n / 2; k += 4) {
            const __m128 re = _mm_shuffle_ps(_mm_loadu_ps(ar + k), _mm_loadu_ps(ar + k), _MM_SHUFFLE(0, 1, 2, 3));
            const __m128 im = _mm_shuffle_ps(_mm_loadu_ps(ai + k), _mm_loadu_ps(ai + k), _MM_SHUFFLE(0, 1, 2, 3));
            _mm_storeu_ps(ar + n - k - 3, re);
            _mm_storeu_ps(ai + n - k - 3, _mm_xor_ps(im, negate));
        }
    }
    for (; k < n / 2; ++k) {
        ar[n - k] = ar[k];
        ai[n - k] = -ai[k];
    }
    // The bins at zero and at half the rate are their own mirror images, so for a real signal
    // their imaginary parts must be zero.
    if (n >= 2) ai[n / 2] = 0.0f;
    ai[0] = 0.0f;

    // Overlap-save keeps the second half of the frame, and only its real part.
    fft->InverseRealUpperHalf(ar, ai, timeFrameRe.data());
    // The division by the FFT length is applied here, together with the clamp, rather than in a
    // separate pass.
    const float scale = 1.0f / static_cast<float>(n);
    const float* frame = timeFrameRe.data();
    float* out = outputBlock.data();
    std::uint64_t j = 0;
    {
        // Non-finite values become 0 (the finite mask is false for NaN and
        // infinities); finite ones are clamped to the output limit.
        const __m128 scaleV = _mm_set1_ps(scale);
        const __m128 limit = _mm_set1_ps(kOutputLimit);
        const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
        const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
        for (; j + 4 <= p; j += 4) {
            const __m128 v = _mm_mul_ps(scaleV, _mm_loadu_ps(frame + j));
            const __m128 finite = _mm_cmplt_ps(_mm_and_ps(v, absMask), infinity);
            const __m128 clamped = _mm_min_ps(_mm_max_ps(v, _mm_sub_ps(_mm_setzero_ps(), limit)), limit);
            _mm_storeu_ps(out + j, _mm_and_ps(finite, clamped));
        }
    }
    // Since p is a power of two, this loop has work only for blocks of one or two samples.
    for (; j < p; ++j) {
        const float v = scale * frame[j];
        out[j] = std::isfinite(v) ? std::clamp(v, -kOutputLimit, kOutputLimit) : 0.0f;
    }

    // The sum starts again from zero with partition 1, because partition 0 has to wait for the
    // next input block.
    std::fill(accumulatorRe.begin(), accumulatorRe.end(), 0.0f);
    std::fill(accumulatorIm.begin(), accumulatorIm.end(), 0.0f);
    nextPartition = 1;
    blockPos = 0;
    // Must be taken before the write index advances, as AccumulatePartitionsUpTo counts back from
    // it.
    newestSlot = ringWriteIndex;
    ringWriteIndex = (ringWriteIndex + 1) % numPartitions;
}

// Every segment reads the input of a chunk into scratch buffers before any output of that chunk is
// written, so input and output may be the same buffer.
void RealtimeConvolver::ProcessNonUniform(const float* input, float* output, int count) noexcept {
    const std::uint64_t total = static_cast<std::uint64_t>(count);
    std::uint64_t done = 0;
    while (done < total) {
        const std::uint64_t d = std::min(chunkSize, total - done);
        const int di = static_cast<int>(d);
        segments[0]->Process(input + done, headOutput.data(), di);
        std::fill_n(tailSum.data(), d, 0.0f);
        for (std::size_t s = 1; s < segments.size(); ++s) {
            segments[s]->Process(input + done, segmentScratch.data(), di);
            for (std::uint64_t k = 0; k < d; ++k) tailSum[k] += segmentScratch[k];
        }
        if (tailDelayLength > 0) {
            for (std::uint64_t k = 0; k < d; ++k) {
                // Reading a cell before overwriting it makes the ring delay the tail sum by
                // exactly tailDelayLength samples.
                const float delayed = tailDelay[tailDelayPos];
                tailDelay[tailDelayPos] = tailSum[k];
                output[done + k] = delayed + headOutput[k];
                tailDelayPos = (tailDelayPos + 1 == tailDelayLength) ? 0 : tailDelayPos + 1;
            }
        } else {
            for (std::uint64_t k = 0; k < d; ++k) output[done + k] = headOutput[k] + tailSum[k];
        }
        done += d;
    }
}

// Silences the past signal but keeps the impulse and its spectra, so playback can go on without a
// rebuild. The counters return to the values a build leaves, and nothing is allocated.
void RealtimeConvolver::Reset() noexcept {
    if (!ready) return;
    if (direct) {
        std::fill(directHistory.begin(), directHistory.end(), 0.0f);
        directWritePos = 0;
    } else if (nonUniform) {
        for (auto& segment : segments) segment->Reset();
        std::fill(tailDelay.begin(), tailDelay.end(), 0.0f);
        tailDelayPos = 0;
        std::fill(headOutput.begin(), headOutput.end(), 0.0f);
        std::fill(tailSum.begin(), tailSum.end(), 0.0f);
        std::fill(segmentScratch.begin(), segmentScratch.end(), 0.0f);
    } else {
        std::fill(inputSpectra.begin(), inputSpectra.end(), 0.0f);
        std::fill(accumulatorRe.begin(), accumulatorRe.end(), 0.0f);
        std::fill(accumulatorIm.begin(), accumulatorIm.end(), 0.0f);
        ringWriteIndex = 0;
        newestSlot = 0;
        nextPartition = numPartitions;
        std::fill(inputBlock.begin(), inputBlock.end(), 0.0f);
        std::fill(outputBlock.begin(), outputBlock.end(), 0.0f);
        std::fill(previousInput.begin(), previousInput.end(), 0.0f);
        // As after a build, a full position makes the next call begin a new block.
        blockPos = blockSize;
    }
}

// Sizes the second lane's private buffers; Run uses the executor only for blocks that fit them. It
// must not be called while that lane may still be working, because assigning can move the storage
// under it.
void ConvolverPairLanes::Prepare(int maxBlock) {
    const auto frames = static_cast<std::size_t>(std::max(maxBlock, 1));
    in_.assign(frames, 0.0f);
    out_.assign(frames, 0.0f);
}

// Tells whether this convolver is the one left with a late second lane. It also forgets that
// convolver once the executor no longer holds the owner, so the call can change held_.
bool ConvolverPairLanes::Holds(const void* owner, const RealtimeConvolver& convolver) noexcept {
    if (held_ == nullptr) return false;
    if (!rtparallel::DualLaneExecutor::Instance().Holds(owner)) {
        held_ = nullptr;
        return false;
    }
    return &convolver == held_;
}

void ConvolverPairLanes::Run(const void* owner, RealtimeConvolver& a, const float* inA, float* outA,
                             RealtimeConvolver& b, const float* inB, float* outB, int n) noexcept {
    // A held convolver may still be in use by its lane, so its state is left alone. The other one
    // is processed as usual and its output stands in for both channels. The same applies below
    // with the roles exchanged.
    if (Holds(owner, b)) {
        a.Process(inA, outA, n);
        std::copy_n(outA, n, outB);
        return;
    }
    if (Holds(owner, a)) {
        b.Process(inB, outB, n);
        std::copy_n(outB, n, outA);
        return;
    }
    // A still-held convolver that is neither a nor b also rules out a new dual run, since the
    // private buffers may be in use.
    if (n >= kDualLaneMinFrames && held_ == nullptr && n <= static_cast<int>(in_.size())) {
        std::copy_n(inB, n, in_.data());
        RealtimeConvolver* second = &b;
        const float* in = in_.data();
        float* out = out_.data();
        using Lanes = rtparallel::DualLaneExecutor::Lanes;
        const Lanes ran = rtparallel::DualLaneExecutor::Instance().Run(
            owner, [&] { a.Process(inA, outA, n); }, [second, in, out, n] { second->Process(in, out, n); });
        if (ran == Lanes::Both) {
            std::copy_n(out_.data(), n, outB);
            return;
        }
        if (ran == Lanes::SecondLate) {
            // From now on b counts as busy, and this block already takes the first lane's output
            // in place of the missing one.
            held_ = &b;
            std::copy_n(outA, n, outB);
            return;
        }
    }
    // Serial path for short or oversized blocks and for other executor results. It processes both
    // convolvers, so such a result must mean that neither has advanced.
    a.Process(inA, outA, n);
    b.Process(inB, outB, n);
}

}  // namespace raredazo
