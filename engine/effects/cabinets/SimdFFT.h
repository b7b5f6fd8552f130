#pragma once

#include <cstdint>
#include <vector>

#include "engine/effects/cabinets/AlignedBuffer.h"

namespace raredazo {

// True when the processor runs AVX; the FFT and the convolver then use
// eight-wide operations (with results identical to the four-wide ones).
bool CpuHasAvx();
// Makes CpuHasAvx() false, so that tests can run the four-wide path too.
void DisableAvxForTesting(bool disabled);

// Unscaled radix-2 complex FFT of one power-of-two size, single precision.
// Complex arrays are held as separate real and imaginary float arrays of
// `size` values each, which lets every butterfly stage from the third on run
// four butterflies per SSE operation. Forward uses the kernel exp(-2 pi i jk/N);
// Inverse conjugates the twiddles and does not scale by 1/N.
class SimdFFT {
public:
    // size must be a power of two, at least 2. Allocates the work buffers;
    // PrecomputeTwiddles and FillBitReverse complete the set-up.
    explicit SimdFFT(std::uint64_t size);

    void PrecomputeTwiddles();
    void FillBitReverse();

    // Input and output may be the same arrays; the transform runs in the
    // scratch buffer. Never allocates.
    void Forward(const float* inRe, const float* inIm, float* outRe, float* outIm);
    void Inverse(const float* inRe, const float* inIm, float* outRe, float* outIm);
    // Forward transform of a real frame (all imaginary parts 0).
    void ForwardReal(const float* in, float* outRe, float* outIm);
    // Inverse transform of which only the real parts of the upper half are
    // wanted: out[j] = Re(x[size/2 + j]) for j < size/2 (what overlap-save keeps).
    void InverseRealUpperHalf(const float* inRe, const float* inIm, float* out);

    std::uint64_t size = 0;
    std::uint64_t log2Size = 0;
    AlignedFloats scratchRe;
    AlignedFloats scratchIm;
    // Entry s-1: the 2^(s-1) twiddles (cos, sin of -2 pi j / 2^s) of stage s.
    std::vector<AlignedFloats> stageTwiddlesRe;
    std::vector<AlignedFloats> stageTwiddlesIm;
    std::vector<std::uint64_t> bitReverse;

private:
    // Bit-reversal gather and stages 1 and 2 into the scratch buffers; inIm may be null (all 0).
    void FirstPass(const float* inRe, const float* inIm, float sign);
    // Stages first..last (from 3 on), two at a time where possible.
    void RunStages(std::uint64_t first, std::uint64_t last, float sign);
    void RunStagesSse(std::uint64_t first, std::uint64_t last, float sign);
    void Transform(const float* inRe, const float* inIm, float* outRe, float* outIm, bool inverse);
};

}  // namespace raredazo
