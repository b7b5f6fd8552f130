#pragma once

#include <cstdint>
#include <string>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/pitch/PitchTracker.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

namespace synth_voice {

// PolyBLEP residual for phase t in [0, 1) advancing by dt per sample.
float PolyBlep(double t, double dt);
// One oscillator sample: 0 saw, 1 square of duty w, 2 triangle, 3 sine.
// Saw and square are band-limited with PolyBLEP; the triangle is not.
float Oscillator(int shape, double t, double dt, double w);

}  // namespace synth_voice

// "synth_saw": a monophonic synth voice that follows the guitar. The pitch
// tracker's frequency drives one or two oscillators (gliding within a ratio
// of 1.5, jumping with reset phases beyond it), the input's own envelope
// gives their amplitude, and the result is mixed with the dry signal.
class SynthSawEffect : public EffectProcessor {
public:
    SynthSawEffect();
    ~SynthSawEffect() override = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;
    bool CanWiden() const override { return false; }
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& /*key*/, const std::string& /*value*/) override {}
    double GetParam(const std::string& key) const override;
    std::string GetType() const override { return "synth_saw"; }
    std::string GetCategory() const override { return "synth"; }

    // The frequency the voice plays (before octave and detune) and the first
    // oscillator's phase, for inspection.
    double PlayingFrequency() const { return frequency_; }
    double Phase1() const { return phase1_; }

private:
    void UpdateEnvelopeCoefficients();
    void UpdateGlideCoefficient();
    void Glide(double c);

    float mix_ = 1.0f;
    double attack_ = 5.0;
    double release_ = 100.0;
    double detune_ = 0.0;
    double octaveShift_ = 0.0;
    double detuneRatio_ = 1.0;
    double octaveRatio_ = 1.0;
    double glide_ = 10.0;
    float outputGain_ = 1.0f;
    float gate_ = 0.001f;
    float attackCoefficient_ = 0.1f;
    float releaseCoefficient_ = 0.01f;
    float envelope_ = 0.0f;
    float previousEnvelope_ = 0.0f;
    double phase1_ = 0.0;
    double phase2_ = 0.0;
    double frequency_ = 0.0;
    double targetFrequency_ = 0.0;
    bool holding_ = false;
    double glideCoefficient_ = 0.1;
    double voice2Semitones_ = 0.0;
    double voice2Ratio_ = 1.0;
    float voice2Mix_ = 0.0f;
    int waveShape_ = 0;
    int voice2WaveShape_ = 0;
    double pulseWidth_ = 0.5;
    double voice2PulseWidth_ = 0.5;
    PitchTracker tracker_;
    std::uint64_t lastDetection_ = 0;
    float clarity_ = 0.0f;
    std::uint64_t confidentCount_ = 0;
    bool onset_ = false;
};

}  // namespace raredazo
