#pragma once

// Catalogue entries of the chorus, flanger, phaser, tremolo, rotary and vibe
// types, with the constant tables that their effect classes share: the rotary
// and vibe parameter rows and the tremolo's slicer patterns.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectTypeInfo.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo {

namespace tremolo {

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
    {"syncMode", "Sync", 0.0, 0.0, 1.0, "enum", "timing", false, 1.0,
     tempo_sync::kSyncModeLabelNames, ParamTaper::None},
    {"syncDivision", "Division", 4.0, 0.0, 14.0, "enum", "timing", false, 1.0,
     tempo_sync::kDivisionLabelNames, ParamTaper::None},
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
