#pragma once

// Small helpers that drive an effect block by block in the pedal and amplifier tests.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "engine/effects/amps/LaneMath.h"
#include "engine/effects/framework/EffectProcessor.h"

namespace raredazo::test {

// The copies of a render: plain x86-64 and AVX2/FMA. Copies(): those this
// processor runs.
enum class RenderCopy { kPlain, kAvx2Fma };

inline std::vector<RenderCopy> Copies() {
    std::vector<RenderCopy> copies{RenderCopy::kPlain};
    if (drive::HasAvx2Fma()) copies.push_back(RenderCopy::kAvx2Fma);
    return copies;
}

inline const char* CopyName(RenderCopy copy) {
    return copy == RenderCopy::kPlain ? "plain" : "AVX2/FMA";
}

// Holds the render to one copy while it lives.
struct RenderCopyOnly {
    explicit RenderCopyOnly(RenderCopy copy) { drive::AllowAvx2Fma(copy != RenderCopy::kPlain); }
    ~RenderCopyOnly() { drive::AllowAvx2Fma(true); }
    RenderCopyOnly(const RenderCopyOnly&) = delete;
    RenderCopyOnly& operator=(const RenderCopyOnly&) = delete;
};

// While it lives, the pedals and the amplifier render with their plain
// x86-64 copy even where a faster copy could run.
struct PlainRenderOnly : RenderCopyOnly {
    PlainRenderOnly() : RenderCopyOnly(RenderCopy::kPlain) {}
};

struct StereoBuffers {
    explicit StereoBuffers(std::size_t n) : left(n), right(n), outLeft(n), outRight(n) {}
    std::vector<float> left, right, outLeft, outRight;
    float* in[2] = {nullptr, nullptr};
    float* out[2] = {nullptr, nullptr};

    void Run(EffectProcessor& effect, int offset, int count) {
        in[0] = left.data() + offset;
        in[1] = right.data() + offset;
        out[0] = outLeft.data() + offset;
        out[1] = outRight.data() + offset;
        effect.Process(in, out, count);
    }
};

// Renders x (same on both channels) in blocks of `block`; returns the left output.
inline std::vector<float> RenderStereo(EffectProcessor& effect, const std::vector<float>& x, int block) {
    StereoBuffers b(x.size());
    b.left = x;
    b.right = x;
    for (std::size_t offset = 0; offset < x.size(); offset += static_cast<std::size_t>(block)) {
        const int count = static_cast<int>(std::min<std::size_t>(block, x.size() - offset));
        b.Run(effect, static_cast<int>(offset), count);
    }
    return b.outLeft;
}

inline std::vector<float> SineBlock(double frequency, double sampleRate, std::size_t n, double amplitude) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / sampleRate));
    }
    return x;
}

}  // namespace raredazo::test

namespace raredazo::test {

// The aliasing measure of the drive pedals: a 5 kHz sine (full scale unless
// told) at the rate fs through a freshly prepared effect; after half a
// second, the largest DFT component below 4 kHz relative to the 5 kHz
// fundamental, in dB. Every harmonic of 5 kHz and every alias of one lies on
// a multiple of 100 Hz at 44.1 kHz and of 1 kHz at 48 and 96 kHz, so the
// window of a tenth of a second (10 Hz bins) holds them without leakage.
double AliasFloorBelow4kHzDb(EffectProcessor& effect, double levelDb, double amplitude = 1.0, double fs = 48000.0);

// The pedals' output limiter runs at the base rate: a boost that drives the
// output over full scale is shaped there, after the oversampled circuit. The
// circuit's own figure is taken at the highest "level" up to 0 dB (whole
// decibels) that keeps the output peak below the limiter's knee; a level
// only scales the wet signal, so the peak at the lowest level tells it.
struct AliasReading {
    double levelDb = 0.0;
    double floorDb = 0.0;
};
AliasReading AliasFloorWithLimiterIdle(EffectProcessor& effect, double amplitude = 1.0, double fs = 48000.0);

// Both readings of a pedal set to one voicing at full drive, at full scale and
// at the nominal level (-18 dBFS), at the rate fs, printed under `name` and
// each expected below -60 dB.
void ExpectAliasFloorsBelow60Db(EffectProcessor& pedal, const std::string& name, double fs = 48000.0);

}  // namespace raredazo::test
