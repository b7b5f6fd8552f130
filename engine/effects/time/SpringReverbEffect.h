#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/time/ReverbDsp.h"
#include "engine/effects/time/ReverbParams.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

// A spring tank ("reverb_spring"): input high-pass, mid/side narrowing, optional
// input drive and a short input delay, six allpass dispersion stages, then three
// recirculating delay lines per side, each damped, high-passed at 30 Hz and
// smeared by a sixteen-stage chirp cascade, with a small cross-feed between the
// sides. Two envelope-weighted band-passes colour the summed lines.
class SpringReverbEffect : public EffectProcessor {
public:
    static constexpr std::array<double, 3> kTankDelayMsL = {26.8, 38.7, 52.1};
    static constexpr std::array<double, 3> kTankDelayMsR = {28.3, 40.4, 54.2};
    static constexpr std::array<double, 6> kDispersionDelayMsL = {1.3, 2.1, 3.1, 3.4, 4.6, 5.2};
    static constexpr std::array<double, 6> kDispersionDelayMsR = {1.5, 2.4, 3.4, 3.7, 4.9, 5.6};

    // Targets derived from the parameters, for inspection.
    struct Targets {
        float tankScale = 1.0f;
        float feedback = 0.0f;
        float damping = 0.0f;
        float outputLowPass = 0.0f;
        std::uint64_t inputDelay = 1;
    };

    SpringReverbEffect() = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;

    std::string GetType() const override { return "reverb_spring"; }
    std::string GetCategory() const override { return "reverb"; }

    const Targets& CurrentTargets() const { return targets_; }
    std::uint64_t ChirpRingLength() const { return chirpLength_; }

private:
    // The member each row of spring_reverb::kParams sets.
    static const std::array<double SpringReverbEffect::*, spring_reverb::kParams.size()>& Slots();
    static constexpr int kChirpStages = 16;
    struct Side {
        reverb_dsp::Ring input;
        std::array<reverb_dsp::Ring, 3> tank;
        std::array<float, 3> damp{};
        std::array<float, 3> hpIn{};
        std::array<float, 3> hpOut{};
        std::array<reverb_dsp::Ring, 6> dispersion;
        float outLowPass = 0.0f;
        float inHpIn = 0.0f;
        float inHpOut = 0.0f;
        std::array<std::array<float, 2>, 2> band{};
    };
    // The colouring band-passes in single precision.
    using BandPass = biquad::CoeffsOf<float>;

    void UpdateParameters();
    bool Prepared() const { return !sides_[0].input.Empty() && !sides_[0].tank[0].Empty(); }

    double decay_ = 0.42, tone_ = 0.52, drive_ = 0.18, mix_ = 0.18;

    std::array<Side, 2> sides_;
    // Chirp cascade slots: [stage][ring slot][lane], lane = side * 3 + line (two
    // lanes of padding), so one stage of all six lines runs as one short vector.
    static constexpr int kLanes = 8;
    std::array<std::array<std::array<float, kLanes>, 16>, kChirpStages> chirp_{};
    std::uint64_t chirpLength_ = 1;
    std::uint64_t chirpPhase_ = 0;

    Targets targets_{};
    float feedback_ = 0.0f, damping_ = 0.0f, outLowPass_ = 0.0f, tankScale_ = 1.0f;
    float smoothMix_ = 0.0f, smoothDrive_ = 0.0f;
    float fastStep_ = 0.0f, slowStep_ = 0.0f;
    float outputGain_ = 1.5771708f;
    float inputHighPass_ = 0.0f, tankHighPass_ = 0.0f;
    float envelope_ = 0.0f, attack_ = 0.0f, release_ = 0.0f;
    std::array<BandPass, 2> bands_{};
};

}  // namespace raredazo
