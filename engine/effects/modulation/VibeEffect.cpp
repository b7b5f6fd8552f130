/*
 * Sends each channel through four all-pass stages in series and mixes the result with the dry
 * signal. An LFO drives a lamp value, a cell value follows the lamp, and the cell sets the stage
 * coefficients, which both channels share. This control path runs once every 8 samples, and the
 * coefficients ramp in between. Prepare must succeed before the effect is heard; until then the
 * input is passed through.
 */
#include "engine/effects/modulation/VibeEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/framework/OnePole.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo {

namespace {

// Makeup gain in dB at intensities 0, 0.25, 0.5, 0.75 and 1; SetGainTargets interpolates between
// them.
constexpr std::array<double, 5> kChorusMakeupDb = {0.8, 2.3, 4.5, 6.0, 6.6};

// 1 / (2 pi tau) for tau = 60 us, 880 us, 1.88 us and 18.8 us.
constexpr std::array<double, 4> kStageConstants = {2652.5823848649225, 180.8578898771538, 84656.88462334858,
                                                   8465.688462334858};

using effect_math::Finite;
using effect_math::Flush;

// Stage coefficients for a cell brightness.
void CoefficientsForCell(float cell, double fs, std::array<float, 4>& coefficients) {
    // A brighter cell gives a smaller m and so higher corner frequencies; the floor of 0.02 keeps
    // the power finite at darkness. A cell of 0.12 gives m = 4.41 and corners near 601, 41, 19192
    // and 1919 Hz.
    const double m = std::pow(std::max(static_cast<double>(cell), 0.02), -0.7);
    for (std::size_t k = 0; k < 4; ++k) {
        // The upper limit keeps the tangent's argument below pi/2, so t stays positive and each
        // coefficient lies between -1 and 1, as a stable all-pass needs.
        const double f = std::min(std::max(kStageConstants[k] / m, 5.0), 0.45 * fs);
        const double t = std::tan(f * std::numbers::pi / fs);
        coefficients[k] = static_cast<float>((1.0 - t) / (1.0 + t));
    }
}

}  // namespace

// The rows by name, each found by its key while compiling.
enum VibeEffect::Row : std::size_t {
    kMode = RowOf(vibe::kParams, "mode"),
    kRate = RowOf(vibe::kParams, "rate"),
    kSyncMode = RowOf(vibe::kParams, "syncMode"),
    kSyncDivision = RowOf(vibe::kParams, "syncDivision"),
    kIntensity = RowOf(vibe::kParams, "intensity"),
    kThrob = RowOf(vibe::kParams, "throb"),
    kLevel = RowOf(vibe::kParams, "level"),
};

VibeEffect::VibeEffect() {
    for (std::size_t i = 0; i < kRows; ++i) values_[i] = vibe::kParams[i].defaultValue;
}

// Reset comes last because it computes the stage coefficients from the new sample rate.
void VibeEffect::Prepare(double rate, int blockSize) {
    if (!(rate > 0.0) || blockSize <= 0) return;
    sampleRate = rate;
    maxBlockSize = blockSize;
    gainStep_ = static_cast<float>(OnePoleSmoothingCoefficient(50.0, rate));
    prepared_ = true;
    Reset();
}

void VibeEffect::Reset() {
    for (auto& chain : states_) std::fill(std::begin(chain), std::end(chain), 0.0f);
    steps_.fill(0.0f);
    phase_ = 0.0;
    lamp_ = cell_ = 0.12f;
    // A countdown of 0 makes the very first sample run a control step.
    countdown_ = 0;
    SetGainTargets();
    wet_ = wetTarget_;
    dry_ = dryTarget_;
    // The first block after a reset takes its gains at once, so parameters set in between do not
    // cause a fade.
    gainsInitialised_ = false;
    CoefficientsForCell(0.12f, sampleRate, coefficients_);
}

double VibeEffect::EffectiveRate() const {
    if (static_cast<int>(values_[kSyncMode]) != 1) return values_[kRate];
    return std::clamp(tempo_sync::DivisionRateHz(tempo_, static_cast<int>(values_[kSyncDivision])), 0.3, 12.0);
}

void VibeEffect::SetGainTargets() {
    // Any mode but 0 is wet only, with the level as its whole gain.
    if (static_cast<int>(values_[kMode]) != 0) {
        wetTarget_ = static_cast<float>(std::pow(10.0, values_[kLevel] / 20.0));
        dryTarget_ = 0.0f;
        return;
    }
    const double i = std::clamp(values_[kIntensity], 0.0, 1.0) * 4.0;
    // The index stops at 3 so that j + 1 stays in the table. Intensity 0.6 gives i = 2.4, j = 2
    // and 4.5 + 1.5 * 0.4 = 5.1 dB.
    const auto j = static_cast<std::size_t>(std::min(std::floor(i), 3.0));
    const double makeup = kChorusMakeupDb[j] + (kChorusMakeupDb[j + 1] - kChorusMakeupDb[j]) * (i - j);
    const double g = std::pow(10.0, (makeup + values_[kLevel]) / 20.0);
    wetTarget_ = dryTarget_ = static_cast<float>(g / 2.0);
}

void VibeEffect::SetParam(const std::string& key, double value) {
    if (key == "bpm") {
        // A tempo that is not finite falls back to 120, whereas a row keeps its old value.
        tempo_ = std::isfinite(value) ? tempo_sync::ClampBpm(value) : 120.0;
        return;
    }
    if (!std::isfinite(value)) return;
    for (std::size_t r = 0; r < kRows; ++r) {
        const EffectParamSpec& row = vibe::kParams[r];
        if (key != row.key) continue;
        StoreParam(row, value, values_[r]);
        return;
    }
}

double VibeEffect::GetParam(const std::string& key) const {
    for (std::size_t r = 0; r < kRows; ++r) {
        if (key == vibe::kParams[r].key) return values_[r];
    }
    if (key == "bpm") return tempo_;
    if (key == "effectiveRate") return EffectiveRate();
    if (key == "light") return cell_;
    return 0.0;
}

void VibeEffect::AdvanceControl(int samples, std::array<float, 4>& coefficients) {
    const double h = samples / sampleRate;
    phase_ += h * EffectiveRate();
    phase_ -= std::floor(phase_);
    float x = static_cast<float>(phase_);
    // The conversion to float can round a phase just below 1 up to 1; this brings it back to 0.
    x -= std::floor(x);
    const float w = x < 0.5f ? 2.0f * x : 2.0f * (x - 1.0f);
    // A parabola stands in for the sine and the next line refines it: at an eighth of a turn b is
    // 0.75 and s 0.708, against a true 0.707.
    const float b = 4.0f * w * (1.0f - std::fabs(w));
    const float s = b + 0.225f * b * (std::fabs(b) - 1.0f);
    // At intensity 1 the base runs from 0.12 to 1, and squaring it makes the target 0.0144 to 1.
    const float base = (s + 1.0f) * static_cast<float>(values_[kIntensity] * 0.44) + 0.12f;
    const float target = base * base;
    // The lamp brightens faster than it dims. The cell does the same, and throb stretches its
    // decay from 10 to 90.
    const double lampTau = target > lamp_ ? 6.0 : 18.0;
    // The lamp and the cell move once per control step: their rate is the steps'.
    const double controlRate = 1.0 / h;
    lamp_ += static_cast<float>(OnePoleSmoothingCoefficient(1000.0 / lampTau, controlRate)) * (target - lamp_);
    const double cellTau = lamp_ > cell_ ? 3.0 : 10.0 + 80.0 * values_[kThrob];
    cell_ += static_cast<float>(OnePoleSmoothingCoefficient(1000.0 / cellTau, controlRate)) * (lamp_ - cell_);
    CoefficientsForCell(cell_, sampleRate, coefficients);
}

void VibeEffect::RunChains(const float* inL, const float* inR, float* outL, float* outR, int n, bool stereo) {
    SetGainTargets();
    if (!gainsInitialised_) {
        gainsInitialised_ = true;
        wet_ = wetTarget_;
        dry_ = dryTarget_;
    }
    const int chains = stereo ? 2 : 1;
    const float* inputs[2] = {inL, inR};
    float* outputs[2] = {outL, outR};
    std::array<float, 4> targets{};
    for (int j = 0; j < n; ++j) {
        if (countdown_ < 1) {
            AdvanceControl(8, targets);
            // An eighth of the distance is added on this sample and the next seven, so the
            // coefficients arrive just as the next control step is due. Countdown and steps
            // outlast the block, so block size does not alter the ramp.
            for (std::size_t k = 0; k < 4; ++k) steps_[k] = (targets[k] - coefficients_[k]) * 0.125f;
            countdown_ = 7;
        } else {
            --countdown_;
        }
        for (std::size_t k = 0; k < 4; ++k) coefficients_[k] += steps_[k];
        wet_ += (wetTarget_ - wet_) * gainStep_;
        dry_ += (dryTarget_ - dry_) * gainStep_;

        // Read every input before writing: the buffers may be shared.
        float x[2] = {0.0f, 0.0f};
        for (int c = 0; c < chains; ++c) x[c] = inputs[c] != nullptr ? Finite(inputs[c][j]) : 0.0f;
        for (int c = 0; c < chains; ++c) {
            float u = x[c];
            float* s = states_[c];
            for (std::size_t k = 0; k < 4; ++k) {
                // Each stage passes all frequencies at equal level and shifts only their phase;
                // the notches come from adding the dry signal.
                const float y = s[k] - coefficients_[k] * u;
                s[k] = Flush(u + coefficients_[k] * y);
                u = y;
            }
            if (outputs[c] != nullptr) outputs[c][j] = dry_ * x[c] + wet_ * u;
        }
    }
    // A state that is not finite would circulate for good, so both chains are cleared at the end
    // of the block.
    bool blown = false;
    for (auto& chain : states_)
        for (float v : chain) blown = blown || !std::isfinite(v);
    if (blown)
        for (auto& chain : states_) std::fill(std::begin(chain), std::end(chain), 0.0f);
}

void VibeEffect::Process(float** in, float** out, int n) {
    // Audio path: no allocation, no lock, no throw.
    if (out == nullptr || in == nullptr || n <= 0) return;
    if (!prepared_) {
        CopyStereoInputToOutput(in, out, n);
        return;
    }
    // A missing channel borrows the other one's input; if both are missing, RunChains reads
    // silence.
    const float* inL = in[0] != nullptr ? in[0] : in[1];
    const float* inR = in[1] != nullptr ? in[1] : in[0];
    RunChains(inL, inR, out[0], out[1], n, true);
}

void VibeEffect::ProcessMono(float* in, float* out, int n) {
    // Audio path: no allocation, no lock, no throw.
    if (out == nullptr || n < 1) return;
    if (in == nullptr) {
        std::fill_n(out, n, 0.0f);
        return;
    }
    // Process takes its own unprepared branch here and copies the input through.
    if (!prepared_) {
        float* ins[2] = {in, in};
        float* outs[2] = {out, out};
        Process(ins, outs, n);
        return;
    }
    // Only the first chain runs in mono; the second keeps its states.
    RunChains(in, nullptr, out, nullptr, n, false);
}

}  // namespace raredazo
