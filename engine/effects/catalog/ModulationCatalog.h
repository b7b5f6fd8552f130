#pragma once

// Catalogue entries of the chorus, flanger, phaser, tremolo, rotary and vibe
// types, with the constant tables that their effect classes share: the
// parameter rows of all six, through which the effects store incoming values,
// and the tremolo's slicer patterns.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectTypeInfo.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo {

namespace modulation_detail {

// The tempo rows of the chorus, flanger, phaser and tremolo: they hold the
// whole part of a value, so that only 1 itself syncs.
inline constexpr EffectParamSpec kSyncModeRow = {"syncMode",
                                                 "Sync",
                                                 0.0,
                                                 0.0,
                                                 1.0,
                                                 "enum",
                                                 "timing",
                                                 false,
                                                 1.0,
                                                 tempo_sync::kSyncModeLabelNames,
                                                 ParamTaper::None,
                                                 ParamSnap::Truncate};
inline constexpr EffectParamSpec kSyncDivisionRow = {
    "syncDivision",   "Division",         4.0, 0.0, 14.0, "enum", "timing", false, 1.0, tempo_sync::kDivisionLabelNames,
    ParamTaper::None, ParamSnap::Truncate};

}  // namespace modulation_detail

// The chorus and flanger rows ignore a value that is not finite.
namespace chorus {

inline constexpr std::array<EffectParamSpec, 7> kParams{{
    {"rate", "Rate", 0.5, 0.1, 10.0, "Hz", "", false, 0.0, {}, ParamTaper::None},
    modulation_detail::kSyncModeRow,
    modulation_detail::kSyncDivisionRow,
    {"depth", "Depth", 2.0, 0.0, 20.0, "ms", "", false, 0.0, {}, ParamTaper::None},
    {"delay", "Delay", 15.0, 1.0, 30.0, "ms", "", false, 0.0, {}, ParamTaper::None},
    {"feedback", "Feedback", 0.1, 0.0, 0.95, "amount", "", false, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 0.3, 0.0, 1.0, "amount", "", false, 0.0, {}, ParamTaper::None},
}};

}  // namespace chorus

namespace flanger {

inline constexpr std::array<EffectParamSpec, 7> kParams{{
    {"rate", "Rate", 0.25, 0.05, 5.0, "Hz", "", false, 0.0, {}, ParamTaper::None},
    modulation_detail::kSyncModeRow,
    modulation_detail::kSyncDivisionRow,
    {"depth", "Depth", 2.0, 0.0, 5.0, "ms", "", false, 0.0, {}, ParamTaper::None},
    {"delay", "Delay", 1.0, 0.1, 5.0, "ms", "", false, 0.0, {}, ParamTaper::None},
    {"feedback", "Feedback", 0.2, 0.0, 0.85, "amount", "", false, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 0.5, 0.0, 1.0, "amount", "", false, 0.0, {}, ParamTaper::None},
}};

}  // namespace flanger

namespace phaser {

// NaN is a row's maximum (the value is limited from above first).
inline constexpr std::array<EffectParamSpec, 6> kParams = WithNonFiniteRule(
    {
        {"rate", "Rate", 0.4, 0.05, 8.0, "Hz", "", false, 0.0, {}, ParamTaper::None},
        modulation_detail::kSyncModeRow,
        modulation_detail::kSyncDivisionRow,
        {"depth", "Depth", 0.8, 0.0, 1.0, "amount", "", false, 0.0, {}, ParamTaper::None},
        {"feedback", "Feedback", 0.3, 0.0, 0.95, "amount", "", false, 0.0, {}, ParamTaper::None},
        {"mix", "Mix", 0.5, 0.0, 1.0, "amount", "", false, 0.0, {}, ParamTaper::None},
    },
    NonFiniteRule::NaNToMax);

}  // namespace phaser

namespace tremolo {

inline constexpr std::array<const char*, 4> kModeLabels{"Classic", "Harmonic", "Pan", "Slicer"};
inline constexpr std::array<const char*, 8> kPatternLabels{"Pulse",    "Gallop",     "Reverse Gallop", "Offbeat",
                                                           "Tresillo", "Syncopated", "Half Time",      "Build"};

// Slicer rhythms, one 16-step mask per pattern; step k is bit 15 - k and a set
// bit plays that step at full level.
inline constexpr std::array<std::uint16_t, 8> kPatterns{
    0xAAAA,  // Pulse
    0xBBBB,  // Gallop
    0xDDDD,  // Reverse Gallop
    0x5555,  // Offbeat
    0x9292,  // Tresillo
    0xB6D6,  // Syncopated
    0xCCCC,  // Half Time
    0x88AF,  // Build
};
static_assert(kPatternLabels.size() == kPatterns.size());

// Every row ignores a value that is not finite.
inline constexpr std::array<EffectParamSpec, 9> kParams{{
    {"mode", "Mode", 0.0, 0.0, 3.0, "enum", "", false, 1.0, kModeLabels, ParamTaper::None},
    {"rate", "Rate", 4.0, 0.1, 12.0, "Hz", "", false, 0.0, {}, ParamTaper::None},
    modulation_detail::kSyncModeRow,
    modulation_detail::kSyncDivisionRow,
    {"depth", "Depth", 0.7, 0.0, 1.0, "amount", "", false, 0.0, {}, ParamTaper::None},
    {"shape", "Shape", 0.0, 0.0, 1.0, "amount", "", false, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "", false, 0.0, {}, ParamTaper::None},
    {"pattern", "Pattern", 0.0, 0.0, 7.0, "enum", "Slicer", false, 1.0, kPatternLabels, ParamTaper::None},
    {"crossover", "Crossover", 650.0, 200.0, 2000.0, "Hz", "Harmonic", true, 0.0, {}, ParamTaper::Log},
}};

// "Classic", "Harmonic", "Pan", "Slicer".
const std::vector<std::string>& ModeLabels();
// Names of kPatterns, by index.
const std::vector<std::string>& PatternLabels();

}  // namespace tremolo

namespace rotary {

inline constexpr std::array<const char*, 3> kSpeedLabels{"Slow", "Fast", "Brake"};

inline constexpr std::array<EffectParamSpec, 10> kParams{{
    {"speed", "Speed", 0.0, 0.0, 2.0, "enum", "Rotor", false, 1.0, kSpeedLabels, ParamTaper::None},
    {"slowRate", "Slow Speed", 0.8, 0.3, 2.0, "Hz", "Rotor", false, 0.0, {}, ParamTaper::None},
    {"fastRate", "Fast Speed", 6.7, 4.0, 9.0, "Hz", "Rotor", false, 0.0, {}, ParamTaper::None},
    {"ramp", "Ramp", 0.5, 0.0, 1.0, "amount", "Rotor", false, 0.0, {}, ParamTaper::None},
    {"drive", "Drive", 0.2, 0.0, 1.0, "amount", "Amp", false, 0.0, {}, ParamTaper::None},
    {"balance", "Horn/Drum", 0.0, -1.0, 1.0, "amount", "Amp", false, 0.0, {}, ParamTaper::None},
    {"spread", "Mic Spread", 0.8, 0.0, 1.0, "amount", "Mics", false, 0.0, {}, ParamTaper::None},
    {"depth", "Depth", 0.7, 0.0, 1.0, "amount", "Mics", false, 0.0, {}, ParamTaper::None},
    {"level", "Level", 0.0, -12.0, 12.0, "dB", "Output", false, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Output", false, 0.0, {}, ParamTaper::None},
}};

}  // namespace rotary

namespace vibe {

inline constexpr std::array<const char*, 2> kModeLabels{"Chorus", "Vibrato"};

inline constexpr std::array<EffectParamSpec, 7> kParams{{
    {"mode", "Mode", 0.0, 0.0, 1.0, "enum", "", false, 1.0, kModeLabels, ParamTaper::None},
    {"rate", "Speed", 2.0, 0.3, 12.0, "Hz", "", false, 0.0, {}, ParamTaper::Log},
    {"syncMode", "Sync", 0.0, 0.0, 1.0, "enum", "timing", false, 1.0, tempo_sync::kSyncModeLabelNames,
     ParamTaper::None},
    {"syncDivision", "Division", 4.0, 0.0, 14.0, "enum", "timing", false, 1.0, tempo_sync::kDivisionLabelNames,
     ParamTaper::None},
    {"intensity", "Intensity", 0.75, 0.0, 1.0, "amount", "", false, 0.0, {}, ParamTaper::None},
    {"throb", "Throb", 0.5, 0.0, 1.0, "amount", "", true, 0.0, {}, ParamTaper::None},
    {"level", "Level", 0.0, -12.0, 12.0, "dB", "", false, 0.0, {}, ParamTaper::None},
}};

}  // namespace vibe

namespace modulation_presets {

// Factory presets of each type, built against that type's own parameter list.
std::vector<EffectPresetDefinition> Chorus(const std::vector<ParameterDef>& params);
std::vector<EffectPresetDefinition> Flanger(const std::vector<ParameterDef>& params);
std::vector<EffectPresetDefinition> Tremolo(const std::vector<ParameterDef>& params);

}  // namespace modulation_presets

}  // namespace raredazo
