#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/FractionalDelayLine.h"
#include "engine/effects/time/ReverbDsp.h"
#include "engine/effects/time/ReverbParams.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

// The long, modulated "reverb_ambient": per side a 70 Hz input high-pass and
// mid/side narrowing, a predelay with five early taps, six modulated combs with
// damping in their loops, four allpass diffusers and an output low-pass, with a
// freeze and a shimmer: the diffuser output pitch-shifted by a two-tap
// crossfading delay line, band-limited, soft-limited and fed back into the combs.
class AmbientReverbEffect : public EffectProcessor {
public:
    static constexpr std::array<double, 6> kCombMsL = {41.2, 48.9, 56.7, 64.1, 72.4, 81.8};
    static constexpr std::array<double, 6> kCombMsR = {42.8, 50.4, 58.1, 65.8, 74.0, 83.1};
    static constexpr std::array<double, 4> kAllpassMsL = {8.1, 12.7, 17.8, 24.9};
    static constexpr std::array<double, 4> kAllpassMsR = {8.9, 13.6, 18.7, 26.1};
    static constexpr std::array<double, 4> kShimmerSemitones = {12, 7, 19, -12};
    static constexpr std::array<double, 4> kShimmerLoopGain = {1.5, 1.0, 1.5, 1.5};

    // Targets derived from the parameters, for inspection.
    struct Targets {
        float sizeScale = 1.0f;
        float feedback = 0.0f;
        float damping = 0.0f;
        float allpass = 0.0f;
        float outputLowPass = 0.0f;
        float outputGain = 1.0f;
        float shimmerGain = 0.0f;
        float modDepth = 1.0f;
        std::uint64_t preDelay = 1;
    };

    AmbientReverbEffect() = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;

    std::string GetType() const override { return "reverb_ambient"; }
    std::string GetCategory() const override { return "reverb"; }

    const Targets& CurrentTargets() const { return targets_; }
    // How many frames the shimmer shifters have run since Prepare.
    std::uint64_t ShimmerFramesRun() const { return shimmerFrames_; }

private:
    struct Shifter {
        delay_line::FractionalDelayLine ring;
        double window = 16.0;
        double interval = 12.0;
        double increment = 0.0;
        double phase = 0.0;
        bool upward = true;
        float lowPass = 0.0f, lowPassState = 0.0f;
        float highPole = 0.0f, highOut = 0.0f, highIn = 0.0f;
        float output = 0.0f;

        void Clear();
        float Run(float input);
    };
    struct Side {
        reverb_dsp::Ring pre;
        std::array<reverb_dsp::Ring, 6> combs;
        std::array<float, 6> damp{};
        std::array<reverb_dsp::Ring, 4> diffusers;
        std::array<std::uint64_t, 5> taps{};
        float hpIn = 0.0f, hpOut = 0.0f, wet = 0.0f;
        Shifter shifter;
    };

    // The row of ambient_reverb::kParams that a key names.
    static consteval std::size_t Row(std::string_view key) { return RowOf(ambient_reverb::kParams, key); }
    // The member each row sets; none for the shimmer pitch and freeze, which are held apart.
    static const std::array<double AmbientReverbEffect::*, ambient_reverb::kParams.size()>& Slots();
    void UpdateParameters();
    bool Prepared() const {
        return !sides_[0].pre.Empty() && !sides_[0].combs[0].Empty() && !sides_[0].diffusers[0].Empty();
    }

    double decay_ = 0.5, space_ = 0.72, diffusion_ = 0.4, preDelay_ = 26, tone_ = 0.42, width_ = 1.08, modRate_ = 0.18,
           modDepth_ = 0.38, mix_ = 0.28, outputGainDb_ = 0, shimmer_ = 0;
    int shimmerPitch_ = 0;
    bool freeze_ = false;

    std::array<Side, 2> sides_;
    Targets targets_{};
    float feedback_ = 0.0f, damping_ = 0.0f, allpass_ = 0.0f, outLowPass_ = 0.0f, sizeScale_ = 1.0f;
    float smoothMix_ = 0.0f, smoothWidth_ = 0.0f, outputGain_ = 1.0f, shimmerGain_ = 0.0f, freezeAmount_ = 0.0f;
    float fastStep_ = 0.0f, slowStep_ = 0.0f, freezeStep_ = 0.0f;
    float oscSin_ = 0.0f, oscCos_ = 1.0f, rotSin_ = 0.0f, rotCos_ = 1.0f;
    float inputHighPass_ = 0.0f;
    std::array<float, 6> combSin_{}, combCos_{};
    std::uint64_t shimmerFrames_ = 0;
};

}  // namespace raredazo
