/*
 * Multiplies the input by a carrier oscillator whose frequency is either set or follows the
 * tracked pitch of the input, bent by an LFO. Process settles missing buffers and calls Render,
 * which takes targets from the parameter table, then works in sub-blocks of up to 16 samples:
 * control values are smoothed once per sub-block, and RenderSamples ramps between them and does
 * the audio. Reset clears the running state but keeps the parameters, and leaves a flag that makes
 * the next Render jump to its targets instead of gliding there.
 */
#include "engine/effects/modulation/RingModEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/framework/OnePole.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo {

namespace {

using effect_math::kTwoPi;
constexpr int kSmoothingSubBlock = 16;

// Corrects by one cycle at most, so a step must stay under a full cycle. The lower branch is
// needed because a falling spread can move the right phase backwards.
inline double Wrap(double p) {
    if (p >= 1.0) return p - 1.0;
    if (p < 0.0) return p + 1.0;
    return p;
}

inline double WrapOnce(double p) {
    return p >= 1.0 ? p - 1.0 : p;
}

using effect_math::Flush;

using effect_math::Finite;

// One trapezoidal state-variable step (damping sqrt 2); returns the low output
// and, through band, the band output.
inline float SvfLow(float x, float* ic, const float* a, float& band) {
    const float t = x - ic[1];
    band = a[0] * ic[0] + a[1] * t;
    const float low = ic[1] + a[1] * ic[0] + a[2] * t;
    ic[0] = Flush(2.0f * band - ic[0]);
    ic[1] = Flush(2.0f * low - ic[1]);
    return low;
}

// a[0] to a[2] serve one SvfLow step; g is the tangent of pi x cutoff / sample rate, and k is the
// damping of sqrt 2.
void SvfCoefficients(float g, float* a) {
    constexpr float k = 1.4142135f;
    a[0] = 1.0f / (1.0f + g * (g + k));
    a[1] = g * a[0];
    a[2] = g * a[1];
}

}  // namespace

// The rows by name, each found by its key while compiling.
enum RingModEffect::Row : std::size_t {
    kFrequency = RowOf(ring_mod::kParams, "frequency"),
    kWaveform = RowOf(ring_mod::kParams, "waveform"),
    kMode = RowOf(ring_mod::kParams, "mode"),
    kInterval = RowOf(ring_mod::kParams, "interval"),
    kFine = RowOf(ring_mod::kParams, "fine"),
    kGlide = RowOf(ring_mod::kParams, "glide"),
    kLfoDepth = RowOf(ring_mod::kParams, "lfoDepth"),
    kLfoRate = RowOf(ring_mod::kParams, "lfoRate"),
    kLfoShape = RowOf(ring_mod::kParams, "lfoShape"),
    kSyncMode = RowOf(ring_mod::kParams, "syncMode"),
    kSyncDivision = RowOf(ring_mod::kParams, "syncDivision"),
    kTone = RowOf(ring_mod::kParams, "tone"),
    kSpread = RowOf(ring_mod::kParams, "spread"),
    kLevel = RowOf(ring_mod::kParams, "level"),
    kMix = RowOf(ring_mod::kParams, "mix"),
};

RingModEffect::RingModEffect() {
    for (std::size_t i = 0; i < kRows; ++i) values_[i] = ring_mod::kParams[i].defaultValue;
    // A rate is set before the coefficients are computed, so the effect has usable values even
    // before Prepare.
    sampleRate = 44100.0;
    tracker_.Prepare(sampleRate);
    ComputeCoefficients();
    Reset();
}

void RingModEffect::Prepare(double rate, int blockSize) {
    if (!(rate > 0.0) || blockSize <= 0) return;
    sampleRate = rate;
    maxBlockSize = blockSize;
    tracker_.Prepare(rate);
    ComputeCoefficients();
    Reset();
}

void RingModEffect::ComputeCoefficients() {
    const double fs = sampleRate;
    // These four are for a full sub-block of 16 samples, so each rate is 16 times its per-sample
    // one: 800 is 16 x 50, a time constant of 20 ms. Render computes its own for shorter
    // sub-blocks with the same per-sample rates, and the two must be changed together.
    c20_ = OnePoleSmoothingCoefficient(800.0, fs);
    c10_ = OnePoleSmoothingCoefficient(1600.0, fs);
    c1_ = OnePoleSmoothingCoefficient(16000.0, fs);
    c50_ = OnePoleSmoothingCoefficient(320.0, fs);
    perSample_ = static_cast<float>(OnePoleSmoothingCoefficient(100.0, fs));
    // About 10 ms, or 480 samples at 48 kHz. It is at least 1 because RenderSamples divides by it.
    crossfadeLength_ = std::max(1, static_cast<int>(0.01 * fs));
    // Keeps the carrier at or below a quarter of the sample rate; the two cases meet at 32 kHz,
    // where both give 8000.
    maxFrequency_ = fs < 32000.0 ? 0.25 * fs : 8000.0;
    dcCoefficient_ = static_cast<float>(TptOnePole<double>::Coefficient(10.0, fs));
    SvfCoefficients(std::tan(3.1415927f * 20.0f / static_cast<float>(fs)), hp_);
    UpdateToneCoefficients();
}

void RingModEffect::UpdateToneCoefficients() {
    // The tangent grows without limit towards half the sample rate, so the cutoff stops at 0.49 of
    // it: at 44.1 kHz, a tone of 24000 Hz becomes 21609 Hz.
    const double f = std::min(0.49 * sampleRate, std::exp2(log2Tone_.current));
    SvfCoefficients(static_cast<float>(std::tan(std::numbers::pi * f / sampleRate)), tone_);
}

void RingModEffect::Reset() {
    tracker_.Reset();
    for (auto& channel : filters_) std::fill(std::begin(channel), std::end(channel), 0.0f);
    for (int c = 0; c < 2; ++c) {
        carrierPhase_[c] = increment_[c] = targetIncrement_[c] = slope_[c] = lfoValue_[c] = 0.0;
    }
    drift_ = 0.0;
    lfoPhase_ = 0.0;
    lfoCycle_ = 0;
    crossfadeRemaining_ = 0;
    initialised_ = false;
}

double RingModEffect::EffectiveRate() const {
    if (static_cast<int>(values_[kSyncMode]) != 1) return values_[kLfoRate];
    return std::clamp(tempo_sync::DivisionRateHz(tempo_, static_cast<int>(values_[kSyncDivision])), 0.05, 20.0);
}

void RingModEffect::SetParam(const std::string& key, double value) {
    // A value that is not finite is dropped and the stored one stays, so NaN never reaches the
    // table or the tempo.
    if (!std::isfinite(value)) return;
    if (key == "bpm") {
        tempo_ = tempo_sync::ClampBpm(value);
        return;
    }
    for (std::size_t r = 0; r < kRows; ++r) {
        const EffectParamSpec& row = ring_mod::kParams[r];
        if (key != row.key) continue;
        StoreParam(row, value, values_[r]);
        return;
    }
}

double RingModEffect::GetParam(const std::string& key) const {
    for (std::size_t r = 0; r < kRows; ++r) {
        if (key == ring_mod::kParams[r].key) return values_[r];
    }
    if (key == "bpm") return tempo_;
    if (key == "effectiveRate") return EffectiveRate();
    // The left carrier after the LFO, as of the latest sub-block, and not the stored frequency
    // parameter.
    if (key == "carrierFrequency") return carrierFrequency_;
    if (key == "trackedFrequency") return tracker_.GetTrackedFrequency();
    return 0.0;
}

// Takes a phase q from 0 up to 1 and returns a value within -1..1. Only the random shape uses
// cycle.
double RingModEffect::Lfo(int shape, double q, std::uint32_t cycle) const {
    switch (shape) {
        case 1:
            return q < 0.25 ? 4.0 * q : (q < 0.75 ? 2.0 - 4.0 * q : 4.0 * (q - 1.0));
        case 2:
            return q < 0.5 ? 1.0 : -1.0;
        case 3: {
            // Random steps come from hashing the cycle number, so no generator state is kept and a
            // cycle gives the same value on either channel. The top 24 bits divided by 2^23, less
            // 1, give a value from -1 up to just under 1.
            std::uint32_t h = cycle * 0x9E3779B9u + 0x7F4A7C15u;
            h ^= h >> 16;
            h *= 0x7FEB352Du;
            h ^= h >> 15;
            h *= 0x846CA68Bu;
            h ^= h >> 16;
            return static_cast<double>(h >> 8) * (1.0 / 8388608.0) - 1.0;
        }
        default:
            return std::sin(kTwoPi * q);
    }
}

// p is the phase in cycles and dt the step per sample, which must be above zero because the
// corrections divide by it. The factors 1.732 for the triangle and 1.414 for the sine bring both
// to the RMS level of the square, which is 1.
float RingModEffect::Carrier(int waveform, double p, double dt) const {
    if (waveform == 1) {
        double v = p < 0.25 ? 4.0 * p : (p < 0.75 ? 2.0 - 4.0 * p : 4.0 * p - 4.0);
        // Rounds the triangle's corners within one sample step to reduce aliasing. At the peak
        // itself, with dt 0.01, it takes off about 0.0133; the same amount is added at the trough.
        auto ramp = [dt](double u) {
            const double a = 1.0 - std::fabs(u);
            return (4.0 / 3.0) * dt * a * a * a;
        };
        const double peak = WrapOnce(p + 0.75);
        if (peak < dt)
            v -= ramp(peak / dt);
        else if (peak > 1.0 - dt)
            v -= ramp((peak - 1.0) / dt);
        const double trough = WrapOnce(p + 0.25);
        if (trough < dt)
            v += ramp(trough / dt);
        else if (trough > 1.0 - dt)
            v += ramp((trough - 1.0) / dt);
        return static_cast<float>(v) * 1.7320508f;
    }
    if (waveform == 2) {
        // Smooths the square's two jumps over one step on either side. At p = 0 the plain value 1
        // gets -1 added and becomes 0, the middle of the jump.
        auto step = [dt](double t) {
            if (t < dt) {
                const double a = 1.0 - t / dt;
                return -a * a;
            }
            if (t > 1.0 - dt) {
                const double a = 1.0 + (t - 1.0) / dt;
                return a * a;
            }
            return 0.0;
        };
        const double naive = p < 0.5 ? 1.0 : -1.0;
        return static_cast<float>(naive + step(p) - step(WrapOnce(p + 0.5)));
    }
    return std::sin(static_cast<float>(kTwoPi * p)) * 1.4142135f;
}

// Needs the targets and the LFO shape that Render has just set. Without it the first block after a
// Reset would glide in from old values, and a waveform chosen meanwhile would fade in from the
// former one.
void RingModEffect::FirstBlockSnap() {
    log2Frequency_.current = log2Frequency_.target;
    depth_.current = depth_.target;
    spread_.current = spread_.target;
    log2Tone_.current = log2Tone_.target;
    UpdateToneCoefficients();
    gain_ = gainTarget_;
    mix_ = mixTarget_;
    crossfadeRemaining_ = 0;
    // At spread 1 the right carrier starts a quarter cycle ahead, while the right LFO below runs
    // half a cycle ahead.
    carrierPhase_[1] = Wrap(carrierPhase_[0] + 0.25 * spread_.current);

    const double fs = sampleRate;
    lfoValue_[0] = Lfo(lfoShape_, lfoPhase_, lfoCycle_);
    // The LFO acts in octaves: with 440 Hz and depth 1 the carrier swings between 220 and 880 Hz.
    const double fL = std::clamp(std::exp2(log2Frequency_.current + depth_.current * lfoValue_[0]), 0.1, maxFrequency_);
    increment_[0] = targetIncrement_[0] = fL / fs;
    slope_[0] = 0.0;

    double rightPhase = lfoPhase_ + 0.5 * spread_.current;
    std::uint32_t rightCycle = lfoCycle_;
    if (rightPhase >= 1.0) {
        rightPhase -= 1.0;
        // The right LFO is already in the next cycle, so the random shape must give it the value
        // the left one will reach later.
        ++rightCycle;
    }
    lfoValue_[1] = Lfo(lfoShape_, rightPhase, rightCycle);
    const double fR = std::clamp(std::exp2(log2Frequency_.current + depth_.current * lfoValue_[1]), 0.1, maxFrequency_);
    increment_[1] = targetIncrement_[1] = fR / fs;
    slope_[1] = 0.0;
    carrierFrequency_ = fL;
    initialised_ = true;
}

void RingModEffect::Process(float** in, float** out, int n) {
    // Audio path: no allocation, no lock, no throw.
    if (out == nullptr || n <= 0) return;
    const float* inL = in != nullptr ? in[0] : nullptr;
    const float* inR = in != nullptr ? in[1] : nullptr;
    // A single present input feeds both channels. With neither, the output is silence and no state
    // advances.
    if (inL == nullptr) inL = inR;
    if (inL == nullptr) {
        for (int c = 0; c < 2; ++c)
            if (out[c] != nullptr) std::fill_n(out[c], n, 0.0f);
        return;
    }
    if (inR == nullptr) inR = inL;
    Render(inL, inR, out[0], out[1], n);
}

void RingModEffect::Render(const float* inL, const float* inR, float* outL, float* outR, int n) {
    // Audio path: no allocation, no lock, no throw.
    if (inL == nullptr || n <= 0) return;
    const double fs = sampleRate;
    // FirstBlockSnap needs this target; the sub-block loop then sets it again, from the tracker
    // when that is in use.
    log2Frequency_.target = std::log2(values_[kFrequency]);
    depth_.target = values_[kLfoDepth];
    spread_.target = values_[kSpread];
    // The tone maps exponentially to a cutoff: 0 gives 400 Hz, 0.5 about 3098 Hz and 1 about 24000
    // Hz.
    log2Tone_.target = std::log2(400.0 * std::exp(4.0943445622221 * values_[kTone]));
    gainTarget_ = static_cast<float>(std::pow(10.0, values_[kLevel] / 20.0));
    mixTarget_ = static_cast<float>(values_[kMix]);
    lfoShape_ = static_cast<int>(values_[kLfoShape]);
    lfoIncrement_ = EffectiveRate() / fs;

    const bool tracking = static_cast<int>(values_[kMode]) == 1;
    // The tracker is fed only while tracking is on, so it starts afresh when the mode returns.
    if (tracking && !trackingActive_) tracker_.Reset();
    trackingActive_ = tracking;
    // Semitones plus hundredths of a semitone, in octaves: an interval of 7 with fine 0 is 7/12,
    // which turns a tracked 220 Hz into about 329.6 Hz.
    trackingOffset_ = (values_[kInterval] + 0.01 * values_[kFine]) / 12.0;
    glideMs_ = values_[kGlide];
    glide16_ = glideMs_ > 0.0 ? OnePoleSmoothingCoefficient(16000.0 / glideMs_, fs) : 1.0;

    const int w = static_cast<int>(values_[kWaveform]);
    if (w != waveform_) {
        previousWaveform_ = waveform_;
        waveform_ = w;
        crossfadeRemaining_ = crossfadeLength_;
    }
    if (!initialised_) FirstBlockSnap();

    // The right oscillator runs on its own for as long as the spread is set, is still fading or
    // has left the two phases apart. Dropping it earlier would make the right carrier jump. The
    // layout holds for the whole call.
    Layout layout = Layout::Shared;
    if (inR == nullptr)
        layout = Layout::Mono;
    else if (values_[kSpread] != 0.0 || spread_.current != 0.0 || carrierPhase_[1] != carrierPhase_[0])
        layout = Layout::Separate;

    for (int start = 0; start < n; start += kSmoothingSubBlock) {
        const int k = std::min(kSmoothingSubBlock, n - start);
        // A call of 40 samples splits into 16, 16 and 8. The last part takes coefficients for 8
        // samples, so smoothing speed does not depend on the block size.
        const bool full = k == kSmoothingSubBlock;
        const double c10 = full ? c10_ : OnePoleSmoothingCoefficient(100.0 * k, fs);
        const double c1 = full ? c1_ : OnePoleSmoothingCoefficient(1000.0 * k, fs);
        const double c50 = full ? c50_ : OnePoleSmoothingCoefficient(20.0 * k, fs);
        double cF;
        if (!tracking)
            cF = full ? c20_ : OnePoleSmoothingCoefficient(50.0 * k, fs);
        else if (glideMs_ > 0.0)
            cF = full ? glide16_ : OnePoleSmoothingCoefficient(1000.0 * k / glideMs_, fs);
        else
            cF = 1.0;

        double frequencyTarget = std::log2(values_[kFrequency]);
        // Until the tracker reports a pitch, the frequency parameter serves as the target.
        if (tracking && tracker_.GetTrackedFrequency() > 0.0)
            frequencyTarget = std::log2(tracker_.GetTrackedFrequency()) + trackingOffset_;
        log2Frequency_.target = frequencyTarget;
        log2Frequency_.NextSnapping(cF, 1e-6);
        depth_.NextSnapping(c10, 1e-6);
        const double oldSpread = spread_.current;
        spread_.NextSnapping(c10, 1e-6);
        // The tone coefficients cost a tangent, so they are renewed only while the cutoff is
        // moving.
        if (log2Tone_.current != log2Tone_.target) {
            log2Tone_.NextSnapping(c10, 1e-4);
            UpdateToneCoefficients();
        }

        lfoPhase_ += k * lfoIncrement_;
        while (lfoPhase_ >= 1.0) {
            lfoPhase_ -= 1.0;
            ++lfoCycle_;
        }

        // The smoothing softens the jumps of the square and random shapes, which would otherwise
        // jerk the pitch.
        lfoValue_[0] += (Lfo(lfoShape_, lfoPhase_, lfoCycle_) - lfoValue_[0]) * c1;
        const double fL =
            std::clamp(std::exp2(log2Frequency_.current + depth_.current * lfoValue_[0]), 0.1, maxFrequency_);
        targetIncrement_[0] = fL / fs;
        // Spreads the change of frequency evenly over the k samples, so the pitch has no steps at
        // sub-block borders.
        slope_[0] = (targetIncrement_[0] - increment_[0]) / k;
        carrierFrequency_ = fL;
        drift_ = 0.0;

        if (layout == Layout::Separate) {
            double rightPhase = lfoPhase_ + 0.5 * spread_.current;
            std::uint32_t rightCycle = lfoCycle_;
            if (rightPhase >= 1.0) {
                rightPhase -= 1.0;
                ++rightCycle;
            }
            lfoValue_[1] += (Lfo(lfoShape_, rightPhase, rightCycle) - lfoValue_[1]) * c1;
            const double fR =
                std::clamp(std::exp2(log2Frequency_.current + depth_.current * lfoValue_[1]), 0.1, maxFrequency_);
            targetIncrement_[1] = fR / fs;
            slope_[1] = (targetIncrement_[1] - increment_[1]) / k;
            // A change of spread moves the right carrier by a quarter cycle per unit; going from
            // 0.5 to 0.4 sets it back by 0.025 cycles over the sub-block.
            double delta = (spread_.current - oldSpread) * 0.25;
            bool snapped = false;
            if (spread_.current == 0.0 && spread_.target == 0.0) {
                double d = carrierPhase_[0] - carrierPhase_[1];
                // Takes the shorter way round the cycle: a difference of 0.9 becomes -0.1.
                d -= std::floor(d + 0.5);
                if (std::fabs(d) >= 1e-7 || std::fabs(lfoValue_[1] - lfoValue_[0]) >= 1e-7) {
                    delta += d * c50;
                } else {
                    // Once the phases and LFO values practically agree, the right side copies the
                    // left exactly. The exact equality is what lets the next call choose the
                    // shared layout.
                    carrierPhase_[1] = carrierPhase_[0];
                    increment_[1] = increment_[0];
                    targetIncrement_[1] = targetIncrement_[0];
                    slope_[1] = slope_[0];
                    lfoValue_[1] = lfoValue_[0];
                    snapped = true;
                }
            }
            drift_ = snapped ? 0.0 : delta / k;
        } else {
            lfoValue_[1] = lfoValue_[0];
        }

        RenderSamples(inL + start, inR != nullptr ? inR + start : nullptr, outL != nullptr ? outL + start : nullptr,
                      outR != nullptr ? outR + start : nullptr, k, layout);

        // Sets the exact end value, so rounding in the per-sample ramp does not build up.
        increment_[0] = targetIncrement_[0];
        increment_[1] = layout == Layout::Separate ? targetIncrement_[1] : targetIncrement_[0];
    }
    // The right phase stood still while the left carrier served both channels; without this copy
    // the next call would see a difference and run them separately.
    if (layout == Layout::Shared) carrierPhase_[1] = carrierPhase_[0];

    // A filter state that is not finite would feed itself forever, so that channel is cleared. One
    // check per call is enough to let it recover.
    for (auto& channel : filters_) {
        bool blown = false;
        for (float v : channel) blown = blown || !std::isfinite(v);
        if (blown) std::fill(std::begin(channel), std::end(channel), 0.0f);
    }
}

void RingModEffect::RenderSamples(const float* inL, const float* inR, float* outL, float* outR, int k, Layout layout) {
    const float crossfadeScale = 1.0f / static_cast<float>(crossfadeLength_);
    for (int i = 0; i < k; ++i) {
        increment_[0] += slope_[0];
        mix_ += (mixTarget_ - mix_) * perSample_;
        if (std::fabs(mixTarget_ - mix_) < 1e-6f) mix_ = mixTarget_;
        gain_ += (gainTarget_ - gain_) * perSample_;
        if (std::fabs(gainTarget_ - gain_) < 1e-6f) gain_ = gainTarget_;

        const int r = crossfadeRemaining_;
        const double dtL = std::max(std::fabs(increment_[0]), 1e-12);
        float cL = Carrier(waveform_, carrierPhase_[0], dtL);
        // The old waveform's share falls in a straight line: with 120 of 480 samples left it is a
        // quarter.
        if (r > 0)
            cL += static_cast<float>(r) * crossfadeScale * (Carrier(previousWaveform_, carrierPhase_[0], dtL) - cL);
        carrierPhase_[0] = Wrap(carrierPhase_[0] + increment_[0]);

        float cR = cL;
        if (layout == Layout::Separate) {
            increment_[1] += slope_[1];
            // The drift can outweigh a slow carrier and make the step negative, hence the absolute
            // value for dt.
            const double e = increment_[1] + drift_;
            const double dtR = std::max(std::fabs(e), 1e-12);
            cR = Carrier(waveform_, carrierPhase_[1], dtR);
            if (r > 0)
                cR += static_cast<float>(r) * crossfadeScale * (Carrier(previousWaveform_, carrierPhase_[1], dtR) - cR);
            carrierPhase_[1] = Wrap(carrierPhase_[1] + e);
        }
        // Counted down only after both channels have used r, so they fade in step.
        if (r > 0) crossfadeRemaining_ = r - 1;

        // A sample that is not finite is read as silence.
        const float xL = Finite(inL[i]);
        const float xR = inR != nullptr ? Finite(inR[i]) : 0.0f;
        // Both inputs are read before either output is written, so the buffers may be shared.
        const float x[2] = {xL, xR};
        const float carrier[2] = {cL, cR};
        float* outs[2] = {outL, outR};
        const int channels = layout == Layout::Mono ? 1 : 2;
        for (int c = 0; c < channels; ++c) {
            // f[0] belongs to the DC filter, f[1] and f[2] to the 20 Hz high-pass, f[3] and f[4]
            // to the tone filter.
            float* f = filters_[c];
            const float lp = TptOnePole<float>::LowPass(x[c], f[0], dcCoefficient_);
            f[0] = Flush(f[0]);
            // A constant offset in the input would let the carrier itself be heard, so it is
            // removed before the multiplication.
            const float y = (x[c] - lp) * carrier[c];
            float band = 0.0f;
            const float low = SvfLow(y, f + 1, hp_, band);
            // Input less damped band less low leaves the high-pass. It removes very slow
            // difference tones: 440 Hz times a 435 Hz carrier gives 875 Hz and an unwanted 5 Hz.
            const float h = y - 1.4142135f * band - low;
            float toneBand = 0.0f;
            const float wet = SvfLow(h, f + 3, tone_, toneBand);
            // Mix 0 gives the dry input and mix 1 the wet signal alone; the level scales only the
            // wet part.
            if (outs[c] != nullptr) outs[c][i] = x[c] + mix_ * (gain_ * wet - x[c]);
        }
        // The tracker hears the dry input, because the modulated signal no longer carries the
        // played pitch.
        if (trackingActive_) tracker_.Push(layout == Layout::Mono ? xL : 0.5f * (xL + xR));
    }
}

}  // namespace raredazo
