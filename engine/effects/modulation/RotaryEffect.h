#pragma once

// Rotating speaker cabinet ("rotary"): the mono sum, optionally driven, is
// split at 800 Hz into a treble horn and a bass drum that spin in opposite
// directions with their own inertia. Two virtual mics pick each rotor up with
// a Doppler delay, an amplitude and tone variation that follow its angle and,
// for the horn, a cabinet reflection.

#include <array>
#include <string>

#include "engine/effects/catalog/ModulationCatalog.h"
#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/FractionalDelayLine.h"
#include "engine/effects/framework/Smoother.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

class RotaryEffect : public EffectProcessor {
public:
    RotaryEffect();
    ~RotaryEffect() override = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** in, float** out, int numSamples) QM_NONBLOCKING override;
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& /*key*/, const std::string& /*value*/) override {}
    double GetParam(const std::string& key) const override;
    std::string GetType() const override { return "rotary"; }
    std::string GetCategory() const override { return "modulation"; }

private:
    static constexpr std::size_t kRows = rotary::kParams.size();
    // Indices of values_, one per row of rotary::kParams (listed in the source).
    enum Row : std::size_t;

    void SetTargets();
    void RotorTargets(double& horn, double& drum) const;

    std::array<double, kRows> values_{};
    bool prepared_ = false;
    bool gainsInitialised_ = false;
    delay_line::FractionalDelayLine hornLine_;
    delay_line::FractionalDelayLine drumLine_;
    biquad::Coeffs lowPass_{};
    biquad::Coeffs highPass_{};
    double crossover_[8] = {};  // low-pass 1, low-pass 2, high-pass 1, high-pass 2: two states each
    float micCoefficient_[2] = {1.0f, 1.0f};
    float micState_[2] = {0.0f, 0.0f};
    double baseDelay_ = 0.0, reflectionOffset_ = 0.0, hornExcursion_ = 0.0, drumExcursion_ = 0.0;
    double hornSpeed_ = 0.0, drumSpeed_ = 0.0;
    double hornPhase_ = 0.0, drumPhase_ = 0.37;
    // The gains, spread and depth glide with a 20 ms time constant.
    Smoother<float> hornGain_, drumGain_, wetGain_, dryGain_, quarterSpread_, depth_;
};

}  // namespace raredazo
