#pragma once

#include <array>
#include <string>

#include "engine/effects/dynamics/EqualizerParams.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

// "eq_parametric": low shelf, two peaks and a high shelf on two channels. Also
// the "global_eq" node of every signal path, and used directly by the practice
// tools, which write a band's values, then call ClampBandParams and
// UpdateCoefficients, and process their blocks in place.
class ParametricEQEffect : public EffectProcessor {
public:
    struct Band {
        bool enabled = true;
        double gain = 0.0;
        double frequency = 0.0;
        double q = 1.0;
        float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
        // Channel 0 inputs n-1, n-2; channel 1 inputs; channel 0 outputs; channel 1 outputs.
        std::array<float, 8> memory{};
    };

    ParametricEQEffect();

    void ClampBandParams();
    void UpdateCoefficients();

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    bool CanWiden() const override { return false; }
    bool KeepsChannelsSeparate() const override { return true; }

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;

    std::string GetType() const override { return "eq_parametric"; }
    std::string GetCategory() const override { return "eq"; }

    // 0 low shelf, 1 low-mid peak, 2 high-mid peak, 3 high shelf.
    std::array<Band, 4> bands;

private:
    // The field that a row of parametric_eq::kParams sets in band row / 3.
    static double Band::*Field(std::size_t row);
};

}  // namespace raredazo
