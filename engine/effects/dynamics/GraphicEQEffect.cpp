/*
 * Runs two channels through up to ten peaking filters in series. A parameter arrives under a
 * string key, is stored through its row, and the coefficients of all ten bands are then worked out
 * again from the stored settings and the sample rate. The audio loop works from those float
 * coefficients, the enable flags and the band count, and keeps four history values per band and
 * channel. Prepare sets the rate the filters are designed for, so it belongs before processing.
 */
#include "engine/effects/dynamics/GraphicEQEffect.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/EffectMath.h"

namespace raredazo {

namespace {

// A linear amplitude: 20 x log10(64) is about 36.1 dB.
constexpr float kGraphicEqOutputLimit = 64.0f;

}  // namespace

// The frequency row's own default is 0, so each band gets its frequency from the table here. The
// coefficients need no work yet: gains start at 0 dB and the members' initial values already pass
// the signal through.
GraphicEQEffect::GraphicEQEffect() {
    for (std::size_t i = 0; i < bands_.size(); ++i) bands_[i].frequency = kDefaultFrequencies[i];
}

// "band10Freq" loses its prefix, gives the digits 1 and 0 and leaves "Freq", so it returns index 9
// and the frequency field. "band0Gain", "band11Gain" and "band3" return index -1, which callers
// test before they use the field.
GraphicEQEffect::BandKey GraphicEQEffect::ParseBandKey(const std::string& key) {
    std::string_view rest(key);
    if (!rest.starts_with("band")) return {};
    rest.remove_prefix(4);
    // At most two digits can name a band; longer runs are out of range without
    // ever being converted, so no number can overflow.
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 2) return {};
    int number = 0;
    for (std::size_t i = 0; i < digits; ++i) number = number * 10 + (rest[i] - '0');
    if (number < 1 || number > 10) return {};
    rest.remove_prefix(digits);
    BandKey parsed;
    std::size_t field = 0;
    while (field < graphic_eq::kBandRows.size() && rest != graphic_eq::kBandRows[field].key) ++field;
    if (field == graphic_eq::kBandRows.size()) return {};
    // BandField's values are positions in kBandRows, so the position found converts directly.
    parsed.field = static_cast<Field>(field);
    parsed.index = number - 1;
    return parsed;
}

// Runs each stored setting through its row again, keeping the present value where the row yields
// none, then designs the filters in double and narrows them to float.
void GraphicEQEffect::UpdateCoefficients() {
    const double fs = rate_;
    // At audio rates this ceiling keeps a band's centre below half the sample rate: 32000 gives
    // 0.49 x 32000 = 15680 Hz, while 48000 gives the full 20000. The two comparison values are
    // 20000 / 0.49 and 20 / 0.49, so the ceiling stays within 20 to 20000 Hz.
    const double upper = fs >= 40816.32653061225 ? 20000.0 : (fs > 40.816326530612244 ? 0.49 * fs : 20.0);
    for (std::size_t i = 0; i < bands_.size(); ++i) {
        Band& b = bands_[i];
        const EffectParamSpec frequency = graphic_eq::BandRow(graphic_eq::kFreq, kDefaultFrequencies[i]);
        b.gain = StoredValue(graphic_eq::kBandRows[graphic_eq::kGain], b.gain).value_or(b.gain);
        // The lowered frequency is written back, so GetParam reports the one in use.
        b.frequency = std::min(StoredValue(frequency, b.frequency).value_or(b.frequency), upper);
        b.q = StoredValue(graphic_eq::kBandRows[graphic_eq::kQ], b.q).value_or(b.q);

        // With b0 at 1 and the rest at 0 the output equals the input. An enabled band within 0.001
        // dB of flat keeps these values but still records its history, so a later gain change
        // starts from real samples.
        b.b0 = 1.0f;
        b.b1 = b.b2 = b.a1 = b.a2 = 0.0f;
        if (std::fabs(b.gain) < 0.001) continue;
        const biquad::Coeffs k = biquad::Peaking(b.frequency, b.q, b.gain, fs);
        b.b0 = static_cast<float>(k.b0);
        b.b1 = static_cast<float>(k.b1);
        b.b2 = static_cast<float>(k.b2);
        b.a1 = static_cast<float>(k.a1);
        b.a2 = static_cast<float>(k.a2);
    }
}

void GraphicEQEffect::Prepare(double rate, int blockSize) {
    if (!(rate > 0.0) || !std::isfinite(rate) || blockSize <= 0) return;
    // The rate has to be set first, as the filter design reads it; history from the old rate is
    // then dropped.
    rate_ = rate;
    UpdateCoefficients();
    Reset();
}

void GraphicEQEffect::Reset() {
    for (Band& b : bands_) b.memory.fill(0.0f);
}

void GraphicEQEffect::SetParam(const std::string& key, double value) {
    if (key == graphic_eq::kBandCountRow.key) {
        StoreParam(graphic_eq::kBandCountRow, value, bandCount_);
    } else if (key == graphic_eq::kProfileRow.key) {
        // Remembered for the layout it names, never clamped.
        preset_ = std::isfinite(value) ? effect_math::Nearest(value) : 0;
    } else {
        const BandKey k = ParseBandKey(key);
        // An unknown key changes nothing and skips the redesign below.
        if (k.index < 0) return;
        const auto i = static_cast<std::size_t>(k.index);
        Band& b = bands_[i];
        const EffectParamSpec row = graphic_eq::BandRow(k.field, kDefaultFrequencies[i]);
        switch (k.field) {
            case graphic_eq::kEnabled:
                StoreParam(row, value, b.enabled);
                break;
            case graphic_eq::kGain:
                StoreParam(row, value, b.gain);
                break;
            case graphic_eq::kFreq:
                StoreParam(row, value, b.frequency);
                break;
            case graphic_eq::kQ:
                StoreParam(row, value, b.q);
                break;
        }
    }
    UpdateCoefficients();
}

double GraphicEQEffect::GetParam(const std::string& key) const {
    if (key == "bandCount") return bandCount_;
    if (key == "preset") return preset_;
    const BandKey k = ParseBandKey(key);
    // An unknown key reads as 0.0, just as a band at 0 dB gain does, so the result alone does not
    // tell them apart.
    if (k.index < 0) return 0.0;
    const Band& b = bands_[static_cast<std::size_t>(k.index)];
    switch (k.field) {
        case graphic_eq::kEnabled:
            return b.enabled ? 1.0 : 0.0;
        case graphic_eq::kGain:
            return b.gain;
        case graphic_eq::kFreq:
            return b.frequency;
        case graphic_eq::kQ:
            return b.q;
    }
    return 0.0;
}

// Audio thread: no allocation, no locks.
void GraphicEQEffect::Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING {
    if (numSamples < 1) return;
    const float* in0 = inputs != nullptr ? inputs[0] : nullptr;
    const float* in1 = inputs != nullptr ? inputs[1] : nullptr;
    float* out0 = outputs != nullptr ? outputs[0] : nullptr;
    float* out1 = outputs != nullptr ? outputs[1] : nullptr;
    const int count = std::clamp(bandCount_, 5, 10);
    for (int j = 0; j < numSamples; ++j) {
        // Both inputs are read before either output is written, so a block can be processed in
        // place. A missing input counts as silence.
        float x[2] = {in0 != nullptr ? in0[j] : 0.0f, in1 != nullptr ? in1[j] : 0.0f};
        for (int i = 0; i < count; ++i) {
            Band& b = bands_[static_cast<std::size_t>(i)];
            if (!b.enabled) continue;
            for (int c = 0; c < 2; ++c) {
                float* m = b.memory.data() + 4 * c;  // x[n-1], x[n-2], y[n-1], y[n-2]
                const float in = std::isfinite(x[c]) ? x[c] : 0.0f;
                const float y = b.b0 * in + b.b1 * m[0] + b.b2 * m[1] - b.a1 * m[2] - b.a2 * m[3];
                // A result that is not finite would feed back through m[2] and m[3], so this
                // channel's history is cleared and the band passes its input on for this sample.
                if (!std::isfinite(y)) {
                    m[0] = m[1] = m[2] = m[3] = 0.0f;
                    x[c] = in;
                    continue;
                }
                // Older values move back before the new ones are stored; the other order would
                // lose them.
                m[1] = m[0];
                m[0] = in;
                m[3] = m[2];
                m[2] = y;
                x[c] = y;
            }
        }
        // Ten boosts of 18 dB stacked on one frequency would reach +180 dB:
        // the output never goes past +36 dBFS, whatever the settings.
        if (out0 != nullptr) out0[j] = std::clamp(x[0], -kGraphicEqOutputLimit, kGraphicEqOutputLimit);
        if (out1 != nullptr) out1[j] = std::clamp(x[1], -kGraphicEqOutputLimit, kGraphicEqOutputLimit);
    }
}

}  // namespace raredazo
