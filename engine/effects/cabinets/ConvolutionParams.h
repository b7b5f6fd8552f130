#pragma once

// Parameter rows of the impulse-response cabinet and the convolution reverb.
// The catalogue builds the two types' parameter lists from these rows and the
// effects store incoming values through them, so one row fixes both. NaN
// changes nothing and an infinity goes to its end of the range, except for the
// speaker drive, which ignores every value that is not finite. The switches are
// on above one half. Constants only.

#include <array>
#include <cstddef>

#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo {

namespace ir_cab {

inline constexpr std::array<const char*, 3> kAirModeLabels = {"Shelf", "Presence", "Both"};
// Impulse trimming grades.
inline constexpr std::array<const char*, 4> kQualityLabels = {"Economy", "Standard", "High", "Full"};

// A row of a level or amount.
inline constexpr EffectParamSpec Amount(const char* key, const char* name, double defaultValue, double min, double max,
                                        const char* unit, const char* group, bool advanced,
                                        ParamTaper taper = ParamTaper::None) {
    EffectParamSpec row{key, name, defaultValue, min, max, unit, group, advanced, 0.0, {}, taper};
    row.nonFinite = NonFiniteRule::NaNIgnored;
    return row;
}

// A switch: on above one half.
inline constexpr EffectParamSpec Switch(const char* key, const char* name, double defaultValue, const char* group,
                                        bool advanced = true) {
    EffectParamSpec row{key, name, defaultValue, 0.0, 1.0, "toggle", group, advanced, 0.0, {}, ParamTaper::None};
    row.snap = ParamSnap::Switch;
    row.nonFinite = NonFiniteRule::NaNIgnored;
    return row;
}

// Slot B lists its invert switch before level and pan and alone has a time offset.
inline constexpr std::array<EffectParamSpec, 23> kParams = {{
    Amount("mix", "Mix", 1.0, 0.0, 1.0, "amount", "Level", false),
    Amount("irBlend", "IR Blend", 0.0, 0.0, 1.0, "blend", "Tone", false),
    Amount("outputGain", "Output", 0.0, -24.0, 24.0, "dB", "Level", false),
    Amount("lowCutHz", "Low Cut", 20.0, 20.0, 1000.0, "Hz", "Tone", false, ParamTaper::Log),
    Amount("highCutHz", "High Cut", 20000.0, 1000.0, 20000.0, "Hz", "Tone", false, ParamTaper::Log),
    Amount("air", "Air", 0.0, 0.0, 1.0, "amount", "Tone", false),
    {"speakerDrive", "Speaker Drive", 0.0, 0.0, 1.0, "amount", "Tone", false, 0.0, {}, ParamTaper::None},
    {"airMode", "Air Mode", 0.0, 0.0, 2.0, "enum", "Tone", true, 1.0, kAirModeLabels, ParamTaper::None,
     ParamSnap::Truncate, NonFiniteRule::NaNIgnored},
    Switch("micEmulation", "Mic Emulation", 0.0, "Tone"),
    Switch("lrSplit", "L/R Split", 0.0, "IR A"),
    Amount("slotAGain", "IR A Level", 0.0, -24.0, 24.0, "dB", "IR A", true),
    Amount("slotAPan", "IR A Pan", 0.0, -1.0, 1.0, "amount", "IR A", true),
    Switch("slotAPolarity", "IR A Invert", 0.0, "IR A"),
    Amount("micRadialA", "Mic A Radial", 0.0, 0.0, 1.0, "amount", "IR A", true),
    Amount("micProximityA", "Mic A Proximity", 0.0, 0.0, 1.0, "amount", "IR A", true),
    Switch("slotBPolarity", "IR B Invert", 0.0, "IR B"),
    Amount("slotBGain", "IR B Level", 0.0, -24.0, 24.0, "dB", "IR B", true),
    Amount("slotBPan", "IR B Pan", 0.0, -1.0, 1.0, "amount", "IR B", true),
    Amount("micRadialB", "Mic B Radial", 0.0, 0.0, 1.0, "amount", "IR B", true),
    Amount("micProximityB", "Mic B Proximity", 0.0, 0.0, 1.0, "amount", "IR B", true),
    Amount("slotBOffset", "IR B Offset", 0.0, -10.0, 10.0, "ms", "Alignment", true),
    Switch("lowLatency", "Low Latency", 1.0, "Tone"),
    {"quality", "Quality", 1.0, 0.0, 3.0, "enum", "Tone", true, 1.0, kQualityLabels, ParamTaper::None,
     ParamSnap::Truncate, NonFiniteRule::NaNIgnored},
}};

}  // namespace ir_cab

namespace ir_reverb {

inline constexpr std::array<const char*, 4> kQualityLabels = {"Economy", "Standard", "High", "Full"};

inline constexpr std::array<EffectParamSpec, 5> kParams = {{
    ir_cab::Amount("mix", "Mix", 0.3, 0, 1, "amount", "", false),
    ir_cab::Amount("outputGain", "Output", 0, -24, 24, "dB", "", false),
    ir_cab::Amount("tone", "Tone", 1, 0, 1, "amount", "", false),
    ir_cab::Switch("lowLatency", "Low Latency", 1, "", false),
    {"quality", "Quality", 3, 0, 3, "enum", "", false, 1, kQualityLabels, ParamTaper::None, ParamSnap::Truncate,
     NonFiniteRule::NaNIgnored},
}};

}  // namespace ir_reverb

}  // namespace raredazo
