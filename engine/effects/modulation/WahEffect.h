#pragma once

// Wah ("wah", also "auto_wah"): a trapezoidal state-variable band-pass whose
// damping rises with its own level, swept between a heel and a toe frequency by
// a pedal position or, in "Auto Wah", by an envelope follower; mixed with a
// low-end path and a treble shelf. In pedal mode an optional auto-engage fades
// the wah out while the pedal rests at the heel.

#include <array>
#include <string>

#include "engine/effects/catalog/RingModWahCatalog.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/FastMath.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

class WahEffect : public EffectProcessor {
public:
    WahEffect();
    ~WahEffect() override = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** in, float** out, int numSamples) QM_NONBLOCKING override;
    bool CanWiden() const override { return false; }
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& /*key*/, const std::string& /*value*/) override {}
    double GetParam(const std::string& key) const override;
    std::string GetType() const override { return "wah"; }
    std::string GetCategory() const override { return "modulation"; }

    // Derives every target and constant from the parameters.
    void ComputeTargets();

private:
    static constexpr std::size_t kRows = wah::kParams.size();
    // Indices of values_, one per row of wah::kParams.
    using Row = wah::Row;
    using enum wah::Row;

    // g, k and peak of two sweep positions at once (one per lane).
    struct Coefficients {
        fast_math::Double2 g, k, peak;
    };

    void UpdateCoefficients();
    Coefficients CoefficientsOf(fast_math::Double2 log2Frequency, fast_math::Double2 log2Q,
                                fast_math::Double2 log2Peak) const;

    std::array<double, kRows> values_{};
    float state_[2][5] = {};  // s1, s2, band output, low-end state, treble state
    double target_[3] = {};   // log2 frequency, log2 Q, log2 peak gain
    double current_[3] = {};
    bool moving_ = false;
    double taperExponent_ = 1.0;
    double log2Heel_ = 0.0, log2Ratio_ = 0.0, log2Q_ = 0.0, log2ToeQScale_ = 0.0;
    double toeGainLog2_ = 0.0;
    double position_ = 0.5;
    double lowerBound_ = 4.321928094887363, upperBound_ = 4.321928094887363;
    double peakOffset_ = 1.0;
    double sensitivityGain_ = 1.0;
    float envelope_ = 0.0f, drive_ = 0.0f;
    float attackStep_ = 1.0f, releaseStep_ = 1.0f;
    float g_ = 0.0f, k_ = 1.0f, peak_ = 1.0f;
    float saturationDrive_ = 0.0f;
    float levelTarget_ = 1.0f, mixTarget_ = 1.0f, lowEndTarget_ = 0.0f, trebleTarget_ = 1.0f;
    float level_ = 1.0f, mix_ = 1.0f, lowEnd_ = 0.0f, treble_ = 1.0f;
    float engage_ = 1.0f;
    int holdCounter_ = 0;
    float parameterStep_ = 1.0f, engageStep_ = 1.0f;
    float lowEndCoefficient_ = 0.0f, trebleCoefficient_ = 0.0f;
};

}  // namespace raredazo
