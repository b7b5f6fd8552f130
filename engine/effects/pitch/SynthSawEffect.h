#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/EffectTypeInfo.h"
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

namespace synth_saw {

inline constexpr std::array<const char*, 4> kWaveShapeLabels{"Saw", "Square", "Triangle", "Sine"};

// Every row ignores a value that is not finite. The octave shift and the second
// voice's pitch take any value in range; the steps guide the controls only.
inline constexpr std::array<EffectParamSpec, 14> kParams{{
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "", false, 0.0, {}, ParamTaper::None},
    {"attack", "Attack", 5.0, 0.1, 100.0, "ms", "", false, 0.0, {}, ParamTaper::None},
    {"release", "Release", 100.0, 10.0, 1000.0, "ms", "", false, 0.0, {}, ParamTaper::None},
    {"detune", "Detune", 0.0, -100.0, 100.0, "cents", "", false, 0.0, {}, ParamTaper::None},
    {"octaveShift", "Octave", 0.0, -2.0, 2.0, "oct", "", false, 1.0, {}, ParamTaper::None, ParamSnap::Free},
    {"glide", "Glide", 10.0, 0.0, 500.0, "ms", "", false, 0.0, {}, ParamTaper::None},
    {"outputGain", "Output", 0.0, -24.0, 12.0, "dB", "", false, 0.0, {}, ParamTaper::None},
    {"gate", "Gate", -60.0, -80.0, 0.0, "dB", "", false, 0.0, {}, ParamTaper::None},
    {"voice2Semitones", "Voice 2 Pitch", 0.0, -24.0, 24.0, "st", "", false, 1.0, kNoLabels, ParamTaper::None,
     ParamSnap::Free},
    {"voice2Mix", "Voice 2 Mix", 0.0, 0.0, 1.0, "amount", "", false, 0.0, {}, ParamTaper::None},
    {"waveShape", "Wave Shape", 0.0, 0.0, 3.0, "enum", "voice1", false, 1.0, kWaveShapeLabels, ParamTaper::None},
    {"pulseWidth", "Pulse Width", 0.5, 0.1, 0.9, "amount", "voice1", false, 0.0, {}, ParamTaper::None},
    {"voice2WaveShape", "V2 Wave Shape", 0.0, 0.0, 3.0, "enum", "voice2", false, 1.0, kWaveShapeLabels,
     ParamTaper::None},
    {"voice2PulseWidth", "V2 Pulse Width", 0.5, 0.1, 0.9, "amount", "voice2", false, 0.0, {}, ParamTaper::None},
}};

}  // namespace synth_saw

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
    // The row of synth_saw::kParams that a key names.
    static consteval std::size_t Row(std::string_view key) { return RowOf(synth_saw::kParams, key); }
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
