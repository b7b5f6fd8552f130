#pragma once

// Small building blocks of the delays and modulators: the glide that moves
// a delay time smoothly, a rational tanh, the soft knee that bounds what a delay
// line records, a parabolic sine, an envelope follower and the noise-reduction
// compander of the bucket-brigade delay. Plain structures operated on inline;
// nothing allocates, locks or keeps global state.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include <xmmintrin.h>

#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/framework/Lanes.h"
#include "engine/effects/framework/OnePole.h"
#include "engine/effects/framework/Smoother.h"

namespace raredazo::delay_line {

inline constexpr float kFlushThreshold = effect_math::kFlushFloor;

using effect_math::Flush;

// The glide of a delay time (in samples): the framework's slew-limited
// smoother, kept with the rate and time constant it was set up with so that a
// new rate keeps the time constant.
struct GlideRamp : SlewLimitedSmoother<double> {
    double sampleRate = 48000.0;
    double timeConstantMs = 0.0;

    void SetSampleRate(double rate) {
        sampleRate = rate > 0.0 ? rate : 48000.0;
        SetTimeConstantMs(timeConstantMs);
    }

    // No time constant (0 or less) jumps.
    void SetTimeConstantMs(double ms) {
        timeConstantMs = ms > 0.0 ? ms : 0.0;
        SetTimeConstant(sampleRate, timeConstantMs);
    }

    // The delays' "glide" setting: a third of it as the time constant and, while
    // gliding, at most half a sample of change per sample.
    void SetGlideMs(double glideMs) {
        SetTimeConstantMs(glideMs / 3.0);
        maxStep = glideMs > 0.0 ? 0.5 : 0.0;
    }

    double Advance() { return Next(); }
};

// The saturators' Pade tanh (EffectMath.h).
using effect_math::FastTanh;

// Linear up to 0.5, then a tanh knee that never reaches 1 (at most 0.99967).
inline float SoftKnee(float x) {
    const float a = std::fabs(x);
    if (a <= 0.5f) return x;
    const float d = std::min(2.0f * (a - 0.5f), 4.0f);
    const float y = 0.5f * (1.0f + FastTanh(d));
    return x < 0.0f ? -y : y;
}

// Close to sin(2 pi phase) (within about 0.0011), exact at the quarter cycles.
inline float ParabolicSine(float phase) {
    // floor by truncation (no libm call): modulator phases are small numbers.
    float whole = static_cast<float>(static_cast<std::int64_t>(phase));
    if (whole > phase) whole -= 1.0f;
    float x = phase - whole;
    if (x >= 0.5f) x -= 1.0f;
    const float y = 2.0f * x;
    const float c = 4.0f * y * (1.0f - std::fabs(y));
    return c + 0.225f * c * (std::fabs(c) - 1.0f);
}

// Four floats side by side in one SSE2 vector, and four 32-bit integers.
using simd::Float4;
using simd::Int4;

// Lanes 2 and 3 repeated: {x2, x3, x2, x3}.
inline Float4 UpperPair(Float4 x) {
    return _mm_movehl_ps(x, x);
}

// Lanes 0 and 1 repeated: {x0, x1, x0, x1}.
inline Float4 LowerPair(Float4 x) {
    return _mm_movelh_ps(x, x);
}

// Lanes 0 and 1 to two floats in memory, in one store.
inline void StorePair(float* to, Float4 x) {
    _mm_storel_pi(reinterpret_cast<__m64*>(to), x);
}

// |x| on each of four lanes: the sign bits cleared.
inline Float4 Abs4(Float4 x) {
    return simd::Abs(x);
}

// Flush on each of four lanes.
inline Float4 Flush4(Float4 x) {
    return Abs4(x) < kFlushThreshold ? Float4{} : x;
}

// Lanes holding a finite value (false for infinities and NaN).
inline auto Finite4(Float4 x) {
    return Abs4(x) < __builtin_huge_valf();
}

// FastTanh on four lanes, each lane taking the scalar form's steps.
inline Float4 FastTanh4(Float4 x) {
    Float4 c = x < -4.0f ? Float4{} - 4.0f : x;
    c = 4.0f < c ? Float4{} + 4.0f : c;
    const Float4 s = c * c;
    const Float4 num = c * (135135.0f + s * (17325.0f + s * (378.0f + s)));
    const Float4 den = 135135.0f + s * (62370.0f + s * (3150.0f + s * 28.0f));
    const Float4 r = num / den;
    return Abs4(x) < 1e-10f ? x : r;
}

// SoftKnee on four lanes, each lane taking the scalar form's steps.
inline Float4 SoftKnee4(Float4 x) {
    const Float4 a = Abs4(x);
    Float4 d = 2.0f * (a - 0.5f);
    d = 4.0f < d ? Float4{} + 4.0f : d;
    const Float4 y = 0.5f * (1.0f + FastTanh4(d));
    const Float4 knee = x < 0.0f ? -y : y;
    return a <= 0.5f ? x : knee;
}

// EnvelopeFollower::Follow on four lanes, each lane with its own coefficients.
inline Float4 Follow4(Float4 envelope, Float4 level, Float4 attack, Float4 release) {
    const Float4 c = envelope < level ? attack : release;
    envelope += (level - envelope) * c;
    return Flush4(envelope);
}

// EnvelopeFollower::Follow on four lanes, with the coefficients of one follower.
inline Float4 Follow4(Float4 envelope, Float4 level, float attack, float release) {
    return Follow4(envelope, level, Float4{} + attack, Float4{} + release);
}

// XorShift32 on four lanes; only the lanes of step advance.
using simd::UInt4;
inline UInt4 XorShift32x4(UInt4 state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// SignedNoise of the lanes' next values.
inline Float4 SignedNoise4(UInt4 next) {
    return __builtin_convertvector(std::bit_cast<Int4>(next), Float4) * 4.656612873077393e-10f;
}

// ParabolicSine of four phases already in [0, 1): their whole part is 0, so
// this takes the scalar form's steps after it.
inline Float4 ParabolicSine4Unit(Float4 x) {
    x = x >= 0.5f ? x - 1.0f : x;
    const Float4 y = 2.0f * x;
    const Float4 c = 4.0f * y * (1.0f - Abs4(y));
    return c + 0.225f * c * (Abs4(c) - 1.0f);
}

// ParabolicSine of four phases at once, each lane taking the same steps as
// the scalar form (the phases are modulator phases, well within int range).
inline Float4 ParabolicSine4(Float4 phase) {
    Float4 whole = __builtin_convertvector(__builtin_convertvector(phase, Int4), Float4);
    whole = whole > phase ? whole - 1.0f : whole;
    Float4 x = phase - whole;
    x = x >= 0.5f ? x - 1.0f : x;
    const Float4 y = 2.0f * x;
    const Float4 c = 4.0f * y * (1.0f - Abs4(y));
    return c + 0.225f * c * (Abs4(c) - 1.0f);
}

// One xorshift32 step (13/17/5).
inline std::uint32_t XorShift32(std::uint32_t& state) {
    std::uint32_t x = state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state = x;
    return x;
}

// The next xorshift32 value as a signed 32-bit integer times 2^-31: [-1, 1).
inline float SignedNoise(std::uint32_t& state) {
    return static_cast<float>(static_cast<std::int32_t>(XorShift32(state))) * 4.656612873077393e-10f;
}

// Peak follower with separate attack and release time constants.
struct EnvelopeFollower {
    double sampleRate = 48000.0;
    double attackMs = 1.0;
    double releaseMs = 100.0;
    float attackCoefficient = 1.0f;
    float releaseCoefficient = 1.0f;
    float envelope = 0.0f;

    void Setup(double rate, double attack, double release) {
        sampleRate = rate;
        attackMs = attack;
        releaseMs = release;
        attackCoefficient = static_cast<float>(Smoother<double>::Coefficient(attack, rate));
        releaseCoefficient = static_cast<float>(Smoother<double>::Coefficient(release, rate));
    }

    void Reset() { envelope = 0.0f; }

    // Follows the level a = |x| for one sample and returns the envelope.
    float Follow(float level) {
        const float c = envelope < level ? attackCoefficient : releaseCoefficient;
        envelope += (level - envelope) * c;
        if (std::fabs(envelope) < kFlushThreshold) envelope = 0.0f;
        return envelope;
    }
};

// Compressor before a delay line and expander after it, both hinged at -18 dBFS,
// so the line carries a level-compressed signal and its noise is pushed down.
struct Compander {
    static constexpr float kReference = 0.12589253f;

    EnvelopeFollower compressorEnvelope;
    EnvelopeFollower expanderEnvelope;
    float compressionExponent = 0.0f;
    float expansionExponent = 0.0f;
    float expanderFloor = 1.0f;
    float expanderCeiling = 1.0f;
    float compressorTarget = 1.0f;
    float expanderTarget = 1.0f;
    float compressorGain = 1.0f;
    float expanderGain = 1.0f;
    float smoothing = 1.0f;
    bool enabled = false;

    void Prepare(double sampleRate) {
        compressorEnvelope.Setup(sampleRate, 1.0, 60.0);
        expanderEnvelope.Setup(sampleRate, 1.0, 60.0);
        smoothing = static_cast<float>(OnePoleSmoothingCoefficient(2000.0, sampleRate));
    }

    // Amount 0..1: at 1 the compressor is 2:1 and the expander 1:2.
    void SetAmount(double amount) {
        const float a = static_cast<float>(std::clamp(amount, 0.0, 1.0));
        enabled = a > 0.0f;
        const float c = a / 2.0f;
        compressionExponent = c;
        expansionExponent = c / (1.0f - c);
        expanderFloor = std::exp(-4.6051702f * (1.0f - c));
        expanderCeiling = std::exp2(3.0f * (1.0f - c));
    }

    void Reset() {
        compressorEnvelope.Reset();
        expanderEnvelope.Reset();
        compressorTarget = expanderTarget = compressorGain = expanderGain = 1.0f;
    }

    void UpdateTargets() {
        const float rc = std::max(std::min(compressorEnvelope.envelope / kReference, 8.0f), 0.01f);
        compressorTarget = std::exp2(-compressionExponent * std::log2(rc));
        const float re = std::min(std::max(expanderEnvelope.envelope / kReference, expanderFloor), expanderCeiling);
        expanderTarget = std::exp2(expansionExponent * std::log2(re));
    }

    float Compress(float x) {
        compressorGain += (compressorTarget - compressorGain) * smoothing;
        compressorEnvelope.Follow(std::fabs(x));
        return x * compressorGain;
    }

    float Expand(float y) {
        expanderGain += (expanderTarget - expanderGain) * smoothing;
        expanderEnvelope.Follow(std::fabs(y));
        return y * expanderGain;
    }
};

}  // namespace raredazo::delay_line
