#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/TailFade.h"
#include "engine/effects/time/ReverbDsp.h"
#include "engine/effects/time/ReverbParams.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

// Constants of one tank tuning (Room, Chamber, Spring). Lengths in ms.
struct ReverbTuning {
    std::array<double, 8> lineMsLeft;
    std::array<double, 8> lineMsRight;
    std::array<double, 4> allpassMsLeft;
    std::array<double, 4> allpassMsRight;
    std::array<double, 4> earlyTapMs;
    std::array<float, 4> earlyTapGain;
    double decayCurve;
    double dampingBias;
    double diffusionBias;
    double modDepthBias;
    double earlyBase;
    double sizeOffset;
    double sizeSlope;
    double minRt60;
    double maxRt60;
    double directFloor;
    double earlyLevel;
    double earlyMin;
    double earlyMax;
};

// The algorithmic reverb behind "reverb_room", "reverb_chamber" and
// "reverb_advanced": a predelay with four early taps feeding an eight-line
// feedback delay network per side (Householder matrix, small cross-feed between
// the sides, modulated lengths), four modulated allpass diffusers, tone filters,
// an optional spring colouring and a ducked mid/side output. The advanced
// voicing keeps a second tank: a change of character hands the input to it,
// tuned to the new character and silent, while the old tank's tail fades out.
class ReverbEffect : public EffectProcessor {
public:
    enum Voicing : int { kRoom = 0, kChamber = 1, kAdvanced = 3 };

    static constexpr std::array<std::array<float, 4>, 8> kTapSigns = {{
        {{+1, +1, +1, +1}},
        {{-1, +1, -1, +1}},
        {{+1, -1, -1, +1}},
        {{-1, -1, +1, +1}},
        {{+1, +1, +1, -1}},
        {{-1, +1, -1, -1}},
        {{+1, -1, -1, -1}},
        {{-1, -1, +1, -1}},
    }};

    // Room (0), Chamber (1), Spring (2).
    static const std::array<ReverbTuning, 3>& Tunings();

    // Values derived from the parameters that the sound is built on; the
    // decay time is kept for inspection only.
    struct Targets {
        double rt60 = 0.0;
        float feedback = 0.0f;
        float damping = 0.0f;
        float allpass = 0.0f;
        float wetGain = 0.0f;
        float directGain = 0.0f;
        float lowPass = 0.0f;
        float highPass = 0.0f;
        float sizeScale = 0.0f;
        float modDepth = 0.0f;
        std::uint64_t preDelay = 1;
    };

    explicit ReverbEffect(int voicing);

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;

    std::string GetType() const override;
    std::string GetCategory() const override { return "reverb"; }

    // The targets of the tank that takes the input.
    const Targets& CurrentTargets() const { return tanks_[live_].targets; }

    // Process through the readable frame-by-frame form of the network, which
    // Process's vectorised one is derived from and matches; kept for the
    // tests that hold the two together. Audio path like Process.
    void ProcessReference(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING;

private:
    struct Params {
        double decay, size, damping, diffusion, preDelay, lowCut, highCut, tone, width, modRate, modDepth, ducking,
            drive, mix;
    };
    // The member a row of advanced_reverb::kParams sets (none for the
    // character), and whether the derived values follow at once.
    struct Binding {
        double Params::*field = nullptr;
        bool recompute = false;
    };
    static const std::array<Binding, advanced_reverb::kParams.size()>& Bindings();
    // The row of advanced_reverb::kParams that a key names.
    static consteval std::size_t Row(std::string_view key) { return RowOf(advanced_reverb::kParams, key); }
    using SpringBand = biquad::FlushedSection<double, double>;
    static constexpr double kSpringFloor = 1e-9;
    struct Side {
        std::array<reverb_dsp::Ring, 8> lines;
        std::array<float, 8> nominal{};
        std::array<float, 8> dampState{};
        std::array<reverb_dsp::Ring, 4> diffusers;
        std::array<float, 4> diffuserNominal{};
        std::array<std::uint64_t, 4> tapDelay{};
        float lowPass = 0.0f;
        float highPassIn = 0.0f;
        float highPassOut = 0.0f;
        // The spring colouring's two band-passes, flushed below kSpringFloor
        // like the tank's own states.
        std::array<SpringBand, 2> spring{};
    };

    // One network: its rings and states, the values derived for its tuning
    // and the smoothed ones that follow them, and its modulation oscillator.
    struct Tank {
        // The tuning it runs: the character that was set when it took the input.
        int character = 0;
        // Predelay rings (left, right) share one write index.
        reverb_dsp::Ring preLeft;
        reverb_dsp::Ring preRight;
        std::array<Side, 2> sides;
        std::array<float, 4> tapGain{};
        Targets targets{};
        float feedback = 0.0f, damping = 0.0f, allpass = 0.0f, lowPass = 0.0f, highPass = 0.0f, sizeScale = 1.0f;
        float oscSin = 0.0f, oscCos = 1.0f;

        bool Sized() const { return !preLeft.Empty() && !sides[0].lines[0].Empty(); }
        // Sized for the longest tuning of `sizing` at the rate, silent.
        void Size(const ReverbTuning& sizing, double rate);
        // Silence in every ring and state, the oscillator at its start; no
        // allocation.
        void Clear();
        // The smoothed values at their targets.
        void Snap();
    };
    // The per-block drive constants every tank's injections use.
    struct Drive {
        float amount, h, norm;
    };

    using Frames = void (ReverbEffect::*)(const float*, const float*, float*, float*, int);

    const ReverbTuning& Tuning(const Tank& tank) const;
    bool Spring(const Tank& tank) const { return voicing_ == kAdvanced && tank.character == 2; }
    // The tank's derived values for its tuning and the parameters.
    void Tune(Tank& tank);
    // Tunes the tank that takes the input and derives the values both share.
    void UpdateParameters();
    bool Prepared() const { return tanks_[live_].Sized(); }
    Tank& Live() { return tanks_[live_]; }
    Tank& Fading() { return tanks_[1 - live_]; }
    // The tank that takes the input from now on runs the character set last,
    // with its smoothed values at their targets.
    void TakeOver(Tank& tank);
    // The old tail is over or no longer heard: its tank is cleared for the
    // next change. Audio path too: no allocation.
    void EndFade();
    // Bypass and not-prepared cases; true when the frames were handled.
    bool PassesThrough(const float* inL, const float* inR, float** outputs, int numSamples);
    // Runs a block through one of the two frame loops, the frames of a fading
    // tail through the readable one, and ends the fade where it ends.
    void RunFrames(Frames frames, const float* inL, const float* inR, float** outputs, int numSamples);
    void ProcessFrames(const float* inL, const float* inR, float* outL, float* outR, int n);
    // One frame of a tank fed (feedL, feedR): its wet pair, after the tone
    // filters and the spring colouring.
    void StepTank(Tank& tank, float feedL, float feedR, const Drive& drive, float wet[2]);
    void ProcessFramesFast(const float* inL, const float* inR, float* outL, float* outR, int n);

    int voicing_;
    int character_ = 0;
    // The advanced voicing's second tank is sized too; the other voicings
    // run tank 0 alone.
    std::array<Tank, 2> tanks_;
    int live_ = 0;
    // The fade of the tank that is not live, after a character change.
    TailFade tailFade_;
    Params params_{};

    float mix_ = 0.0f, width_ = 0.0f;
    float fastStep_ = 0.0f, slowStep_ = 0.0f;
    float envelope_ = 0.0f, attack_ = 0.0f, release_ = 0.0f;
    float rotSin_ = 0.0f, rotCos_ = 1.0f;
    std::array<float, 8> lineSin_{}, lineCos_{};
    std::array<float, 4> diffSin_{}, diffCos_{};
};

}  // namespace raredazo
