#include "engine/effects/modulation/RotaryEffect.h"

#include <algorithm>
#include <cmath>

#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/framework/OnePole.h"
#include "engine/effects/time/DelayLineHelpers.h"

namespace raredazo {

namespace {

using effect_math::Finite;

// The fractional part of a phase that moved by less than one revolution.
inline double Fraction(double phase) {
    if (phase >= 1.0) return phase - 1.0;
    if (phase < 0.0) return phase + 1.0;
    return phase;
}

inline void Advance(float& current, float target, float step) {
    current += (target - current) * step;
}

}  // namespace

// The rows by name, each found by its key while compiling.
enum RotaryEffect::Row : std::size_t {
    kSpeed = RowOf(rotary::kParams, "speed"),
    kSlowRate = RowOf(rotary::kParams, "slowRate"),
    kFastRate = RowOf(rotary::kParams, "fastRate"),
    kRamp = RowOf(rotary::kParams, "ramp"),
    kDrive = RowOf(rotary::kParams, "drive"),
    kBalance = RowOf(rotary::kParams, "balance"),
    kSpread = RowOf(rotary::kParams, "spread"),
    kDepth = RowOf(rotary::kParams, "depth"),
    kLevel = RowOf(rotary::kParams, "level"),
    kMix = RowOf(rotary::kParams, "mix"),
};

RotaryEffect::RotaryEffect() {
    for (std::size_t i = 0; i < kRows; ++i) values_[i] = rotary::kParams[i].defaultValue;
}

void RotaryEffect::Prepare(double rate, int blockSize) {
    if (!(rate > 0.0) || blockSize <= 0) return;
    sampleRate = rate;
    maxBlockSize = blockSize;
    const auto length =
        std::max(static_cast<std::size_t>(std::ceil(rate * 0.0027246355685131194)) + 12, static_cast<std::size_t>(16));
    hornLine_.Prepare(length);
    drumLine_.Prepare(length);
    lowPass_ = biquad::LowPass(800.0, 0.7071067811865476, rate);
    highPass_ = biquad::HighPass(800.0, 0.7071067811865476, rate);
    micCoefficient_[0] = micCoefficient_[1] = static_cast<float>(OnePole<float>::Coefficient(2200.0, rate));
    baseDelay_ = rate * 0.00025;
    reflectionOffset_ = rate * 0.0006;
    hornExcursion_ = rate * 0.00043731778425655976;
    drumExcursion_ = rate * 0.0001457725947521866;
    for (Smoother<float>* s : {&hornGain_, &drumGain_, &wetGain_, &dryGain_, &quarterSpread_, &depth_})
        s->Prepare(rate, 20.0);
    prepared_ = true;
    Reset();
}

void RotaryEffect::RotorTargets(double& horn, double& drum) const {
    const int speed = std::max(static_cast<int>(values_[kSpeed]), 0);
    if (speed == 0) {
        horn = values_[kSlowRate];
        drum = 0.85 * values_[kSlowRate];
    } else if (speed == 1) {
        horn = values_[kFastRate];
        drum = 0.88 * values_[kFastRate];
    } else {
        horn = drum = 0.0;
    }
}

void RotaryEffect::SetTargets() {
    const double balance = values_[kBalance];
    hornGain_.target = balance < 0.0 ? static_cast<float>(1.0 + balance) : 1.0f;
    drumGain_.target = balance > 0.0 ? static_cast<float>(1.0 - balance) : 1.0f;
    const double drive = values_[kDrive];
    const double g = (5.4 - 0.5 * drive) * drive + 2.6 * values_[kDepth] + 0.1 + values_[kLevel];
    wetGain_.target = static_cast<float>(values_[kMix] * std::pow(10.0, g / 20.0));
    dryGain_.target = static_cast<float>(1.0 - values_[kMix]);
    quarterSpread_.target = static_cast<float>(0.25 * values_[kSpread]);
    depth_.target = static_cast<float>(values_[kDepth]);
}

void RotaryEffect::Reset() {
    hornLine_.Clear();
    drumLine_.Clear();
    std::fill(std::begin(crossover_), std::end(crossover_), 0.0);
    micState_[0] = micState_[1] = 0.0f;
    hornPhase_ = 0.0;
    drumPhase_ = 0.37;
    RotorTargets(hornSpeed_, drumSpeed_);
    SetTargets();
    for (Smoother<float>* s : {&hornGain_, &drumGain_, &wetGain_, &dryGain_, &quarterSpread_, &depth_}) s->Jump();
    gainsInitialised_ = false;
}

void RotaryEffect::SetParam(const std::string& key, double value) {
    const std::size_t r = RowIndex(rotary::kParams, key);
    if (r < kRows) StoreParam(rotary::kParams[r], value, values_[r]);
}

double RotaryEffect::GetParam(const std::string& key) const {
    for (std::size_t r = 0; r < kRows; ++r) {
        if (key == rotary::kParams[r].key) return values_[r];
    }
    if (key == "hornHz") return hornSpeed_;
    if (key == "drumHz") return drumSpeed_;
    return 0.0;
}

void RotaryEffect::Process(float** in, float** out, int n) {
    // Audio path: no allocation, no lock, no throw.
    if (out == nullptr || in == nullptr || n <= 0) return;
    if (!prepared_) {
        CopyStereoInputToOutput(in, out, n);
        return;
    }
    const float* inL = in[0] != nullptr ? in[0] : in[1];
    const float* inR = in[1] != nullptr ? in[1] : in[0];

    SetTargets();
    double hornTarget = 0.0, drumTarget = 0.0;
    RotorTargets(hornTarget, drumTarget);
    if (!gainsInitialised_) {
        hornSpeed_ = hornTarget;
        drumSpeed_ = drumTarget;
        for (Smoother<float>* s : {&hornGain_, &drumGain_, &wetGain_, &dryGain_, &quarterSpread_, &depth_}) s->Jump();
        gainsInitialised_ = true;
    }
    const double rampScale = 1.6 * values_[kRamp] + 0.2;
    const double hornTime = std::max(hornSpeed_ < hornTarget ? 0.8 * rampScale : 1.2 * rampScale, 0.001);
    const double drumTime = std::max(drumSpeed_ < drumTarget ? 3.5 * rampScale : 4.5 * rampScale, 0.001);
    const double hornStep = OnePoleSmoothingCoefficient(3.0 / hornTime, sampleRate);
    const double drumStep = OnePoleSmoothingCoefficient(3.0 / drumTime, sampleRate);
    const bool driven = values_[kDrive] > 0.0;
    const auto g = static_cast<float>(1.0 + 6.0 * values_[kDrive]);
    const float step = hornGain_.coefficient;
    const double invRate = 1.0 / sampleRate;

    // A smoothed value whose next step changes nothing has reached a fixed
    // point of its update: it keeps that value for the rest of the block, so
    // once every one of them is there the per-sample steps are skipped.
    Smoother<float>* const smoothed[6] = {&hornGain_, &drumGain_, &wetGain_, &dryGain_, &quarterSpread_, &depth_};
    bool gainsMoving = false;
    for (const Smoother<float>* v : smoothed) {
        gainsMoving = gainsMoving || !v->Settled();
    }
    const bool hornMoving = !(hornSpeed_ + (hornTarget - hornSpeed_) * hornStep == hornSpeed_);
    const bool drumMoving = !(drumSpeed_ + (drumTarget - drumSpeed_) * drumStep == drumSpeed_);

    // The crossover's low-pass and high-pass sections run side by side in
    // double lanes (low-pass in lane 0, high-pass in lane 1), each band two
    // sections of its design in cascade.
    using simd::Double2;
    const auto crossover = biquad::CoeffsOf<Double2>::PerLane(lowPass_, highPass_);
    biquad::BiquadState<Double2> first{{crossover_[0], crossover_[4]}, {crossover_[1], crossover_[5]}};
    biquad::BiquadState<Double2> second{{crossover_[2], crossover_[6]}, {crossover_[3], crossover_[7]}};

    // Both lines move on one place per frame: the reads of frame j sit j
    // places past this snapshot.
    const delay_line::FractionalDelayLine* const hornLanes[4] = {&hornLine_, &hornLine_, &hornLine_, &hornLine_};
    const delay_line::FractionalDelayLine* const drumLanes[4] = {&drumLine_, &drumLine_, &drumLine_, &drumLine_};
    const delay_line::HermiteLanes hornReadsAt(hornLanes);
    const delay_line::HermiteLanes drumReadsAt(drumLanes);

    // The rotors, the smoothed values and the mic filters live in locals for
    // the loop (the output and line stores are floats and could otherwise
    // alias them); the two mics run side by side, left in lane 0, right in 1.
    using delay_line::Float4;
    double hornSpeed = hornSpeed_, drumSpeed = drumSpeed_;
    double hornPhase = hornPhase_, drumPhase = drumPhase_;
    float current[6], target[6];
    for (int i = 0; i < 6; ++i) {
        current[i] = smoothed[i]->current;
        target[i] = smoothed[i]->target;
    }
    Float4 micState{micState_[0], micState_[1], 0.0f, 0.0f};
    const Float4 micCoefficient{micCoefficient_[0], micCoefficient_[1], 0.0f, 0.0f};
    const Double2 base = simd::Splat(baseDelay_);
    const Double2 offset = simd::Splat(reflectionOffset_);

    float micL = 0.0f, micR = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float xL = inL != nullptr ? Finite(inL[j]) : 0.0f;
        const float xR = inR != nullptr ? Finite(inR[j]) : 0.0f;

        if (hornMoving) hornSpeed += (hornTarget - hornSpeed) * hornStep;
        if (drumMoving) drumSpeed += (drumTarget - drumSpeed) * drumStep;
        hornPhase = Fraction(hornPhase + hornSpeed * invRate);
        drumPhase = Fraction(drumPhase - drumSpeed * invRate);
        if (gainsMoving) {
            for (int i = 0; i < 6; ++i) Advance(current[i], target[i], step);
        }
        const float hornGain = current[0], drumGain = current[1], wetGain = current[2], dryGain = current[3];

        float m = 0.5f * (xL + xR);
        if (driven) m = delay_line::FastTanh(g * m) / g;
        const double md = m;
        const Double2 y2 = second.Process(crossover, first.Process(crossover, Double2{md, md}));
        const double drumSignal = y2[0];
        const double hornSignal = y2[1];

        const float d = current[5];
        const float qs = current[4];
        // Horn left, horn right, drum left, drum right.
        const auto hornAt = static_cast<float>(hornPhase);
        const auto drumAt = static_cast<float>(drumPhase);
        const float offsetL = 0.25f + qs;
        const float offsetR = 0.25f - qs;
        const Float4 sines =
            delay_line::ParabolicSine4(Float4{hornAt + offsetL, hornAt + offsetR, drumAt + offsetL, drumAt + offsetR});
        // The six reads go four and two at a time: horn direct and reflection
        // for both mics, then the drum for both mics (its two lanes repeated).
        const Double2 hornSweep = simd::Splat(d * hornExcursion_);
        const Double2 drumSweep = simd::Splat(d * drumExcursion_);
        const Double2 hornSine = simd::ToDouble(sines);
        const Double2 drumSine = simd::ToDouble(delay_line::UpperPair(sines));
        const Double2 direct = (1.0 - hornSine) * hornSweep + base;
        const Double2 reflected = ((1.0 + hornSine) * hornSweep + base) + offset;
        const Double2 drumDelay = (1.0 - drumSine) * drumSweep + base;
        const Float4 hornReads = hornReadsAt.Read(direct, reflected, j);
        const Float4 drumReads = drumReadsAt.Read(drumDelay, drumDelay, j);

        const Float4 reflection = delay_line::UpperPair(hornReads);
        const Float4 drumSines = delay_line::UpperPair(sines);
        const Float4 lp = delay_line::Flush4((1.0f - micCoefficient) * micState + micCoefficient * hornReads);
        micState = lp;
        const Float4 away = 1.0f - sines;
        const Float4 horn = hornGain * ((lp + (1.0f - 0.5f * d * away) * (hornReads - lp)) * (1.0f - 0.4f * d * away) +
                                        0.3f * reflection * (1.0f - 0.4f * d * (1.0f + sines)));
        const Float4 drum = drumGain * drumReads * (1.0f - 0.25f * d * (1.0f - drumSines));
        const Float4 mic = horn + drum;
        hornLine_.Write(static_cast<float>(hornSignal));
        drumLine_.Write(static_cast<float>(drumSignal));
        micL = mic[0];
        micR = mic[1];
        if (out[0] != nullptr) out[0][j] = wetGain * micL + dryGain * xL;
        if (out[1] != nullptr) out[1][j] = wetGain * micR + dryGain * xR;
    }
    hornSpeed_ = hornSpeed;
    drumSpeed_ = drumSpeed;
    hornPhase_ = hornPhase;
    drumPhase_ = drumPhase;
    for (int i = 0; i < 6; ++i) smoothed[i]->current = current[i];
    micState_[0] = micState[0];
    micState_[1] = micState[1];

    crossover_[0] = first.s1[0];
    crossover_[1] = first.s2[0];
    crossover_[2] = second.s1[0];
    crossover_[3] = second.s2[0];
    crossover_[4] = first.s1[1];
    crossover_[5] = first.s2[1];
    crossover_[6] = second.s1[1];
    crossover_[7] = second.s2[1];

    // Crossover states below 1e-25 are set to 0 once a block: the bands are
    // stored as floats, and a fading tail would otherwise fill the lines with
    // denormals.
    bool blown = !std::isfinite(micL) || !std::isfinite(micR);
    for (double& s : crossover_) {
        blown = blown || !std::isfinite(s);
        if (std::fabs(s) < 1e-25) s = 0.0;
    }
    if (blown) Reset();
}

}  // namespace raredazo
