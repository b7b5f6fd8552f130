/*
 * Supplies compile-time data for four effect types, each in its own namespace so that names such
 * as kTypeId and kParams can repeat without clashing. A row of a kParams table lists, in order,
 * key, display name, default, minimum, maximum, unit, group, advanced flag, step, labels, taper
 * and, for two amplifier toggles, a snap mode. In an "enum" row the value is a position in the
 * label list, counted from 0, so the maximum has to stay one below the number of labels. The
 * amplifier is the only type here that also declares a preset function.
 */
#pragma once

// Catalogue of the drive pedals (overdrive, distortion, fuzz) and the built-in
// amplifier: their parameter tables, label lists and the amplifier's factory
// presets. The pedal and amplifier classes read the same kParams tables to
// clamp and step the values that reach them.

#include <array>
#include <vector>

#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo {

namespace drive {

// Clipping choices shared by the overdrive and the distortion.
inline constexpr std::array<const char*, 7> kClipChoiceLabels = {"Stock",     "Silicon", "Asymmetric", "LED",
                                                                 "Germanium", "MOSFET",  "Open"};

}  // namespace drive

namespace overdrive {

// Parameter keys such as "drive", "tone" and "mix" recur in several tables of this catalogue, so a
// key identifies a parameter only together with the type id.
inline constexpr const char* kTypeId = "fa9e05a8-168a-4293-aa91-6b770de3da1d";

// Seven labels fit the "model" row's range of 0 to 6 at step 1, so value 2 selects "Bluesbreaker".
// Inserting a name in the middle shifts the meaning of each later value, while appending one needs
// the row's maximum raised to 7 and the array size to 8.
inline constexpr std::array<const char*, 7> kModelLabels = {"TS-808",    "Centaur", "Bluesbreaker", "Timmy",
                                                            "Fulldrive", "LPB-1",   "Rangemaster"};

// The row count is written out by hand: one row more than 7 fails to compile, but a count larger
// than the rows leaves empty entries at the end of the table. The "clipping" row takes its labels
// from the shared list, so a new clipping choice means raising the maximum of 6 both here and in
// the distortion table.
inline constexpr std::array<EffectParamSpec, 7> kParams = {{
    {"model", "Model", 0.0, 0.0, 6.0, "enum", "Pedal", false, 1.0, kModelLabels, ParamTaper::None},
    {"drive", "Drive", 0.5, 0.0, 1.0, "amount", "Pedal", false, 0.0, {}, ParamTaper::None},
    {"tone", "Tone", 0.5, 0.0, 1.0, "amount", "Pedal", false, 0.0, {}, ParamTaper::None},
    {"bass", "Bass", 0.5, 0.0, 1.0, "amount", "Voicing", false, 0.0, {}, ParamTaper::None},
    {"clipping", "Clipping", 0.0, 0.0, 6.0, "enum", "Voicing", false, 1.0, drive::kClipChoiceLabels, ParamTaper::None},
    {"level", "Level", 0.0, -24.0, 24.0, "dB", "Output", false, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Output", false, 0.0, {}, ParamTaper::None},
}};

}  // namespace overdrive

namespace distortion {

inline constexpr const char* kTypeId = "686773c9-30ac-4f33-b0f8-9222146d45b1";

// Four labels pair with the "model" row's range of 0 to 3; value 3 is "Metal Zone".
inline constexpr std::array<const char*, 4> kModelLabels = {"RAT", "DS-1", "Distortion+", "Metal Zone"};

// "midFreq" is the one row of this table with a logarithmic taper. On a logarithmic scale the
// middle of 200 to 5000 Hz is 1000 Hz, the square root of 200 × 5000, where a linear scale would
// put it at 2600 Hz.
inline constexpr std::array<EffectParamSpec, 11> kParams = {{
    {"model", "Model", 0.0, 0.0, 3.0, "enum", "Pedal", false, 1.0, kModelLabels, ParamTaper::None},
    {"drive", "Drive", 0.6, 0.0, 1.0, "amount", "Pedal", false, 0.0, {}, ParamTaper::None},
    {"tone", "Tone", 0.5, 0.0, 1.0, "amount", "Pedal", false, 0.0, {}, ParamTaper::None},
    {"tight", "Tight", 0.5, 0.0, 1.0, "amount", "Voicing", false, 0.0, {}, ParamTaper::None},
    {"clipping", "Clipping", 0.0, 0.0, 6.0, "enum", "Voicing", false, 1.0, drive::kClipChoiceLabels, ParamTaper::None},
    {"low", "Low", 0.0, -15.0, 15.0, "dB", "EQ", false, 0.0, {}, ParamTaper::None},
    {"mid", "Mid", 0.0, -15.0, 15.0, "dB", "EQ", false, 0.0, {}, ParamTaper::None},
    {"midFreq", "Mid Freq", 800.0, 200.0, 5000.0, "Hz", "EQ", false, 0.0, {}, ParamTaper::Log},
    {"high", "High", 0.0, -15.0, 15.0, "dB", "EQ", false, 0.0, {}, ParamTaper::None},
    {"level", "Level", 0.0, -24.0, 24.0, "dB", "Output", false, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Output", false, 0.0, {}, ParamTaper::None},
}};

}  // namespace distortion

namespace fuzz {

inline constexpr const char* kTypeId = "3a38b19c-1d97-4989-b5bb-12bcc59d1e6b";

// Five labels pair with the "model" row's range of 0 to 4. The order is the meaning of the stored
// number, so value 1 is "Big Muff".
inline constexpr std::array<const char*, 5> kModelLabels = {"Fuzz Face", "Big Muff", "Tone Bender", "Fuzz-Tone",
                                                            "Super-Fuzz"};

// The key "drive" is shown to the user as "Fuzz".
inline constexpr std::array<EffectParamSpec, 7> kParams = {{
    {"model", "Model", 0.0, 0.0, 4.0, "enum", "Pedal", false, 1.0, kModelLabels, ParamTaper::None},
    {"drive", "Fuzz", 0.7, 0.0, 1.0, "amount", "Pedal", false, 0.0, {}, ParamTaper::None},
    {"tone", "Tone", 0.5, 0.0, 1.0, "amount", "Pedal", false, 0.0, {}, ParamTaper::None},
    {"bias", "Bias", 0.5, 0.0, 1.0, "amount", "Voicing", false, 0.0, {}, ParamTaper::None},
    {"bass", "Bass", 0.5, 0.0, 1.0, "amount", "Voicing", false, 0.0, {}, ParamTaper::None},
    {"level", "Level", 0.0, -24.0, 24.0, "dB", "Output", false, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Output", false, 0.0, {}, ParamTaper::None},
}};

}  // namespace fuzz

namespace builtin_amp {

// The amplifier reuses keys of the pedals with other ranges: "bias" runs from -1 to 1 around a
// default of 0 here, but from 0 to 1 with a default of 0.5 in the fuzz table. A value therefore
// cannot be carried from one type to another by key alone.
inline constexpr const char* kTypeId = "1460a632-6690-4fef-ac6d-6432e3b983f8";

// The toggles "voice" and "bright" carry step 0 and hold the nearer end; "stageCount"
// steps by 1 without labels.
inline constexpr std::array<EffectParamSpec, 19> kParams = {{
    {"voice", "Voice", 0.0, 0.0, 1.0, "toggle", "Input", false, 0.0, {}, ParamTaper::None, ParamSnap::Round},
    {"gain", "Gain", 0.45, 0.0, 1.0, "amount", "Input", false, 0.0, {}, ParamTaper::None},
    {"character", "Character", 0.5, 0.0, 1.0, "amount", "Input", false, 0.0, {}, ParamTaper::None},
    {"bright", "Bright", 0.0, 0.0, 1.0, "toggle", "Input", false, 0.0, {}, ParamTaper::None, ParamSnap::Round},
    {"preEmphasis", "Pre Emphasis", 0.0, 0.0, 1.0, "amount", "Input", true, 0.0, {}, ParamTaper::None},
    {"stageCount", "Preamp Stages", 2.0, 1.0, 4.0, "amount", "Input", false, 1.0, {}, ParamTaper::None},
    {"stageGain", "Input Trim", 0.0, -24.0, 24.0, "dB", "Input", false, 0.0, {}, ParamTaper::None},
    {"bass", "Bass", 0.5, 0.0, 1.0, "amount", "Tone", false, 0.0, {}, ParamTaper::None},
    {"middle", "Middle", 0.5, 0.0, 1.0, "amount", "Tone", false, 0.0, {}, ParamTaper::None},
    {"treble", "Treble", 0.5, 0.0, 1.0, "amount", "Tone", false, 0.0, {}, ParamTaper::None},
    {"contour", "Contour", 0.2, 0.0, 1.0, "amount", "Tone", false, 0.0, {}, ParamTaper::None},
    {"presence", "Presence", 0.5, 0.0, 1.0, "amount", "Tone", false, 0.0, {}, ParamTaper::None},
    {"output", "Output", 0.0, -24.0, 24.0, "dB", "Output", false, 0.0, {}, ParamTaper::None},
    {"powerDrive", "Power Drive", 0.0, 0.0, 1.0, "amount", "Power", true, 0.0, {}, ParamTaper::None},
    {"sag", "Sag", 0.0, 0.0, 1.0, "amount", "Power", true, 0.0, {}, ParamTaper::None},
    {"bias", "Bias", 0.0, -1.0, 1.0, "amount", "Power", true, 0.0, {}, ParamTaper::None},
    {"depth", "Depth", 0.4, 0.0, 1.0, "amount", "Power", true, 0.0, {}, ParamTaper::None},
    {"resonance", "Resonance", 0.4, 0.0, 1.0, "amount", "Power", true, 0.0, {}, ParamTaper::None},
    {"damping", "Damping", 0.5, 0.0, 1.0, "amount", "Power", true, 0.0, {}, ParamTaper::None},
}};

// The eight factory presets, "Clean Channel" first and flagged as the default.
std::vector<EffectPresetDefinition> FactoryPresets(const std::vector<ParameterDef>& parameters);

}  // namespace builtin_amp

}  // namespace raredazo
