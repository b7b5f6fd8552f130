/*
 * Holds constexpr tables that drive both the parameter definitions and the factory presets of
 * three effects. A table row gives a parameter's key, display name, default, minimum, maximum,
 * unit, group, a flag, step, labels and taper, in that order. For a parameter with labels, the
 * stored number selects one by its distance from the row's minimum, so the length of a label array
 * and the range of its rows have to match. Reordering labels changes what existing preset numbers
 * mean. The arrays are inline constexpr, so including them from several sources doesn't produce
 * duplicate definitions.
 */
#pragma once

// Catalogue of the simple cabinet, the harmonizer and the guitar-to-MIDI
// converter: their parameter tables, the label lists they share with the pitch
// effects (keys, scales, intervals, lowest string) and their factory presets,
// including the simple cabinet's own clamping preset maker.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#include "engine/effects/framework/EffectTypeInfo.h"
// The lowest-string labels (pitch_tracker::kLowestNoteLabels) live with the pitch tracker.
#include "engine/effects/pitch/PitchTracker.h"

namespace raredazo {

namespace music {

// One label per semitone upward from C, so the index is the distance from C: 7 is "G". The
// harmonizer's "key" row runs from 0 to 11 to match the twelve entries.
inline constexpr std::array<const char*, 12> kKeyLabels = {"C",     "C#/Db", "D",  "Eb", "E",  "F",
                                                           "F#/Gb", "G",     "Ab", "A",  "Bb", "B"};

// Selected by the harmonizer's "scale" row, whose maximum of 9 is the last index here. Its presets
// refer to positions 1 ("Minor") and 2 ("Harmonic Minor"), so new scales belong at the end,
// together with a higher maximum.
inline constexpr std::array<const char*, 10> kScaleLabels = {
    "Major",    "Minor",  "Harmonic Minor", "Melodic Minor", "Dorian",
    "Phrygian", "Lydian", "Mixolydian",     "Locrian",       "Phrygian Dominant"};

// Scale steps -14..14 (2 is a third, 4 a fifth, 7 an octave); index 0 is -14.
inline constexpr std::array<const char*, 29> kIntervalLabels = {
    "2 Octaves Down", "14th Down", "13th Down", "12th Down", "11th Down",   "10th Down", "9th Down", "Octave Down",
    "7th Down",       "6th Down",  "5th Down",  "4th Down",  "3rd Down",    "2nd Down",  "Unison",   "2nd Up",
    "3rd Up",         "4th Up",    "5th Up",    "6th Up",    "7th Up",      "Octave Up", "9th Up",   "10th Up",
    "11th Up",        "12th Up",   "13th Up",   "14th Up",   "2 Octaves Up"};

}  // namespace music

namespace simple_cab {

// Passed to the catalog as the identity of this effect type. Each of the three namespaces has its
// own kTypeId, and the values have to stay distinct.
inline constexpr const char* kTypeId = "27e0eaa3-b023-4b5a-b783-cce65254c0d3";

// The "cabinet" row picks one of these by index, from 0 to 4. The factory presets store the bare
// index, so inserting a label in the middle would move later presets to another cabinet. A label
// added at the end also needs the row's maximum raised.
inline constexpr std::array<const char*, 5> kCabinetLabels = {"4x12 Closed", "1x12 Open", "2x12 Open", "2x12 Closed",
                                                              "4x10 Open"};

// Used by both microphones.
inline constexpr std::array<const char*, 3> kMicTypeLabels = {"Dynamic", "Ribbon", "Condenser"};

// Sizes kParams and the working array in MakeFactoryPreset, and bounds its loops. Raise it with
// each added row: too many rows for the count fail to compile, but too few compile and leave
// unfilled rows at the end.
inline constexpr std::size_t kParamCount = 19;

// The step tells the preset maker how to treat a value: enum and toggle rows use 1.0 and are
// snapped to whole numbers, the others use 0.0 and stay continuous. An enum row's maximum is its
// label count minus one, so five cabinets give 4.0 and three microphone types give 2.0. The second
// microphone defaults to type 1, "Ribbon", while the first defaults to 0, "Dynamic".
inline constexpr std::array<EffectParamSpec, kParamCount> kParams = {{
    {"cabinet", "Cabinet", 0.0, 0.0, 4.0, "enum", "Cabinet", false, 1.0, kCabinetLabels, ParamTaper::None},
    {"size", "Size", 0.5, 0.0, 1.0, "amount", "Cabinet", false, 0.0, {}, ParamTaper::None},
    {"bass", "Bass", 0.5, 0.0, 1.0, "amount", "Cabinet", false, 0.0, {}, ParamTaper::None},
    {"mids", "Mids", 0.5, 0.0, 1.0, "amount", "Cabinet", false, 0.0, {}, ParamTaper::None},
    {"presence", "Presence", 0.5, 0.0, 1.0, "amount", "Cabinet", false, 0.0, {}, ParamTaper::None},
    {"brightness", "Brightness", 0.5, 0.0, 1.0, "amount", "Cabinet", false, 0.0, {}, ParamTaper::None},
    {"micType", "Mic", 0.0, 0.0, 2.0, "enum", "Mic", false, 1.0, kMicTypeLabels, ParamTaper::None},
    {"micPosition", "Position", 0.5, 0.0, 1.0, "amount", "Mic", false, 0.0, {}, ParamTaper::None},
    {"micDistance", "Distance", 0.0, 0.0, 1.0, "amount", "Mic", false, 0.0, {}, ParamTaper::None},
    {"speakerDrive", "Speaker Drive", 0.0, 0.0, 1.0, "amount", "Speaker", false, 0.0, {}, ParamTaper::None},
    {"outputGain", "Output", 0.0, -24.0, 24.0, "dB", "Level", false, 0.0, {}, ParamTaper::None},
    {"autoLevel", "Auto Level", 0.0, 0.0, 1.0, "toggle", "Level", false, 1.0, {}, ParamTaper::None},
    {"mic2Blend", "Mic Blend", 0.0, 0.0, 1.0, "blend", "Mic 2", true, 0.0, {}, ParamTaper::None},
    {"mic2Type", "Mic 2", 1.0, 0.0, 2.0, "enum", "Mic 2", true, 1.0, kMicTypeLabels, ParamTaper::None},
    {"mic2Position", "Mic 2 Position", 0.5, 0.0, 1.0, "amount", "Mic 2", true, 0.0, {}, ParamTaper::None},
    {"mic2Distance", "Mic 2 Distance", 0.0, 0.0, 1.0, "amount", "Mic 2", true, 0.0, {}, ParamTaper::None},
    {"mic2Polarity", "Mic 2 Invert", 0.0, 0.0, 1.0, "toggle", "Mic 2", true, 1.0, {}, ParamTaper::None},
    {"spread", "Stereo Spread", 0.0, 0.0, 1.0, "amount", "Stereo", true, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Level", true, 0.0, {}, ParamTaper::None},
}};

// The row of each parameter in kParams, by its key.
enum class Param : std::size_t {
    // The enumerators are computed at compile time from the key strings, so rows in kParams can be
    // reordered without touching this list. A renamed key has to be changed in both places. This
    // one is row 0.
    Cabinet = RowOf(kParams, "cabinet"),
    Size = RowOf(kParams, "size"),
    Bass = RowOf(kParams, "bass"),
    Mids = RowOf(kParams, "mids"),
    Presence = RowOf(kParams, "presence"),
    Brightness = RowOf(kParams, "brightness"),
    // Row 6 at present. Presets give it an index into kMicTypeLabels, not an amount from 0 to 1
    // like the rows around it.
    MicType = RowOf(kParams, "micType"),
    MicPosition = RowOf(kParams, "micPosition"),
    MicDistance = RowOf(kParams, "micDistance"),
    SpeakerDrive = RowOf(kParams, "speakerDrive"),
    // The one row MakeFactoryPreset compares against and leaves out of the presets it builds.
    OutputGain = RowOf(kParams, "outputGain"),
    AutoLevel = RowOf(kParams, "autoLevel"),
    // Its default of 0 applies to every preset that doesn't list it, whatever that preset's other
    // second-microphone values are.
    Mic2Blend = RowOf(kParams, "mic2Blend"),
    Mic2Type = RowOf(kParams, "mic2Type"),
    Mic2Position = RowOf(kParams, "mic2Position"),
    Mic2Distance = RowOf(kParams, "mic2Distance"),
    Mic2Polarity = RowOf(kParams, "mic2Polarity"),
    Spread = RowOf(kParams, "spread"),
    // Row 18, the last one, equal to kParamCount - 1. A new parameter needs an enumerator here
    // before a factory preset can set it.
    Mix = RowOf(kParams, "mix"),
};

// Builds one cabinet preset: starts from the table defaults, clamps each listed
// value to its row's range and snaps it to the row's step (halves round up),
// then stores every row except the output level, in table order.
EffectPresetDefinition MakeFactoryPreset(const char* id, const char* name, bool isDefault,
                                         std::initializer_list<std::pair<Param, double>> values);

// The 27 cabinet presets; only the first, "Closed 4x12", is the default.
std::vector<EffectPresetDefinition> FactoryPresets();

}  // namespace simple_cab

namespace harmonizer {

inline constexpr const char* kTypeId = "dc741ddb-1224-46a9-8256-39977d8953cb";

// Indexes for the "mode" row. In "Scale" presets choose pitches with the Interval keys, in scale
// steps; in "Fixed" they use the Semitones keys. Both sets of rows exist for every voice, so
// switching mode doesn't require other rows.
inline constexpr std::array<const char*, 2> kModeLabels = {"Scale", "Fixed"};
// Indexes for the "tracking" row, which defaults to 0, "Clean". No factory preset overrides it.
inline constexpr std::array<const char*, 2> kTrackingLabels = {"Clean", "Fast"};

// Six global rows, seven rows per voice for voices 1..4, four output rows.
inline constexpr std::array<EffectParamSpec, 38> kParams = {{
    {"mode", "Mode", 0.0, 0.0, 1.0, "enum", "Harmony", false, 1.0, kModeLabels, ParamTaper::None},
    {"key", "Key", 0.0, 0.0, 11.0, "enum", "Harmony", false, 1.0, music::kKeyLabels, ParamTaper::None},
    {"scale", "Scale", 0.0, 0.0, 9.0, "enum", "Harmony", false, 1.0, music::kScaleLabels, ParamTaper::None},
    {"tracking", "Tracking", 0.0, 0.0, 1.0, "enum", "Harmony", false, 1.0, kTrackingLabels, ParamTaper::None},
    {"glide", "Glide", 0.0, 0.0, 500.0, "ms", "Harmony", true, 0.0, {}, ParamTaper::None},
    {"lowestNote", "Lowest Note", 1.0, 0.0, 3.0, "enum", "Harmony", true, 1.0, pitch_tracker::kLowestNoteLabels,
     ParamTaper::None},

    {"voice1On", "On", 1.0, 0.0, 1.0, "toggle", "Voice 1", false, 1.0, {}, ParamTaper::None},
    {"voice1Interval", "Interval", 2.0, -14.0, 14.0, "enum", "Voice 1", false, 1.0, music::kIntervalLabels,
     ParamTaper::None},
    {"voice1Semitones", "Semitones", 4.0, -24.0, 24.0, "st", "Voice 1", false, 1.0, {}, ParamTaper::None},
    {"voice1Level", "Level", 0.0, -40.0, 6.0, "dB", "Voice 1", false, 0.0, {}, ParamTaper::None},
    {"voice1Pan", "Pan", 0.0, -1.0, 1.0, "", "Voice 1", false, 0.0, {}, ParamTaper::None},
    {"voice1Detune", "Detune", 0.0, -50.0, 50.0, "cents", "Voice 1", true, 0.0, {}, ParamTaper::None},
    {"voice1Delay", "Delay", 0.0, 0.0, 100.0, "ms", "Voice 1", true, 0.0, {}, ParamTaper::None},

    {"voice2On", "On", 0.0, 0.0, 1.0, "toggle", "Voice 2", false, 1.0, {}, ParamTaper::None},
    {"voice2Interval", "Interval", 4.0, -14.0, 14.0, "enum", "Voice 2", false, 1.0, music::kIntervalLabels,
     ParamTaper::None},
    {"voice2Semitones", "Semitones", 7.0, -24.0, 24.0, "st", "Voice 2", false, 1.0, {}, ParamTaper::None},
    {"voice2Level", "Level", 0.0, -40.0, 6.0, "dB", "Voice 2", false, 0.0, {}, ParamTaper::None},
    {"voice2Pan", "Pan", 0.0, -1.0, 1.0, "", "Voice 2", false, 0.0, {}, ParamTaper::None},
    {"voice2Detune", "Detune", 0.0, -50.0, 50.0, "cents", "Voice 2", true, 0.0, {}, ParamTaper::None},
    {"voice2Delay", "Delay", 0.0, 0.0, 100.0, "ms", "Voice 2", true, 0.0, {}, ParamTaper::None},

    {"voice3On", "On", 0.0, 0.0, 1.0, "toggle", "Voice 3", false, 1.0, {}, ParamTaper::None},
    {"voice3Interval", "Interval", -7.0, -14.0, 14.0, "enum", "Voice 3", false, 1.0, music::kIntervalLabels,
     ParamTaper::None},
    {"voice3Semitones", "Semitones", -12.0, -24.0, 24.0, "st", "Voice 3", false, 1.0, {}, ParamTaper::None},
    {"voice3Level", "Level", 0.0, -40.0, 6.0, "dB", "Voice 3", false, 0.0, {}, ParamTaper::None},
    {"voice3Pan", "Pan", 0.0, -1.0, 1.0, "", "Voice 3", false, 0.0, {}, ParamTaper::None},
    {"voice3Detune", "Detune", 0.0, -50.0, 50.0, "cents", "Voice 3", true, 0.0, {}, ParamTaper::None},
    {"voice3Delay", "Delay", 0.0, 0.0, 100.0, "ms", "Voice 3", true, 0.0, {}, ParamTaper::None},

    {"voice4On", "On", 0.0, 0.0, 1.0, "toggle", "Voice 4", false, 1.0, {}, ParamTaper::None},
    {"voice4Interval", "Interval", 7.0, -14.0, 14.0, "enum", "Voice 4", false, 1.0, music::kIntervalLabels,
     ParamTaper::None},
    {"voice4Semitones", "Semitones", 12.0, -24.0, 24.0, "st", "Voice 4", false, 1.0, {}, ParamTaper::None},
    {"voice4Level", "Level", 0.0, -40.0, 6.0, "dB", "Voice 4", false, 0.0, {}, ParamTaper::None},
    {"voice4Pan", "Pan", 0.0, -1.0, 1.0, "", "Voice 4", false, 0.0, {}, ParamTaper::None},
    {"voice4Detune", "Detune", 0.0, -50.0, 50.0, "cents", "Voice 4", true, 0.0, {}, ParamTaper::None},
    {"voice4Delay", "Delay", 0.0, 0.0, 100.0, "ms", "Voice 4", true, 0.0, {}, ParamTaper::None},

    {"dry", "Dry", 1.0, 0.0, 1.0, "amount", "Output", false, 0.0, {}, ParamTaper::None},
    {"harmonyLevel", "Harmony", 0.0, -24.0, 6.0, "dB", "Output", false, 0.0, {}, ParamTaper::None},
    {"highCut", "High Cut", 20000.0, 1000.0, 20000.0, "Hz", "Output", false, 0.0, {}, ParamTaper::Log},
    {"humanize", "Humanize", 0.0, 0.0, 1.0, "amount", "Output", true, 0.0, {}, ParamTaper::None},
}};

// The nine harmonizer presets over the type's parameter list; they never hold
// "key" or "lowestNote", and only the first, "3rd Up", is the default.
std::vector<EffectPresetDefinition> FactoryPresets(const std::vector<ParameterDef>& parameters);

}  // namespace harmonizer

namespace guitar_to_midi {

// Identity of the guitar-to-MIDI type in the catalog, separate from the two above.
inline constexpr const char* kTypeId = "c2b0fdc1-ba9a-411c-8d19-4f6eeab86e33";

// Indexes for the "mode" row. Its default is 1, so a new instance's table value is "Notes + Bend".
inline constexpr std::array<const char*, 2> kModeLabels = {"Notes", "Notes + Bend"};
// The "bendRange" row stores the position in this list, not the number of semitones: 0, the
// default, means 2 semitones and 2 means 24. Code that needs the range itself has to translate the
// index.
inline constexpr std::array<const char*, 4> kBendRangeLabels = {"2 semitones", "12 semitones", "24 semitones",
                                                                "48 semitones"};

// The channel is numbered 1 to 16 as musicians count, while MIDI messages carry 0 to 15. Transpose
// has a step of 1 and so moves by whole semitones, up to two octaves either way. Threshold and
// dynamics have step 0 and are continuous. The "lowestNote" row has the same range, default and
// labels as the harmonizer's, so a change to the shared label list affects both tables.
inline constexpr std::array<EffectParamSpec, 8> kParams = {{
    {"mode", "Mode", 1.0, 0.0, 1.0, "enum", "Notes", false, 1.0, kModeLabels, ParamTaper::None},
    {"bendRange", "Bend Range", 0.0, 0.0, 3.0, "enum", "Notes", false, 1.0, kBendRangeLabels, ParamTaper::None},
    {"channel", "MIDI Channel", 1.0, 1.0, 16.0, "", "Notes", false, 1.0, {}, ParamTaper::None},
    {"transpose", "Transpose", 0.0, -24.0, 24.0, "st", "Notes", false, 1.0, {}, ParamTaper::None},
    {"threshold", "Threshold", -50.0, -60.0, -20.0, "dB", "Input", false, 0.0, {}, ParamTaper::None},
    {"dynamics", "Dynamics", 0.7, 0.0, 1.0, "amount", "Input", false, 0.0, {}, ParamTaper::None},
    {"lowestNote", "Lowest Note", 1.0, 0.0, 3.0, "enum", "Input", false, 1.0, pitch_tracker::kLowestNoteLabels,
     ParamTaper::None},
    {"thru", "Guitar Thru", 1.0, 0.0, 1.0, "toggle", "Output", false, 1.0, {}, ParamTaper::None},
}};

}  // namespace guitar_to_midi

}  // namespace raredazo
