#pragma once

#include <array>
#include <string>

#include "engine/effects/dynamics/DynamicsParams.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/pitch/PickAttackDetector.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

// "dynamics_gate": a noise gate with a separate close threshold, hold, a
// smoothed gain and a floor gain, linked or independent on two channels; in
// swell mode each new note fades in from the floor, restarting on every pick
// attack. Also the "global_gate" node of every signal path.
class NoiseGateEffect : public EffectProcessor {
public:
    // Derived values, computed in double and stored as float.
    struct Coefficients {
        float attack = 0.0f;
        float release = 0.0f;
        float detectorRise = 0.0f;
        float detectorFall = 0.0f;
        float sideChainLowPass = 0.0f;
        float openLevel = 0.0f;
        float closeLevel = 0.0f;
        float floorGain = 0.0f;
        int holdSamples = 0;
        float swellStep = 0.0f;
        float swellFade = 0.0f;
    };

    NoiseGateEffect();

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    bool SupportsMonoProcessing() const override { return true; }
    bool CanWiden() const override { return false; }
    bool KeepsChannelsSeparate() const override { return true; }
    void SetDualMono(bool dualMono) override { dualMono_ = dualMono; }
    void ProcessMono(float* input, float* output, int numSamples) QM_NONBLOCKING override;

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;

    std::string GetType() const override { return "dynamics_gate"; }
    std::string GetCategory() const override { return "dynamics"; }

    const Coefficients& Derived() const { return derived_; }

private:
    struct Channel {
        float envelope = 0.0f;
        float gain = 0.0f;
        float lowPass = 0.0f;
        int holdCounter = 0;
        bool open = false;
        float swellLevel = 0.0f;
        bool fading = false;
        PickAttackDetector detector;
    };

    static constexpr std::size_t kRows = noise_gate::kParams.size();
    // The row of a key (a legacy key names its row too), or kRows.
    static std::size_t Row(const std::string& key);
    // The member each row of noise_gate::kParams sets, in row order.
    static const std::array<float NoiseGateEffect::*, kRows>& Slots();

    void UpdateCoefficients();
    void ResetIfPoisoned();
    float Step(Channel& channel, float level, float detectorInput, bool swell, const Coefficients& c);

    // The rows' defaults until set.
    float threshold_ = 0.0f;
    float attack_ = 0.0f;
    float hold_ = 0.0f;
    float release_ = 0.0f;
    float hysteresis_ = 0.0f;
    float range_ = 0.0f;
    float stereoLink_ = 0.0f;
    bool dualMono_ = false;
    float mode_ = 0.0f;
    float swell_ = 0.0f;
    Coefficients derived_{};
    std::array<Channel, 2> channels_{};
};

}  // namespace raredazo
