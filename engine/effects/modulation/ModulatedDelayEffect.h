#pragma once

// The shared design of the chorus and the flanger: per channel a short line
// whose read position a sine LFO sweeps (the right channel a quarter cycle
// ahead), the rate free or following the tempo. A Voicing holds everything the
// two types differ in; ChorusEffect and FlangerEffect only pick theirs.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/effects/catalog/ModulationCatalog.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

class ModulatedDelayEffect : public EffectProcessor {
public:
    struct Voicing {
        const char* type;
        double lineSeconds;  // line length = ceil(lineSeconds x fs) + 2
        // The type's rows, in the order of chorus::kParams: defaults and ranges,
        // the rate's also bounding the synced rate.
        std::span<const EffectParamSpec, 7> rows;
        bool flanger;  // sweep upward from the delay, filtered tanh feedback, enabled flag honoured
    };

    explicit ModulatedDelayEffect(const Voicing& voicing);
    ~ModulatedDelayEffect() override = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** in, float** out, int numSamples) QM_NONBLOCKING override;
    bool KeepsChannelsSeparate() const override { return true; }
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& /*key*/, const std::string& /*value*/) override {}
    double GetParam(const std::string& key) const override;
    std::string GetType() const override { return voicing_.type; }
    std::string GetCategory() const override { return "modulation"; }

    // Samples per channel line; 0 until prepared.
    int LineLength() const { return lineLength_; }

    // The readable frame-by-frame form of Process, with the LFO's sine and
    // cosine from libm on every frame; Process is derived from it and renders
    // the same output up to the rounding of its LFO rotation. Kept for the
    // tests that hold the two together. Audio path like Process.
    void ProcessReference(float** in, float** out, int numSamples) QM_NONBLOCKING;

private:
    // The row of a voicing's rows that a key names.
    static consteval std::size_t Row(std::string_view key) { return RowOf(chorus::kParams, key); }
    // Stores a value through the voicing's row of that index.
    void Store(std::size_t row, double value);
    float EffectiveRate() const;
    template <bool kFlanger>
    void Render(const float* inL, const float* inR, float* outL, float* outR, int n) QM_NONBLOCKING;

    Voicing voicing_;
    std::vector<float> lineL_;
    std::vector<float> lineR_;
    int lineLength_ = 0;
    int writePos_ = 0;
    // The voicing's defaults until set.
    float rate_ = 0.0f;
    float depth_ = 0.0f;
    float delay_ = 0.0f;
    float feedback_ = 0.0f;
    float mix_ = 0.0f;
    double tempo_ = 120.0;
    int syncMode_ = 0;
    int syncDivision_ = 0;
    double phase_ = 0.0;
    float lowPassL_ = 0.0f;
    float lowPassR_ = 0.0f;
    float lowPassCoefficient_ = 1.0f;
};

}  // namespace raredazo
