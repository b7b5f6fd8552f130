/*
 * Plays oscillators at the pitch detected in the input, shaped by the input's level. For each
 * sample, Process feeds a mono sum to the tracker, updates the envelope, moves the playing
 * frequency toward the latest detection and, while the gate is open, adds the voice to the dry
 * signal. Parameter changes are turned into ratios, linear gains and coefficients when they are
 * set, so the sample loop only multiplies. The envelope and glide coefficients depend on the
 * sample rate, which is why Prepare recomputes them before it resets the voice.
 */
#include "engine/effects/pitch/SynthSawEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/framework/Smoother.h"

namespace raredazo {

namespace synth_voice {

// Returns a correction that is nonzero only within one sample of the phase wrap. It rises from 0
// to 1 just before the wrap and from -1 back to 0 after it; at t = dt / 2, x is 0.5 and the result
// is 0.5 * 1.5 - 1 = -0.25.
float PolyBlep(double t, double dt) {
    if (t < dt) {
        const double x = t / dt;
        return static_cast<float>(x * (2.0 - x) - 1.0);
    }
    if (t > 1.0 - dt) {
        const double x = (t - 1.0) / dt;
        return static_cast<float>((x + 2.0) * x + 1.0);
    }
    return 0.0f;
}

float Oscillator(int shape, double t, double dt, double w) {
    switch (shape) {
        case 1: {
            // The square has two jumps, at phase 0 and at w, so it takes two corrections of
            // opposite sign, the second on a phase shifted by w. Subtracting 2w - 1 removes the
            // mean: for w = 0.25 the levels become 1.5 and -0.5, which average to zero over the
            // cycle.
            const float u = t < w ? 1.0f : -1.0f;
            double t2 = t - w;
            if (t2 < 0.0) t2 += 1.0;
            return u - static_cast<float>(2.0 * w - 1.0) + (PolyBlep(t, dt) - PolyBlep(t2, dt));
        }
        case 2:
            return static_cast<float>(2.0 * std::fabs(2.0 * t - 1.0) - 1.0);
        case 3:
            return static_cast<float>(std::sin(2.0 * std::numbers::pi * t));
        default:
            // Just before the wrap the ramp is near 1 and the correction near 1; just after it
            // both are near -1. The difference meets at zero on either side, which softens the
            // jump.
            return static_cast<float>(2.0 * t - 1.0) - PolyBlep(t, dt);
    }
}

}  // namespace synth_voice

namespace {

// The product exceeds 1000 when the time is longer than one sample. Shorter times take 1 -
// exp(-1), the step of a one-pole whose time constant is exactly one sample.
float EnvelopeCoefficient(double ms, double fs) {
    return ms * fs > 1000.0 ? static_cast<float>(Smoother<double>::Coefficient(ms, fs)) : 0.63212055f;
}

}  // namespace

SynthSawEffect::SynthSawEffect() = default;

void SynthSawEffect::UpdateEnvelopeCoefficients() {
    attackCoefficient_ = EnvelopeCoefficient(attack_, sampleRate);
    releaseCoefficient_ = EnvelopeCoefficient(release_, sampleRate);
}

void SynthSawEffect::UpdateGlideCoefficient() {
    glideCoefficient_ = Smoother<double>::Coefficient(glide_, sampleRate);
}

void SynthSawEffect::Prepare(double fs, int maxBlock) {
    if (maxBlock < 1 || !(fs > 0.0)) return;
    sampleRate = fs;
    maxBlockSize = maxBlock;
    tracker_.Prepare(fs);
    UpdateEnvelopeCoefficients();
    UpdateGlideCoefficient();
    Reset();
}

// Zeroing the frequency makes the next detected pitch a jump instead of a glide from an old note.
void SynthSawEffect::Reset() {
    phase1_ = phase2_ = 0.0;
    frequency_ = targetFrequency_ = 0.0;
    holding_ = false;
    envelope_ = previousEnvelope_ = 0.0f;
    clarity_ = 0.0f;
    confidentCount_ = 0;
    onset_ = false;
    lastDetection_ = 0;
    tracker_.Reset();
}

void SynthSawEffect::SetParam(const std::string& key, double value) {
    const std::size_t row = RowIndex(synth_saw::kParams, key);
    if (row == synth_saw::kParams.size()) return;
    // A non-finite value would poison the coefficients: the rows ignore it.
    const std::optional<double> stored = StoredValue(synth_saw::kParams[row], value);
    if (!stored) return;
    const double v = *stored;
    // The case labels are computed from the parameter table at compile time, so they follow its
    // rows if the table is reordered.
    switch (row) {
        case Row("mix"):
            mix_ = static_cast<float>(v);
            break;
        case Row("attack"):
            attack_ = v;
            UpdateEnvelopeCoefficients();
            break;
        case Row("release"):
            release_ = v;
            UpdateEnvelopeCoefficients();
            break;
        case Row("detune"):
            detune_ = v;
            // Cents to a frequency ratio: 100 cents gives 2^(1/12), about 1.059.
            detuneRatio_ = std::exp2(detune_ / 1200.0);
            break;
        case Row("octaveShift"):
            octaveShift_ = v;
            octaveRatio_ = std::exp2(octaveShift_);
            break;
        case Row("glide"):
            glide_ = v;
            UpdateGlideCoefficient();
            break;
        case Row("outputGain"):
            outputGain_ = static_cast<float>(std::pow(10.0, v / 20.0));
            break;
        case Row("gate"):
            // Stored as a linear level to compare directly with the envelope; -60 dB becomes
            // 0.001.
            gate_ = static_cast<float>(std::pow(10.0, v / 20.0));
            break;
        case Row("voice2Semitones"):
            voice2Semitones_ = v;
            voice2Ratio_ = std::exp2(voice2Semitones_ / 12.0);
            break;
        case Row("voice2Mix"):
            voice2Mix_ = static_cast<float>(v);
            break;
        case Row("waveShape"):
            waveShape_ = static_cast<int>(v);
            break;
        case Row("pulseWidth"):
            pulseWidth_ = v;
            break;
        case Row("voice2WaveShape"):
            voice2WaveShape_ = static_cast<int>(v);
            break;
        case Row("voice2PulseWidth"):
            voice2PulseWidth_ = v;
            break;
        default:
            break;
    }
}

double SynthSawEffect::GetParam(const std::string& key) const {
    // Gain and gate are kept only in linear form, so they are converted back here. The small
    // offset keeps the logarithm finite at zero.
    auto db = [](float linear) { return static_cast<double>(20.0f * std::log10(1e-10f + linear)); };
    if (key == "mix") return mix_;
    if (key == "attack") return attack_;
    if (key == "release") return release_;
    if (key == "detune") return detune_;
    if (key == "octaveShift") return octaveShift_;
    if (key == "glide") return glide_;
    if (key == "outputGain") return db(outputGain_);
    if (key == "gate") return db(gate_);
    if (key == "voice2Semitones") return voice2Semitones_;
    if (key == "voice2Mix") return voice2Mix_;
    if (key == "waveShape") return waveShape_;
    if (key == "pulseWidth") return pulseWidth_;
    if (key == "voice2WaveShape") return voice2WaveShape_;
    if (key == "voice2PulseWidth") return voice2PulseWidth_;
    return 0.0;
}

// Takes one step toward the target, and callers make sure the target is above zero. From 110 Hz to
// 146.8 Hz the ratio is 1.33, so c = 0.1 moves to about 113.7 Hz; to 220 Hz it is 2 and the voice
// jumps. The floor of 1 avoids dividing by zero after a reset.
void SynthSawEffect::Glide(double c) {
    const double r = targetFrequency_ / std::max(frequency_, 1.0);
    if (r > 1.5 || r < 0.67) {
        frequency_ = targetFrequency_;
        phase1_ = phase2_ = 0.0;
    } else {
        frequency_ += (targetFrequency_ - frequency_) * c;
    }
}

// Audio thread: no allocation, no lock.
void SynthSawEffect::Process(float** in, float** out, int n) {
    if (in == nullptr || out == nullptr || n <= 0) return;
    const float* inL = in[0];
    const float* inR = in[1];
    float* outL = out[0];
    float* outR = out[1];
    const float wet = mix_;
    const float dry = 1.0f - mix_;
    for (int j = 0; j < n; ++j) {
        float l = inL != nullptr ? inL[j] : 0.0f;
        float r = inR != nullptr ? inR[j] : 0.0f;
        // A non-finite sample would leave the envelope NaN for good.
        if (!std::isfinite(l)) l = 0.0f;
        if (!std::isfinite(r)) r = 0.0f;
        // A missing right input counts as silence, so a lone left channel enters at half level.
        const float m = inR != nullptr ? (l + r) * 0.5f : l * 0.5f;
        tracker_.Push(m);

        const float x = std::fabs(m);
        envelope_ += (x - envelope_) * (x > envelope_ ? attackCoefficient_ : releaseCoefficient_);
        if (envelope_ < 1e-25f) envelope_ = 0.0f;
        // An onset is a rise within one sample of more than 15% of the new envelope: from 0.010 it
        // must pass about 0.0118. Clearing the count keeps the glide fast until a second confident
        // detection arrives.
        if (envelope_ - previousEnvelope_ > 0.15f * envelope_ && envelope_ > gate_) {
            onset_ = true;
            confidentCount_ = 0;
        }
        previousEnvelope_ = envelope_;

        const double g = glideCoefficient_;
        // Four times the normal step, capped at 1 so the glide cannot overshoot its target.
        const double fast = g < 0.25 ? 4.0 * g : 1.0;
        // Set when a new detection has been dealt with, so the block further down does not take a
        // second glide step in the same sample.
        bool handled = false;
        const std::uint64_t count = tracker_.GetDetectionCount();
        if (count != lastDetection_) {
            lastDetection_ = count;
            if (tracker_.IsVoiced()) {
                handled = true;
                holding_ = false;
                targetFrequency_ = tracker_.GetTrackedFrequency();
                clarity_ = tracker_.GetClarity();
                // A voiced but unclear detection updates the target without moving the pitch. The
                // voice stays where it is until clarity passes 0.7.
                if (clarity_ > 0.7f) {
                    ++confidentCount_;
                    onset_ = false;
                    if (targetFrequency_ > 0.0) Glide(confidentCount_ <= 1 ? fast : g);
                }
            } else {
                clarity_ = 0.0f;
                confidentCount_ = 0;
                // When voicing is lost but the tracker still reports a frequency, the voice holds
                // on to it and keeps gliding there at normal speed, so the note can ring out.
                if (tracker_.GetTrackedFrequency() > 0.0) {
                    handled = true;
                    holding_ = true;
                    targetFrequency_ = tracker_.GetTrackedFrequency();
                    Glide(g);
                }
            }
        }
        if (!handled) {
            if (holding_) {
                if (targetFrequency_ > 0.0) Glide(g);
            } else if (targetFrequency_ > 0.0 && clarity_ > 0.7f) {
                Glide(onset_ || confidentCount_ <= 1 ? fast : g);
            }
        }

        float s = 0.0f;
        // Phases advance only while the voice sounds, so a reopened gate continues from where they
        // stopped.
        if (frequency_ >= 45.0 && envelope_ > gate_) {
            const double f1 = std::clamp(octaveRatio_ * detuneRatio_ * frequency_, 20.0, 2000.0);
            const double dt1 = f1 / sampleRate;
            phase1_ += dt1;
            // With the frequency capped at 2000 Hz the step is far below 1 at audio rates, so one
            // subtraction is enough to wrap.
            if (phase1_ >= 1.0) phase1_ -= 1.0;
            const float w1 = synth_voice::Oscillator(waveShape_, phase1_, dt1, pulseWidth_);
            float w2 = 0.0f;
            if (voice2Mix_ > 0.0f) {
                // Derived from the first voice after octave and detune, so it follows both: 110 Hz
                // and 12 semitones give 220 Hz.
                const double f2 = std::clamp(f1 * voice2Ratio_, 20.0, 2000.0);
                const double dt2 = f2 / sampleRate;
                phase2_ += dt2;
                if (phase2_ >= 1.0) phase2_ -= 1.0;
                w2 = synth_voice::Oscillator(voice2WaveShape_, phase2_, dt2, voice2PulseWidth_);
            }
            s = envelope_ * ((1.0f - voice2Mix_) * w1 + voice2Mix_ * w2);
        }
        const float y = wet * outputGain_ * s;
        if (outL != nullptr) outL[j] = l * dry + y;
        if (outR != nullptr) outR[j] = r * dry + y;
    }
}

}  // namespace raredazo
