#pragma once

#include <array>
#include <string>

#include "engine/effects/catalog/GraphicEQTables.h"
#include "engine/effects/dynamics/EqualizerParams.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

// "eq_graphic": 5 to 10 peaking bands in series on two channels, each with its
// own enable, gain, frequency and Q, addressed as "band<N><Field>".
class GraphicEQEffect : public EffectProcessor {
public:
    static constexpr std::array<double, 10> kDefaultFrequencies = graphic_eq::kDefaultFrequencies;

    struct Band {
        bool enabled = true;
        double gain = 0.0;
        double frequency = 0.0;
        double q = 1.0;
        float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
        // Channel 0 inputs n-1, n-2, outputs n-1, n-2; then channel 1 the same.
        std::array<float, 8> memory{};
    };

    GraphicEQEffect();

    void UpdateCoefficients();

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    bool CanWiden() const override { return false; }
    bool KeepsChannelsSeparate() const override { return true; }

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;

    std::string GetType() const override { return "eq_graphic"; }
    std::string GetCategory() const override { return "eq"; }

    int BandCount() const { return bandCount_; }
    const Band& BandAt(int index) const { return bands_[static_cast<std::size_t>(index)]; }

private:
    using Field = graphic_eq::BandField;
    struct BandKey {
        int index = -1;
        Field field = graphic_eq::kGain;
    };
    // "band" N field, N from 1 to 10; index -1 when the key is not one of them.
    static BandKey ParseBandKey(const std::string& key);

    double rate_ = 48000.0;
    int bandCount_ = static_cast<int>(graphic_eq::kBandCountRow.defaultValue);
    int preset_ = 0;
    std::array<Band, 10> bands_;
};

}  // namespace raredazo
