#pragma once

// The drive pedal frame shared by the overdrive, distortion and fuzz. The
// frame owns everything a pedal has in common: parameter storage and
// smoothing, the fade around model and clipping switches, the conversion of
// samples to circuit volts at the nominal operating level, the oversampled
// circuit path, a phase-matched dry path, level, mix, a soft output limiter
// and the guard against non-finite values. A Traits type supplies the
// pedal's own parameter table, coefficient design and per-sample circuit:
//
//   static constexpr const std::array<EffectParamSpec, N>& kParams;
//   static constexpr const char* kTypeName;
//   struct Coefficients;  struct ChannelState;   (value-initialisable)
//   static void Design(Coefficients&, const std::array<double, N>&, double rate, double oversampledRate);
//   // The circuit, one channel and one sample at a time, as the circuit
//   // reads (ReferencePedal runs these; the kernel is held to them):
//   static double InputStage(const Coefficients&, ChannelState&, double u);
//   static double Circuit(const Coefficients&, ChannelState&, double x);
//   static double OutputStage(const Coefficients&, ChannelState&, double y);
//   class Kernel {   // the same circuit for both channels, one per lane of a Double2
//       Kernel(const Coefficients&, const ChannelState& lane0, const ChannelState& lane1);
//       Double2 Input(Double2 u);               // base rate, before upsampling
//       void Circuit(Double2* x, int n);         // oversampled, in place
//       Double2 Output(Double2 y);              // base rate, after downsampling
//       void Store(ChannelState&, int lane) const;
//   };
// A kernel holds the memory of one sub-block in registers and the frame
// stores it back afterwards. The render's members are defined in
// DrivePedalRender.h, which only the pedals' own units include: each pedal's
// render is compiled once, where it is explicitly instantiated.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "engine/effects/amps/AdaaClipper.h"
#include "engine/effects/amps/FlushDenormals.h"
#include "engine/effects/amps/HalfbandOversampler.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/EffectTypeInfo.h"
#include "engine/effects/framework/OnePole.h"
#include "engine/foundation/NominalOperatingLevel.h"
#include "engine/foundation/Realtime.h"

namespace raredazo::drive {

// Circuit volts per full-scale unit at the nominal level (clamped to -30..-6
// dBFS, non-finite read as -18): the nominal level becomes 0.25 V.
double VoltsPerUnit(double levelDbfs);

// Gain G of a topology-preserving one-pole with its corner kept in 1 Hz .. 0.45 fs
// (TptOnePole::Coefficient).
double OnePoleCoefficient(double cutoffHz, double sampleRate);

// Clipping choices of the overdrive and distortion (labels in kClipChoiceLabels).
enum class ClipChoice : int { Stock = 0, Silicon, Asymmetric, Led, Germanium, Mosfet, Open };

struct ResolvedClip {
    ClipShape shape;
    // Stock clipping window over the chosen one; the Designs turn it into makeup.
    double windowRatio = 1.0;
};

// Replaces the voicing's stock clipper by the chosen one; values below 0 are
// "Stock", above 6 "Open".
ResolvedClip ResolveClipChoice(int choice, const ClipShape& stock);

// The soft safety limiter of every pedal output: unchanged up to 0.92, then a
// tanh knee that never exceeds full scale.
inline float LimitOutput(float y) {
    const float a = std::fabs(y);
    if (a <= 0.92f) return y;
    const float limited = std::min(0.92f + 0.07999998f * std::tanh((a - 0.92f) * 12.500003f), 1.0f);
    return std::copysign(limited, y);
}

// Two memory values, one per lane.
QM_DRIVE_INLINE Double2 Lanes(double lane0, double lane1) {
    return Double2{lane0, lane1};
}

template <typename Traits>
class DrivePedal : public EffectProcessor {
public:
    static constexpr std::size_t N = Traits::kParams.size();
    // The output rows, which the render glides past the circuit; every other
    // row reaches the circuit through Traits::Design.
    static constexpr std::size_t kLevelRow = RowOf(Traits::kParams, "level");
    static constexpr std::size_t kMixRow = RowOf(Traits::kParams, "mix");
    static constexpr int kSubBlock = drive::kSubBlock;

    DrivePedal() {
        for (std::size_t i = 0; i < N; ++i) {
            targets[i] = Traits::kParams[i].defaultValue;
            smoothed[i] = targets[i];
        }
    }

    void Prepare(double newSampleRate, int newMaxBlockSize) override {
        if (!(newSampleRate > 0.0) || newMaxBlockSize <= 0) return;
        maxBlockSize = newMaxBlockSize;
        sampleRate = newSampleRate;
        const int factor = OversamplingFactor(newSampleRate);
        oversampledRate = newSampleRate * factor;
        for (int c = 0; c < 2; ++c) {
            wetOversampler[c].Prepare(factor);
            dryOversampler[c].Prepare(factor);
        }
        smoothingCoefficient = OnePoleSmoothingCoefficient(640.0, newSampleRate);
        fadeStep = newSampleRate > 125.0 ? 125.0 / newSampleRate : 1.0;
        nominalLevelDbfs = NominalOperatingLevelStorage().load(std::memory_order_relaxed);
        voltsPerUnit = VoltsPerUnit(nominalLevelDbfs);
        coefficientsValid = false;
        Reset();
    }

    void Reset() override {
        channelState[0] = {};
        channelState[1] = {};
        for (int c = 0; c < 2; ++c) {
            wetOversampler[c].Reset();
            dryOversampler[c].Reset();
        }
        smoothingPrimed = false;
        dryPathActive = false;
        fadeGain = 1.0;
    }

    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;
    void ProcessMono(float* input, float* output, int numSamples) QM_NONBLOCKING override;

    bool SupportsMonoProcessing() const override { return true; }
    bool CanWiden() const override { return false; }
    bool KeepsChannelsSeparate() const override { return true; }

    void SetParam(const std::string& key, double value) override {
        const int i = FindRow(key);
        if (i < 0) return;
        StoreParam(Traits::kParams[static_cast<std::size_t>(i)], value, targets[static_cast<std::size_t>(i)]);
    }

    void SetConfig(const std::string&, const std::string&) override {}

    double GetParam(const std::string& key) const override {
        const int i = FindRow(key);
        return i < 0 ? 0.0 : targets[static_cast<std::size_t>(i)];
    }

    std::string GetType() const override { return Traits::kTypeName; }
    std::string GetCategory() const override { return "drive"; }

    // 8x below 60 kHz, 4x below 120 kHz, 2x above.
    static int OversamplingFactor(double rate) { return rate < 60000.0 ? 8 : rate < 120000.0 ? 4 : 2; }

    // State, in the order the frame documents; public so that the tests and
    // benchmarks can look at the designed values.
    std::array<double, N> targets{};
    std::array<double, N> smoothed{};
    typename Traits::Coefficients coefficients{};
    std::array<typename Traits::ChannelState, 2> channelState{};
    std::array<halfband::Oversampler, 2> wetOversampler{};
    std::array<halfband::Oversampler, 2> dryOversampler{};
    double oversampledRate = 192000.0;
    double smoothingCoefficient = 1.0;
    double fadeStep = 1.0;
    double fadeGain = 1.0;
    double nominalLevelDbfs = -18.0;
    double voltsPerUnit = 1.985820586810704;
    bool fadingOut = false;
    bool smoothingPrimed = false;
    bool coefficientsValid = false;
    bool dryPathActive = false;
    // How many times Design ran (tests watch when redesigns happen).
    unsigned long designCount = 0;

private:
    static int FindRow(const std::string& key) {
        for (std::size_t i = 0; i < N; ++i) {
            if (key == Traits::kParams[i].key) return static_cast<int>(i);
        }
        return -1;
    }

    // 10^(dB/20), remembered for the last level: the level sits still far
    // more often than it glides.
    double LevelGain(double db) {
        if (db != levelGainDb) {
            levelGainDb = db;
            levelGain = std::pow(10.0, db / 20.0);
        }
        return levelGain;
    }
    double levelGainDb = 0.0;
    double levelGain = 1.0;

    void BeginSubBlock();
    template <int Channels, int Stages>
    void RenderSubBlock(const float* const* in, float* const* out, int offset, int m, const double* wetGain,
                        const double* dryGain, bool* faulted);
    template <int Channels, int Stages>
    void RenderSubBlockAvx2(const float* const* in, float* const* out, int offset, int m, const double* wetGain,
                            const double* dryGain, bool* faulted);
    template <int Channels>
    void ProcessChannels(const float* const* in, float* const* out, int numSamples);
};

}  // namespace raredazo::drive
