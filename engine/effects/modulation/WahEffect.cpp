#include "engine/effects/modulation/WahEffect.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/framework/FastMath.h"
#include "engine/effects/framework/Lanes.h"
#include "engine/effects/framework/OnePole.h"
#include "engine/effects/framework/Smoother.h"

namespace raredazo {

namespace {

constexpr double kLog2Twenty = 4.321928094887363;
constexpr float kHeelRest = 0.04f;

using effect_math::Finite;
using effect_math::Flush;

float StepFor(double ms, double fs) {
    return static_cast<float>(Smoother<double>::Coefficient(std::max(ms, 0.01), fs));
}

// Four floats side by side (SSE2), one channel per lane.
using Lanes = simd::Float4;
using simd::Select;
inline Lanes Splat(float x) {
    return simd::Splat<Lanes>(x);
}

// Flush on each lane.
inline Lanes FlushLanes(Lanes x) {
    const Lanes magnitude = Select(x < 0.0f, -x, x);
    return Select(magnitude < 1e-25f, Splat(0.0f), x);
}

using fast_math::Double2;
using fast_math::Splat2;

// Samples per pass of the sweep (even: the coefficients go two at a time).
constexpr int kSweepChunk = 32;

// Moves current toward target by step and lands on it within 1e-6.
inline void Smooth(float& current, float target, float step) {
    current += (target - current) * step;
    if (std::fabs(target - current) < 1e-6f) current = target;
}

}  // namespace

WahEffect::WahEffect() {
    for (std::size_t i = 0; i < kRows; ++i) values_[i] = wah::kParams[i].defaultValue;
    Prepare(44100.0, 512);
}

void WahEffect::Prepare(double rate, int blockSize) {
    if (!(rate > 0.0) || blockSize <= 0) return;
    sampleRate = rate;
    maxBlockSize = blockSize;
    parameterStep_ = static_cast<float>(OnePoleSmoothingCoefficient(100.0, rate));
    engageStep_ = static_cast<float>(OnePoleSmoothingCoefficient(40.0, rate));
    lowEndCoefficient_ = static_cast<float>(TptOnePole<double>::Coefficient(300.0, rate));
    trebleCoefficient_ = static_cast<float>(TptOnePole<double>::Coefficient(2500.0, rate));
    lowerBound_ = kLog2Twenty;
    upperBound_ = rate <= 44.44444444444444 ? kLog2Twenty : std::log2(0.45 * rate);
    peakOffset_ = 1.0;
    Reset();
}

void WahEffect::Reset() {
    for (auto& channel : state_) std::fill(std::begin(channel), std::end(channel), 0.0f);
    envelope_ = drive_ = 0.0f;
    ComputeTargets();
    std::copy(std::begin(target_), std::end(target_), std::begin(current_));
    level_ = levelTarget_;
    mix_ = mixTarget_;
    lowEnd_ = lowEndTarget_;
    treble_ = trebleTarget_;
    UpdateCoefficients();
    moving_ = false;
    const bool pedal = static_cast<int>(values_[kControl]) == 0;
    if (pedal && values_[kAutoEngage] >= 0.5 && values_[kPosition] <= kHeelRest) {
        engage_ = 0.0f;
        holdCounter_ = static_cast<int>(0.4 * sampleRate);
    } else {
        engage_ = 1.0f;
        holdCounter_ = 0;
    }
}

void WahEffect::ComputeTargets() {
    taperExponent_ = std::exp(-1.0986122886681098 * values_[kTaper]);
    log2Heel_ = std::log2(values_[kHeelFreq]);
    log2Ratio_ = std::log2(values_[kToeFreq] / values_[kHeelFreq]);
    log2Q_ = std::log2(values_[kQ]);
    log2ToeQScale_ = std::log2(values_[kToeQScale]);
    toeGainLog2_ = values_[kToeGain] * 0.1660964047443681;
    position_ = values_[kPosition];
    const double p = std::pow(std::clamp(position_, 0.0, 1.0), taperExponent_);
    target_[0] = std::clamp(log2Heel_ + p * log2Ratio_, lowerBound_, upperBound_);
    target_[1] = log2Q_ + p * log2ToeQScale_;
    target_[2] = p * toeGainLog2_ + peakOffset_ + target_[1] / 2.0;
    levelTarget_ = static_cast<float>(std::pow(10.0, values_[kLevel] / 20.0));
    mixTarget_ = static_cast<float>(values_[kMix]);
    lowEndTarget_ = static_cast<float>(values_[kLowEnd]);
    trebleTarget_ = static_cast<float>(std::pow(10.0, values_[kTreble] / 20.0));
    saturationDrive_ = static_cast<float>(2.0 * values_[kSaturation]);
    sensitivityGain_ = std::pow(10.0, 2.0 * values_[kSensitivity]);
    attackStep_ = StepFor(values_[kAttack], sampleRate);
    releaseStep_ = StepFor(values_[kRelease], sampleRate);
}

void WahEffect::UpdateCoefficients() {
    const Coefficients c = CoefficientsOf(Double2{current_[0], current_[0]}, Double2{current_[1], current_[1]},
                                          Double2{current_[2], current_[2]});
    g_ = static_cast<float>(c.g[0]);
    k_ = static_cast<float>(c.k[0]);
    peak_ = static_cast<float>(c.peak[0]);
}

WahEffect::Coefficients WahEffect::CoefficientsOf(Double2 log2Frequency, Double2 log2Q, Double2 log2Peak) const {
    // Runs per sample while the sweep moves: the polynomial forms keep the
    // three coefficients within a step of their single-precision value, at a
    // fraction of the libm cost.
    Coefficients c;
    const Double2 w = fast_math::Splat2(std::numbers::pi / sampleRate) * fast_math::Exp2(log2Frequency);
    c.g = fast_math::TanQuarterCycle(w);
    // The frequency stays below 0.45 x sampleRate, so the tangent's argument
    // stays below its pole (under 1.5 rad) at every rate above 44.4 Hz; at a
    // rate at or under that, 20 Hz is past the pole: libm's tangent then.
    for (int i = 0; i < 2; ++i) {
        if (!(w[i] >= 0.0 && w[i] < 1.5)) c.g[i] = std::tan(w[i]);
    }
    c.k = fast_math::Exp2(-log2Q);
    c.peak = fast_math::Exp2(log2Peak);
    return c;
}

void WahEffect::SetParam(const std::string& key, double value) {
    if (!std::isfinite(value)) return;
    for (std::size_t r = 0; r < kRows; ++r) {
        const EffectParamSpec& row = wah::kParams[r];
        if (key != row.key) continue;
        StoreParam(row, value, values_[r]);
        return;
    }
}

double WahEffect::GetParam(const std::string& key) const {
    for (std::size_t r = 0; r < kRows; ++r) {
        if (key == wah::kParams[r].key) return values_[r];
    }
    if (key == "currentFrequency") return std::exp2(current_[0]);
    if (key == "currentQ") return std::exp2(current_[1]);
    if (key == "engaged") return engage_;
    if (key == "envelope") return drive_;
    return 0.0;
}

void WahEffect::Process(float** in, float** out, int n) {
    // Audio path: no allocation, no lock, no throw.
    if (out == nullptr || in == nullptr || n < 1) return;
    ComputeTargets();
    const double responseStep = Smoother<double>::Coefficient(std::max(values_[kResponse], 0.01), sampleRate);
    const bool autoWah = static_cast<int>(values_[kControl]) == 1;

    float engageTarget = 1.0f;
    if (values_[kAutoEngage] < 0.5 || autoWah) {
        holdCounter_ = 0;
    } else if (position_ <= kHeelRest) {
        const int hold = static_cast<int>(0.4 * sampleRate);
        if (holdCounter_ < hold) holdCounter_ += n;
        engageTarget = holdCounter_ < hold ? 1.0f : 0.0f;
    } else {
        holdCounter_ = 0;
    }

    if (autoWah) {
        moving_ = false;
    } else if (!moving_) {
        for (int i = 0; i < 3; ++i) moving_ = moving_ || std::fabs(current_[i] - target_[i]) > 1e-4;
    }

    const float* inL = in[0];
    const float* inR = in[1];
    float* outs[2] = {out[0], out[1]};
    // The four smoothed gains only move while one of them is off its target;
    // a settled set stays exactly where it is, so its per-sample steps are skipped.
    double sweptPosition = std::numeric_limits<double>::quiet_NaN();
    const bool smoothing = level_ != levelTarget_ || mix_ != mixTarget_ || lowEnd_ != lowEndTarget_ ||
                           treble_ != trebleTarget_ || engage_ != engageTarget;

    // Both channels' filters run side by side, left in lane 0 and right in
    // lane 1 (lanes 2 and 3 idle at zero); every lane takes the same steps,
    // in the same order, as a channel on its own.
    Lanes s[5];
    for (int i = 0; i < 5; ++i) s[i] = Lanes{state_[0][i], state_[1][i], 0.0f, 0.0f};
    const Lanes saturation = Splat(saturationDrive_);
    const Lanes lowEndCoefficient = Splat(lowEndCoefficient_);
    const Lanes trebleCoefficient = Splat(trebleCoefficient_);

    // The block goes in chunks: first the sweep of every sample of the chunk
    // (the envelope, or the pedal's glide) into the currents, then their
    // coefficients two samples at a time, then the filters.
    for (int start = 0; start < n; start += kSweepChunk) {
        const int len = std::min(kSweepChunk, n - start);
        alignas(16) float xs[2][kSweepChunk];
        for (int j = 0; j < len; ++j) {
            // A sample that is not finite is read as silence.
            xs[0][j] = inL != nullptr ? Finite(inL[start + j]) : 0.0f;
            xs[1][j] = inR != nullptr ? Finite(inR[start + j]) : xs[0][j];
        }

        // How many samples of the chunk get coefficients of their own: none (they
        // stay), one (a position held through the chunk) or every one.
        alignas(16) double currents[3][kSweepChunk];
        int count = 0;
        if (autoWah) {
            // The currents depend on the swept position alone within a block:
            // a chunk whose positions all equal the last one computed (a drive
            // held at its top, a steady envelope) keeps the coefficients.
            alignas(16) double swept[kSweepChunk];
            bool uniform = true;
            for (int j = 0; j < len; ++j) {
                const float level = std::max(std::fabs(xs[0][j]), std::fabs(xs[1][j]));
                envelope_ += (level - envelope_) * (level > envelope_ ? attackStep_ : releaseStep_);
                drive_ = static_cast<float>(std::min(envelope_ * sensitivityGain_, 1.0));
                swept[j] = std::clamp(position_ + (1.0 - position_) * drive_, 0.0, 1.0);
                uniform = uniform && swept[j] == swept[0];
            }
            if (swept[0] != sweptPosition || !uniform) {
                count = uniform ? 1 : len;
                sweptPosition = swept[len - 1];
                if (count % 2 != 0) swept[count] = swept[count - 1];
                for (int j = 0; j < count; j += 2) {
                    const Double2 p = fast_math::PowUnit(Double2{swept[j], swept[j + 1]}, Splat2(taperExponent_));
                    const Double2 q = log2Q_ + p * log2ToeQScale_;
                    Double2 f = log2Heel_ + p * log2Ratio_;
                    f = f < lowerBound_ ? Splat2(lowerBound_) : f;
                    f = f > upperBound_ ? Splat2(upperBound_) : f;
                    const Double2 peak = p * toeGainLog2_ + peakOffset_ + q / 2.0;
                    for (int i = 0; i < 2; ++i) {
                        currents[0][j + i] = f[i];
                        currents[1][j + i] = q[i];
                        currents[2][j + i] = peak[i];
                    }
                }
            }
        } else if (moving_) {
            count = len;
            for (int j = 0; j < len; ++j) {
                if (moving_) {
                    bool settled = true;
                    for (int i = 0; i < 3; ++i) {
                        current_[i] += (target_[i] - current_[i]) * responseStep;
                        settled = settled && std::fabs(target_[i] - current_[i]) <= 1e-4;
                    }
                    if (settled) {
                        std::copy(std::begin(target_), std::end(target_), std::begin(current_));
                        moving_ = false;
                    }
                }
                for (int i = 0; i < 3; ++i) currents[i][j] = current_[i];
            }
            if (len % 2 != 0) {
                for (int i = 0; i < 3; ++i) currents[i][len] = currents[i][len - 1];
            }
        }

        alignas(16) float coefficients[3][kSweepChunk];
        const bool perSample = count > 1;
        if (count > 0) {
            for (int j = 0; j < count; j += 2) {
                const Coefficients c = CoefficientsOf(Double2{currents[0][j], currents[0][j + 1]},
                                                      Double2{currents[1][j], currents[1][j + 1]},
                                                      Double2{currents[2][j], currents[2][j + 1]});
                for (int i = 0; i < 2; ++i) {
                    coefficients[0][j + i] = static_cast<float>(c.g[i]);
                    coefficients[1][j + i] = static_cast<float>(c.k[i]);
                    coefficients[2][j + i] = static_cast<float>(c.peak[i]);
                }
            }
            for (int i = 0; i < 3; ++i) current_[i] = currents[i][count - 1];
            g_ = coefficients[0][count - 1];
            k_ = coefficients[1][count - 1];
            peak_ = coefficients[2][count - 1];
        }

        for (int j = 0; j < len; ++j) {
            if (smoothing) {
                Smooth(level_, levelTarget_, parameterStep_);
                Smooth(mix_, mixTarget_, parameterStep_);
                Smooth(lowEnd_, lowEndTarget_, parameterStep_);
                Smooth(treble_, trebleTarget_, parameterStep_);
                Smooth(engage_, engageTarget, engageStep_);
            }

            const Lanes x{xs[0][j], xs[1][j], 0.0f, 0.0f};
            const Lanes g = Splat(perSample ? coefficients[0][j] : g_);
            const Lanes k = Splat(perSample ? coefficients[1][j] : k_);
            const Lanes peak = Splat(perSample ? coefficients[2][j] : peak_);
            const Lanes squared = s[2] * s[2];
            const Lanes d = 1.0f + saturation * Select(16.0f < squared, Splat(16.0f), squared);
            const Lanes h = 1.0f / (1.0f + g * (g + k * d));
            const Lanes bp = h * (s[0] + g * (x - s[1]));
            const Lanes lp = s[1] + g * bp;
            s[0] = FlushLanes(2.0f * bp - s[0]);
            s[1] = FlushLanes(2.0f * lp - s[1]);
            s[2] = FlushLanes(bp * k * peak);
            const Lanes lo = TptOnePole<Lanes>::LowPass(x, s[3], lowEndCoefficient);
            s[3] = FlushLanes(s[3]);
            const Lanes sum = Splat(lowEnd_) * lo + s[2];
            const Lanes t = TptOnePole<Lanes>::LowPass(sum, s[4], trebleCoefficient);
            s[4] = FlushLanes(s[4]);
            const Lanes wet = Splat(level_) * (t + Splat(treble_) * (sum - t));
            // Level, toe gain and treble all at their tops stack past +36 dBFS on
            // a full-scale input: the output never goes beyond that.
            const Lanes y = x + Splat(engage_ * mix_) * (wet - x);
            for (int c = 0; c < 2; ++c) {
                if (outs[c] != nullptr) outs[c][start + j] = std::clamp(y[c], -64.0f, 64.0f);
            }
        }
    }
    for (int i = 0; i < 5; ++i) {
        state_[0][i] = s[i][0];
        state_[1][i] = s[i][1];
    }

    for (auto& channel : state_) {
        bool blown = false;
        for (float v : channel) blown = blown || !std::isfinite(v);
        if (blown) std::fill(std::begin(channel), std::end(channel), 0.0f);
    }
    if (!std::isfinite(envelope_) || !std::isfinite(current_[0])) {
        envelope_ = drive_ = 0.0f;
        std::copy(std::begin(target_), std::end(target_), std::begin(current_));
        UpdateCoefficients();
    }
}

}  // namespace raredazo
