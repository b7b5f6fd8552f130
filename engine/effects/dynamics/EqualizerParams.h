#pragma once

// Parameter rows of the parametric and graphic equalisers. The catalogue builds
// the two types' parameter lists from these rows and the effects store incoming
// values through them, so one row fixes both. A value that is not finite gives
// the row's default. The frequency rows' upper ends are lowered further to
// 0.49 times the sample rate by the effects. Constants only.

#include <array>
#include <cstddef>
#include <string_view>

#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo {

namespace parametric_eq {

// Three rows per band, gain, frequency and Q: low shelf, low-mid peak, high-mid
// peak, high shelf.
inline constexpr std::array<EffectParamSpec, 12> kParams = WithNonFiniteRule(
    {
        {"lowGain", "Low Gain", 0, -12, 12, "dB", "Low", false, 0, {}, ParamTaper::None},
        {"lowFreq", "Low Freq", 100, 20, 500, "Hz", "Low", false, 0, {}, ParamTaper::None},
        {"lowQ", "Low Q", 0.707, 0.1, 10, "amount", "Low", false, 0, {}, ParamTaper::None},
        {"lowMidGain", "Low-Mid Gain", 0, -12, 12, "dB", "Low Mid", false, 0, {}, ParamTaper::None},
        {"lowMidFreq", "Low-Mid Freq", 400, 100, 2000, "Hz", "Low Mid", false, 0, {}, ParamTaper::None},
        {"lowMidQ", "Low-Mid Q", 1, 0.1, 10, "amount", "Low Mid", false, 0, {}, ParamTaper::None},
        {"highMidGain", "High-Mid Gain", 0, -12, 12, "dB", "High Mid", false, 0, {}, ParamTaper::None},
        {"highMidFreq", "High-Mid Freq", 2000, 500, 8000, "Hz", "High Mid", false, 0, {}, ParamTaper::None},
        {"highMidQ", "High-Mid Q", 1, 0.1, 10, "amount", "High Mid", false, 0, {}, ParamTaper::None},
        {"highGain", "High Gain", 0, -12, 12, "dB", "High", false, 0, {}, ParamTaper::None},
        {"highFreq", "High Freq", 8000, 2000, 16000, "Hz", "High", false, 0, {}, ParamTaper::None},
        {"highQ", "High Q", 0.707, 0.1, 10, "amount", "High", false, 0, {}, ParamTaper::None},
    },
    NonFiniteRule::ToDefault);

// Every band's rows are its gain, frequency and Q, in that order, keyed by one
// band name: the effect and the row functions below find a band's rows so.
consteval bool BandRowsHoldTheirKeys() {
    constexpr std::string_view kFields[] = {"Gain", "Freq", "Q"};
    for (std::size_t b = 0; b < kParams.size() / 3; ++b) {
        const std::string_view gain = kParams[3 * b].key;
        if (!gain.ends_with(kFields[0])) return false;
        const std::string_view band = gain.substr(0, gain.size() - kFields[0].size());
        for (std::size_t f = 1; f < 3; ++f) {
            const std::string_view key = kParams[3 * b + f].key;
            if (!key.starts_with(band) || key.substr(band.size()) != kFields[f]) return false;
        }
    }
    return kParams.size() % 3 == 0;
}
static_assert(BandRowsHoldTheirKeys());

// The rows of band b (0 to 3).
inline constexpr const EffectParamSpec& GainRow(std::size_t b) {
    return kParams[3 * b];
}
inline constexpr const EffectParamSpec& FrequencyRow(std::size_t b) {
    return kParams[3 * b + 1];
}
inline constexpr const EffectParamSpec& QRow(std::size_t b) {
    return kParams[3 * b + 2];
}

}  // namespace parametric_eq

namespace graphic_eq {

// The profile names a layout (the catalogue's labels are the layouts' names); the
// effect only remembers it, as any whole number, and never clamps it.
inline constexpr EffectParamSpec kProfileRow = {"preset", "Profile", 0, 0, 5, "enum", "Profile", false, 1};

// Any value that is not finite gives all ten bands.
inline constexpr EffectParamSpec kBandCountRow = [] {
    EffectParamSpec row{"bandCount", "Bands", 5, 5, 10, "amount", "Profile", true, 1};
    row.nonFinite = NonFiniteRule::ToMax;
    return row;
}();

// The four rows of every band, keyed "band<N>" and the field's key and grouped
// "Band <N>" for band N (1 to 10). The gain, frequency and Q take any value in
// range (their steps guide the controls only); the frequency's default is its
// band's own, from kDefaultFrequencies.
inline constexpr std::array<EffectParamSpec, 4> kBandRows = {{
    {"Enabled", "Enabled", 0, 0, 1, "toggle", "", true, 1, kNoLabels, ParamTaper::None, ParamSnap::Step,
     NonFiniteRule::NaNToMin},
    {"Gain", "Gain", 0, -18, 18, "dB", "", true, 0.1, kNoLabels, ParamTaper::None, ParamSnap::Free,
     NonFiniteRule::ToDefault},
    {"Freq", "Frequency", 0, 20, 20000, "Hz", "", true, 1, kNoLabels, ParamTaper::None, ParamSnap::Free,
     NonFiniteRule::ToDefault},
    {"Q", "Q", 1, 0.2, 8, "amount", "", true, 0.01, kNoLabels, ParamTaper::None, ParamSnap::Free,
     NonFiniteRule::ToDefault},
}};

// The rows of kBandRows by name, each found by its key while compiling.
enum BandField : std::size_t {
    kEnabled = RowOf(kBandRows, "Enabled"),
    kGain = RowOf(kBandRows, "Gain"),
    kFreq = RowOf(kBandRows, "Freq"),
    kQ = RowOf(kBandRows, "Q"),
};

// A band's row of a field, with the band's default frequency filled in; the
// key and group stay the field's.
inline constexpr EffectParamSpec BandRow(BandField field, double defaultFrequency) {
    EffectParamSpec row = kBandRows[field];
    if (field == kFreq) row.defaultValue = defaultFrequency;
    return row;
}

}  // namespace graphic_eq

}  // namespace raredazo
